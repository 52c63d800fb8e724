// Where a remote component is: rtcname:// references of preconnect and
// preactivation, and the paths that rtctl takes.
#ifndef RTM_REMOTE_ADDRESS_H
#define RTM_REMOTE_ADDRESS_H

#include <string>
#include <vector>

namespace rtm_remote
{
  // A component (and maybe a port) somewhere in a naming service.
  struct Address
  {
    std::string server;                 // "host:port"; empty: the default name server
    std::vector<std::string> contexts;  // "*" matches any one context
    bool any_depth = false;             // a bare instance name: search everywhere
    std::string instance;               // "Comp0"
    std::string port;                   // "out"; empty when none was given
  };

  // "rtcname://HOST[:PORT]/CONTEXT.../Comp0[.port]"; false with a reason.
  bool parseRtcName(const std::string& text, Address& out, std::string& error);
  bool isRtcName(const std::string& text);

  // rtctl's forms: "/HOST[:PORT]/CONTEXT.../Comp0.rtc[:port]", a path
  // relative to the default name server ("ctx.host_cxt/Comp0.rtc:port"), or
  // a bare instance name ("Comp0", "Comp0.rtc", "Comp0:port").
  bool parsePath(const std::string& text, Address& out, std::string& error);

  // Forms that name a context or a server rather than a component, for ls:
  // "/HOST[:PORT][/CONTEXT...]" or "CONTEXT/...": server and contexts only.
  bool parseContextPath(const std::string& text, std::string& server,
                        std::vector<std::string>& contexts, std::string& error);
} // namespace rtm_remote

#endif
