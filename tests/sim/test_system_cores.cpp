// Whole runs of the image on both cores. Where nothing depends on where an
// interrupt falls between two instructions (the builtin core takes it at the
// next instruction, the engine at the end of its block), the cores must give
// the same glass, the same bytes on the panel link in the same order and the
// same generator sequence: constant inputs in every view, the spectrum's pass
// on entry included. (A sine is sampled at the same instants on both cores, but
// where the sweep triggers and which block the spectrum takes follow the
// interrupts: a pixel or a few may differ there.)
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "board/board.h"
#include "board/wiring.h"
#include "devices/analog_sources.h"
#include "devices/buttons.h"

namespace {

using sim::kPicosPerMs;

constexpr uint32_t kCcr2 = 0x4000'0038u;  // TIM2 CCR2: the generator's steps

struct CoreCase {
    const char* name;
    const char* mic;
    const char* wave;
    std::vector<const char*> presses;
    int run_ms;
};

struct Outputs {
    std::vector<std::pair<uint8_t, bool>> link;  // value, data
    sim::Glass glass{};
    std::vector<uint32_t> steps;
    uint64_t retired = 0;
};

class StepRecorder : public sim::RegisterObserver {
public:
    void register_written(const sim::RegisterWrite& write) override { values.push_back(write.value); }
    std::vector<uint32_t> values;
};

Outputs run_on(sim::CoreKind core, const CoreCase& c) {
    Outputs out;
    sim::set_default_core(core);
    std::string error;
    auto board = sim::Board::load(FIRMWARE_ELF, error, /*keep_panel_log=*/true);
    sim::set_default_core(sim::CoreKind::Builtin);
    EXPECT_TRUE(board) << error;
    if (!board) return out;
    StepRecorder steps;
    board->machine().add_register_observer(kCcr2, &steps);
    for (const auto& [key, arg] : {std::pair{"mic", c.mic}, std::pair{"wave", c.wave}}) {
        auto source = sim::parse_signal(arg, error);
        EXPECT_TRUE(source) << error;
        if (source) board->set_input(sim::wiring::channel_of(key), std::move(*source));
    }
    std::vector<sim::Press> presses;
    for (const char* p : c.presses) {
        const auto press = sim::parse_press(p, error);
        EXPECT_TRUE(press) << error;
        if (press) presses.push_back(*press);
    }
    board->press(presses, 0);
    const sim::RunResult result = board->machine().run_until(c.run_ms * kPicosPerMs);
    EXPECT_EQ(result.reason, sim::StopReason::ReachedTime) << sim::core_name(core) << ": " << result.message;
    for (const sim::LinkByte& b : board->panel().log()) out.link.emplace_back(b.value, b.data);
    out.glass = board->panel().glass();
    out.steps = steps.values;
    out.retired = board->machine().stats().instructions;
    return out;
}

class BothCores : public ::testing::TestWithParam<CoreCase> {};

TEST_P(BothCores, GiveTheSameGlassLinkBytesAndGeneratorSteps) {
    if (!std::filesystem::exists(FIRMWARE_ELF)) {
        if (std::getenv("CI") != nullptr) FAIL() << "firmware image missing: " << FIRMWARE_ELF;
        GTEST_SKIP() << "firmware image not built: " << FIRMWARE_ELF;
    }
    const Outputs builtin = run_on(sim::CoreKind::Builtin, GetParam());
    const Outputs unicorn = run_on(sim::CoreKind::Unicorn, GetParam());
    ASSERT_GT(builtin.link.size(), 1000u);
    EXPECT_EQ(builtin.link.size(), unicorn.link.size());
    size_t first = 0;
    while (first < builtin.link.size() && first < unicorn.link.size() && builtin.link[first] == unicorn.link[first]) ++first;
    EXPECT_EQ(first, std::min(builtin.link.size(), unicorn.link.size())) << "the link's bytes part at byte " << first;
    EXPECT_TRUE(builtin.glass == unicorn.glass) << "the glass differs";
    EXPECT_GT(builtin.steps.size(), 100u);
    EXPECT_EQ(builtin.steps, unicorn.steps);
}

INSTANTIATE_TEST_SUITE_P(
    Table, BothCores,
    ::testing::Values(CoreCase{"SweepOnConstantInputs", "dc:1.0", "dc:2.0", {}, 400},
                      CoreCase{"RollOnConstantInputs", "dc:1.0", "dc:2.0", {"D@100ms"}, 700},
                      CoreCase{"StandingSpectrum", "dc:1.0", "dc:2.0", {"OK@100ms"}, 700}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
