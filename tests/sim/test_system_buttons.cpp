// Button events of the real image: the wait, the re-read of the line, and
// what contact bounce does.
#include <gtest/gtest.h>

#include "board_fixture.h"

namespace {

using sim::kPicosPerMs;

using ButtonEvents = simtest::BoardTest;

TEST_F(ButtonEvents, ShortPressChangesNothingButBouncyHoldStepsPerEdgeStillHeld) {
    // Released after 100 ms, before the 400 ms wait ends: no step, but the
    // redraw request is still made.
    press("R@100ms:100ms");
    run_until(550 * kPicosPerMs);
    EXPECT_EQ(setting("V_interval_Now_Count"), 0);
    EXPECT_EQ(setting("flag_refresh"), 1);

    // Held for 1 s with 2 ms of bounce. The press gives three falling edges:
    // the first starts an event, the others leave one pending edge, whose
    // event starts when the first ends (at 1000 ms) and, the button still
    // being down at 1400 ms, steps again. The release bounce gives a third
    // event, which finds the button up and does not step.
    press("R@600ms:1000ms", 2 * kPicosPerMs);
    run_until(1100 * kPicosPerMs);
    EXPECT_EQ(setting("V_interval_Now_Count"), 1);
    run_until(2100 * kPicosPerMs);
    EXPECT_EQ(setting("V_interval_Now_Count"), 2);
}

}  // namespace
