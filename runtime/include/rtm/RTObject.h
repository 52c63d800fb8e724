// The component base: lifecycle callbacks, ports, configuration parameters.
#ifndef RTM_RTOBJECT_H
#define RTM_RTOBJECT_H

#include <string>

#include <coil/Properties.h>
#include <coil/stringutil.h>
#include <rtm/CorbaPort.h>
#include <rtm/InPortBase.h>
#include <rtm/OutPortBase.h>
#include <rtm/PortBase.h>
#include <rtm/RTC.h>

namespace rtm_internal
{
  // Gives a component its base: overridable lifecycle callbacks, registration of ports by name,
  // and variables bound to text parameters. The bookkeeping sits in a ComponentState, created in
  // the constructor and deleted in the destructor, which the runtime reaches through state(). A
  // bound variable is written first by bindParameter and again when its parameter is changed
  // later, through a ParameterSetter that hides the variable's type.
  struct ComponentState;
  // Converts a parameter's text into its variable; false when it does not convert.
  class ParameterSetter
  {
  public:
    virtual ~ParameterSetter() {}
    virtual bool set(const char* text) = 0;
  };
}

namespace RTC
{
  class Manager;

  class RTObject_impl
  {
  public:
    explicit RTObject_impl(Manager* manager);
    virtual ~RTObject_impl();

    virtual ReturnCode_t onInitialize();
    virtual ReturnCode_t onFinalize();
    virtual ReturnCode_t onStartup(RTC::UniqueId exec_handle);
    virtual ReturnCode_t onShutdown(RTC::UniqueId exec_handle);
    virtual ReturnCode_t onActivated(RTC::UniqueId exec_handle);
    virtual ReturnCode_t onDeactivated(RTC::UniqueId exec_handle);
    virtual ReturnCode_t onExecute(RTC::UniqueId exec_handle);
    virtual ReturnCode_t onAborting(RTC::UniqueId exec_handle);
    virtual ReturnCode_t onError(RTC::UniqueId exec_handle);
    virtual ReturnCode_t onReset(RTC::UniqueId exec_handle);
    virtual ReturnCode_t onStateUpdate(RTC::UniqueId exec_handle);
    virtual ReturnCode_t onRateChanged(RTC::UniqueId exec_handle);

    // The port is kept by pointer and not owned, so it must exist for as long as the component
    // uses it. False means that the name is empty or taken, or that the port is of no known kind.
    bool addPort(PortBase& port);
    bool addPort(CorbaPort& port);
    bool addInPort(const char* name, InPortBase& inport);
    bool addOutPort(const char* name, OutPortBase& outport);

    // Sets var from the parameter's configured value (conf.default.<name>
    // and its overrides), else from def_val.
    template <typename VarType>
    bool bindParameter(const char* param_name, VarType& var, const char* def_val,
                       bool (*trans)(VarType&, const char*) = coil::stringTo)
    {
      // Erases VarType, so parameters of different types can share one list and one set() call.
      class Setter : public rtm_internal::ParameterSetter
      {
      public:
        Setter(VarType& v, bool (*t)(VarType&, const char*)) : var_(v), trans_(t) {}
        virtual bool set(const char* text) { return trans_(var_, text); }

      private:
        // Later changes write through this reference, so the variable must still exist whenever
        // the parameter is set.
        VarType& var_;
        bool (*trans_)(VarType&, const char*);
      };
      return bindParameterText(param_name, def_val, new Setter(var, trans));
    }

    const char* getInstanceName() const;
    const char* getTypeName() const;
    const char* getCategory() const;
    coil::Properties& getProperties();
    rtm_internal::ComponentState& state();

  protected:
    Manager* m_pManager;
    coil::Properties m_properties;

  private:
    RTObject_impl(const RTObject_impl&);
    RTObject_impl& operator=(const RTObject_impl&);
    // Takes ownership of setter, also when it returns false.
    bool bindParameterText(const char* name, const char* def_val, rtm_internal::ParameterSetter* setter);
    rtm_internal::ComponentState* m_state;
  };
} // namespace RTC

#endif // RTM_RTOBJECT_H
