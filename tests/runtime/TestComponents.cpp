/*
 * Builds two components and registers their factories with the manager, each under the properties
 * in its spec table. Relay copies a sample from "in" to "out" and sends its callbacks through
 * record(), so a test can read their sequence in calls and steer a result through hook. Greeting
 * provides the object that Relay's "greet" port consumes; the two agree on the instance name
 * "greeter" and the interface type. An Init function has to run before the manager can create a
 * component of that type.
 */
#include "TestComponents.h"

#include <iostream>

namespace
{
  // Names and values alternate, so entries come and go in pairs. count is 7 here but "1" in
  // onInitialize, so its value shows which default was taken.
  const char* relay_spec[] = {
    "implementation_id", "Relay",
    "type_name", "Relay",
    "description", "Runtime test component",
    "version", "1.0.0",
    "vendor", "Test",
    "category", "Test",
    "activity_type", "PERIODIC",
    "kind", "DataFlowComponent",
    "max_instance", "2",
    "language", "C++",
    "lang_type", "compile",
    "conf.default.name", "profile",
    "conf.default.count", "7",
    ""};

  const char* greeting_spec[] = {
    "implementation_id", "Greeting",
    "type_name", "Greeting",
    "category", "Test",
    "max_instance", "1",
    ""};
} // namespace

// The ports are built around m_in, m_out and m_wide, which the class therefore declares ahead of
// them.
Relay::Relay(RTC::Manager* manager)
  : RTC::DataFlowComponentBase(manager),
    m_in(),
    m_inIn("in", m_in),
    m_out(),
    m_outOut("out", m_out),
    m_wide(),
    m_wideIn("wide", m_wide),
    m_greetPort("greet"),
    m_count(0),
    m_gain(0),
    m_verbose(false)
{
}

RTC::ReturnCode_t Relay::record(const std::string& name)
{
  // Noted before the hook runs, so a callback whose hook throws is still in the list.
  calls.push_back(name);
  // A component that prints must be able to (the SIGTERM test reads it).
  if (m_verbose)
    std::cout << name << std::endl;
  return hook ? hook(name) : RTC::RTC_OK;
}

RTC::ReturnCode_t Relay::onInitialize()
{
  addInPort("in", m_inIn);
  addOutPort("out", m_outOut);
  addInPort("wide", m_wideIn);
  m_greetPort.registerConsumer("greeter", "RuntimeTest::Greeter", m_greeter);
  addPort(m_greetPort);
  bindParameter("name", m_name, "builtin");
  bindParameter("count", m_count, "1");
  bindParameter("gain", m_gain, "0.5");
  bindParameter("verbose", m_verbose, "false");
  return record("onInitialize");
}

RTC::ReturnCode_t Relay::onFinalize() { return record("onFinalize"); }
RTC::ReturnCode_t Relay::onStartup(RTC::UniqueId) { return record("onStartup"); }
RTC::ReturnCode_t Relay::onShutdown(RTC::UniqueId) { return record("onShutdown"); }
RTC::ReturnCode_t Relay::onActivated(RTC::UniqueId) { return record("onActivated"); }
RTC::ReturnCode_t Relay::onDeactivated(RTC::UniqueId) { return record("onDeactivated"); }
RTC::ReturnCode_t Relay::onAborting(RTC::UniqueId) { return record("onAborting"); }
RTC::ReturnCode_t Relay::onError(RTC::UniqueId) { return record("onError"); }
RTC::ReturnCode_t Relay::onReset(RTC::UniqueId) { return record("onReset"); }
RTC::ReturnCode_t Relay::onStateUpdate(RTC::UniqueId) { return record("onStateUpdate"); }

RTC::ReturnCode_t Relay::onExecute(RTC::UniqueId)
{
  // An error from the hook does not stop the forwarding below and is returned after it; an
  // exception does stop it.
  RTC::ReturnCode_t r = record("onExecute");
  // Forwards what came in, so a chain of two shows the data path.
  if (m_inIn.isNew())
  {
    m_inIn.read();
    m_out = m_in;
    m_outOut.write();
  }
  return r;
}

Greeting::Greeting(RTC::Manager* manager)
  : RTC::DataFlowComponentBase(manager), m_greetPort("greet"), m_greeter("hello ")
{
}

RTC::ReturnCode_t Greeting::onInitialize()
{
  m_greetPort.registerProvider("greeter", "RuntimeTest::Greeter", m_greeter);
  addPort(m_greetPort);
  return RTC::RTC_OK;
}

extern "C"
{
  void RelayInit(RTC::Manager* manager)
  {
    coil::Properties profile(relay_spec);
    manager->registerFactory(profile, RTC::Create<Relay>, RTC::Delete<Relay>);
  }

  void GreetingInit(RTC::Manager* manager)
  {
    coil::Properties profile(greeting_spec);
    manager->registerFactory(profile, RTC::Create<Greeting>, RTC::Delete<Greeting>);
  }
}

extern "C"
{
  // The init function of the module build of these components.
  DLL_EXPORT void RuntimeRelayInit(RTC::Manager* manager)
  {
    RelayInit(manager);
  }
}
