// Names in the CORBA naming service: expansion of naming.formats, binding a
// component at every configured name server, and finding components again.
#ifndef RTM_REMOTE_NAMING_H
#define RTM_REMOTE_NAMING_H

#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include <omniORB4/CORBA.h>
#include <omniORB4/Naming.hh>

namespace rtm_remote
{
  constexpr int kDefaultNamingPort = 2809;

  // Comma-separated entries, trimmed, empty ones skipped.
  std::vector<std::string> splitList(const std::string& text, char separator = ',');

  // "host" -> "host:2809"; "host:port" unchanged; "" -> "localhost:2809".
  std::string withPort(const std::string& server);

  // The naming service root at "host:port", unverified (no call is made),
  // with every call on it bounded by timeout_ms.
  CosNaming::NamingContext_ptr nameService(CORBA::ORB_ptr orb, const std::string& server,
                                           unsigned timeout_ms);

  struct NameFields
  {
    std::string host;      // %h
    std::string instance;  // %n
    std::string type;      // %t and %m
    std::string manager;   // %M
    long pid = 0;          // %p
  };

  // One naming.formats entry with its % fields replaced; "%%" is a '%'.
  std::string expandFormat(const std::string& format, const NameFields& fields);

  // "a.host_cxt/Comp0.rtc" -> {("a","host_cxt"), ("Comp0","rtc")}: the kind
  // is what follows the last '.', so host names with dots keep them.
  CosNaming::Name toName(const std::string& path);
  std::string toString(const CosNaming::Name& name);

  // Binds objects under their names at every name server, creating the
  // contexts on the way, and unbinds them again. A name server that cannot
  // be reached is warned about once and left out from then on.
  class NamingBinder
  {
  public:
    NamingBinder(CORBA::ORB_ptr orb, const std::string& servers, unsigned timeout_ms,
                 std::ostream& log);
    ~NamingBinder();
    NamingBinder(const NamingBinder&) = delete;
    NamingBinder& operator=(const NamingBinder&) = delete;

    // paths: expanded naming.formats entries.
    void bind(const std::vector<std::string>& paths, CORBA::Object_ptr object);
    // Removes every binding made for object that still refers to it (a
    // later process may have rebound the name since).
    void unbind(CORBA::Object_ptr object);
    void unbindAll();

  private:
    struct Server
    {
      std::string address;
      CosNaming::NamingContext_var root;
      bool down = false;
    };
    struct Binding
    {
      std::size_t server;
      CosNaming::Name name;
      CORBA::Object_var object;
    };
    bool bindOne(Server& server, const CosNaming::Name& name, CORBA::Object_ptr object);
    void unbindOne(const Binding& binding);
    void markDown(Server& server, const char* what);

    std::mutex mutex_;
    std::ostream& log_;
    std::vector<Server> servers_;
    std::vector<Binding> bindings_;
  };

  // A component bound in a naming service: its path below the root
  // ("host.host_cxt/Comp0.rtc") and its object.
  struct Found
  {
    std::string path;
    CORBA::Object_var object;
  };

  // Components bound as "instance.rtc" below root. contexts is the chain of
  // contexts to follow, "*" matching any one context; with any_depth the
  // chain is ignored and every context at any depth is searched.
  std::vector<Found> findComponents(CosNaming::NamingContext_ptr root,
                                    const std::vector<std::string>& contexts,
                                    const std::string& instance, bool any_depth);

  // Every binding directly in context: (name, is a context).
  std::vector<std::pair<std::string, bool>> listContext(CosNaming::NamingContext_ptr context);
} // namespace rtm_remote

#endif
