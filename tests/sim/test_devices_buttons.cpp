// Button presses as the command line writes them, and the line changes they
// become, with and without contact bounce.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "devices/buttons.h"
#include "scripted_machine.h"

namespace {

using sim::kPicosPerMs;
using sim::Pin;

// Each spec is BUTTON@TIME with an optional :HOLD. The good ones show what the parser adds: a name
// in lower case comes back in capitals, a missing hold becomes 600 ms, and a bare 0 needs no unit.
// `error` starts empty for each bad spec, so a non-empty one afterwards proves that this refusal
// filled it.
TEST(Buttons, PressSpecs) {
    struct Case {
        const char* text;
        const char* button;
        Pin pin;
        sim::Picos at, hold;
    };
    const Case cases[] = {
        {"OK@1s", "OK", {'B', 0}, 1000 * kPicosPerMs, 600 * kPicosPerMs},
        {"l@250ms", "L", {'B', 1}, 250 * kPicosPerMs, 600 * kPicosPerMs},
        {"R@1.5s:50ms", "R", {'A', 8}, 1500 * kPicosPerMs, 50 * kPicosPerMs},
        {"U@0", "U", {'A', 11}, 0, 600 * kPicosPerMs},
        {"D@100us:2s", "D", {'C', 6}, 100'000'000, 2000 * kPicosPerMs},
    };
    for (const Case& c : cases) {
        std::string error;
        const auto press = sim::parse_press(c.text, error);
        ASSERT_TRUE(press) << c.text << ": " << error;
        EXPECT_EQ(press->button, c.button);
        EXPECT_EQ(press->pin, c.pin) << c.text;
        EXPECT_EQ(press->at, c.at) << c.text;
        EXPECT_EQ(press->hold, c.hold) << c.text;
    }
    for (const char* bad : {"", "OK", "X@1s", "OK@", "OK@1", "OK@1s:", "OK@1s:0", "OK@-1s", "OK@1s:5", "@1s",
                            "OK@1s:2s:3s"}) {
        std::string error;
        EXPECT_FALSE(sim::parse_press(bad, error)) << bad;
        EXPECT_FALSE(error.empty()) << bad;
    }
}

TEST(Buttons, ScheduleIsTimeOrderedAndReachesTheMachine) {
    std::string error;
    const auto d = sim::parse_press("D@1s", error);
    const auto ok = sim::parse_press("OK@1200ms:100ms", error);
    // The two presses overlap on purpose: D is held from 1000 to 1600 ms and OK from 1200 to 1300
    // ms, so OK's release must come before D's. Handing out the edges press by press would give
    // 1000, 1600, 1200, 1300. A pressed button pulls its line low, hence false for a press.
    const auto changes = sim::press_schedule({*d, *ok}, 0);
    ASSERT_EQ(changes.size(), 4u);
    const std::vector<std::pair<sim::Picos, bool>> expected = {
        {1000 * kPicosPerMs, false}, {1200 * kPicosPerMs, false}, {1300 * kPicosPerMs, true}, {1600 * kPicosPerMs, true}};
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(changes[i].when, expected[i].first) << i;
        EXPECT_EQ(changes[i].level, expected[i].second) << i;
    }
    simtest::ScriptedMachine machine({});
    sim::schedule_presses(machine, changes);
    ASSERT_EQ(machine.driven.size(), 4u);
    EXPECT_EQ(machine.driven[1].pin, (Pin{'B', 0}));
}

TEST(Buttons, BounceChattersThenSettles) {
    std::string error;
    const auto press = sim::parse_press("U@1s:500ms", error);
    const sim::Picos bounce = 5 * kPicosPerMs;
    const auto changes = sim::press_schedule({*press}, bounce);
    int falling = 0;
    // The line idles high, so the first low edge counts as a falling one.
    bool level = true;
    for (const auto& c : changes) {
        falling += level && !c.level;
        level = c.level;
    }
    EXPECT_EQ(falling, 5) << "three edges on press, two on release";
    // Settled low from press + bounce until the release, high after release + bounce.
    bool low_at_mid = false;
    // The last change up to 1250 ms, the middle of the 1000 to 1500 ms hold, decides the level
    // there.
    for (const auto& c : changes) {
        if (c.when <= 1250 * kPicosPerMs) low_at_mid = !c.level;
    }
    EXPECT_TRUE(low_at_mid);
    EXPECT_TRUE(changes.back().level);
    EXPECT_LT(changes.back().when, 1500 * kPicosPerMs + bounce);
    EXPECT_GE(changes.back().when, 1500 * kPicosPerMs);
    EXPECT_EQ(changes.front().when, 1000 * kPicosPerMs);
}

}  // namespace
