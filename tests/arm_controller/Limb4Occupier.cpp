// A module that takes the Limb4 type's only instance before the program
// creates its own: loaded by the program-failure test.
#include <rtm/Manager.h>
#include <rtm/DataFlowComponentBase.h>

#include "ComponentFrame.h"

namespace
{
  const char* occupier_spec[] =
    {
      "implementation_id", "Limb4",
      "type_name",         "Limb4",
      "description",       "holds the only Limb4 instance",
      "version",           "1.0.0",
      "vendor",            "test",
      "category",          "Category",
      "activity_type",     "PERIODIC",
      "kind",              "DataFlowComponent",
      "max_instance",      "1",
      "language",          "C++",
      "lang_type",         "compile",
      ""
    };

  class Occupant : public RTC::DataFlowComponentBase
  {
  public:
    explicit Occupant(RTC::Manager* manager) : RTC::DataFlowComponentBase(manager) {}
  };
}

extern "C" void limb4_occupierInit(RTC::Manager* manager)
{
  registerComponentFactory<Occupant>(manager, occupier_spec);
  manager->createComponent("Limb4");
}
