// The parts of the component program frame that every component shares:
// the registration of a component's factory with the manager.
//
// Each component declares its profile array (in its header, or in its source
// when nothing else needs it) as
//   static const char* <type>_spec[] = { "implementation_id", "...", ..., "" };
// and, in its header, its registration function inside an extern "C" block as
//   DLL_EXPORT void <Type>Init(RTC::Manager* manager);
// whose body is registerComponentFactory<Type>(manager, <type>_spec).
#ifndef COMPONENT_FRAME_H
#define COMPONENT_FRAME_H

#include <rtm/Manager.h>
#include <coil/Properties.h>

template <class Component>
inline void registerComponentFactory(RTC::Manager* manager, const char** profile)
{
  coil::Properties properties(profile);
  manager->registerFactory(properties, RTC::Create<Component>, RTC::Delete<Component>);
}

#endif // COMPONENT_FRAME_H
