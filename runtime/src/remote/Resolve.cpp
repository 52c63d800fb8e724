/*
 * Turns a component address into one object reference through a CORBA name server, and makes type
 * ids and exceptions readable. An address with a wildcard is searched for, while a plain one is
 * resolved directly as a single path. Both ways fill the same list, which must end with exactly
 * one entry; none or several raise a RemoteError naming the server.
 */
#include "Resolve.h"

#include <omniORB4/omniORB.h>

#include "Naming.h"

namespace rtm_remote
{
  std::string displayPath(const Resolved& r)
  {
    return "/" + r.server + "/" + r.path;
  }

  std::string describe(const CORBA::Exception& e)
  {
    // Refused carries its own reason text; other exceptions offer just their name.
    if (const auto* refused = RTRemote::Refused::_downcast(&e))
      return refused->reason.in();
    return e._name();
  }

  std::string typeName(const std::string& s)
  {
    if (s.compare(0, 4, "IDL:") != 0)
      return s;
    std::string body = s.substr(4);
    // The last colon starts the version, so "IDL:Demo/Arm:1.0" becomes "Demo/Arm" here and
    // "Demo::Arm" after the loop.
    const auto colon = body.rfind(':');
    if (colon != std::string::npos)
      body.erase(colon);
    std::string out;
    for (char c : body)
    {
      if (c == '/')
        out += "::";
      else
        out += c;
    }
    return out;
  }

  Resolved resolveComponent(CORBA::ORB_ptr orb, const Address& address,
                            const std::string& default_server, unsigned timeout_ms)
  {
    Resolved r;
    r.server = address.server.empty() ? withPort(default_server) : address.server;
    CosNaming::NamingContext_var root = nameService(orb, r.server, timeout_ms);
    std::vector<Found> found;
    bool wildcard = address.any_depth;
    for (const std::string& c : address.contexts)
      wildcard = wildcard || c == "*";
    try
    {
      if (wildcard)
        found = findComponents(root, address.contexts, address.instance, address.any_depth);
      else
      {
        std::string path;
        for (const std::string& c : address.contexts)
          path += c + "/";
        path += address.instance + ".rtc";
        // NotFound is a UserException, so it is caught here to leave the list empty; otherwise the
        // outer handler would report a refused look-up.
        try
        {
          found.push_back({path, root->resolve(toName(path))});
        }
        catch (const CosNaming::NamingContext::NotFound&)
        {
        }
      }
    }
    catch (const CORBA::SystemException& e)
    {
      throw RemoteError("name server " + r.server + " not reachable (" + e._name() + ")");
    }
    catch (const CORBA::UserException& e)
    {
      throw RemoteError("name server " + r.server + " refused the look-up of " + address.instance +
                        " (" + e._name() + ")");
    }
    if (found.empty())
      throw RemoteError("component " + address.instance + " not found at " + r.server);
    if (found.size() > 1)
    {
      std::string list;
      for (const Found& f : found)
        list += (list.empty() ? "" : ", ") + f.path;
      throw RemoteError("component " + address.instance + " is ambiguous at " + r.server + ": " + list);
    }
    r.path = found.front().path;
    // Unchecked, so the narrow makes no remote call to confirm the type; a wrong type would show
    // up at a later call.
    r.component = RTRemote::RTComponent::_unchecked_narrow(found.front().object);
    if (CORBA::is_nil(r.component))
      throw RemoteError("component " + address.instance + " at " + r.server + " is bound to nil");
    // Zero leaves the reference without a call timeout of its own.
    if (timeout_ms > 0)
      omniORB::setClientCallTimeout(r.component, timeout_ms);
    return r;
  }
} // namespace rtm_remote
