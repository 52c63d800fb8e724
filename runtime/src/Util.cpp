/*
 * Text helpers for the runtime, plus its log output and state names. Option strings pass through
 * splitList() and trim() into an ordered list of pairs, which optionValue() then searches.
 * Duplicates stay in that list and are settled only at lookup.
 */
#include <cctype>
#include <iostream>

#include "Internal.h"

namespace rtm_internal
{
  std::string trim(const std::string& text)
  {
    std::size_t b = 0, e = text.size();
    // The cast matters: isspace() is undefined for negative char values.
    while (b < e && std::isspace(static_cast<unsigned char>(text[b])))
      ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(text[e - 1])))
      --e;
    return text.substr(b, e - b);
  }

  std::vector<std::string> splitList(const std::string& text, char separator)
  {
    std::vector<std::string> out;
    std::size_t start = 0;
    // Ends because the last item sets start to size + 1. Blank items are dropped, so "a, ,b,"
    // gives a and b.
    while (start <= text.size())
    {
      std::size_t end = text.find(separator, start);
      if (end == std::string::npos)
        end = text.size();
      std::string item = trim(text.substr(start, end - start));
      if (!item.empty())
        out.push_back(item);
      start = end + 1;
    }
    return out;
  }

  bool isYes(const std::string& text)
  {
    std::string t;
    for (char c : trim(text))
      t += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return t == "yes" || t == "true" || t == "1" || t == "on";
  }

  Options parseOptionString(const std::string& text)
  {
    Options out;
    for (const std::string& item : splitList(text, '&'))
    {
      // Only the first '=' splits: "k=a=b" gives k and "a=b", while a bare "k" gets an empty
      // value.
      std::size_t eq = item.find('=');
      if (eq == std::string::npos)
        out.emplace_back(trim(item), "");
      else
        out.emplace_back(trim(item.substr(0, eq)), trim(item.substr(eq + 1)));
    }
    return out;
  }

  std::string optionValue(const Options& options, const std::string& key, const std::string& def)
  {
    // def applies only if the key is absent; a key with an empty value returns the empty string.
    std::string value = def;
    for (const auto& kv : options)
      if (kv.first == key)
        value = kv.second;  // the last one wins
    return value;
  }

  void logLine(const std::string& line)
  {
    // One mutex for all callers keeps lines from different threads whole.
    static std::mutex mutex;
    std::lock_guard<std::mutex> lock(mutex);
    std::cerr << line << std::endl;
  }

  bool splitPortName(const std::string& full, std::string& instance, std::string& port)
  {
    // Splits at the first dot, so "arm.in.x" gives "arm" and "in.x". An empty half gives false and
    // leaves both outputs unchanged.
    std::size_t dot = full.find('.');
    if (dot == std::string::npos || dot == 0 || dot + 1 == full.size())
      return false;
    instance = full.substr(0, dot);
    port = full.substr(dot + 1);
    return true;
  }

  const char* stateName(State state)
  {
    switch (state)
    {
    case State::Created: return "CREATED";
    case State::Inactive: return "INACTIVE";
    case State::Active: return "ACTIVE";
    case State::Error: return "ERROR";
    }
    // Reached only by a value outside the four listed states.
    return "UNKNOWN";
  }
} // namespace rtm_internal
