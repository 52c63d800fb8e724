// Hosting components inside a test process (tests only; component code never
// includes this).
//
// A Host is one in-process RTC::Manager with naming off and execution contexts
// that the test steps by hand (no periodic thread), so a test decides exactly
// when onActivated, onExecute, onDeactivated run. Ports of hosted components
// are connected to each other or to probes by "Instance.port" names with the
// same connector options as manager.components.preconnect.
//
//   rtmtest::Host host;
//   RTC::RTObject_impl* markseer = host.create(MarkseerInit, "Markseer");
//   rtmtest::ProbeWriter<arUco::arUcoPose3D> detector(host, "Markseer0.aruco_data_in");
//   rtmtest::ProbeReader<RTC::TimedShort> check(host, "Markseer0.command_out");
//   host.activate(markseer);
//   detector.write(sample);
//   host.tick(markseer);
//   std::vector<RTC::TimedShort> got = check.take();
#ifndef RTM_TESTING_HOST_H
#define RTM_TESTING_HOST_H

#include <memory>
#include <string>
#include <vector>

#include <rtm/Manager.h>
#include <rtm/RTObject.h>

namespace rtmtest
{
  class Host
  {
  public:
    // options: "key: value" entries, as the manager's -o option takes them.
    explicit Host(const std::vector<std::string>& options = {});
    ~Host();  // finalizes every hosted component and shuts the manager down
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    RTC::Manager& manager();
    CORBA::ORB_ptr orb();  // not duplicated

    // Calls the registration function, then createComponent(type_and_args)
    // ("Limb4", "Limb4?conf.default.port_name=/dev/pts/3"). Null on failure.
    RTC::RTObject_impl* create(void (*registration)(RTC::Manager*), const std::string& type_and_args);

    // Lifecycle, run synchronously on the calling thread as the execution
    // context would run it. Each returns what the transition's callback
    // returned (a thrown exception counts as RTC::RTC_ERROR and puts the
    // component in the Error state, as on the real context).
    RTC::ReturnCode_t activate(RTC::RTObject_impl* component);
    RTC::ReturnCode_t deactivate(RTC::RTObject_impl* component);
    RTC::ReturnCode_t reset(RTC::RTObject_impl* component);
    // One period per count: onExecute (then onStateUpdate) while Active, the
    // Error-state sequence while in Error, nothing otherwise.
    void tick(RTC::RTObject_impl* component, int periods = 1);
    // "CREATED", "INACTIVE", "ACTIVE" or "ERROR".
    std::string state(RTC::RTObject_impl* component);

    // Connects two ports of hosted components, data or service:
    // connect("Markseer0.command_out", "Playwarden0.rec_check",
    //         "inport.buffer.length=3&dataport.serializer.cdr.endian=big").
    bool connect(const std::string& from, const std::string& to, const std::string& options = "");

    // The object reference that a provider port offers under instance_name
    // (for Limb4: port "Limb40.ManipulatorCommonInterface_Middle",
    // instance "ManipulatorCommonInterface_Middle"); nil when unknown.
    CORBA::Object_var provided(const std::string& port, const std::string& instance_name);
    // Hands a consumer of a hosted component an object reference of the
    // test's own, as a connection to a provider would; false when unknown.
    bool provide(const std::string& port, const std::string& instance_name, CORBA::Object_ptr object);

    struct Impl;
    Impl& impl();

  private:
    std::unique_ptr<Impl> impl_;
  };

  // The test's end of a hosted component's InPort: each write() is delivered
  // through a real connection (CDR-encoded, the connection's buffer) exactly
  // as another component's OutPort would deliver it.
  template <class T>
  class ProbeWriter
  {
  public:
    ProbeWriter(Host& host, const std::string& inport, const std::string& options = "");
    ~ProbeWriter();
    bool write(const T& sample);  // what OutPort::write returns

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
  };

  // The test's end of a hosted component's OutPort: collects every sample the
  // port writes, in order, without a buffer limit.
  template <class T>
  class ProbeReader
  {
  public:
    ProbeReader(Host& host, const std::string& outport, const std::string& options = "");
    ~ProbeReader();
    std::vector<T> take();  // everything received since the last take
    std::size_t count();     // received since the last take, without taking

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
  };
} // namespace rtmtest

#include <rtm_testing/HostProbes.h>  // template definitions (the runtime's own)

#endif // RTM_TESTING_HOST_H
