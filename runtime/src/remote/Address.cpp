/*
 * Turns the text forms of a component's location into an Address, or into a server plus a context
 * chain. The parsers share one scheme: cut the text at each '/', check and complete the server
 * part, collect the middle segments as contexts, then split the last segment into instance and
 * port. Outputs are cleared on entry and filled as parsing proceeds, so after a false return they
 * may hold part of a result and only the error text counts.
 */
#include "Address.h"

#include "Naming.h"

namespace rtm_remote
{
  namespace
  {
    const std::string kScheme = "rtcname://";

    // Empty pieces are kept so that callers can see a leading, doubled or trailing slash: "/h/x"
    // gives "", "h", "x" and "a/" gives "a", "". Even an empty text gives one empty segment, which
    // is why front() and back() need no check.
    std::vector<std::string> segments(const std::string& text)
    {
      std::vector<std::string> out;
      std::string::size_type start = 0;
      // The <= lets the loop run once more when start equals the size, which yields the empty
      // piece after a final slash.
      while (start <= text.size())
      {
        auto end = text.find('/', start);
        if (end == std::string::npos)
          end = text.size();
        out.push_back(text.substr(start, end - start));
        start = end + 1;
      }
      return out;
    }

    bool validServer(const std::string& server)
    {
      if (server.empty() || server[0] == ':')
        return false;
      const auto colon = server.rfind(':');
      // A bracketed IPv6 literal has colons of its own, so the last one need not introduce a port.
      // Text with a ']' is accepted here without a port check.
      if (colon == std::string::npos || server.find(']') != std::string::npos)
        return true;
      const std::string port = server.substr(colon + 1);
      // Limiting the port to five digits keeps std::stol within range: the largest value it can
      // see is 99999, which the range test then rejects.
      if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos)
        return false;
      const long n = std::stol(port);
      return n > 0 && n < 65536;
    }

    std::string stripRtc(const std::string& name)
    {
      const std::string suffix = ".rtc";
      // The strict comparison leaves a bare ".rtc" as it is, so stripping never makes a name
      // empty.
      if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
        return name.substr(0, name.size() - suffix.size());
      return name;
    }

    // The last segment of a path: "Comp0.rtc:port" or "Comp0.rtc".
    bool splitComponent(const std::string& last, Address& out, std::string& error)
    {
      // "Comp0.rtc:out" splits at index 9 into instance "Comp0" and port "out". Without a colon,
      // substr takes the whole text.
      const auto colon = last.find(':');
      out.instance = stripRtc(last.substr(0, colon));
      out.port = colon == std::string::npos ? "" : last.substr(colon + 1);
      if (out.instance.empty())
      {
        error = "no component name";
        return false;
      }
      // "Comp0" and "Comp0:" both leave the port empty; only the second is an error, so the colon
      // itself has to be tested.
      if (colon != std::string::npos && out.port.empty())
      {
        error = "empty port name";
        return false;
      }
      return true;
    }
  } // namespace

  bool isRtcName(const std::string& text)
  {
    return text.compare(0, kScheme.size(), kScheme) == 0;
  }

  bool parseRtcName(const std::string& text, Address& out, std::string& error)
  {
    out = Address{};
    if (!isRtcName(text))
    {
      error = "not an rtcname:// reference";
      return false;
    }
    std::vector<std::string> parts = segments(text.substr(kScheme.size()));
    if (parts.size() < 2 || !validServer(parts.front()))
    {
      error = "no HOST[:PORT]/ before the component";
      return false;
    }
    out.server = withPort(parts.front());
    // Writing the bound as i + 1 < size leaves out the last segment, which is the component and
    // not a context.
    for (std::size_t i = 1; i + 1 < parts.size(); ++i)
    {
      if (parts[i].empty())
      {
        error = "empty context name";
        return false;
      }
      out.contexts.push_back(parts[i]);
    }
    // Comp0.port: instance names carry no dots, so the first one splits.
    const std::string& last = parts.back();
    const auto dot = last.find('.');
    out.instance = last.substr(0, dot);
    out.port = dot == std::string::npos ? "" : last.substr(dot + 1);
    if (out.instance.empty())
    {
      error = "no component name";
      return false;
    }
    if (dot != std::string::npos && out.port.empty())
    {
      error = "empty port name";
      return false;
    }
    return true;
  }

  bool parsePath(const std::string& text, Address& out, std::string& error)
  {
    out = Address{};
    if (text.empty())
    {
      error = "empty path";
      return false;
    }
    if (text.find('/') == std::string::npos)
    {
      // Without a slash there is no context chain to follow, so the lookup has to search at every
      // depth.
      out.any_depth = true;
      return splitComponent(text, out, error);
    }
    std::vector<std::string> parts = segments(text);
    std::size_t first = 0;
    if (text[0] == '/')
    {
      // The leading slash makes parts[0] empty, so the host is parts[1] and the component needs a
      // third part: "/pc1/Comp0.rtc" is the shortest form.
      if (parts.size() < 3 || !validServer(parts[1]))
      {
        error = "expected /HOST[:PORT]/.../Comp0.rtc";
        return false;
      }
      out.server = withPort(parts[1]);
      first = 2;
    }
    for (std::size_t i = first; i + 1 < parts.size(); ++i)
    {
      if (parts[i].empty())
      {
        error = "empty context name";
        return false;
      }
      out.contexts.push_back(parts[i]);
    }
    return splitComponent(parts.back(), out, error);
  }

  bool parseContextPath(const std::string& text, std::string& server,
                        std::vector<std::string>& contexts, std::string& error)
  {
    server.clear();
    contexts.clear();
    // An empty text yields one empty segment, which the loop below takes as a trailing slash. The
    // result is true with no server and no contexts.
    std::vector<std::string> parts = segments(text);
    std::size_t first = 0;
    if (!text.empty() && text[0] == '/')
    {
      // Two parts are enough here because a server alone, such as "/pc1", is a complete answer.
      if (parts.size() < 2 || !validServer(parts[1]))
      {
        error = "expected /HOST[:PORT]/...";
        return false;
      }
      server = withPort(parts[1]);
      first = 2;
    }
    for (std::size_t i = first; i < parts.size(); ++i)
    {
      // A trailing slash ("host.host_cxt/") leaves an empty last segment.
      if (parts[i].empty())
      {
        if (i + 1 == parts.size())
          break;
        error = "empty context name";
        return false;
      }
      contexts.push_back(parts[i]);
    }
    return true;
  }
} // namespace rtm_remote
