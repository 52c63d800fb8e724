// The consumer end of a service port: holds the provider's object reference.
#ifndef RTM_CORBACONSUMER_H
#define RTM_CORBACONSUMER_H

#include <vector>

#include <rtm/RTC.h>

namespace RTC
{
  class CorbaConsumerBase
  {
  public:
    CorbaConsumerBase() {}
    CorbaConsumerBase(const CorbaConsumerBase& x) : m_objref(CORBA::Object::_duplicate(x.m_objref)) {}
    CorbaConsumerBase& operator=(const CorbaConsumerBase& x)
    {
      m_objref = CORBA::Object::_duplicate(x.m_objref);
      return *this;
    }
    virtual ~CorbaConsumerBase() {}

    // False for a nil reference.
    virtual bool setObject(CORBA::Object_ptr obj)
    {
      if (CORBA::is_nil(obj))
        return false;
      m_objref = CORBA::Object::_duplicate(obj);
      return true;
    }
    virtual CORBA::Object_ptr getObject() { return m_objref.in(); }
    virtual void releaseObject() { m_objref = CORBA::Object::_nil(); }

  protected:
    CORBA::Object_var m_objref;
  };

  template <class ObjectType, typename ObjectTypePtr = typename ObjectType::_ptr_type,
            typename ObjectTypeVar = typename ObjectType::_var_type>
  class CorbaConsumer : public CorbaConsumerBase
  {
  public:
    CorbaConsumer() {}
    CorbaConsumer(const CorbaConsumer& x) : CorbaConsumerBase(x), m_var(ObjectType::_duplicate(x.m_var)) {}
    CorbaConsumer& operator=(const CorbaConsumer& x)
    {
      CorbaConsumerBase::operator=(x);
      m_var = ObjectType::_duplicate(x.m_var);
      return *this;
    }
    virtual ~CorbaConsumer() {}

    // False when the reference is nil or not of this interface.
    virtual bool setObject(CORBA::Object_ptr obj)
    {
      if (!CorbaConsumerBase::setObject(obj))
        return false;
      ObjectTypeVar narrowed;
      try
      {
        narrowed = ObjectType::_narrow(m_objref.in());
      }
      catch (const CORBA::SystemException&)
      {
        // A peer that cannot answer _is_a now (not up yet, gone): take the
        // reference as it is; calls through it raise until it answers.
        narrowed = ObjectType::_unchecked_narrow(m_objref.in());
      }
      if (CORBA::is_nil(narrowed.in()))
      {
        CorbaConsumerBase::releaseObject();
        return false;
      }
      retire();
      m_var = narrowed;
      return true;
    }
    virtual void releaseObject()
    {
      CorbaConsumerBase::releaseObject();
      retire();
    }

    // A nil reference while unconnected: a call through it raises
    // CORBA::INV_OBJREF (COMPLETED_NO).
    ObjectTypePtr _ptr() { return m_var.inout(); }
    ObjectTypePtr operator->() { return m_var.inout(); }

  private:
    // A connection may change while the component's thread is in a call
    // through the old reference: the old one stays alive with the consumer.
    void retire()
    {
      if (!CORBA::is_nil(m_var.in()))
        m_retired.push_back(m_var._retn());
    }

    ObjectTypeVar m_var;
    std::vector<ObjectTypeVar> m_retired;
  };
} // namespace RTC

#endif // RTM_CORBACONSUMER_H
