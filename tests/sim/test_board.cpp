// The board assembly: what it attaches to the machine, and sources swapped
// mid-run.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include <unistd.h>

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

// The image without one of the symbols the board reads its state from (the
// name's bytes changed wherever it stands alone): the board refuses it in one
// line, instead of counting every capture cycle as the sweep view's.
TEST(Board, RefusesAnImageWithoutTheSymbolsItReads) {
    if (!std::filesystem::exists(FIRMWARE_ELF)) {
        if (std::getenv("CI") != nullptr) FAIL() << "firmware image missing: " << FIRMWARE_ELF;
        GTEST_SKIP() << "firmware image not built: " << FIRMWARE_ELF;
    }
    std::ifstream in(FIRMWARE_ELF, std::ios::binary);
    const std::vector<char> image{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    std::string error;
    ASSERT_TRUE(sim::Board::load(FIRMWARE_ELF, error)) << error;
    const auto path = std::filesystem::temp_directory_path() / ("board_symbols_" + std::to_string(getpid()) + ".elf");
    for (const char* name : sim::Probe::kSymbols) {
        SCOPED_TRACE(name);
        const std::string entry = std::string(1, '\0') + name + std::string(1, '\0');
        std::vector<char> stripped = image;
        int renamed = 0;
        for (auto at = stripped.begin(); (at = std::search(at, stripped.end(), entry.begin(), entry.end())) != stripped.end();
             ++renamed)
            at[1] = '#';
        ASSERT_GT(renamed, 0) << "the name in the string table";
        std::ofstream(path, std::ios::binary).write(stripped.data(), static_cast<std::streamsize>(stripped.size()));
        error.clear();
        EXPECT_FALSE(sim::Board::load(path.string(), error));
        EXPECT_EQ(error, path.string() + ": no symbol '" + name +
                             "', which the board reads the firmware's state from (a stripped image?)");
    }
    std::filesystem::remove(path);
}

}  // namespace
