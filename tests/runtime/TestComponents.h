// Small components for the runtime's tests.
#ifndef TESTS_RUNTIME_TESTCOMPONENTS_H
#define TESTS_RUNTIME_TESTCOMPONENTS_H

#include <Greeter.hh>
#include <rtm/idl/BasicDataTypeSkel.h>
#include <rtm/idl/ExtendedDataTypesSkel.h>

#include <rtm/CorbaConsumer.h>
#include <rtm/CorbaPort.h>
#include <rtm/DataFlowComponentBase.h>
#include <rtm/DataInPort.h>
#include <rtm/DataOutPort.h>
#include <rtm/Manager.h>

#include <functional>
#include <string>
#include <vector>

// A component with one port of each kind and one parameter of each common
// type. Each callback appends its name to calls and runs hook(name) when set,
// which may return an error or throw.
class Relay : public RTC::DataFlowComponentBase
{
public:
  explicit Relay(RTC::Manager* manager);

  RTC::ReturnCode_t onInitialize() override;
  RTC::ReturnCode_t onFinalize() override;
  RTC::ReturnCode_t onStartup(RTC::UniqueId) override;
  RTC::ReturnCode_t onShutdown(RTC::UniqueId) override;
  RTC::ReturnCode_t onActivated(RTC::UniqueId) override;
  RTC::ReturnCode_t onDeactivated(RTC::UniqueId) override;
  RTC::ReturnCode_t onExecute(RTC::UniqueId) override;
  RTC::ReturnCode_t onAborting(RTC::UniqueId) override;
  RTC::ReturnCode_t onError(RTC::UniqueId) override;
  RTC::ReturnCode_t onReset(RTC::UniqueId) override;
  RTC::ReturnCode_t onStateUpdate(RTC::UniqueId) override;

  RTC::TimedShort m_in;
  RTC::InPort<RTC::TimedShort> m_inIn;
  RTC::TimedShort m_out;
  RTC::OutPort<RTC::TimedShort> m_outOut;
  RTC::TimedLong m_wide;
  RTC::InPort<RTC::TimedLong> m_wideIn;
  RTC::CorbaPort m_greetPort;
  RTC::CorbaConsumer<RuntimeTest::Greeter> m_greeter;

  std::string m_name;
  int m_count;
  double m_gain;
  bool m_verbose;

  std::vector<std::string> calls;
  std::function<RTC::ReturnCode_t(const std::string&)> hook;

private:
  RTC::ReturnCode_t record(const std::string& name);
};

// A provider of Greeter on its port "greet".
class GreeterImpl : public virtual POA_RuntimeTest::Greeter, public virtual PortableServer::RefCountServantBase
{
public:
  explicit GreeterImpl(const std::string& prefix) : prefix_(prefix) {}
  char* greet(const char* who) override { return CORBA::string_dup((prefix_ + who).c_str()); }

private:
  std::string prefix_;
};

class Greeting : public RTC::DataFlowComponentBase
{
public:
  explicit Greeting(RTC::Manager* manager);
  RTC::ReturnCode_t onInitialize() override;

  RTC::CorbaPort m_greetPort;
  GreeterImpl m_greeter;
};

extern "C"
{
  DLL_EXPORT void RelayInit(RTC::Manager* manager);
  DLL_EXPORT void GreetingInit(RTC::Manager* manager);
}

#endif
