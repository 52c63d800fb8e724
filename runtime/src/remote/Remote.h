// The runtime across processes: one component object per hosted component,
// bound in the naming service, with data and service connections to
// components in other processes.
#ifndef RTM_REMOTE_REMOTE_H
#define RTM_REMOTE_REMOTE_H

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "Core.h"
#include "Naming.h"
#include "RTRemote.hh"

namespace rtm_remote
{
  struct Settings
  {
    unsigned call_timeout_ms = 300;  // remote.call_timeout: one push or call to a peer
    unsigned max_failures = 3;       // remote.max_failures: failed pushes in a row before the drop
    unsigned peer_wait_ms = 5000;    // remote.peer_wait: how long preconnect waits for a peer
    // remote.service_call_timeout: every other call into another process, the
    // service calls among them; long enough for an arm move on a failing bus.
    unsigned service_call_timeout_ms = 30000;
  };

  class RemoteRuntime;

  class ComponentServant : public POA_RTRemote::RTComponent
  {
  public:
    ComponentServant(RemoteRuntime& runtime, std::shared_ptr<ComponentCore> core);
    ~ComponentServant() override;

    char* instance_name() override;
    char* type_name() override;
    char* state() override;
    RTRemote::PortProfileSeq* ports() override;
    RTRemote::NameValueSeq* configuration() override;
    void set_configuration(const char* name, const char* value) override;
    void activate() override;
    void deactivate() override;
    void reset() override;
    char* connect(const char* port, RTRemote::RTComponent_ptr peer, const char* peer_port,
                  const RTRemote::NameValueSeq& options) override;
    void disconnect(const char* port, const char* id) override;
    RTRemote::DataSink_ptr open_sink(const char* port, const char* id, const char* peer,
                                     RTRemote::RTComponent_ptr peer_ref,
                                     const RTRemote::NameValueSeq& options) override;
    void attach_sink(const char* port, RTRemote::DataSink_ptr sink, const char* id, const char* peer,
                     RTRemote::RTComponent_ptr peer_ref, const RTRemote::NameValueSeq& options) override;
    RTRemote::InterfaceRefSeq* provided(const char* port) override;
    void accept_service(const char* port, const char* id, const char* peer,
                        RTRemote::RTComponent_ptr peer_ref, const RTRemote::InterfaceRefSeq& refs) override;
    void drop(const char* port, const char* id) override;

    ComponentCore& core() { return *core_; }
    const std::string& name() const { return instance_; }
    RTRemote::RTComponent_ptr self() { return self_; }  // not duplicated
    void setSelf(RTRemote::RTComponent_ptr self);
    // Ends every connection, telling the peers; before the component goes.
    void closeAll();

  private:
    struct Connection
    {
      std::string port;
      std::string id;
      std::string peer;       // "Instance.port" or a tool's description
      std::string peer_port;  // the port at peer_ref
      RTRemote::RTComponent_var peer_ref;
      Kind kind;
      Options options;
      bool local = false;                       // made by the core in this process
      PortableServer::ObjectId_var sink_id;     // inbound: the sink's servant
      RTRemote::DataSink_var sink;              // inbound: its reference
      std::vector<ObjectRefInfo> service_refs;  // service: what this side's consumers took
    };
    // A record of a connection to peer_ref's port (nil for a tool).
    static Connection newRecord(const char* port, const char* id, const char* peer, Kind kind,
                                RTRemote::RTComponent_ptr peer_ref);
    PortInfo port(const std::string& name);
    std::string newId(const std::string& port);
    // Removes a record and undoes it at this side; false when unknown.
    bool forget(const std::string& port, const std::string& id, Connection* removed);
    char* connectData(const PortInfo& mine, RTRemote::RTComponent_ptr peer, const RTRemote::PortProfile& theirs,
                      const Options& options);
    char* connectService(const PortInfo& mine, RTRemote::RTComponent_ptr peer,
                         const RTRemote::PortProfile& theirs, const Options& options);

    RemoteRuntime& runtime_;
    std::shared_ptr<ComponentCore> core_;
    std::string instance_;
    RTRemote::RTComponent_var self_;
    std::mutex mutex_;
    std::vector<Connection> connections_;
  };

  class RemoteRuntime
  {
  public:
    // config(key, default) reads the manager's configuration.
    using Config = std::function<std::string(const std::string&, const std::string&)>;
    RemoteRuntime(CORBA::ORB_ptr orb, PortableServer::POA_ptr poa, Config config, std::ostream& log);
    ~RemoteRuntime();
    RemoteRuntime(const RemoteRuntime&) = delete;
    RemoteRuntime& operator=(const RemoteRuntime&) = delete;

    // Create and destroy hooks of the manager.
    void componentCreated(std::shared_ptr<ComponentCore> core);
    void componentDestroyed(const std::string& instance);
    void shutdown();  // every component's connections closed, names unbound

    // One manager.components.preconnect entry whose ends are not all in this
    // process ("Comp0.out?port=rtcname://host/*/Comp1.in&options"). Waits a
    // bounded time for a peer that is not up yet; false after one line.
    bool preconnect(const std::string& entry);
    // One manager.components.preactivation entry "rtcname://host/*/Comp1".
    bool preactivate(const std::string& entry);

    ComponentServant* local(RTRemote::RTComponent_ptr ref);
    ComponentServant* local(const std::string& instance);
    const Settings& settings() const { return settings_; }
    CORBA::ORB_ptr orb() { return orb_; }
    PortableServer::POA_ptr poa() { return poa_; }
    std::ostream& log() { return log_; }
    std::mutex& logMutex() { return log_mutex_; }
    // Runs work on the runtime's own thread, after the current call returns.
    void later(std::function<void()> work);

  private:
    RTRemote::RTComponent_var endpoint(const std::string& text, std::string& port, bool need_port,
                                       std::string& error, bool& retry);

    CORBA::ORB_var orb_;
    PortableServer::POA_var poa_;
    Config config_;
    std::ostream& log_;
    std::mutex log_mutex_;
    Settings settings_;
    std::unique_ptr<NamingBinder> binder_;
    std::vector<std::string> formats_;
    std::string host_;
    std::string manager_name_;

    std::mutex mutex_;
    std::map<std::string, ComponentServant*> servants_;  // each holds one reference

    std::mutex work_mutex_;
    std::condition_variable work_cv_;
    std::deque<std::function<void()>> work_;
    bool stopping_ = false;
    std::thread worker_;
  };

  Options toOptions(const RTRemote::NameValueSeq& seq);
  RTRemote::NameValueSeq toSeq(const Options& options);
} // namespace rtm_remote

#endif
