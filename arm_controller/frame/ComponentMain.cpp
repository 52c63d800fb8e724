// The stand-alone program of every component. The build names the
// component's header (COMPONENT_HEADER) and type (COMPONENT_TYPE); the header
// declares the registration function COMPONENT_TYPE##Init.
// The header's profile array is used by the registration function in the
// component's own source, not here.
#ifdef __GNUC__
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-variable"
#endif
#include COMPONENT_HEADER
#ifdef __GNUC__
#pragma GCC diagnostic pop
#endif

#include <cstdlib>
#include <iostream>

#define FRAME_JOIN2(a, b) a##b
#define FRAME_JOIN(a, b) FRAME_JOIN2(a, b)
#define FRAME_TEXT2(a) #a
#define FRAME_TEXT(a) FRAME_TEXT2(a)

void MyModuleInit(RTC::Manager* manager)
{
  FRAME_JOIN(COMPONENT_TYPE, Init)(manager);
  RTC::RTObject_impl* comp = manager->createComponent(FRAME_TEXT(COMPONENT_TYPE));
  if (comp == NULL)
  {
    std::cerr << "Component create failed." << std::endl;
    abort();
  }
}

int main(int argc, char** argv)
{
  RTC::Manager* manager = RTC::Manager::init(argc, argv);
  manager->setModuleInitProc(MyModuleInit);
  manager->activateManager();
  manager->runManager(false);
  return 0;
}
