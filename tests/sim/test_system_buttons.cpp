// Button events of the real image: the wait, the re-read of the line, what
// contact bounce does, and what the board's log of presses says of each.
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

// Each press in the summary: acted on, or why not. Two runs: one with
// bounce, one with every other reason in turn.
TEST_F(ButtonEvents, EachPressSaysWhetherTheFirmwareActedOnItAndWhyNot) {
    struct Expected {
        const char* press;
        bool acted;
        const char* why;  // a part of the reason; "" for none
    };
    struct Case {
        sim::Picos bounce, run;
        std::vector<Expected> presses;  // in time order
    };
    const Case cases[] = {
        // L's bounce and release edges keep the handler busy (400 ms each)
        // until D's press has ended: D is taken up late and found released.
        {2 * kPicosPerMs, 2100 * kPicosPerMs,
         {{"L@400ms", true, ""},
          {"D@1.3s:700ms", false, "released before the firmware re-read the line at 2.0"}}},
        {0, 2200 * kPicosPerMs,
         {{"U@0", false, "pressed before the firmware had set up the button's interrupt"},
          {"D@300ms", true, ""},
          {"R@800ms:100ms", false, "released before the firmware re-read the line at 1.2"},
          {"OK@1.3s", false, "OK does nothing in the roll view"},
          // R holds the handler; L's two presses meanwhile leave one pending edge.
          {"R@1.6s", true, ""},
          {"L@1.7s:50ms", false, "taken up with the press at 1.800 s"},
          {"L@1.8s:800ms", false, "its handling is still under way"}}},
    };
    for (const Case& c : cases) {
        SetUp();
        for (const Expected& p : c.presses) press(p.press, c.bounce);
        run_until(c.run);
        const auto records = board_->presses().records(board_->now());
        ASSERT_EQ(records.size(), c.presses.size());
        for (size_t i = 0; i < records.size(); ++i) {
            const auto& r = records[i];
            const Expected& e = c.presses[i];
            EXPECT_EQ(r.acted, e.acted) << e.press << ": " << r.why;
            EXPECT_NE(r.why.find(e.why), std::string::npos) << e.press << ": " << r.why;
            EXPECT_EQ(r.why.empty(), r.acted) << e.press << ": " << r.why;
            // Only a press that waited for another handling says so.
            EXPECT_EQ(r.why.find("busy") != std::string::npos, c.bounce > 0 && !r.acted) << e.press << ": " << r.why;
        }
    }
}

}  // namespace
