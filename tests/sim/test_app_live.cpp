// The pieces of the live front panels: the key map and the real-time pacer.
#include <gtest/gtest.h>

#include <string>

#include "app/keys.h"
#include "board/pacer.h"

namespace {

using sim::KeyAction;

// Checks two pure pieces of the live panels without a terminal or real waiting: raw key bytes are
// turned into actions, and wall-clock time into the simulated time a run may reach. The key cases
// run through one table, with the count of bytes used checked beside the action. The pacer gets
// made-up time points, so its results are exact.
TEST(Keys, LettersEnterArrowsAndControlKeys) {
    using Kind = KeyAction::Kind;
    struct Case {
        std::string bytes;
        // Bytes the caller should drop. Zero means nothing was consumed; an unknown but complete
        // sequence still uses its bytes, so it cannot block later keys.
        size_t used;
        std::optional<Kind> kind;
        const char* button;
    };
    const Case cases[] = {
        {"o", 1, Kind::Button, "OK"},      {"\r", 1, Kind::Button, "OK"},     {"\n", 1, Kind::Button, "OK"},
        {"l", 1, Kind::Button, "L"},       {"r", 1, Kind::Button, "R"},       {"u", 1, Kind::Button, "U"},
        {"d", 1, Kind::Button, "D"},       {"\x1b[D", 3, Kind::Button, "L"},  {"\x1b[C", 3, Kind::Button, "R"},
        {"\x1b[A", 3, Kind::Button, "U"},  {"\x1bOB", 3, Kind::Button, "D"},  {"b", 1, Kind::ToggleBounce, nullptr},
        {"s", 1, Kind::SavePng, nullptr},  {"q", 1, Kind::Quit, nullptr},     {"\x03", 1, Kind::Quit, nullptr},
        {"x", 1, std::nullopt, nullptr},   {"\x1b[5", 3, std::nullopt, nullptr},
        {"\x1b", 0, std::nullopt, nullptr},   // maybe the start of an arrow: wait for more
        {"\x1b[", 0, std::nullopt, nullptr},
        {"\x1bx", 1, std::nullopt, nullptr},  // ESC alone, then x
        {"", 0, std::nullopt, nullptr},
    };
    for (const Case& c : cases) {
        // Starts at a value no case expects, so a call that leaves it unset fails.
        size_t used = 99;
        const auto action = sim::key_action(c.bytes, used);
        EXPECT_EQ(used, c.used) << c.bytes.size() << " bytes";
        // Must be an ASSERT: the lines below dereference both optionals.
        ASSERT_EQ(action.has_value(), c.kind.has_value()) << c.bytes;
        if (!action) continue;
        EXPECT_EQ(action->kind, *c.kind) << c.bytes;
        if (c.button) {
            EXPECT_STREQ(action->button, c.button) << c.bytes;
        }
    }
}

TEST(Pacer, FollowsTheWallClockAtItsSpeedInBoundedSteps) {
    using namespace std::chrono;
    // A fixed point, not a clock reading, so the test does not depend on how fast it runs.
    const auto t0 = sim::Pacer::Clock::time_point{} + seconds(100);
    const sim::Picos step = 20 * sim::kPicosPerMs;
    sim::Pacer half(0.5);
    half.start(3 * sim::kPicosPerSecond, t0);
    EXPECT_EQ(half.allowed(3 * sim::kPicosPerSecond, step, t0), 3 * sim::kPicosPerSecond);
    // 20 ms of wall time at speed 0.5 allows 10 ms, which is below the 20 ms step and so is not
    // cut.
    EXPECT_EQ(half.allowed(3 * sim::kPicosPerSecond, step, t0 + milliseconds(20)),
              3 * sim::kPicosPerSecond + 10 * sim::kPicosPerMs);
    // 10 s of wall time would allow 5 s, but the step caps it at 20 ms.
    EXPECT_EQ(half.allowed(3 * sim::kPicosPerSecond, step, t0 + seconds(10)), 3 * sim::kPicosPerSecond + step)
        << "behind the clock: one step at a time";
    // A wall time before the start gives the present simulated time, never an earlier one.
    EXPECT_EQ(half.allowed(3 * sim::kPicosPerSecond, step, t0 - seconds(1)), 3 * sim::kPicosPerSecond);
    // Without a speed the full step is allowed at once.
    sim::Pacer unpaced(std::nullopt);
    EXPECT_FALSE(unpaced.paced());
    EXPECT_EQ(unpaced.allowed(5, step), 5 + step);
}

}  // namespace
