// One roam_keeper through a whole process life, from the trip state the
// program starts with: a table of cycles, each with the samples sent before
// it and everything the cycle printed and wrote. Its own program, since the
// trip state lives as long as the process.
#include "RoamKeeperRig.h"

#include <cstdlib>

namespace
{
  // Run directly (outside ctest) every trip would take ten seconds.
  const bool kScaled = (setenv("PNP_TIME_SCALE", "0.005", 0), true);

  using namespace rig;

  // Tick runs one execution cycle. Reactivate runs none: it deactivates the component and
  // activates it again.
  enum class Step { Tick, Reactivate };

  struct Row
  {
    const char* what;
    std::vector<CORBA::Long> ids;     // sent before the cycle, at most one
    std::vector<CORBA::Short> moves;  // likewise
    Cycle want;
    Step step;
  };

  Row tick(const char* what, std::vector<CORBA::Long> ids, std::vector<CORBA::Short> moves, Cycle want)
  {
    return Row{what, ids, moves, want, Step::Tick};
  }

  // The zeros say that the line comes before any status or velocity sample; both ports stay
  // silent. It serves the first activation and the one in the middle of the table.
  Cycle activated() { return Cycle{"onActivate\n", {{"onActivate", 0, 0}}, {}, {}}; }

  // The rows can't be reordered, since each starts from the trip state and turn sign left before
  // it. Id 1 gives sign -1, so the go trip turns 0.3 * -1 = -0.3 and the return -0.3 * -1 = +0.3.
  // Id 5 gives an id error and leaves that sign in place.
  const std::vector<Row> kLife = {
    tick("idle at start", {}, {}, nothing()),
    tick("return at base is dropped", {}, {2}, nothing()),
    tick("go before any id: id 0, id error, no turn", {}, {1}, goTrip(0, 0.0, true)),
    tick("go while out is dropped", {}, {1}, nothing()),
    tick("0 while out is dropped", {}, {0}, nothing()),
    tick("3 while out is dropped", {}, {3}, nothing()),
    tick("-1 while out is dropped", {}, {-1}, nothing()),
    tick("return with the sign still 0: no turn", {}, {2}, returnTrip(0.0)),
    tick("0 at base is dropped", {}, {0}, nothing()),
    tick("3 at base is dropped", {}, {3}, nothing()),
    tick("-1 at base is dropped", {}, {-1}, nothing()),
    tick("id 1 only prints", {1}, {}, idRead(1)),
    tick("go after id 1 turns -0.3", {}, {1}, goTrip(1, -1.0, false)),
    tick("return after id 1 turns +0.3", {}, {2}, returnTrip(-1.0)),
    tick("id 2 and go in one cycle act together", {2}, {1}, withId(2, goTrip(2, 1.0, false))),
    tick("return after id 2 turns -0.3", {}, {2}, returnTrip(1.0)),
    tick("id 1 and go", {1}, {1}, withId(1, goTrip(1, -1.0, false))),
    tick("id 2 while out only prints", {2}, {}, idRead(2)),
    tick("return keeps the go trip's sign", {}, {2}, returnTrip(-1.0)),
    tick("id 5 and go: id error, sign -1 kept", {5}, {1}, withId(5, goTrip(5, -1.0, true))),
    tick("return with the kept sign", {}, {2}, returnTrip(-1.0)),
    tick("id 0 prints", {0}, {}, idRead(0)),
    tick("id -7 prints", {-7}, {}, idRead(-7)),
    tick("largest id prints", {2147483647}, {}, idRead(2147483647)),
    tick("smallest id prints", {-2147483647 - 1}, {}, idRead(-2147483647 - 1)),
    tick("id 2 and go", {2}, {1}, withId(2, goTrip(2, 1.0, false))),
    Row{"deactivated and activated again while out", {}, {}, activated(), Step::Reactivate},
    tick("still out: go is dropped", {}, {1}, nothing()),
    tick("return after reactivation", {}, {2}, returnTrip(1.0)),
    tick("idle at the end", {}, {}, nothing()),
  };
}

TEST(RoamKeeperLife, TripsFromProgramStart)
{
  // The comma expression makes kScaled true whatever setenv returns. The variable is set during
  // static initialisation, before this test runs, and a value already in the environment is kept.
  ASSERT_TRUE(kScaled);
  Rig rig;
  ASSERT_NE(nullptr, rig.component());
  expectCycle(activated(), rig.activate());

  for (const Row& row : kLife)
  {
    SCOPED_TRACE(row.what);
    // Ids and moves are both sent before the cycle runs. A row with one of each expects the id
    // line first and a trip that already uses the new id.
    for (CORBA::Long id : row.ids) ASSERT_TRUE(rig.sendId(id));
    for (CORBA::Short move : row.moves) ASSERT_TRUE(rig.sendMove(move));
    if (row.step == Step::Reactivate)
    {
      // Deactivation must print and write nothing, even in the middle of a trip. The row's
      // expected cycle is compared with the activation alone.
      expectCycle(nothing(), rig.deactivate());
      EXPECT_EQ("INACTIVE", rig.host().state(rig.component()));
      // The trip state outlives this: the next rows expect a go to be dropped and the return to
      // turn by -0.3 * 1, with the sign from id 2.
      expectCycle(row.want, rig.activate());
    }
    else
    {
      expectCycle(row.want, rig.tick());
    }
    EXPECT_EQ("ACTIVE", rig.host().state(rig.component()));
  }
}
