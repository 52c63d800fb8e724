// What every port of a component has: a name.
#ifndef RTM_PORTBASE_H
#define RTM_PORTBASE_H

#include <string>

#include <rtm/RTC.h>

namespace RTC
{
  class RTObject_impl;

  class PortBase
  {
  public:
    explicit PortBase(const char* name = "");
    virtual ~PortBase();
    // The name the port was added under.
    const char* getName() const;
    void setName(const char* name);
    RTObject_impl* getOwner() const;
    void setOwner(RTObject_impl* owner);

  private:
    PortBase(const PortBase&);
    PortBase& operator=(const PortBase&);
    std::string m_name;
    RTObject_impl* m_owner;
  };
} // namespace RTC

#endif // RTM_PORTBASE_H
