// Finding a component object from an Address.
#ifndef RTM_REMOTE_RESOLVE_H
#define RTM_REMOTE_RESOLVE_H

#include <stdexcept>
#include <string>

#include "Address.h"
#include "RTRemote.hh"

namespace rtm_remote
{
  // A failure to find or reach something, worded as one line.
  struct RemoteError : std::runtime_error
  {
    using std::runtime_error::runtime_error;
  };

  struct Resolved
  {
    std::string server;  // "host:port" it was found at
    std::string path;    // below that server's root
    RTRemote::RTComponent_var component;
  };

  // "/127.0.0.1:2809/host.host_cxt/Comp0.rtc"
  std::string displayPath(const Resolved& r);

  // Looks address up (at default_server when it names none). Throws
  // RemoteError naming what was not found, ambiguous or not reachable.
  Resolved resolveComponent(CORBA::ORB_ptr orb, const Address& address,
                            const std::string& default_server, unsigned timeout_ms);

  // "IDL:RTC/TimedShort:1.0" -> "RTC::TimedShort"; other text unchanged.
  std::string typeName(const std::string& id_or_name);

  // A CORBA exception as "TRANSIENT" or "Refused: reason".
  std::string describe(const CORBA::Exception& e);
} // namespace rtm_remote

#endif
