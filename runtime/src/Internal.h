// The runtime's internals: port connections, component state, the manager's
// registry and hooks. Nothing here is visible to component code.
#ifndef RTM_INTERNAL_H
#define RTM_INTERNAL_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <rtm/CorbaPort.h>
#include <rtm/Manager.h>
#include <rtm/RTObject.h>

#include "remote/Core.h"

namespace rtm_internal
{
  using rtm_remote::Options;

  // "a=1&b=2" into pairs, in order.
  Options parseOptionString(const std::string& text);
  std::string optionValue(const Options& options, const std::string& key, const std::string& def);
  std::string trim(const std::string& text);
  std::vector<std::string> splitList(const std::string& text, char separator = ',');
  bool isYes(const std::string& text);

  // One runtime message on stderr, whole lines never interleaved.
  void logLine(const std::string& line);

  // What a data connection's options say about its buffer and byte order.
  struct ConnectorOptions
  {
    std::size_t length = 8;   // inport.buffer.length
    bool overwrite = true;    // inport.buffer.write.full_policy: overwrite | do_nothing
    bool readback = true;     // inport.buffer.read.empty_policy: readback | do_nothing
    bool little = true;       // dataport.serializer.cdr.endian: little | big
    // False with a reason for a value it does not know.
    static bool parse(const Options& options, ConnectorOptions& out, std::string& error);
  };

  // One connection's ring buffer at the InPort side.
  class Ring
  {
  public:
    explicit Ring(const ConnectorOptions& options) : options_(options) {}
    // False when full and the policy is do_nothing (the sample is dropped).
    bool push(const unsigned char* data, std::size_t length, bool little);
    bool pop(std::vector<unsigned char>& data, bool& little);
    bool empty();
    const ConnectorOptions& options() const { return options_; }

  private:
    struct Sample
    {
      std::vector<unsigned char> octets;
      bool little;
    };
    ConnectorOptions options_;
    std::mutex mutex_;
    std::deque<Sample> samples_;
  };

  struct InPortCore
  {
    std::string data_type;
    std::mutex mutex;
    struct Connection
    {
      std::string id;
      std::string peer;
      std::shared_ptr<Ring> ring;
    };
    std::vector<Connection> connections;
    std::size_t next = 0;  // the connection read first, in turn
    std::vector<unsigned char> last;
    bool last_little = true;
    bool has_last = false;
    bool last_readback = true;

    std::shared_ptr<Ring> open(const std::string& id, const std::string& peer, const ConnectorOptions& options);
    bool close(const std::string& id);
  };

  struct OutPortCore
  {
    std::string data_type;
    std::mutex mutex;
    struct Connection
    {
      std::string id;
      std::string peer;
      bool little;
      std::shared_ptr<rtm_remote::Outbound> sink;
    };
    std::vector<Connection> connections;
    std::atomic<bool> any{false};

    void attach(const std::string& id, const std::string& peer, bool little,
                std::shared_ptr<rtm_remote::Outbound> sink);
    bool close(const std::string& id);
  };

  // An OutPort's in-process connector: straight into the peer's ring.
  class LocalOutbound : public rtm_remote::Outbound
  {
  public:
    explicit LocalOutbound(std::shared_ptr<Ring> ring) : ring_(std::move(ring)) {}
    bool push(const unsigned char* data, std::size_t length, bool little) override
    {
      return ring_->push(data, length, little);
    }

  private:
    std::shared_ptr<Ring> ring_;
  };

  struct CorbaPortCore
  {
    struct Provider
    {
      std::string instance_name;
      std::string type_name;
      PortableServer::ServantBase* servant;  // holds one reference of ours
      CORBA::ULong base;                      // its count before the POA took one
      PortableServer::ObjectId_var id;
      CORBA::Object_var ref;
    };
    struct Consumer
    {
      std::string instance_name;
      std::string type_name;
      RTC::CorbaConsumerBase* consumer;
    };
    std::mutex mutex;
    std::vector<Provider> providers;
    std::vector<Consumer> consumers;
    std::vector<std::pair<std::string, std::string>> connections;  // (id, peer)

    void deactivateProviders();
  };

  enum class State
  {
    Created,
    Inactive,
    Active,
    Error
  };
  const char* stateName(State state);

  class ManagerCore;

  struct Parameter
  {
    std::string name;
    std::string value;
    std::unique_ptr<ParameterSetter> setter;
  };

  struct PortEntry
  {
    std::string name;
    rtm_remote::Kind kind;
    RTC::PortBase* port;

    // Ends data connection id at this port; false when the port has none of
    // that id or is a service port.
    bool closeData(const std::string& id) const;
  };

  struct ComponentState
  {
    RTC::RTObject_impl* self = nullptr;
    ManagerCore* manager = nullptr;
    std::string instance_name;
    std::string type_name;
    std::string category;
    RTC::RtcDeleteFunc delete_func = nullptr;

    std::vector<PortEntry> ports;
    std::vector<Parameter> parameters;

    // Lifecycle. The transition callbacks run on the context's thread (or
    // the test's, for a stepped context); lifecycle_mutex keeps them apart.
    std::recursive_mutex lifecycle_mutex;
    std::atomic<State> state{State::Created};
    bool error_pending = false;        // entered Error, onAborting not run yet
    bool error_from_active = false;    // so onDeactivated runs first
    bool started = false;              // onStartup ran

    // Periodic execution context.
    double rate = 1000.0;
    bool stepped = false;              // the test host ticks it
    std::thread thread;
    std::mutex ec_mutex;
    std::condition_variable ec_cv;
    std::deque<std::function<void()>> requests;
    bool ec_stop = false;

    PortEntry* findPort(const std::string& name);

    // Each returns what the callback returned; run them on the context's thread.
    RTC::ReturnCode_t doActivate();
    RTC::ReturnCode_t doDeactivate();
    RTC::ReturnCode_t doReset();
    void doTick();
    void doStartup();
    void doShutdown();

    // From any thread: runs the transition on the context's thread and waits.
    RTC::ReturnCode_t activate();
    RTC::ReturnCode_t deactivate();
    RTC::ReturnCode_t reset();
    // deactivate(), giving up after limit while the context's thread is held
    // inside a callback; false then, and the request stays queued.
    bool deactivateWithin(std::chrono::milliseconds limit);

    void startContext();
    void stopContext();

    // Sets a bound parameter from text; false (and the old value kept) when
    // it does not convert.
    bool setParameter(const std::string& name, const std::string& value, std::string& error);

  private:
    RTC::ReturnCode_t runOnContext(std::function<RTC::ReturnCode_t()> transition);
    void contextLoop();
    // Runs one callback; a non-OK return or an exception goes to Error.
    bool call(const char* callback, RTC::ReturnCode_t (RTC::RTObject_impl::*fn)(RTC::UniqueId),
              RTC::ReturnCode_t& result);
    void enterError();
  };

  // One factory registered with the manager.
  struct Factory
  {
    coil::Properties profile;
    RTC::RtcNewFunc new_func;
    RTC::RtcDeleteFunc delete_func;
    int created = 0;     // instances made so far, for the next number
    int live = 0;
  };

  // A parsed manager.components.preconnect entry.
  struct Preconnect
  {
    std::string from;                 // "Comp0.out"
    std::vector<std::string> to;      // port= values, in order
    Options options;                  // the rest
    std::string text;                 // as written
  };
  bool parsePreconnect(const std::string& entry, Preconnect& out, std::string& error);

  class ManagerCore
  {
  public:
    // host: a test host (no signals, no remote layer, contexts stepped by hand).
    static RTC::Manager* create(const Options& options, const std::string& conf_file, bool read_default_file,
                                bool host, std::string& error);
    ManagerCore(RTC::Manager& owner, bool host);
    ~ManagerCore();

    RTC::Manager& owner;
    bool host;
    coil::Properties config;
    RTC::Manager::ModuleInitProc init_proc = nullptr;

    std::mutex mutex;  // factories and components
    std::map<std::string, Factory> factories;  // by type name
    std::vector<RTC::RTObject_impl*> components;

    CORBA::ORB_var orb;
    PortableServer::POA_var poa;

    // Hooks for the layer across processes. created: after onInitialize;
    // destroying: before the component is finalized.
    std::vector<std::function<void(RTC::RTObject_impl*)>> created_hooks;
    std::vector<std::function<void(RTC::RTObject_impl*)>> destroying_hooks;
    // Entries whose ends are not all in this process; false after one line.
    std::function<bool(const std::string&)> remote_preconnect;
    std::function<bool(const std::string&)> remote_preactivate;
    std::function<void()> shutdown_hook;  // before components go and the ORB ends

    RTC::RTObject_impl* find(const std::string& instance);
    RTC::RTObject_impl* createComponent(const std::string& args);
    void destroyComponent(RTC::RTObject_impl* component);
    bool loadModule(const std::string& file, const std::string& init_func, std::string& error);

    // "Comp0.out" to "Comp1.in" in this process, data or service; the new
    // connection's id in id. False with a reason.
    bool connect(const std::string& from, const std::string& to, const Options& options, std::string& id,
                 std::string& error);
    bool disconnect(const std::string& port, const std::string& id);
    void preconnect(const std::string& entry);
    void preactivate(const std::string& entry);

    void shutdownAll();  // deactivate all active, finalize all
    void waitForShutdown();
    void requestShutdown();

    std::string newConnectionId();

  private:
    std::mutex shutdown_mutex_;
    std::condition_variable shutdown_cv_;
    bool shutdown_requested_ = false;
    bool shut_down_ = false;
    std::atomic<unsigned long> next_id_{1};
    std::vector<void*> modules_;
  };

  ManagerCore& managerOf(RTC::RTObject_impl* component);
  PortableServer::POA_ptr processPOA();  // not duplicated
  CORBA::ORB_ptr processORB();           // not duplicated
  // Starts the one ORB of the process (later calls return it).
  CORBA::ORB_ptr startORB(const coil::Properties& config, std::string& error);

  // Splits "Inst.port" at the first dot; false without one.
  bool splitPortName(const std::string& full, std::string& instance, std::string& port);

  std::shared_ptr<rtm_remote::ComponentCore> makeCoreAdapter(RTC::RTObject_impl* component);
} // namespace rtm_internal

#endif // RTM_INTERNAL_H
