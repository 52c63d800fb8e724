// The arm controller component under the test host: its lifecycle lines and
// bus traffic, with and without a device, and its services reached through
// its own ports.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <rtm_testing/Host.h>

#include <string>
#include <utility>
#include <vector>

#include "ComponentFrame.h"
#include "Craneplus.h"
#include "Limb.h"
#include "ServoSim.h"

namespace
{
  // The component with a hand on its bound parameter, standing in for a
  // configuration update made while the component runs.
  class Limb4Probe : public Limb4
  {
  public:
    explicit Limb4Probe(RTC::Manager* manager) : Limb4(manager) {}
    void setPortName(const std::string& path) { m_port_name = path; }
    const std::string& portName() const { return m_port_name; }
  };

  // Registers the probe under the arm's own limb_spec, which is why create() can ask the manager
  // for it by the type name Limb4.
  void Limb4ProbeInit(RTC::Manager* manager)
  {
    registerComponentFactory<Limb4Probe>(manager, limb_spec);
  }

  // Also checks every packet on the way. The check is not fatal, so a damaged packet is reported
  // and the caller still gets the full list to compare.
  std::vector<std::string> hexAll(const std::vector<servosim::Packet>& packets)
  {
    std::vector<std::string> text;
    for (const servosim::Packet& packet : packets)
    {
      EXPECT_TRUE(packet.clean()) << servosim::hex(packet.bytes);
      text.push_back(servosim::hex(packet.bytes));
    }
    return text;
  }

  // The packets expected when torque is switched for the whole arm: one for each servo from 1 to
  // 5, with the on value, 1 or 0, as the last data byte.
  std::vector<std::string> torqueAll(int on)
  {
    std::vector<std::string> text;
    for (int id = 1; id <= 5; ++id)
    {
      text.push_back(servosim::hex(servosim::instructionPacket(id, 0x03, {0x18, static_cast<std::uint8_t>(on)})));
    }
    return text;
  }

  // Gives each test its own host, simulated bus and component. create() has to come first, because
  // step() and the tests use the component pointer it sets. Each step() replaces the text in
  // console, so a test must check it before the next transition.
  class ArmComponent : public ::testing::Test
  {
  protected:
    void create(const std::string& path)
    {
      testing::internal::CaptureStdout();
      // The part after the question mark overrides the profile's default port name for this
      // instance, so the driver opens the simulated bus instead of a real device.
      RTC::RTObject_impl* created = host.create(Limb4ProbeInit, "Limb4?conf.default.port_name=" + path);
      testing::internal::GetCapturedStdout();
      ASSERT_NE(created, nullptr);
      component = dynamic_cast<Limb4Probe*>(created);
      ASSERT_NE(component, nullptr);
      // Makes sure the override reached the bound parameter before a test relies on the path.
      ASSERT_EQ(component->portName(), path);
    }

    // Runs one transition; its console output goes to console.
    RTC::ReturnCode_t step(RTC::ReturnCode_t (rtmtest::Host::*transition)(RTC::RTObject_impl*))
    {
      testing::internal::CaptureStdout();
      const RTC::ReturnCode_t result = (host.*transition)(component);
      console = testing::internal::GetCapturedStdout();
      return result;
    }

    // Runs before the members are destroyed, so an arm left active by a failed assertion is shut
    // down while its bus still exists. The null check covers tests whose create() failed.
    void TearDown() override
    {
      testing::internal::CaptureStdout();
      if (component != nullptr && host.state(component) == "ACTIVE")
      {
        host.deactivate(component);
      }
      testing::internal::GetCapturedStdout();
    }

    rtmtest::Host host;
    servosim::Bus bus;
    Limb4Probe* component = nullptr;
    std::string console;
  };

  TEST_F(ArmComponent, TwoActivationCyclesOpenSwitchAndCloseTheArmEachTime)
  {
    create(bus.slavePath());
    const std::string path = bus.slavePath();
    for (int cycle = 0; cycle < 2; ++cycle)
    {
      SCOPED_TRACE(cycle);
      // Values that activation has to overwrite. Finding 20 and 150 again in the second cycle
      // shows that the arm is initialised at every activation and not just at the first.
      crane.servo[0].speed = 77;
      crane.servo[4].position = 10;
      bus.clearPackets();
      ASSERT_EQ(step(&rtmtest::Host::activate), RTC::RTC_OK);
      EXPECT_EQ(host.state(component), "ACTIVE");
      EXPECT_EQ(console, "Open COM Port:" + path + "\ninitArm\nServo ON\n\n");
      EXPECT_EQ(hexAll(bus.packets()), torqueAll(1));
      for (int i = 0; i < 5; ++i)
      {
        EXPECT_EQ(crane.servo[i].speed, 20.0) << i;
        EXPECT_EQ(crane.servo[i].position, 150.0) << i;
      }

      testing::internal::CaptureStdout();
      // Ten cycles of an active arm must print nothing; any line here would be repeated at the
      // cycle rate.
      host.tick(component, 10);
      EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

      bus.clearPackets();
      ASSERT_EQ(step(&rtmtest::Host::deactivate), RTC::RTC_OK);
      EXPECT_EQ(host.state(component), "INACTIVE");
      EXPECT_EQ(console, "Close COM Port\x81\x46" + path + "\n");
      EXPECT_EQ(hexAll(bus.packets()), torqueAll(0));
      EXPECT_EQ(crane.fd, -1);
    }
  }

  TEST_F(ArmComponent, MissingDeviceStillActivatesWithoutAnArm)
  {
    const std::string path = "/nonexistent/serial/by-id/arm";
    create(path);
    // A device that cannot be opened does not fail the activation: the error is printed, the
    // remaining steps still run and the component becomes active with the descriptor at -1.
    ASSERT_EQ(step(&rtmtest::Host::activate), RTC::RTC_OK);
    EXPECT_EQ(host.state(component), "ACTIVE");
    EXPECT_EQ(console, "Cannot Open expected COM Port!\nOpenCOMDevice Error!\ninitArm\nServo ON\n\n");
    EXPECT_EQ(crane.fd, -1);

    // Limb40 is the instance name, made of the type name Limb4 and the instance number 0.
    CORBA::Object_var object = host.provided("Limb40.ManipulatorCommonInterface_Common",
                                             "ManipulatorCommonInterface_Common");
    JARA_ARM::ManipulatorCommonInterface_Common_var common =
      JARA_ARM::ManipulatorCommonInterface_Common::_narrow(object);
    ASSERT_FALSE(CORBA::is_nil(common));
    testing::internal::CaptureStdout();
    // Without a device the call prints and returns the same as with one.
    JARA_ARM::RETURN_ID_var result = common->servoON();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "ServoON (SERVO_ON)\nSuccess\n\n");
    EXPECT_EQ(result->id, 0);

    ASSERT_EQ(step(&rtmtest::Host::deactivate), RTC::RTC_OK);
    EXPECT_EQ(console, "Close COM Port\x81\x46" + path + "\n");
    EXPECT_TRUE(bus.packets().empty());
  }

  TEST_F(ArmComponent, PortNameChangedWhileActiveTakesEffectAtTheNextActivation)
  {
    create(bus.slavePath());
    ASSERT_EQ(step(&rtmtest::Host::activate), RTC::RTC_OK);
    servosim::Bus other;
    // Changes the bound parameter only. The driver keeps the device it opened at activation, so
    // the next service call must still reach the first bus.
    component->setPortName(other.slavePath());

    CORBA::Object_var object = host.provided("Limb40.ManipulatorCommonInterface_Common",
                                             "ManipulatorCommonInterface_Common");
    JARA_ARM::ManipulatorCommonInterface_Common_var common =
      JARA_ARM::ManipulatorCommonInterface_Common::_narrow(object);
    ASSERT_FALSE(CORBA::is_nil(common));
    bus.clearPackets();
    testing::internal::CaptureStdout();
    JARA_ARM::RETURN_ID_var result = common->servoOFF();
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(hexAll(bus.packets()), torqueAll(0));  // still the old device
    EXPECT_TRUE(other.packets().empty());

    ASSERT_EQ(step(&rtmtest::Host::deactivate), RTC::RTC_OK);
    // The closing line names the path that was in use, not the one set in the meantime.
    EXPECT_EQ(console, "Close COM Port\x81\x46" + bus.slavePath() + "\n");
    ASSERT_EQ(step(&rtmtest::Host::activate), RTC::RTC_OK);
    EXPECT_EQ(console, "Open COM Port:" + other.slavePath() + "\ninitArm\nServo ON\n\n");
    EXPECT_EQ(hexAll(other.packets()), torqueAll(1));
    // The second bus is a local variable and is gone before TearDown runs, so the arm has to be
    // closed here while that bus still exists.
    ASSERT_EQ(step(&rtmtest::Host::deactivate), RTC::RTC_OK);
  }

  TEST_F(ArmComponent, BothServicesAnswerThroughTheirPortsBeforeAndAfterActivation)
  {
    create(bus.slavePath());
    CORBA::Object_var commonObject = host.provided("Limb40.ManipulatorCommonInterface_Common",
                                                   "ManipulatorCommonInterface_Common");
    CORBA::Object_var middleObject = host.provided("Limb40.ManipulatorCommonInterface_Middle",
                                                   "ManipulatorCommonInterface_Middle");
    JARA_ARM::ManipulatorCommonInterface_Common_var common =
      JARA_ARM::ManipulatorCommonInterface_Common::_narrow(commonObject);
    JARA_ARM::ManipulatorCommonInterface_Middle_var middle =
      JARA_ARM::ManipulatorCommonInterface_Middle::_narrow(middleObject);
    ASSERT_FALSE(CORBA::is_nil(common));
    ASSERT_FALSE(CORBA::is_nil(middle));

    // The ports already provide their services before the first activation. The printed Japanese
    // text says that the command is not implemented, yet the returned id is 0.
    testing::internal::CaptureStdout();
    JARA_ARM::ULONG state = 9;
    JARA_ARM::RETURN_ID_var result = common->getState(state);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "getState\nコマンド未実装\n\n");
    EXPECT_EQ(result->id, 0);

    ASSERT_EQ(step(&rtmtest::Host::activate), RTC::RTC_OK);
    bus.clearPackets();
    JARA_ARM::JointPos target;
    target.length(4);
    target[0] = 10;
    target[1] = target[2] = target[3] = 0;
    testing::internal::CaptureStdout();
    result = middle->movePTPJointAbs(target);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "movePTPJointAbs\nJointPoint[0] = 10\nJointPoint[1] = 0\nJointPoint[2] = 0\nJointPoint[3] = 0\n"
              "Success\n\n");
    EXPECT_EQ(result->id, 0);
    // The reading needs an answer from the bus, so once it returns the move ahead of it has been
    // handled and the counts are settled. The move takes 11 packets and this reading adds the
    // twelfth. Joint 1 at 10 degrees is (10 + 150) * 1024 / 300 = 546.13, hence position 546.
    double fence[5];
    crane.ReadServoAngle(5, fence);
    EXPECT_EQ(bus.packets().size(), 12u);
    EXPECT_EQ(bus.presentPosition(1), 546);
  }

  // Each build's profile as the manager holds it: the same entries but for
  // the type name and the default device of the arm's serial adapter.
  TEST(ArmBuilds, ProfilesDifferOnlyInTypeNameAndDevice)
  {
    struct Build
    {
      const char* file;  // null: linked into this program
      const char* type;
      const char* device;
    };
    const Build builds[] = {
      {nullptr, "Limb4", "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_AL03EPWD-if00-port0"},
      {LIMB3_MODULE, "Limb3", "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_AL03ENZ3-if00-port0"},
      {LIMB2_MODULE, "Limb2", "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_AL03EQ1R-if00-port0"},
    };
    for (const Build& build : builds)
    {
      SCOPED_TRACE(build.type);
      // Limb4 is part of this program, so its function is taken directly; the other two are looked
      // up by type name plus "Init" in their modules.
      void (*init)(RTC::Manager*) = Limb4Init;
      if (build.file != nullptr)
      {
        // RTLD_NOW makes an unresolved symbol fail here, with a message from dlerror(), and not
        // later in the middle of a call. The module is left loaded because the component's code
        // lives in it.
        void* module = dlopen(build.file, RTLD_NOW | RTLD_GLOBAL);
        ASSERT_NE(module, nullptr) << dlerror();
        init = reinterpret_cast<void (*)(RTC::Manager*)>(dlsym(module, (std::string(build.type) + "Init").c_str()));
        ASSERT_NE(init, nullptr);
      }
      rtmtest::Host host;
      testing::internal::CaptureStdout();
      // Created without any override, so the port name compared below is the default from the
      // build's own profile.
      RTC::RTObject_impl* component = host.create(init, build.type);
      EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
      ASSERT_NE(component, nullptr);
      const coil::Properties& profile = component->getProperties();
      const std::pair<const char*, std::string> entries[] = {
        {"implementation_id", build.type},
        {"type_name", build.type},
        {"description", build.type},
        {"version", "1.0.0"},
        {"vendor", "Fennwick"},
        {"category", "Category"},
        {"activity_type", "PERIODIC"},
        {"kind", "DataFlowComponent"},
        {"max_instance", "1"},
        {"language", "C++"},
        {"lang_type", "compile"},
        {"conf.default.port_name", build.device},
        {"conf.__widget__.port_name", "text"},
        {"conf.__type__.port_name", "string"},
      };
      for (const auto& entry : entries)
      {
        EXPECT_EQ(profile.getProperty(entry.first), entry.second) << entry.first;
      }
    }
  }

  // Two arms' modules in one manager process, as a manager daemon may load
  // them: each keeps its own driver and bus.
  TEST(ArmModules, TwoArmsInOneProcessDriveTheirOwnBuses)
  {
    struct Arm
    {
      const char* file = nullptr;
      const char* type = nullptr;
      servosim::Bus bus;
      RTC::RTObject_impl* component = nullptr;
    };
    Arm arms[2];
    arms[0].file = LIMB3_MODULE;
    arms[0].type = "Limb3";
    arms[1].file = LIMB2_MODULE;
    arms[1].type = "Limb2";
    const std::string ownPath = crane.devicePath;
    // Declared after the arms and therefore destroyed before them, so the buses outlive the host
    // that runs the components.
    rtmtest::Host host;
    for (Arm& arm : arms)
    {
      // RTLD_GLOBAL puts the symbols of both modules into one common scope, where equal names can
      // end up bound to a single definition. The checks below show whether each arm still has a
      // driver of its own.
      void* module = dlopen(arm.file, RTLD_NOW | RTLD_GLOBAL);
      ASSERT_NE(module, nullptr) << dlerror();
      auto init = reinterpret_cast<void (*)(RTC::Manager*)>(dlsym(module, (std::string(arm.type) + "Init").c_str()));
      ASSERT_NE(init, nullptr) << arm.type;
      testing::internal::CaptureStdout();
      arm.component = host.create(init, std::string(arm.type) + "?conf.default.port_name=" + arm.bus.slavePath());
      testing::internal::GetCapturedStdout();
      ASSERT_NE(arm.component, nullptr) << arm.type;
    }
    // Both arms are active before either bus is examined. If they shared a driver, the five torque
    // packets of one arm would turn up on the other's bus.
    for (Arm& arm : arms)
    {
      testing::internal::CaptureStdout();
      EXPECT_EQ(host.activate(arm.component), RTC::RTC_OK);
      EXPECT_EQ(testing::internal::GetCapturedStdout(),
                "Open COM Port:" + arm.bus.slavePath() + "\ninitArm\nServo ON\n\n");
    }
    for (Arm& arm : arms)
    {
      SCOPED_TRACE(arm.type);
      EXPECT_EQ(hexAll(arm.bus.packets()), torqueAll(1));
      arm.bus.clearPackets();
    }
    // The first arm closes while the second is still active; the second must then still reach its
    // own bus to switch its torque off.
    for (Arm& arm : arms)
    {
      testing::internal::CaptureStdout();
      EXPECT_EQ(host.deactivate(arm.component), RTC::RTC_OK);
      EXPECT_EQ(testing::internal::GetCapturedStdout(), "Close COM Port\x81\x46" + arm.bus.slavePath() + "\n");
      EXPECT_EQ(hexAll(arm.bus.packets()), torqueAll(0));
    }
    // The test program's own driver was never touched.
    EXPECT_EQ(crane.devicePath, ownPath);
  }
}
