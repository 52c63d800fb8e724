// rtctl: looks at, connects and drives the components bound in a naming
// service, with rtshell's verbs and path forms.
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iomanip>
#include <iostream>
#include <limits>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <omniORB4/CORBA.h>
#include <omniORB4/omniORB.h>

#include "BasicDataType.hh"
#include "ExtendedDataTypes.hh"

#include "Address.h"
#include "Naming.h"
#include "RTRemote.hh"
#include "Resolve.h"

using rtm_remote::Address;
using rtm_remote::RemoteError;
using rtm_remote::Resolved;

namespace
{
  // Reads global options, a verb and its arguments from the command line, then runs one verb
  // function against components found through a name server. Path text is parsed into an Address
  // and resolved to a component reference, with the port name kept beside it where a verb needs
  // one. Helpers throw Failure with a finished message, and main prints it as one line and exits
  // with status 1. Most remote calls go through call(), which makes Failures of CORBA exceptions.
  // print also serves calls itself: its sink receives samples on ORB threads while the main thread
  // waits for a signal or the requested count.
  const char* const kUsage =
      R"(usage: rtctl [--nameserver HOST[:PORT]] VERB ARGS...

Verbs:
  ls [-l] [PATH]                   contexts (ending in /) and components with their state
  cat [-l] PATH                    a component: type, state, ports with kinds and types,
                                   connections, configuration
  con PATH:port PATH:port [-p key=value]...
                                   connects two ports (data or service); -p gives connector
                                   options such as dataport.serializer.cdr.endian=big or
                                   inport.buffer.length=3
  discon PATH:port [PATH:port]     removes the connections between the two ports (or all
                                   connections of one port)
  act PATH...                      activates components
  deact PATH...                    deactivates components
  reset PATH...                    resets components in the Error state
  conf PATH                        lists the configuration parameters
  conf PATH set NAME VALUE         sets a configuration parameter
  ior PATH:port [INTERFACE]        prints the IOR of a provided interface of a service port
  inject PATH:port TYPE VALUE [-p key=value]...
                                   writes one sample to an InPort; TYPE is RTC::TimedShort,
                                   RTC::TimedLong (VALUE an integer) or RTC::TimedVelocity2D
                                   (VALUE vx,vy,va)
  print PATH:port [-n N] [-p key=value]...
                                   prints each sample an OutPort of one of those types
                                   writes, one per line, until N samples or SIGINT

PATH is /HOST[:PORT]/CONTEXT/Comp0.rtc (as ls shows it), a path below the default
name server's root (host.host_cxt/Comp0.rtc), or a bare instance name (Comp0) when
exactly one component of that name is bound under the default name server.

The default name server is --nameserver (before or after the verb), else $RTCTL_NAMESERVER,
else localhost:2809.
omniORB options (-ORBendPoint giop:tcp:127.0.0.1: and the like) are passed to the ORB.
Every failure prints one line on stderr and exits with status 1.
)";

  // Used for lookups and as the ORB-wide default, so a dead peer holds up a single call for at
  // most five seconds.
  constexpr unsigned kCallTimeoutMs = 5000;

  // main catches this and CORBA::Exception, so errors of other types must be converted on the way,
  // as resolve() does with RemoteError.
  struct Failure : std::runtime_error
  {
    using std::runtime_error::runtime_error;
  };

  struct Context
  {
    CORBA::ORB_var orb;
    // Final before a verb runs: main starts from the environment or the default, and each
    // --nameserver overwrites it.
    std::string nameserver;
  };

  // "PATH:port" -> component and port; the port is required.
  struct PortRef
  {
    Resolved where;
    std::string port;
    // The argument as the user typed it, for messages.
    std::string text;
  };

  // Checks the port both ways: con needs one, while act given "Comp0:out" fails instead of
  // silently ignoring the port.
  Address parseOrFail(const std::string& text, bool need_port)
  {
    Address a;
    std::string error;
    if (!rtm_remote::parsePath(text, a, error))
      throw Failure("bad path " + text + ": " + error);
    if (need_port && a.port.empty())
      throw Failure("path " + text + " names no port (PATH:port)");
    if (!need_port && !a.port.empty())
      throw Failure("path " + text + " names a port where a component is expected");
    return a;
  }

  // Uses the context's name server when the address names none, and rewraps RemoteError so that
  // main can report it.
  Resolved resolve(Context& ctx, const Address& a)
  {
    try
    {
      return rtm_remote::resolveComponent(ctx.orb, a, ctx.nameserver, kCallTimeoutMs);
    }
    catch (const RemoteError& e)
    {
      throw Failure(e.what());
    }
  }

  // Syntax is checked before the lookup, so a malformed path costs no remote call. Whether the
  // port exists is not checked here; findPort does that where a verb needs it.
  PortRef portRef(Context& ctx, const std::string& text)
  {
    const Address a = parseOrFail(text, true);
    return {resolve(ctx, a), a.port, text};
  }

  // Runs a call on a remote component, turning CORBA failures into one line.
  template <class F>
  auto call(const std::string& what, F&& f) -> decltype(f())
  {
    try
    {
      return f();
    }
    catch (const RTRemote::Refused& e)
    {
      // A reason that already says what was attempted stands alone.
      const std::string reason = e.reason.in();
      // With what = "activating Comp0", the reason "already active" becomes "activating Comp0:
      // already active", while a reason that begins with "activating Comp0" is printed as it is.
      // Refused has to be caught ahead of its base CORBA::Exception, or its reason would be lost.
      throw Failure(reason.compare(0, what.size(), what) == 0 ? reason : what + ": " + reason);
    }
    catch (const CORBA::Exception& e)
    {
      throw Failure(what + ": " + e._name());
    }
  }

  const char* kindName(RTRemote::PortKind kind)
  {
    switch (kind)
    {
    case RTRemote::DATA_IN: return "in";
    case RTRemote::DATA_OUT: return "out";
    default: return "service";
    }
  }

  // Fetches the ports anew on each call and returns a copy of the profile, because the sequence is
  // freed when this function returns. The connections in it are therefore a snapshot.
  RTRemote::PortProfile findPort(const PortRef& ref)
  {
    RTRemote::PortProfileSeq_var ports =
        call("reading the ports of " + ref.where.path, [&] { return ref.where.component->ports(); });
    for (CORBA::ULong i = 0; i < ports->length(); ++i)
      if (ref.port == ports[i].name.in())
        return ports[i];
    throw Failure("component " + rtm_remote::displayPath(ref.where) + " has no port " + ref.port);
  }

  RTRemote::NameValueSeq options(const std::vector<std::string>& pairs)
  {
    RTRemote::NameValueSeq seq;
    seq.length(static_cast<CORBA::ULong>(pairs.size()));
    for (CORBA::ULong i = 0; i < seq.length(); ++i)
    {
      // Splits at the first '=', so "a=b=c" gives name "a" and value "b=c". An empty value is
      // accepted, an empty name is not.
      const auto eq = pairs[i].find('=');
      if (eq == std::string::npos || eq == 0)
        throw Failure("connector option " + pairs[i] + " is not key=value");
      seq[i].name = pairs[i].substr(0, eq).c_str();
      seq[i].value = pairs[i].substr(eq + 1).c_str();
    }
    return seq;
  }

  // Splits positional arguments from -p key=value and -n N.
  struct Args
  {
    std::vector<std::string> positional;
    std::vector<std::string> props;
    // Negative means no limit. Since -n accepts only positive counts, -1 can only mean that the
    // option was absent.
    long count = -1;
  };

  // An option the verb does not allow falls through to the unknown-option check. A dash followed
  // only by digits, dots, commas or dashes stays positional, so inject can take -0.1,0,0.5 as its
  // value.
  Args splitArgs(const std::vector<std::string>& args, bool allow_props, bool allow_count)
  {
    Args out;
    for (std::size_t i = 0; i < args.size(); ++i)
    {
      const std::string& a = args[i];
      if (allow_props && (a == "-p" || a == "--property"))
      {
        if (i + 1 == args.size())
          throw Failure("option " + a + " needs key=value");
        // Advancing i here consumes the value, so it is not examined as an argument of its own.
        out.props.push_back(args[++i]);
      }
      else if (allow_count && a == "-n")
      {
        if (i + 1 == args.size())
          throw Failure("option -n needs a count");
        char* end = nullptr;
        const std::string& v = args[++i];
        out.count = std::strtol(v.c_str(), &end, 10);
        // The whole text must be a number: "3x" stops at 'x' and is refused, as are "0" and "-2".
        if (v.empty() || *end != '\0' || out.count <= 0)
          throw Failure("option -n needs a positive count, not " + v);
      }
      else if (a.size() > 1 && a[0] == '-' && a.find_first_not_of("-.0123456789,") != std::string::npos)
        throw Failure("unknown option " + a);
      else
        out.positional.push_back(a);
    }
    return out;
  }

  // Both bounds are inclusive.
  void needCount(const std::vector<std::string>& args, std::size_t min, std::size_t max,
                 const std::string& verb)
  {
    if (args.size() < min || args.size() > max)
      throw Failure("wrong number of arguments for " + verb + " (see rtctl --help)");
  }

  // ---- ls ---------------------------------------------------------------

  std::string stateOf(CORBA::Object_ptr object)
  {
    // The unchecked narrow does not ask the remote side for its type, so a dead object first shows
    // up in state() below, inside the try.
    RTRemote::RTComponent_var c = RTRemote::RTComponent::_unchecked_narrow(object);
    // Shorter than the general timeout, because ls asks the components one after another and each
    // dead one adds its full wait.
    omniORB::setClientCallTimeout(c, 1000);
    try
    {
      CORBA::String_var s = c->state();
      return s.in();
    }
    catch (const CORBA::Exception&)
    {
      return "UNREACHABLE";
    }
  }

  // rtshell's -l: the listing here is always the long one.
  std::vector<std::string> withoutLong(const std::vector<std::string>& args)
  {
    std::vector<std::string> out;
    for (const std::string& a : args)
      if (a != "-l" && a != "--long")
        out.push_back(a);
    return out;
  }

  // A path ending in .rtc prints that one component; any other path is taken as a context and its
  // entries are listed.
  int verbLs(Context& ctx, const std::vector<std::string>& all)
  {
    const std::vector<std::string> args = withoutLong(all);
    needCount(args, 0, 1, "ls");
    const std::string text = args.empty() ? "" : args[0];
    std::string bare = text;
    // Makes "ctx/" and "ctx" the same, and reduces "/" to the empty text, which stands for the
    // default server's root.
    while (!bare.empty() && bare.back() == '/')
      bare.pop_back();
    // The size test keeps a bare ".rtc", which has no name before it, from counting as a
    // component.
    const bool component = bare.size() > 4 && bare.compare(bare.size() - 4, 4, ".rtc") == 0;
    if (component)
    {
      Resolved r = resolve(ctx, parseOrFail(bare, false));
      // Prints the last path element: "a.host_cxt/Comp0.rtc" gives "Comp0.rtc". Without a slash
      // rfind returns npos, and npos + 1 wraps to 0, so the whole path is printed.
      std::cout << r.path.substr(r.path.rfind('/') + 1) << "  " << stateOf(r.component) << "\n";
      return 0;
    }
    std::string server;
    std::vector<std::string> contexts;
    std::string error;
    if (!rtm_remote::parseContextPath(bare, server, contexts, error))
      throw Failure("bad path " + text + ": " + error);
    if (server.empty())
      server = rtm_remote::withPort(ctx.nameserver);
    CosNaming::NamingContext_var nc = rtm_remote::nameService(ctx.orb, server, kCallTimeoutMs);
    std::string path;
    // Joins the context names with slashes, so "a" and "b" become "a/b". The result stays empty
    // for the root, which then needs no resolve.
    for (const std::string& c : contexts)
      path += (path.empty() ? "" : "/") + c;
    std::vector<std::pair<std::string, bool>> entries;
    try
    {
      if (!path.empty())
      {
        CORBA::Object_var o = nc->resolve(rtm_remote::toName(path));
        // The narrow gives nil when the name is bound to something other than a context. The
        // Failure thrown for that passes the handlers below, since it is no CORBA exception.
        nc = CosNaming::NamingContext::_narrow(o);
        if (CORBA::is_nil(nc))
          throw Failure("path " + text + " at " + server + " is not a context");
        // Timeouts belong to an object reference, so the context just found is given its own.
        omniORB::setClientCallTimeout(nc, kCallTimeoutMs);
      }
      entries = rtm_remote::listContext(nc);
    }
    catch (const CosNaming::NamingContext::NotFound&)
    {
      // NotFound is also a UserException, so its handler must stay ahead of the general one to
      // keep this wording.
      throw Failure("context " + path + " not found at " + server);
    }
    catch (const CORBA::SystemException& e)
    {
      throw Failure("name server " + server + " not reachable (" + e._name() + ")");
    }
    catch (const CORBA::UserException& e)
    {
      throw Failure("listing " + text + " at " + server + " failed (" + e._name() + ")");
    }
    for (const auto& entry : entries)
    {
      // The flag is true for a context, which gets a trailing slash and is not asked for a state.
      if (entry.second)
        std::cout << entry.first << "/\n";
      else if (entry.first.size() > 4 && entry.first.compare(entry.first.size() - 4, 4, ".rtc") == 0)
      {
        CORBA::Object_var o;
        try
        {
          o = nc->resolve(rtm_remote::toName(entry.first));
        }
        catch (const CORBA::Exception&)
        {
          continue;  // unbound meanwhile
        }
        std::cout << entry.first << "  " << stateOf(o) << "\n";
      }
      else
        std::cout << entry.first << "\n";
    }
    return 0;
  }

  // ---- cat --------------------------------------------------------------

  int verbCat(Context& ctx, const std::vector<std::string>& all)
  {
    const std::vector<std::string> args = withoutLong(all);
    needCount(args, 1, 1, "cat");
    Resolved r = resolve(ctx, parseOrFail(args[0], false));
    const std::string where = rtm_remote::displayPath(r);
    // Borrowed from r without a count of its own, so it is valid only while r lives.
    RTRemote::RTComponent_ptr c = r.component;
    // Five separate remote calls, so the values can come from slightly different moments. All are
    // made before the first output, so a failure prints no partial listing.
    CORBA::String_var instance = call("reading " + where, [&] { return c->instance_name(); });
    CORBA::String_var type = call("reading " + where, [&] { return c->type_name(); });
    CORBA::String_var state = call("reading " + where, [&] { return c->state(); });
    RTRemote::PortProfileSeq_var ports = call("reading " + where, [&] { return c->ports(); });
    RTRemote::NameValueSeq_var conf = call("reading " + where, [&] { return c->configuration(); });

    std::cout << where << "\n"
              << "  Instance name: " << instance.in() << "\n"
              << "  Type name: " << type.in() << "\n"
              << "  State: " << state.in() << "\n";
    for (CORBA::ULong i = 0; i < ports->length(); ++i)
    {
      const RTRemote::PortProfile& p = ports[i];
      std::cout << "  Port " << p.name.in() << ": " << kindName(p.kind);
      // A service port is described by its interfaces below, not by a data type.
      if (p.kind != RTRemote::SERVICE)
        std::cout << " " << p.data_type.in();
      std::cout << "\n";
      for (CORBA::ULong k = 0; k < p.interfaces.length(); ++k)
        std::cout << "    " << (p.interfaces[k].provided ? "Provided " : "Required ")
                  << p.interfaces[k].instance_name.in() << ": " << p.interfaces[k].type_name.in() << "\n";
      for (CORBA::ULong k = 0; k < p.connections.length(); ++k)
      {
        const RTRemote::ConnectionProfile& cp = p.connections[k];
        std::cout << "    Connection " << cp.id.in() << " to " << cp.peer.in();
        // A space precedes the first option and '&' each further one, giving " a=1&b=2".
        for (CORBA::ULong o = 0; o < cp.options.length(); ++o)
          std::cout << (o ? "&" : " ") << cp.options[o].name.in() << "=" << cp.options[o].value.in();
        std::cout << "\n";
      }
    }
    std::cout << "  Configuration:\n";
    for (CORBA::ULong i = 0; i < conf->length(); ++i)
      std::cout << "    " << conf[i].name.in() << ": " << conf[i].value.in() << "\n";
    return 0;
  }

  // ---- con / discon -----------------------------------------------------

  int verbCon(Context& ctx, const std::vector<std::string>& raw)
  {
    const Args args = splitArgs(raw, true, false);
    needCount(args.positional, 2, 2, "con");
    // Options are checked before either path is resolved, so a malformed -p is reported without a
    // remote call.
    const RTRemote::NameValueSeq opts = options(args.props);
    PortRef a = portRef(ctx, args.positional[0]);
    PortRef b = portRef(ctx, args.positional[1]);
    // Only the first component is called; it receives the second one's reference and port name and
    // makes the connection from there.
    call("connecting " + a.text + " to " + b.text,
         [&] { return a.where.component->connect(a.port.c_str(), b.where.component, b.port.c_str(), opts); });
    return 0;
  }

  // With one argument every connection of the port goes, with two only those whose peer is the
  // second port.
  int verbDiscon(Context& ctx, const std::vector<std::string>& args)
  {
    needCount(args, 1, 2, "discon");
    PortRef a = portRef(ctx, args[0]);
    const RTRemote::PortProfile port = findPort(a);
    std::string peer;
    if (args.size() == 2)
    {
      PortRef b = portRef(ctx, args[1]);
      CORBA::String_var name = call("reading " + b.text, [&] { return b.where.component->instance_name(); });
      // Connections name their peer as "Instance.port", such as "Comp1.in", so the instance name
      // is asked from the component instead of being cut from the typed path.
      peer = std::string(name.in()) + "." + b.port;
    }
    int removed = 0;
    for (CORBA::ULong i = 0; i < port.connections.length(); ++i)
    {
      if (!peer.empty() && peer != port.connections[i].peer.in())
        continue;
      const std::string id = port.connections[i].id.in();
      // A failure here throws and ends the verb; connections removed in earlier rounds stay
      // removed.
      call("disconnecting " + a.text, [&] { a.where.component->disconnect(a.port.c_str(), id.c_str()); });
      ++removed;
    }
    // args[1] is read only when peer is set, which happens only with two arguments.
    if (removed == 0)
      throw Failure(peer.empty() ? "port " + a.text + " has no connection"
                                 : "no connection between " + a.text + " and " + args[1]);
    return 0;
  }

  // ---- act / deact / reset / conf ----------------------------------------

  int verbLifecycle(Context& ctx, const std::vector<std::string>& args, const std::string& verb)
  {
    if (args.empty())
      throw Failure(verb + " needs at least one PATH");
    // All paths are resolved first, so a typo changes nothing.
    std::vector<Resolved> targets;
    for (const std::string& a : args)
      targets.push_back(resolve(ctx, parseOrFail(a, false)));
    // Targets are handled in the order given, and the first failure stops the loop with the
    // earlier ones already changed. The indexes of targets and args match.
    for (std::size_t i = 0; i < targets.size(); ++i)
    {
      RTRemote::RTComponent_ptr c = targets[i].component;
      // Anything but act and deact counts as reset here and in the call below; main passes only
      // these three verbs.
      const std::string what = (verb == "act" ? "activating " : verb == "deact" ? "deactivating " : "resetting ") + args[i];
      call(what, [&] {
        if (verb == "act")
          c->activate();
        else if (verb == "deact")
          c->deactivate();
        else
          c->reset();
      });
    }
    return 0;
  }

  // One argument lists the parameters; the form with set must have exactly four arguments.
  int verbConf(Context& ctx, const std::vector<std::string>& args)
  {
    if (args.size() == 1)
    {
      Resolved r = resolve(ctx, parseOrFail(args[0], false));
      RTRemote::NameValueSeq_var conf = call("reading " + args[0], [&] { return r.component->configuration(); });
      for (CORBA::ULong i = 0; i < conf->length(); ++i)
        std::cout << conf[i].name.in() << ": " << conf[i].value.in() << "\n";
      return 0;
    }
    if (args.size() != 4 || args[1] != "set")
      throw Failure("conf takes PATH or PATH set NAME VALUE (see rtctl --help)");
    Resolved r = resolve(ctx, parseOrFail(args[0], false));
    call("setting " + args[2] + " of " + args[0],
         [&] { r.component->set_configuration(args[2].c_str(), args[3].c_str()); });
    return 0;
  }

  // ---- ior --------------------------------------------------------------

  int verbIor(Context& ctx, const std::vector<std::string>& args)
  {
    // Without INTERFACE every provided interface matches, which works only if the port offers
    // exactly one.
    needCount(args, 1, 2, "ior");
    PortRef a = portRef(ctx, args[0]);
    RTRemote::InterfaceRefSeq_var refs =
        call("reading the interfaces of " + a.text, [&] { return a.where.component->provided(a.port.c_str()); });
    std::vector<CORBA::ULong> match;
    std::string names;
    for (CORBA::ULong i = 0; i < refs->length(); ++i)
    {
      names += (names.empty() ? "" : ", ") + std::string(refs[i].instance_name.in());
      // INTERFACE may be an instance name or a type name. Two instances of the same type both
      // match the type name, and the verb then asks for one to be named.
      if (args.size() == 1 || args[1] == refs[i].instance_name.in() || args[1] == refs[i].type_name.in())
        match.push_back(i);
    }
    if (refs->length() == 0)
      throw Failure("port " + a.text + " provides no interface");
    // Reached only when INTERFACE was given, because without it a non-empty list always matches;
    // that is why reading args[1] is valid here.
    if (match.empty())
      throw Failure("port " + a.text + " provides no interface " + args[1] + " (it provides " + names + ")");
    if (match.size() > 1)
      throw Failure("port " + a.text + " provides several interfaces (" + names + "): name one");
    CORBA::String_var ior = ctx.orb->object_to_string(refs[match[0]].ref);
    std::cout << ior.in() << "\n";
    return 0;
  }

  // ---- samples: inject / print ------------------------------------------

  struct SampleType
  {
    std::function<void(const std::string&, cdrStream&)> encode;  // throws Failure on a bad value
    // Lets CORBA::SystemException pass when the octets do not fit the type; PrintSink::push
    // handles it.
    std::function<std::string(cdrStream&)> decode;
  };

  // Pads the nanoseconds to nine digits, so 3 s and 5000000 ns read "3.005000000" and not
  // "3.5000000".
  std::string stamp(const RTC::Time& tm)
  {
    std::ostringstream s;
    s << tm.sec << "." << std::setw(9) << std::setfill('0') << tm.nsec;
    return s.str();
  }

  template <class Int>
  Int parseInt(const std::string& text, const char* type)
  {
    char* end = nullptr;
    // strtoll sets errno only on failure, so an old value would otherwise look like an overflow.
    errno = 0;
    const long long v = std::strtoll(text.c_str(), &end, 10);
    // Parsing in the widest type first lets the range be checked before narrowing: 40000 for a
    // Short exceeds 32767 and is refused instead of wrapping to a negative number.
    if (text.empty() || *end != '\0' || errno == ERANGE || v < std::numeric_limits<Int>::min() ||
        v > std::numeric_limits<Int>::max())
      throw Failure("value " + text + " is not a " + type + " value: nothing written");
    return static_cast<Int>(v);
  }

  // Built on first use and kept until the process ends, so references into it stay valid;
  // PrintSink depends on that.
  const std::map<std::string, SampleType>& sampleTypes()
  {
    static const std::map<std::string, SampleType> types = {
        {"RTC::TimedShort",
         {[](const std::string& v, cdrStream& s) {
            // The braces zero the whole struct, so the sample goes out with time stamp 0.
            RTC::TimedShort d{};
            d.data = parseInt<CORBA::Short>(v, "RTC::TimedShort");
            d >>= s;
          },
          [](cdrStream& s) {
            RTC::TimedShort d;
            d <<= s;
            return "tm=" + stamp(d.tm) + " data=" + std::to_string(d.data);
          }}},
        {"RTC::TimedLong",
         {[](const std::string& v, cdrStream& s) {
            RTC::TimedLong d{};
            d.data = parseInt<CORBA::Long>(v, "RTC::TimedLong");
            d >>= s;
          },
          [](cdrStream& s) {
            RTC::TimedLong d;
            d <<= s;
            return "tm=" + stamp(d.tm) + " data=" + std::to_string(d.data);
          }}},
        {"RTC::TimedVelocity2D",
         {[](const std::string& v, cdrStream& s) {
            RTC::TimedVelocity2D d{};
            std::istringstream in(v);
            char c1 = 0, c2 = 0;
            std::string rest;
            // Both separators must be commas and nothing may follow the third number: "1,2,3"
            // passes, while "1 2 3" and "1,2,3,4" fail.
            if (!(in >> d.data.vx >> c1 >> d.data.vy >> c2 >> d.data.va) || c1 != ',' || c2 != ',' || (in >> rest))
              throw Failure("value " + v + " is not vx,vy,va for RTC::TimedVelocity2D: nothing written");
            d >>= s;
          },
          [](cdrStream& s) {
            RTC::TimedVelocity2D d;
            d <<= s;
            std::ostringstream o;
            o << "tm=" << stamp(d.tm) << " vx=" << d.data.vx << " vy=" << d.data.vy << " va=" << d.data.va;
            return o.str();
          }}},
    };
    return types;
  }

  // "TimedShort", "RTC::TimedShort" or "IDL:RTC/TimedShort:1.0" as "RTC::TimedShort".
  std::string canonicalType(const std::string& name)
  {
    const std::string scoped = rtm_remote::typeName(name);
    // A name without "::" is taken to be in RTC, so "TimedShort" becomes "RTC::TimedShort"; a
    // scoped name is kept.
    return scoped.find("::") == std::string::npos ? "RTC::" + scoped : scoped;
  }

  // Accepts the short, scoped and repository-id spellings alike, and returns a reference into the
  // static table.
  const SampleType& sampleType(const std::string& name)
  {
    auto it = sampleTypes().find(canonicalType(name));
    if (it == sampleTypes().end())
      throw Failure("type " + name + " is not one of RTC::TimedShort, RTC::TimedLong, RTC::TimedVelocity2D");
    return it->second;
  }

  std::string newId(const std::string& tag)
  {
    // The process id keeps the ids of rtctl processes running side by side on one machine apart,
    // as in "rtctl.print.4242".
    return "rtctl." + tag + "." + std::to_string(::getpid());
  }

  int verbInject(Context& ctx, const std::vector<std::string>& raw)
  {
    const Args args = splitArgs(raw, true, false);
    needCount(args.positional, 3, 3, "inject");
    const SampleType& type = sampleType(args.positional[1]);
    const std::string type_name = canonicalType(args.positional[1]);
    cdrMemoryStream stream;
    // Encoding comes before any remote call, so a bad value fails without a connection being
    // opened.
    type.encode(args.positional[2], stream);
    const RTRemote::NameValueSeq opts = options(args.props);

    PortRef a = portRef(ctx, args.positional[0]);
    const RTRemote::PortProfile port = findPort(a);
    if (port.kind != RTRemote::DATA_IN)
      throw Failure("port " + a.text + " is not an InPort (it is " + kindName(port.kind) + ")");
    // The port may report its type as a repository id, so both sides are compared in the
    // "RTC::TimedShort" form.
    if (rtm_remote::typeName(port.data_type.in()) != type_name)
      throw Failure("port " + a.text + " takes " + port.data_type.in() + ", not " + type_name);

    // The final false makes the sequence borrow the stream's memory without copying or freeing it,
    // so stream must stay alive and unchanged until push has returned.
    RTRemote::OctetSeq octets(stream.bufSize(), stream.bufSize(),
                              static_cast<CORBA::Octet*>(stream.bufPtr()), false);
    // One connection per port for every inject, kept so that a sample not
    // yet read stays in its buffer.
    RTRemote::DataSink_var sink = call("connecting to " + a.text, [&] {
      return a.where.component->open_sink(a.port.c_str(), "rtctl.inject", "rtctl inject",
                                          RTRemote::RTComponent::_nil(), opts);
    });
    omniORB::setClientCallTimeout(sink, kCallTimeoutMs);
    // The stream was encoded in this machine's byte order, so that order is sent along for the
    // receiver to decode by.
    const bool taken = call("writing to " + a.text, [&] { return sink->push(octets, omni::myByteOrder != 0); });
    if (!taken)
      throw Failure("port " + a.text + " refused the sample (buffer full)");
    return 0;
  }

  // Raised after a line has been written. verbPrint waits on this counter, so it does not leave
  // before the Nth line is out.
  std::atomic<long> printed{0};
  // Raised before a line is written, to claim one of the N places. Both counters are atomic
  // because samples arrive on ORB threads.
  std::atomic<long> taken{0};

  // Turns each pushed sample into one output line. The POA holds the servant's reference count, so
  // it is created with new and not deleted directly.
  class PrintSink : public POA_RTRemote::DataSink
  {
  public:
    // Not inlined into its new-expression: GCC misjudges the virtual base's
    // offset against the allocation there (-Warray-bounds).
    [[gnu::noinline]] PrintSink(const SampleType& type, long limit) : type_(type), limit_(limit) {}
    CORBA::Boolean push(const RTRemote::OctetSeq& data, CORBA::Boolean little_endian) override
    {
      // Copy into an aligned buffer: CDR alignment is relative to its start.
      cdrMemoryStream stream(data.length());
      stream.put_octet_array(data.get_buffer(), data.length());
      // The flag names the byte order of the data; the stream swaps only if this machine's order
      // differs.
      stream.setByteSwapFlag(little_endian);
      try
      {
        // Decoding comes before a place is claimed, so a sample that does not decode uses none up.
        // With -n 2 the counter hands out 0 and 1, which print; the next sample gets 2 and is
        // accepted without output.
        const std::string line = type_.decode(stream);
        // Samples keep coming until the connection is gone: -n N prints N.
        if (limit_ >= 0 && taken.fetch_add(1) >= limit_)
          return true;
        // Flushes each line, so a program reading through a pipe sees the sample at once.
        std::cout << line << std::endl;
      }
      catch (const CORBA::SystemException& e)
      {
        std::cerr << "rtctl: a sample of " << data.length() << " octets did not decode (" << e._name()
                  << "): skipped" << std::endl;
        return false;
      }
      ++printed;
      return true;
    }

  private:
    // Not owned; it refers to the static table of sample types.
    const SampleType& type_;
    const long limit_;
  };

  // Attaches a sink of its own to the OutPort, waits while ORB threads print the samples, then
  // detaches under the same id.
  int verbPrint(Context& ctx, const std::vector<std::string>& raw)
  {
    const Args args = splitArgs(raw, true, true);
    needCount(args.positional, 1, 1, "print");
    const RTRemote::NameValueSeq opts = options(args.props);
    PortRef a = portRef(ctx, args.positional[0]);
    const RTRemote::PortProfile port = findPort(a);
    if (port.kind != RTRemote::DATA_OUT)
      throw Failure("port " + a.text + " is not an OutPort (it is " + kindName(port.kind) + ")");
    // The type comes from the port itself. An unsupported one fails here, before a servant exists.
    const SampleType& type = sampleType(rtm_remote::typeName(port.data_type.in()));

    CORBA::Object_var poa_object = ctx.orb->resolve_initial_references("RootPOA");
    PortableServer::POA_var poa = PortableServer::POA::_narrow(poa_object);
    PrintSink* servant = new PrintSink(type, args.count);
    PortableServer::ObjectId_var oid = poa->activate_object(servant);
    // Activation gave the POA its own count, so dropping the one from new leaves the POA as owner.
    servant->_remove_ref();
    CORBA::Object_var sink_object = poa->id_to_reference(oid);
    RTRemote::DataSink_var sink = RTRemote::DataSink::_narrow(sink_object);
    // A POA manager starts out holding requests, so it is activated before the sink is attached;
    // otherwise pushes would wait undelivered.
    poa->the_POAManager()->activate();

    const std::string id = newId("print");
    call("connecting to " + a.text, [&] {
      a.where.component->attach_sink(a.port.c_str(), sink, id.c_str(), "rtctl print",
                                     RTRemote::RTComponent::_nil(), opts);
    });

    // The same two signals that main blocked; sigtimedwait can take them only while they stay
    // blocked.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    // 50 ms, the longest delay before the loop notices that the Nth sample was printed.
    const timespec tick{0, 50 * 1000 * 1000};
    while (args.count < 0 || printed.load() < args.count)
    {
      // Returns the signal number when one arrives and -1 on timeout, so only a signal breaks out
      // early.
      if (sigtimedwait(&set, nullptr, &tick) > 0)
        break;
    }
    try
    {
      // Called without call(), so a failure is a note on stderr and the verb still succeeds: its
      // samples are already printed.
      a.where.component->disconnect(a.port.c_str(), id.c_str());
    }
    catch (const CORBA::Exception& e)
    {
      // The writer is gone; nothing is left to disconnect.
      std::cerr << "rtctl: disconnecting from " << a.text << " failed (" << rtm_remote::describe(e)
                << "): leaving it" << std::endl;
    }
    return 0;
  }
} // namespace

int main(int argc, char** argv)
{
  // print waits for these with sigtimedwait; every thread inherits the mask.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // Must come before ORB_init, because threads the ORB starts copy the mask of the thread that
  // creates them.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  Context ctx;
  int status = 1;
  try
  {
    ctx.orb = CORBA::ORB_init(argc, argv);  // takes its -ORB options out of argv
  }
  catch (const CORBA::Exception& e)
  {
    std::cerr << "rtctl: ORB initialisation failed (" << e._name() << "): nothing done" << std::endl;
    return 1;
  }
  // The default for references without a timeout of their own; stateOf sets a shorter one.
  omniORB::setClientCallTimeout(kCallTimeoutMs);

  // Copied only after ORB_init, when the -ORB options are gone and would no longer be reported as
  // unknown.
  std::vector<std::string> args(argv + 1, argv + argc);
  const char* env = std::getenv("RTCTL_NAMESERVER");
  // An empty variable counts as unset.
  ctx.nameserver = env && *env ? env : "localhost:2809";
  try
  {
    std::size_t i = 0;
    // Takes options up to the first word without a dash, which is the verb; i is left pointing at
    // it.
    for (; i < args.size(); ++i)
    {
      if (args[i] == "--help" || args[i] == "-h")
      {
        std::cout << kUsage;
        ctx.orb->destroy();
        return 0;
      }
      if (args[i] == "--nameserver" || args[i] == "-d")
      {
        if (i + 1 == args.size())
          throw Failure("option " + args[i] + " needs HOST[:PORT]");
        // The last name server given wins, including one that follows the verb.
        ctx.nameserver = args[++i];
      }
      else if (args[i].compare(0, 13, "--nameserver=") == 0)
        ctx.nameserver = args[i].substr(13);
      else if (!args[i].empty() && args[i][0] == '-')
        throw Failure("unknown option " + args[i] + " (see rtctl --help)");
      else
        break;
    }
    if (i == args.size())
      throw Failure("no verb given (see rtctl --help)");
    const std::string verb = args[i];
    // --nameserver may also follow the verb, as users of rtshell's tools write it.
    std::vector<std::string> rest;
    // Picks only --nameserver out of the verb's arguments. Everything else, such as -p or -n, is
    // left for the verb to judge.
    for (std::size_t k = i + 1; k < args.size(); ++k)
    {
      if (args[k] == "--nameserver")
      {
        if (k + 1 == args.size())
          throw Failure("option --nameserver needs HOST[:PORT]");
        ctx.nameserver = args[++k];
      }
      else if (args[k].compare(0, 13, "--nameserver=") == 0)
        ctx.nameserver = args[k].substr(13);
      else
        rest.push_back(args[k]);
    }
    // --help anywhere after the verb wins over running it, even if the verb is unknown.
    if (std::find(rest.begin(), rest.end(), "--help") != rest.end())
    {
      std::cout << kUsage;
      status = 0;
    }
    else if (verb == "ls")
      status = verbLs(ctx, rest);
    else if (verb == "cat")
      status = verbCat(ctx, rest);
    else if (verb == "con")
      status = verbCon(ctx, rest);
    else if (verb == "discon")
      status = verbDiscon(ctx, rest);
    else if (verb == "act" || verb == "deact" || verb == "reset")
      status = verbLifecycle(ctx, rest, verb);
    else if (verb == "conf")
      status = verbConf(ctx, rest);
    else if (verb == "ior")
      status = verbIor(ctx, rest);
    else if (verb == "inject")
      status = verbInject(ctx, rest);
    else if (verb == "print")
      status = verbPrint(ctx, rest);
    else
      throw Failure("unknown verb " + verb + " (see rtctl --help)");
  }
  catch (const Failure& e)
  {
    std::cerr << "rtctl: " << e.what() << std::endl;
    status = 1;
  }
  catch (const CORBA::Exception& e)
  {
    // Catches CORBA exceptions raised outside call(), such as those from setting up the POA in
    // print.
    std::cerr << "rtctl: unexpected CORBA exception " << e._name() << ": nothing more done" << std::endl;
    status = 1;
  }
  std::cout.flush();
  try
  {
    // The outcome is already settled and printed, so trouble while shutting down the ORB does not
    // change the exit status.
    ctx.orb->destroy();
  }
  catch (const CORBA::Exception&)
  {
  }
  return status;
}
