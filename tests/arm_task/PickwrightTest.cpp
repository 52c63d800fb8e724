// Pickwright hosted in-process with four fake arm controllers: what it calls
// on which arm, with which values, how long it waits between calls, what it
// prints and which stage codes it writes.
#include "Pickwright.h"

#include <rtm_testing/Host.h>
#include <timescale/Sleep.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace
{
  // A monotonic clock, so setting the system time during a run cannot shorten a measured wait.
  typedef std::chrono::steady_clock Clock;

  // Run directly (outside ctest) the script would take minutes per run.
  const bool kScaled = (setenv("PNP_TIME_SCALE", "0.001", 0), true);

  // ------------------------------------------------------------------
  // The expected script, row by row.
  struct Expected
  {
    // Arms count from 1 to 4.
    int arm;
    const char* operation;
    std::vector<double> joints;
    // The wait after this call in unscaled milliseconds; 0 lets the next call follow at once.
    unsigned long waitMs;
    // The code written once the wait is over; 0 where the step writes none.
    short stage;
  };

  const char* const kMove = "movePTPJointAbs";
  const char* const kOpen = "openGripper";
  const char* const kClose = "closeGripper";

  // A zero wait groups the arms: rows 1 to 4 send all four home, and only the fourth is followed
  // by the 12 seconds they share. The codes come after steps 20, 34, 45 and 48, in the order 2, 3,
  // 4, 1. All waits add up to 149 seconds, or 149 ms at a scale of 0.001. The position of a row is
  // its step number, which other expectations below count on.
  const std::vector<Expected> kScript = {
    {1, kMove, {0, 0, 0, 0}, 0, 0},
    {2, kMove, {0, 0, 0, 0}, 0, 0},
    {3, kMove, {0, 0, 0, 0}, 0, 0},
    {4, kMove, {0, 0, 0, 0}, 12000, 0},
    {1, kOpen, {}, 0, 0},
    {2, kOpen, {}, 0, 0},
    {3, kOpen, {}, 0, 0},
    {4, kClose, {}, 0, 0},
    {4, kMove, {-100, -25, -49, -82}, 5000, 0},
    {4, kMove, {-95, -41, -53, -77}, 5000, 0},
    {1, kMove, {13, -16, 115, 79}, 0, 0},
    {2, kMove, {-18, -18, 115, 81}, 10000, 0},
    {1, kClose, {}, 0, 0},
    {2, kClose, {}, 5000, 0},
    {1, kMove, {1, -20, 94, 67}, 0, 0},
    {2, kMove, {-1, -20, 94, 67}, 5000, 0},
    {1, kMove, {1, 50, 73, -20}, 0, 0},
    {2, kMove, {-1, 50, 73, -20}, 7000, 0},
    {1, kOpen, {}, 0, 0},
    {2, kOpen, {}, 5000, 2},
    {4, kMove, {0, 0, 0, 0}, 3000, 0},
    {1, kMove, {0, 0, 0, 0}, 0, 0},
    {2, kMove, {0, 0, 0, 0}, 0, 0},
    {3, kMove, {0, 0, 0, 0}, 5000, 0},
    {4, kClose, {}, 3000, 0},
    {4, kMove, {-109, 53, -116, -96}, 5000, 0},
    {4, kMove, {-109, 51, -140, -75}, 5000, 0},
    {4, kMove, {-110, 0, -102, -78}, 3000, 0},
    {1, kMove, {8, 52, 4, 87}, 5000, 0},
    {1, kMove, {8, 69, 6, 87}, 5000, 0},
    {1, kClose, {}, 3000, 0},
    {1, kMove, {8, 5, 90, 11}, 3000, 0},
    {1, kMove, {29, 26, 60, 6}, 5000, 0},
    {1, kMove, {42, 87, 0, 3}, 7000, 3},
    {4, kMove, {-113, 69, -136, -76}, 3000, 0},
    {4, kMove, {0, 0, 0, 0}, 5000, 0},
    {1, kOpen, {}, 0, 0},
    {1, kMove, {0, 0, 0, 0}, 5000, 0},
    {2, kMove, {0, 0, 0, 0}, 0, 0},
    {3, kMove, {0, 0, 0, 0}, 0, 0},
    {4, kMove, {0, 0, 0, 0}, 3000, 0},
    {3, kMove, {-75, 54, 2, 11}, 3000, 0},
    {3, kMove, {-79, 63, 19, 59}, 3000, 0},
    {3, kClose, {}, 3000, 0},
    {3, kMove, {-67, 26, 19, 60}, 3000, 4},
    {3, kMove, {-91, 14, 68, 0}, 5000, 0},
    {3, kMove, {-147, 39, 62, -4}, 5000, 0},
    {3, kOpen, {}, 5000, 1},
  };

  // Written as bytes, the text compared does not depend on the encoding in which the source is
  // read.
  const char* const kAccepted = "\xE3\x82\xAA\xE3\x83\x9A\xE3\x83\xAC\xE3\x83\xBC\xE3\x82\xB7\xE3\x83\xA7\xE3\x83\xB3"
                                "\xE3\x82\x92\xE6\xAD\xA3\xE5\xB8\xB8\xE3\x81\xAB\xE5\x8F\x97\xE3\x81\x91\xE4\xBB\x98"
                                "\xE3\x81\x91";                                        // オペレーションを正常に受け付け
  const char* const kRefused = "\xE3\x82\xAA\xE3\x83\x9A\xE3\x83\xAC\xE3\x83\xBC\xE3\x82\xB7\xE3\x83\xA7\xE3\x83\xB3"
                               "\xE6\x8B\x92\xE5\x90\xA6";                             // オペレーション拒否
  const char* const kBadArgument = "\xE5\xBC\x95\xE6\x95\xB0\xE3\x81\x8C\xE4\xB8\x8D\xE6\xAD\xA3";  // 引数が不正

  // ------------------------------------------------------------------
  // Four fake arm controllers sharing one record of calls.
  struct Call
  {
    int arm;
    std::string operation;
    std::vector<double> joints;  // movePTPJointAbs only
    CORBA::ULong speed;          // setSpeedJoint only
    // Set by Arms::record when the call arrives, not by the fake arm that builds the record.
    Clock::time_point at;
    std::size_t stagesBefore;    // stage codes the test had received when the call came
  };

  struct Answer
  {
    // 0 means accepted. Any other value, positive ones included, counts as a refusal in these
    // tests.
    CORBA::Long id;
    std::string comment;
  };

  // Outlives the single fake arms, so answers, call counts and the log carry on when a controller
  // is replaced. The lists have five entries and are indexed by the arm number itself; entry 0 is
  // not used.
  class Arms
  {
  public:
    // By default an arm accepts everything and never dies: a count is at least 1 by the time it is
    // compared, so it cannot equal 0.
    Arms() : answers_(5, Answer{0, kAccepted}), diesAfter_(5, 0), calls_(5, 0) {}

    // Takes no lock, so set answers while no arm is being called, as the tests do before an
    // activation or a cycle.
    void answer(int arm, CORBA::Long id, const std::string& comment) { answers_[arm] = Answer{id, comment}; }
    // The arm's object leaves the POA once it has served `calls` calls.
    void dieAfter(int arm, std::size_t calls) { diesAfter_[arm] = calls; }
    // The counter runs while record holds the lock, so it must not call back into Arms. What it
    // reads must live until the counter is replaced or cleared.
    void countStagesWith(std::function<std::size_t()> counter) { stages_ = counter; }

    // Records the call; true when this was the arm's last call before it dies.
    bool record(Call call, Answer& answer)
    {
      // One lock covers the time, the stage count and the log entry, so the order of the log is
      // the order of the calls even if arms are called from different threads.
      std::lock_guard<std::mutex> lock(mutex_);
      call.at = Clock::now();
      call.stagesBefore = stages_ ? stages_() : 0;
      log_.push_back(call);
      answer = answers_[call.arm];
      // Equality makes this true for exactly one call. The count goes on after that, so a new fake
      // controller for the same arm starts beyond the limit and does not die in its turn.
      return ++calls_[call.arm] == diesAfter_[call.arm];
    }

    std::vector<Call> take()
    {
      std::lock_guard<std::mutex> lock(mutex_);
      std::vector<Call> taken;
      // Empties the log, so each take returns just the calls since the one before. The counts that
      // decide when an arm dies are left alone.
      taken.swap(log_);
      return taken;
    }

  private:
    std::mutex mutex_;
    std::vector<Answer> answers_;
    std::vector<std::size_t> diesAfter_;
    std::vector<std::size_t> calls_;
    std::function<std::size_t()> stages_;
    std::vector<Call> log_;
  };

  // The operations funnel into answer(), which records the call and builds the reply, so what an
  // arm says is decided in Arms and not here. The component reaches this object through a CORBA
  // reference, as it would a real controller.
  class FakeArm : public POA_JARA_ARM::ManipulatorCommonInterface_Middle
  {
  public:
    // The POA reference is duplicated because poa_ releases it again when the servant is
    // destroyed.
    FakeArm(int arm, Arms& arms, PortableServer::POA_ptr poa)
      : arm_(arm), arms_(arms), poa_(PortableServer::POA::_duplicate(poa))
    {
    }

    JARA_ARM::RETURN_ID* movePTPJointAbs(const JARA_ARM::JointPos& joints) override
    {
      Call call = blank("movePTPJointAbs");
      // The sequence belongs to the request and is gone after the call, so the angles are copied
      // into the record.
      for (CORBA::ULong i = 0; i < joints.length(); ++i) call.joints.push_back(joints[i]);
      return answer(call);
    }
    JARA_ARM::RETURN_ID* setSpeedJoint(JARA_ARM::ULONG ratio) override
    {
      Call call = blank("setSpeedJoint");
      call.speed = ratio;
      return answer(call);
    }
    JARA_ARM::RETURN_ID* openGripper() override { return answer(blank("openGripper")); }
    JARA_ARM::RETURN_ID* closeGripper() override { return answer(blank("closeGripper")); }

    // Operations the component has no business calling: recorded by name so
    // that a stray call shows up in the log.
    JARA_ARM::RETURN_ID* getBaseOffset(JARA_ARM::HgMatrix) override { return answer(blank("getBaseOffset")); }
    JARA_ARM::RETURN_ID* getFeedbackPosCartesian(JARA_ARM::CarPosWithElbow&) override { return answer(blank("getFeedbackPosCartesian")); }
    JARA_ARM::RETURN_ID* getMaxSpeedCartesian(JARA_ARM::CartesianSpeed&) override { return answer(blank("getMaxSpeedCartesian")); }
    JARA_ARM::RETURN_ID* getMaxSpeedJoint(JARA_ARM::DoubleSeq_out speed) override
    {
      // An out parameter of variable length has to be allocated even when there is nothing to
      // tell; the ORB sends it back and frees it.
      speed = new JARA_ARM::DoubleSeq;
      return answer(blank("getMaxSpeedJoint"));
    }
    JARA_ARM::RETURN_ID* getMinAccelTimeCartesian(CORBA::Double&) override { return answer(blank("getMinAccelTimeCartesian")); }
    JARA_ARM::RETURN_ID* getMinAccelTimeJoint(CORBA::Double&) override { return answer(blank("getMinAccelTimeJoint")); }
    JARA_ARM::RETURN_ID* getSoftLimitCartesian(JARA_ARM::LimitValue&, JARA_ARM::LimitValue&, JARA_ARM::LimitValue&) override { return answer(blank("getSoftLimitCartesian")); }
    JARA_ARM::RETURN_ID* moveGripper(JARA_ARM::ULONG) override { return answer(blank("moveGripper")); }
    JARA_ARM::RETURN_ID* moveLinearCartesianAbs(const JARA_ARM::CarPosWithElbow&) override { return answer(blank("moveLinearCartesianAbs")); }
    JARA_ARM::RETURN_ID* moveLinearCartesianRel(const JARA_ARM::CarPosWithElbow&) override { return answer(blank("moveLinearCartesianRel")); }
    JARA_ARM::RETURN_ID* movePTPCartesianAbs(const JARA_ARM::CarPosWithElbow&) override { return answer(blank("movePTPCartesianAbs")); }
    JARA_ARM::RETURN_ID* movePTPCartesianRel(const JARA_ARM::CarPosWithElbow&) override { return answer(blank("movePTPCartesianRel")); }
    JARA_ARM::RETURN_ID* movePTPJointRel(const JARA_ARM::JointPos&) override { return answer(blank("movePTPJointRel")); }
    JARA_ARM::RETURN_ID* pause() override { return answer(blank("pause")); }
    JARA_ARM::RETURN_ID* resume() override { return answer(blank("resume")); }
    JARA_ARM::RETURN_ID* stop() override { return answer(blank("stop")); }
    JARA_ARM::RETURN_ID* setAccelTimeCartesian(CORBA::Double) override { return answer(blank("setAccelTimeCartesian")); }
    JARA_ARM::RETURN_ID* setAccelTimeJoint(CORBA::Double) override { return answer(blank("setAccelTimeJoint")); }
    JARA_ARM::RETURN_ID* setBaseOffset(const JARA_ARM::HgMatrix) override { return answer(blank("setBaseOffset")); }
    JARA_ARM::RETURN_ID* setControlPointOffset(const JARA_ARM::HgMatrix) override { return answer(blank("setControlPointOffset")); }
    JARA_ARM::RETURN_ID* setMaxSpeedCartesian(const JARA_ARM::CartesianSpeed&) override { return answer(blank("setMaxSpeedCartesian")); }
    JARA_ARM::RETURN_ID* setMaxSpeedJoint(const JARA_ARM::DoubleSeq&) override { return answer(blank("setMaxSpeedJoint")); }
    JARA_ARM::RETURN_ID* setMinAccelTimeCartesian(CORBA::Double) override { return answer(blank("setMinAccelTimeCartesian")); }
    JARA_ARM::RETURN_ID* setMinAccelTimeJoint(CORBA::Double) override { return answer(blank("setMinAccelTimeJoint")); }
    JARA_ARM::RETURN_ID* setSoftLimitCartesian(const JARA_ARM::LimitValue&, const JARA_ARM::LimitValue&, const JARA_ARM::LimitValue&) override { return answer(blank("setSoftLimitCartesian")); }
    JARA_ARM::RETURN_ID* setSpeedCartesian(JARA_ARM::ULONG) override { return answer(blank("setSpeedCartesian")); }
    JARA_ARM::RETURN_ID* moveCircularCartesianAbs(const JARA_ARM::CarPosWithElbow&, const JARA_ARM::CarPosWithElbow&) override { return answer(blank("moveCircularCartesianAbs")); }
    JARA_ARM::RETURN_ID* moveCircularCartesianRel(const JARA_ARM::CarPosWithElbow&, const JARA_ARM::CarPosWithElbow&) override { return answer(blank("moveCircularCartesianRel")); }
    JARA_ARM::RETURN_ID* setHome(const JARA_ARM::JointPos&) override { return answer(blank("setHome")); }
    JARA_ARM::RETURN_ID* getHome(JARA_ARM::JointPos_out joints) override
    {
      joints = new JARA_ARM::JointPos;
      return answer(blank("getHome"));
    }
    JARA_ARM::RETURN_ID* goHome() override { return answer(blank("goHome")); }

  private:
    // Gives the plain fields a value, so a record of a call without a speed holds 0 and not
    // whatever was in memory. The time follows in Arms::record.
    Call blank(const char* operation) const
    {
      Call call;
      call.arm = arm_;
      call.operation = operation;
      call.speed = 0;
      call.stagesBefore = 0;
      return call;
    }

    JARA_ARM::RETURN_ID* answer(const Call& call)
    {
      Answer given;
      if (arms_.record(call, given))
      {
        // This call still completes; the next one finds no object.
        PortableServer::ObjectId_var id = poa_->servant_to_id(this);
        poa_->deactivate_object(id.in());
      }
      // Allocated anew for each call, because the skeleton frees a returned structure after
      // sending it.
      JARA_ARM::RETURN_ID* result = new JARA_ARM::RETURN_ID;
      result->id = given.id;
      // Assigning a const char* to a CORBA string member copies the text, so it outlives the local
      // answer.
      result->comment = given.comment.c_str();
      return result;
    }

    int arm_;
    Arms& arms_;
    PortableServer::POA_var poa_;
  };

  // For arm 3 this gives "Pickwright0.arm03_Middle". The single 0 in front fits one-digit arm
  // numbers only.
  std::string middlePort(int arm)
  {
    std::ostringstream name;
    name << "Pickwright0.arm0" << arm << "_Middle";
    return name.str();
  }

  // Turns a wait of the script into the one to expect in this run: 12000 ms at a scale of 0.001 is
  // 12 ms.
  double scaledMs(unsigned long ms) { return ms * timescale::scale(); }
  double elapsedMs(Clock::time_point from, Clock::time_point to)
  {
    return std::chrono::duration<double, std::milli>(to - from).count();
  }

  // What reportIfError prints for one step whose call was refused.
  std::string errorReport(const Expected& step, const std::string& comment)
  {
    // A move or a close gets a label line first; a refused open shows only the comment. A blank
    // line ends the report in each case, so a refused close gives the label, the comment and an
    // empty line.
    std::string report;
    const std::string operation = step.operation;
    if (operation == kMove) report += "movePTPJointAbs ERROR\n";
    if (operation == kClose) report += "closeGripper ERROR\n";
    return report + comment + "\n\n";
  }

  std::vector<short> stageValues(const std::vector<RTC::TimedShort>& samples)
  {
    std::vector<short> values;
    for (const RTC::TimedShort& sample : samples) values.push_back(sample.data);
    return values;
  }

  RTC::TimedShort startSample(short value)
  {
    RTC::TimedShort sample;
    sample.tm.sec = 0;
    sample.tm.nsec = 0;
    sample.data = value;
    return sample;
  }

  // An address on which nothing listens: a controller whose process is gone.
  std::string deadAddress()
  {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system choose a free one, and getsockname then tells which. Once the socket
    // is closed again, a connection to that port finds no listener.
    address.sin_port = 0;
    socklen_t length = sizeof(address);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    std::ostringstream corbaloc;
    // The port is held in network byte order and has to be turned round for the text form.
    corbaloc << "corbaloc:iiop:1.2@127.0.0.1:" << ntohs(address.sin_port) << "/Limb";
    return corbaloc.str();
  }

  // When each stage code arrived, as a thread polling the probe sees it: never
  // earlier than the write, so a lower bound on it is safe.
  class ArrivalWatch
  {
  public:
    explicit ArrivalWatch(rtmtest::ProbeReader<RTC::TimedShort>& probe)
      : probe_(probe), stop_(false), thread_([this] { poll(); })
    {
    }
    ~ArrivalWatch() { stop(); }

    // Can be called twice, as the destructor does after a test has already stopped the watch. The
    // thread is joined before the list is read, and that is what allows arrivals_ to go without a
    // lock.
    std::vector<Clock::time_point> stop()
    {
      stop_ = true;
      if (thread_.joinable()) thread_.join();
      return arrivals_;
    }

  private:
    void poll()
    {
      for (bool last = false; !last;)
      {
        last = stop_;  // one more look after the stop, for a code written just before it
        // Adds one time for each new sample, so entry n belongs to the nth code. This relies on
        // the count not falling, so the probe may be emptied only after the watch has stopped.
        // Codes found in the same look get nearly the same time, which is late and never early.
        for (std::size_t n = probe_.count(); arrivals_.size() < n;) arrivals_.push_back(Clock::now());
        std::this_thread::sleep_for(std::chrono::microseconds(50));
      }
    }

    rtmtest::ProbeReader<RTC::TimedShort>& probe_;
    std::atomic<bool> stop_;
    std::vector<Clock::time_point> arrivals_;
    // Must stay the last member: members are set up in the order of declaration, and the thread
    // starts using the others as soon as it exists.
    std::thread thread_;
  };

  // ------------------------------------------------------------------
  class PickwrightTest : public testing::Test
  {
  protected:
    void SetUp() override
    {
      // Reading kScaled here also ties the fixture to the variable whose initialisation sets the
      // time scale. An environment value that is already there is not replaced, so the next check
      // stops a run that would be slow.
      ASSERT_TRUE(kScaled);
      ASSERT_LT(timescale::scale(), 0.01) << "PNP_TIME_SCALE must make the script fast";
      component_ = host_.create(PickwrightInit, "Pickwright");
      ASSERT_NE(nullptr, component_);
      CORBA::Object_var object = host_.orb()->resolve_initial_references("RootPOA");
      poa_ = PortableServer::POA::_narrow(object.in());
      ASSERT_FALSE(CORBA::is_nil(poa_.in()));
      PortableServer::POAManager_var manager = poa_->the_POAManager();
      // A POA manager starts out holding requests. Without this, calls to the fake arms would wait
      // and not be served.
      manager->activate();
      start_.reset(new rtmtest::ProbeWriter<RTC::TimedShort>(host_, "Pickwright0.scenario_input"));
      stages_.reset(new rtmtest::ProbeReader<RTC::TimedShort>(host_, "Pickwright0.scenario_output"));
      // The plain pointer is captured so that the arms can ask how many codes have arrived at the
      // moment of each call. TearDown takes the counter away again.
      rtmtest::ProbeReader<RTC::TimedShort>* stages = stages_.get();
      arms_.countStagesWith([stages] { return stages->count(); });
      for (int arm = 1; arm <= 4; ++arm)
      {
        if (arm != unconnected_) connectArm(arm);
      }
    }

    // Members are destroyed in reverse order, so the probe goes before arms_. A servant called in
    // between must not find a counter that still points at it.
    void TearDown() override { arms_.countStagesWith(nullptr); }

    // A fresh fake controller on the arm's Middle port; the POA owns it.
    void connectArm(int arm)
    {
      FakeArm* servant = new FakeArm(arm, arms_, poa_.in());
      PortableServer::ObjectId_var id = poa_->activate_object(servant);
      // The servant is created with one reference and activation adds the POA's own. Giving up the
      // first leaves the POA as sole owner, so deactivating the object also ends the servant.
      servant->_remove_ref();
      CORBA::Object_var reference = poa_->id_to_reference(id.in());
      ASSERT_TRUE(host_.provide(middlePort(arm), "ManipulatorCommonInterface_Middle", reference.in()));
    }

    // Puts a ready-made reference on the port, such as one to a dead address, in place of the
    // controller that SetUp provided.
    void connectArm(int arm, CORBA::Object_ptr reference)
    {
      ASSERT_TRUE(host_.provide(middlePort(arm), "ManipulatorCommonInterface_Middle", reference));
    }

    void activate()
    {
      ASSERT_EQ(RTC::RTC_OK, host_.activate(component_));
      ASSERT_EQ("ACTIVE", host_.state(component_));
      // Drops the speed calls of the activation, so that the next take starts with the script.
      arms_.take();
    }

    // One execution cycle; what it printed on stdout.
    std::string tick()
    {
      // One cycle plays the whole script, and the call returns only after that, so the captured
      // text is the output of the complete run.
      testing::internal::CaptureStdout();
      host_.tick(component_);
      return testing::internal::GetCapturedStdout();
    }

    // The calls match the script's first `steps` rows: arm, operation, joints.
    void expectScript(const std::vector<Call>& calls, std::size_t steps)
    {
      // Stops here when the counts differ, which keeps the indexes below in range. It leaves only
      // this helper and not the test that called it, so a test that goes on to index the calls
      // must look at the size itself.
      ASSERT_EQ(steps, calls.size());
      for (std::size_t i = 0; i < steps; ++i)
      {
        SCOPED_TRACE(testing::Message() << "step " << i + 1);
        EXPECT_EQ(kScript[i].arm, calls[i].arm);
        EXPECT_EQ(kScript[i].operation, calls[i].operation);
        // Gripper steps have no angles on either side, so this also shows that nothing was
        // recorded for them.
        EXPECT_EQ(kScript[i].joints, calls[i].joints);
      }
    }

    // Arms before host_: the host's ORB may still hold servants that use it.
    Arms arms_;
    rtmtest::Host host_;
    RTC::RTObject_impl* component_ = nullptr;
    int unconnected_ = 0;  // an arm whose Middle port SetUp leaves alone
    PortableServer::POA_var poa_;
    std::unique_ptr<rtmtest::ProbeWriter<RTC::TimedShort>> start_;
    std::unique_ptr<rtmtest::ProbeReader<RTC::TimedShort>> stages_;
  };

  // ------------------------------------------------------------------
  // The profile a manager and the deployment tools see.
  TEST(PickwrightProfile, HoldsTheElevenEntriesInOrder)
  {
    const std::vector<std::string> expected = {
      "implementation_id", "Pickwright", "type_name", "Pickwright", "description", "ModuleDescription",
      "version", "1.0.0", "vendor", "VenderName", "category", "Category", "activity_type", "PERIODIC",
      "kind", "DataFlowComponent", "max_instance", "1", "language", "C++", "lang_type", "compile"};
    std::vector<std::string> profile;
    // The table is a flat list of names and values with an empty string at its end. The pointer
    // walks over the strings, and the 22 collected are the eleven pairs in order.
    for (const char** entry = pickwright_spec; **entry != '\0'; ++entry) profile.push_back(*entry);
    EXPECT_EQ(expected, profile);
  }

  // Activation sets the joint speed 13 on the four arms in port order between
  // its two waits, prints nothing whatever the arms answer, and deactivation
  // calls no arm.
  TEST_F(PickwrightTest, ActivationSetsTheSpeedOfAllFourArmsBetweenItsWaits)
  {
    // One answer that accepts and one that refuses: activation has to behave the same for both,
    // since it ignores what the arms reply to the speed.
    const Answer answers[] = {{0, kAccepted}, {-3, kBadArgument}};
    for (const Answer& given : answers)
    {
      SCOPED_TRACE(testing::Message() << "arms answer " << given.id);
      for (int arm = 1; arm <= 4; ++arm) arms_.answer(arm, given.id, given.comment);

      testing::internal::CaptureStdout();
      const Clock::time_point began = Clock::now();
      // The times are taken right around the activation, so the waits before the first call and
      // after the last can be measured from outside the component.
      const RTC::ReturnCode_t returned = host_.activate(component_);
      const Clock::time_point ended = Clock::now();
      EXPECT_EQ("", testing::internal::GetCapturedStdout());
      EXPECT_EQ(RTC::RTC_OK, returned);
      EXPECT_EQ("ACTIVE", host_.state(component_));

      const std::vector<Call> calls = arms_.take();
      ASSERT_EQ(4u, calls.size());
      for (int i = 0; i < 4; ++i)
      {
        EXPECT_EQ(i + 1, calls[i].arm);
        EXPECT_EQ("setSpeedJoint", calls[i].operation);
        EXPECT_EQ(13u, calls[i].speed);
      }
      // Lower bounds only: a busy machine can make a wait longer, but never shorter. At a scale of
      // 0.001 these are 1 ms before the first call and 2 ms after the fourth.
      EXPECT_GE(elapsedMs(began, calls[0].at), scaledMs(1000));
      EXPECT_GE(elapsedMs(calls[3].at, ended), scaledMs(2000));

      testing::internal::CaptureStdout();
      EXPECT_EQ(RTC::RTC_OK, host_.deactivate(component_));
      EXPECT_EQ("", testing::internal::GetCapturedStdout());
      EXPECT_EQ("INACTIVE", host_.state(component_));
      EXPECT_TRUE(arms_.take().empty());
    }
  }

  // ------------------------------------------------------------------
  // Any non-zero start value plays the whole script once.
  class ScriptRun : public PickwrightTest, public testing::WithParamInterface<short>
  {
  };

  TEST_P(ScriptRun, PlaysEveryStepWithItsWaitAndStageCodes)
  {
    activate();
    ASSERT_TRUE(start_->write(startSample(GetParam())));
    // Has to run before the cycle starts, since the codes are written in the middle of it and
    // their times cannot be recovered afterwards.
    ArrivalWatch watch(*stages_);
    const std::string printed = tick();
    // Stands in for the next call after the last step, so that its final wait is checked as well.
    const Clock::time_point ended = Clock::now();
    const std::vector<Clock::time_point> arrivals = watch.stop();

    EXPECT_EQ("start arm\n", printed);
    EXPECT_EQ("ACTIVE", host_.state(component_));
    const std::vector<Call> calls = arms_.take();
    expectScript(calls, kScript.size());
    // The helper's assertion does not end this test, and the loop below uses the script's indexes
    // on the calls.
    if (calls.size() != kScript.size()) return;

    // Each call comes no sooner than its predecessor's wait allows; a stage
    // code comes after its step's wait and before the next call.
    ASSERT_EQ(4u, arrivals.size());
    // Both the number of codes due so far and the index of the next arrival.
    std::size_t stagesWritten = 0;
    for (std::size_t i = 0; i < kScript.size(); ++i)
    {
      SCOPED_TRACE(testing::Message() << "step " << i + 1);
      // Each call noted how many codes the test had by then. Steps 1 to 20 must have seen none and
      // step 21 exactly one, so a code that came after the next call would show here.
      EXPECT_EQ(stagesWritten, calls[i].stagesBefore);
      const Clock::time_point next = i + 1 < calls.size() ? calls[i + 1].at : ended;
      // Step 4, for example, has a wait of 12000, so step 5 may not come sooner than 12 ms after
      // it at a scale of 0.001.
      EXPECT_GE(elapsedMs(calls[i].at, next), scaledMs(kScript[i].waitMs));
      if (kScript[i].stage != 0)
      {
        // The code must not be sent ahead of the wait: step 20's code 2 arrives at least 5 ms
        // after the call that opens arm 2's gripper.
        EXPECT_GE(elapsedMs(calls[i].at, arrivals[stagesWritten]), scaledMs(kScript[i].waitMs));
        ++stagesWritten;
      }
    }
    EXPECT_EQ((std::vector<short>{2, 3, 4, 1}), stageValues(stages_->take()));

    // The sample is spent: the next cycle does nothing.
    EXPECT_EQ("", tick());
    EXPECT_TRUE(arms_.take().empty());
    EXPECT_EQ(0u, stages_->count());
  }

  // The value itself does not matter as long as it is not 0; a negative one starts the script too.
  INSTANTIATE_TEST_SUITE_P(StartValues, ScriptRun, testing::Values<short>(1, 2, -1));

  // ------------------------------------------------------------------
  // One sample at most per cycle; zero or no sample does nothing.
  struct CycleCase
  {
    const char* name;
    std::vector<short> samples;  // written before the first cycle
    bool pose;                   // a marker sample waits on "arcopose" too
    // One entry for each cycle to be run, so the length of the list also sets how many cycles the
    // test makes.
    std::vector<int> runs;       // complete runs expected in each cycle
  };

  class Cycles : public PickwrightTest, public testing::WithParamInterface<CycleCase>
  {
  };

  TEST_P(Cycles, EachCycleTakesOneSample)
  {
    const CycleCase& c = GetParam();
    std::unique_ptr<rtmtest::ProbeWriter<arUco::arUcoPose3D>> marker;
    // Connected in every case, though only some write to it, so the cases differ in the data and
    // not in the wiring.
    marker.reset(new rtmtest::ProbeWriter<arUco::arUcoPose3D>(host_, "Pickwright0.arcopose"));
    activate();
    if (c.pose)
    {
      arUco::arUcoPose3D pose;
      pose.tm.sec = 1;
      pose.tm.nsec = 2;
      pose.ids.length(4);
      for (CORBA::ULong i = 0; i < 4; ++i) pose.ids[i] = i + 1;
      pose.rotations.length(4);
      pose.translates.length(4);
      ASSERT_TRUE(marker->write(pose));
    }
    // All samples are waiting before the first cycle starts, so a component that emptied its port
    // in one go would fail the cases with two.
    for (short value : c.samples) ASSERT_TRUE(start_->write(startSample(value)));

    for (std::size_t cycle = 0; cycle < c.runs.size(); ++cycle)
    {
      SCOPED_TRACE(testing::Message() << "cycle " << cycle + 1);
      const int runs = c.runs[cycle];
      std::string lines;
      for (int r = 0; r < runs; ++r) lines += "start arm\n";
      EXPECT_EQ(lines, tick());
      // With 0 runs this asks for no calls at all, and likewise for no codes and no output. Taking
      // both after each cycle keeps the cycles apart.
      EXPECT_EQ(kScript.size() * runs, arms_.take().size());
      EXPECT_EQ(4u * runs, stages_->take().size());
    }
    EXPECT_EQ("ACTIVE", host_.state(component_));
  }

  INSTANTIATE_TEST_SUITE_P(
      Samples, Cycles,
      testing::Values(CycleCase{"NoSample", {}, false, {0}},
                      CycleCase{"Zero", {0}, false, {0, 0}},
                      CycleCase{"MarkerPoseOnly", {}, true, {0}},
                      CycleCase{"TwoWaiting", {1, 1}, false, {1, 1, 0}},
                      CycleCase{"ZeroThenStart", {0, 3}, true, {0, 1, 0}}),
      [](const testing::TestParamInfo<CycleCase>& info) { return std::string(info.param.name); });

  // ------------------------------------------------------------------
  // Refused calls are reported, and the script goes on with its waits and
  // stage codes all the same.
  struct RefusalCase
  {
    const char* name;
    std::vector<Answer> answers;  // arms 1 to 4
  };

  class Refusals : public PickwrightTest, public testing::WithParamInterface<RefusalCase>
  {
  };

  TEST_P(Refusals, EachRefusalIsReportedAndTheRunGoesOn)
  {
    const RefusalCase& c = GetParam();
    activate();
    // Set only after the activation, so the speed calls are still accepted and the refusals begin
    // with the script.
    for (int arm = 1; arm <= 4; ++arm) arms_.answer(arm, c.answers[arm - 1].id, c.answers[arm - 1].comment);
    ASSERT_TRUE(start_->write(startSample(1)));
    const std::string printed = tick();

    std::string expected = "start arm\n";
    // The expected text is built from the same rows as the expected calls, so reports must come in
    // step order. An arm that answers 0 adds nothing, while the one answering 2 is reported like
    // those with negative values.
    for (const Expected& step : kScript)
    {
      const Answer& given = c.answers[step.arm - 1];
      if (given.id != 0) expected += errorReport(step, given.comment);
    }
    EXPECT_EQ(expected, printed);
    expectScript(arms_.take(), kScript.size());
    EXPECT_EQ((std::vector<short>{2, 3, 4, 1}), stageValues(stages_->take()));
    EXPECT_EQ("ACTIVE", host_.state(component_));
  }

  INSTANTIATE_TEST_SUITE_P(
      Answers, Refusals,
      testing::Values(
          RefusalCase{"AllAccepted", {{0, kAccepted}, {0, kAccepted}, {0, kAccepted}, {0, kAccepted}}},
          RefusalCase{"AllRefused", {{-1, kRefused}, {-1, kRefused}, {-1, kRefused}, {-1, kRefused}}},
          RefusalCase{"OneArmOutOfRange", {{0, kAccepted}, {0, kAccepted}, {0, kAccepted}, {-3, kBadArgument}}},
          RefusalCase{"OwnCommentAndEmptyComment", {{-6, "gripper jammed"}, {0, kAccepted}, {2, ""}, {0, kAccepted}}}),
      [](const testing::TestParamInfo<RefusalCase>& info) { return std::string(info.param.name); });

  // The whole refused run has 48 reports, 41 of them under a label.
  TEST_F(PickwrightTest, EveryCallRefusedGivesFortyEightReports)
  {
    activate();
    for (int arm = 1; arm <= 4; ++arm) arms_.answer(arm, -1, kRefused);
    ASSERT_TRUE(start_->write(startSample(1)));
    std::istringstream printed(tick());
    // Each line falls into one of these groups, except for "start arm", which matches none of
    // them.
    std::size_t moves = 0, closes = 0, comments = 0, empty = 0;
    for (std::string line; std::getline(printed, line);)
    {
      moves += line == "movePTPJointAbs ERROR";
      closes += line == "closeGripper ERROR";
      comments += line == kRefused;
      empty += line.empty();
    }
    // The script has 35 moves and 6 closes, which makes the 41 labels. The other 7 of its 48 calls
    // open a gripper and are reported without one.
    EXPECT_EQ(35u, moves);
    EXPECT_EQ(6u, closes);
    EXPECT_EQ(48u, comments);
    EXPECT_EQ(48u, empty);
  }

  // ------------------------------------------------------------------
  // A call that raises ends the callback at that call: the component goes to
  // Error, nothing later is called or written, and after a reset the
  // component works again with the arm back.
  enum class Fault { Unconnected, Unreachable, GoneBeforeTheRun, Dies };

  // The first two faults strike during activation, so their script fields go unused. An
  // unconnected port never gets a reference; an unreachable one gets a reference to a dead
  // address. GoneBeforeTheRun brings in that same reference only after a good activation, and Dies
  // removes the fake's object after a set number of calls.
  struct FaultCase
  {
    const char* name;
    Fault fault;
    int arm;
    std::size_t armCalls;      // Dies: calls the arm serves before it goes
    std::size_t speedCalls;    // setSpeedJoint calls before activation fails
    bool activationFails;
    std::size_t scriptSteps;   // steps played before the run ends
    std::vector<short> stages;
  };

  class Faults : public PickwrightTest, public testing::WithParamInterface<FaultCase>
  {
  protected:
    // The arm to leave out has to be known before the base set-up runs, because that is where the
    // ports are connected.
    void SetUp() override
    {
      if (GetParam().fault == Fault::Unconnected) unconnected_ = GetParam().arm;
      PickwrightTest::SetUp();
    }
  };

  TEST_P(Faults, RaisingCallEndsInErrorAndResetRecovers)
  {
    const FaultCase& c = GetParam();
    // Building the reference contacts nobody. The failure comes when the component makes a call on
    // it.
    CORBA::Object_var dead = host_.orb()->string_to_object(deadAddress().c_str());
    if (c.fault == Fault::Unreachable) connectArm(c.arm, dead.in());
    if (c.fault == Fault::Dies) arms_.dieAfter(c.arm, c.armCalls);

    testing::internal::CaptureStdout();
    const RTC::ReturnCode_t activated = host_.activate(component_);
    EXPECT_EQ("", testing::internal::GetCapturedStdout());
    std::vector<Call> calls = arms_.take();
    // Arms are called in port order and a call that raises never reaches a fake, so a fault on arm
    // 3 leaves two recorded calls, from arms 1 and 2.
    ASSERT_EQ(c.speedCalls, calls.size());
    for (std::size_t i = 0; i < calls.size(); ++i) EXPECT_EQ(static_cast<int>(i) + 1, calls[i].arm);

    if (c.activationFails)
    {
      EXPECT_NE(RTC::RTC_OK, activated);
      EXPECT_EQ("ERROR", host_.state(component_));
    }
    else
    {
      ASSERT_EQ(RTC::RTC_OK, activated);
      // Swapped after the activation has made its speed calls, so the first call to fail is one of
      // the script's.
      if (c.fault == Fault::GoneBeforeTheRun) connectArm(c.arm, dead.in());
      ASSERT_TRUE(start_->write(startSample(1)));
      // The start line is printed before the first call, so it appears even when the run breaks
      // off, and the exception adds no output.
      EXPECT_EQ("start arm\n", tick());
      EXPECT_EQ("ERROR", host_.state(component_));
      // The call that raises is not in the record. With arm 4 gone, only the first three rows are;
      // with arm 1 dying, 29 rows are, which takes in code 2 at step 20 but not code 3 at step 34.
      expectScript(arms_.take(), c.scriptSteps);
      EXPECT_EQ(c.stages, stageValues(stages_->take()));
    }

    // In Error the component plays nothing; the start waits in the port.
    ASSERT_TRUE(start_->write(startSample(1)));
    EXPECT_EQ("", tick());
    EXPECT_TRUE(arms_.take().empty());

    // A fresh fake takes the place of the missing or dead one. It has to be there before the
    // activation below, which calls all four arms again.
    connectArm(c.arm);
    EXPECT_EQ(RTC::RTC_OK, host_.reset(component_));
    EXPECT_EQ("INACTIVE", host_.state(component_));
    activate();
    // No new sample is written here: this run is started by the one that was left waiting while
    // the component was in Error. It must play from step 1 and not from where the broken run
    // stopped.
    EXPECT_EQ("start arm\n", tick());
    EXPECT_EQ("ACTIVE", host_.state(component_));
    expectScript(arms_.take(), kScript.size());
    EXPECT_EQ((std::vector<short>{2, 3, 4, 1}), stageValues(stages_->take()));
  }

  // Arm 01's calls: setSpeedJoint, then script steps 1, 5, 11, 13, 15, 17,
  // 19, 22, 29, 30, ...; dying after ten calls ends the run at step 30.
  INSTANTIATE_TEST_SUITE_P(
      Arms, Faults,
      testing::Values(
          FaultCase{"UnconnectedAtActivation", Fault::Unconnected, 3, 0, 2, true, 0, {}},
          FaultCase{"UnreachableAtActivation", Fault::Unreachable, 2, 0, 1, true, 0, {}},
          FaultCase{"GoneBeforeTheRun", Fault::GoneBeforeTheRun, 4, 0, 4, false, 3, {}},
          FaultCase{"DiesMidScript", Fault::Dies, 1, 10, 4, false, 29, {2}}),
      [](const testing::TestParamInfo<FaultCase>& info) { return std::string(info.param.name); });
} // namespace
