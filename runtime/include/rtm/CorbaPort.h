// A service port: provided interfaces (servants activated under the port)
// and required ones (consumers given the peer's references on connection).
#ifndef RTM_CORBAPORT_H
#define RTM_CORBAPORT_H

#include <rtm/CorbaConsumer.h>
#include <rtm/PortBase.h>

namespace rtm_internal
{
  struct CorbaPortCore;
}

namespace RTC
{
  class CorbaPort : public PortBase
  {
  public:
    explicit CorbaPort(const char* name);
    virtual ~CorbaPort();

    // Activates the servant in the POA. omniORB's RefCountServantBase is an
    // empty mix-in, so the servant is taken by its own type and used as the
    // ServantBase it is.
    template <class Servant>
    bool registerProvider(const char* instance_name, const char* type_name, Servant& provider)
    {
      return registerServant(instance_name, type_name, static_cast<PortableServer::ServantBase&>(provider));
    }
    bool registerConsumer(const char* instance_name, const char* type_name, CorbaConsumerBase& consumer);
    rtm_internal::CorbaPortCore& core();

  private:
    bool registerServant(const char* instance_name, const char* type_name, PortableServer::ServantBase& provider);
    rtm_internal::CorbaPortCore* m_core;
  };
} // namespace RTC

#endif // RTM_CORBAPORT_H
