// What the remote layer needs of one hosted component. The in-process
// runtime implements it (CoreAdapter.cpp); everything under remote/ talks to
// components only through it.
#ifndef RTM_REMOTE_CORE_H
#define RTM_REMOTE_CORE_H

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <omniORB4/CORBA.h>

namespace rtm_remote
{
  using Options = std::vector<std::pair<std::string, std::string>>;

  enum class Kind
  {
    In,
    Out,
    Service
  };

  struct InterfaceInfo
  {
    std::string instance_name;
    std::string type_name;
    bool provided;
  };

  struct PortInfo
  {
    std::string name;
    Kind kind;
    std::string data_type;  // "IDL:RTC/TimedShort:1.0"; empty for service ports
    std::vector<InterfaceInfo> interfaces;
  };

  struct ObjectRefInfo
  {
    std::string instance_name;
    std::string type_name;
    CORBA::Object_var ref;
  };

  // The InPort end of one connection from another process: its own buffer.
  class Inbound
  {
  public:
    virtual ~Inbound() = default;
    // False when the buffer refused the sample (full, do_nothing).
    virtual bool push(const unsigned char* data, std::size_t length, bool little_endian) = 0;
  };

  // The OutPort end of one connection to another process; the OutPort calls
  // it in write with the sample encoded in the connection's byte order.
  class Outbound
  {
  public:
    virtual ~Outbound() = default;
    virtual bool push(const unsigned char* data, std::size_t length, bool little_endian) = 0;
  };

  class ComponentCore
  {
  public:
    virtual ~ComponentCore() = default;

    virtual std::string instanceName() = 0;
    virtual std::string typeName() = 0;
    virtual std::string state() = 0;  // "CREATED", "INACTIVE", "ACTIVE", "ERROR"
    virtual std::vector<PortInfo> ports() = 0;
    // Connections the core made itself (in-process ones): (port, id, peer).
    virtual std::vector<std::pair<std::string, std::pair<std::string, std::string>>> localConnections() = 0;

    virtual Options configuration() = 0;
    // False with a reason when the name is unknown or the value does not convert.
    virtual bool setConfiguration(const std::string& name, const std::string& value, std::string& error) = 0;

    // False with a reason when the transition is refused or its callback failed.
    virtual bool activate(std::string& error) = 0;
    virtual bool deactivate(std::string& error) = 0;
    virtual bool reset(std::string& error) = 0;

    // In-process connection by "Instance.port" names, with the core's own path.
    virtual bool connectLocal(const std::string& port, const std::string& peer_instance,
                              const std::string& peer_port, const Options& options, std::string& id,
                              std::string& error) = 0;
    virtual bool disconnectLocal(const std::string& port, const std::string& id) = 0;

    // Data connections to and from other processes.
    virtual std::unique_ptr<Inbound> openInbound(const std::string& port, const std::string& id,
                                                 const Options& options, std::string& error) = 0;
    virtual bool attachOutbound(const std::string& port, const std::string& id, const Options& options,
                                std::shared_ptr<Outbound> connector, std::string& error) = 0;
    // Ends a remote data connection at this side (either kind).
    virtual void detach(const std::string& port, const std::string& id) = 0;

    // Service ports.
    virtual std::vector<ObjectRefInfo> provided(const std::string& port) = 0;
    // Gives this port's consumers the matching references (by interface type name).
    virtual bool acceptService(const std::string& port, const std::vector<ObjectRefInfo>& refs,
                               std::string& error) = 0;
    virtual void releaseService(const std::string& port, const std::vector<ObjectRefInfo>& refs) = 0;
  };
} // namespace rtm_remote

#endif
