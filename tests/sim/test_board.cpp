// The board assembly: what it attaches to the machine, and sources swapped
// mid-run.
#include <gtest/gtest.h>

#include "board/board.h"
#include "board/wiring.h"
#include "scripted_machine.h"

namespace {

using sim::kPicosPerMs;

TEST(Board, SourcesSwappedMidRunKeepOneSlotEachAndHearOnlyTheNewest) {
    const sim::Pin pwm = sim::wiring::kGeneratorOut;
    // PA1 high for 1 ms from t = 0, then low.
    auto owned = std::make_unique<simtest::ScriptedMachine>(
        std::vector<simtest::PinEvent>{{pwm, true, 0}, {pwm, false, 1 * kPicosPerMs}});
    simtest::ScriptedMachine& machine = *owned;
    sim::Board board(std::move(owned));
    const size_t attached = machine.observer_count();  // the panel

    std::string error;
    const int wave = sim::wiring::channel_of("wave");
    for (int i = 0; i < 5; ++i) {
        auto source = sim::parse_signal("loopback:100", error);
        ASSERT_TRUE(source) << error;
        board.set_input(wave, std::move(*source));
    }
    EXPECT_EQ(machine.observer_count(), attached + 1) << "one slot for the input, however often it changes";

    auto last = sim::parse_signal("loopback:100", error);
    ASSERT_TRUE(last) << error;
    const sim::AnalogInput volts = last->input;
    board.set_input(wave, std::move(*last));
    ASSERT_EQ(board.run_until(1 * kPicosPerMs).reason, sim::StopReason::ReachedTime);
    EXPECT_GT(volts(1 * kPicosPerMs), 1.0) << "the newest loopback hears PA1";

    board.set_input(wave, *sim::parse_signal("dc:1", error));
    EXPECT_EQ(machine.observer_count(), attached + 1);
}

}  // namespace
