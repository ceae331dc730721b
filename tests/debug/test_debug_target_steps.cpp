// What gdb's stepi and next rely on: a step of the real core runs exactly
// one instruction. Checked over a few hundred steps of the real image from
// the capture cycle, against where each instruction can go (the next one,
// or a direct branch's target; returns and other indirect branches are let
// be anywhere). And what continue relies on: a breakpoint is never passed
// because a run slice happened to end on it.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <utility>

#include "board/board.h"
#include "debug_target.h"

namespace {

using sim::DebugTarget;

// Where the instruction at `pc` can go: two candidates, or nullopt for an
// indirect branch.
std::optional<std::pair<uint32_t, uint32_t>> next_of(DebugTarget& target, uint32_t pc) {
    uint8_t b[4] = {};
    if (target.read_memory(pc, b, 4) != sim::MemoryResult::Ok) return std::nullopt;
    const uint32_t op = b[0] | b[1] << 8, op2 = b[2] | b[3] << 8;
    const auto both = [](uint32_t a) { return std::pair{a, a}; };
    if ((op & 0xF800) == 0xF000 && (op2 & 0xD000) == 0xD000) {  // BL
        const uint32_t s = (op >> 10) & 1, i1 = !(((op2 >> 13) & 1) ^ s), i2 = !(((op2 >> 11) & 1) ^ s);
        const uint32_t offset = (s ? 0xFF00'0000u : 0) | i1 << 23 | i2 << 22 | (op & 0x3FF) << 12 | (op2 & 0x7FF) << 1;
        return both(pc + 4 + offset);
    }
    if ((op & 0xE000) == 0xE000 && (op & 0xF800) != 0xE000) return both(pc + 4);  // other 32-bit
    if ((op & 0xF800) == 0xE000) {                                                // B
        return both(pc + 4 + static_cast<uint32_t>(static_cast<int32_t>((op & 0x7FF) << 21) >> 20));
    }
    if ((op & 0xF000) == 0xD000 && (op & 0x0F00) < 0x0E00) {  // B<cond>
        return std::pair{pc + 2, pc + 4 + static_cast<uint32_t>(static_cast<int8_t>(op & 0xFF) * 2)};
    }
    const bool to_pc = ((op & 0xFF00) == 0x4400 || (op & 0xFF00) == 0x4600) && (op & 0x87) == 0x87;
    if ((op & 0xFF00) == 0x4700 || (op & 0xFF00) == 0xBD00 || (op & 0xF000) == 0xD000 || to_pc) return std::nullopt;
    return both(pc + 2);
}

TEST(DebugTargetSteps, AStepRunsExactlyOneInstruction) {
    if (!std::filesystem::exists(FIRMWARE_ELF)) GTEST_SKIP() << "firmware image not built: " << FIRMWARE_ELF;
    std::string error;
    auto board = sim::Board::load(FIRMWARE_ELF, error);
    ASSERT_TRUE(board) << error;
    auto* target = dynamic_cast<DebugTarget*>(&board->machine());
    ASSERT_NE(target, nullptr);
    const std::atomic<bool> never{false};
    const auto callback = board->machine().symbol_address("_Z24HAL_ADC_ConvCpltCallbackP17ADC_HandleTypeDef");
    ASSERT_TRUE(callback);
    target->set_breakpoint(*callback & ~1u, true);
    ASSERT_EQ(target->resume(sim::kPicosPerSecond, never).reason, sim::HaltReason::Breakpoint);
    target->set_breakpoint(*callback & ~1u, false);
    for (int i = 0; i < 300; ++i) {
        const uint32_t pc = target->read_register(15);
        const auto next = next_of(*target, pc);
        ASSERT_EQ(target->step().reason, sim::HaltReason::Step);
        const uint32_t now = target->read_register(15);
        if (!next) continue;
        ASSERT_TRUE(now == next->first || now == next->second)
            << "step " << i << " from " << std::hex << pc << " to " << now;
    }
}

}  // namespace

namespace {

// A run slice that ends right before a breakpointed instruction does not
// pass the breakpoint: the next resume stops there. (A resume passes the
// breakpoint at its PC only when the core halted there for the debugger.)
TEST(DebugTargetSlices, ABreakpointWhereASliceEndsStillStops) {
    if (!std::filesystem::exists(FIRMWARE_ELF)) GTEST_SKIP() << "firmware image not built: " << FIRMWARE_ELF;
    const std::atomic<bool> never{false};
    for (const sim::CoreKind core : {sim::CoreKind::Builtin, sim::CoreKind::Unicorn}) {
        SCOPED_TRACE(sim::core_name(core));
        std::string error;
        const auto load = [&] {
            auto board = std::make_unique<sim::Board>(sim::Machine::load(FIRMWARE_ELF, error, core));
            auto* target = board->machine().debug_target();
            const auto callback = board->machine().symbol_address("_Z24HAL_ADC_ConvCpltCallbackP17ADC_HandleTypeDef");
            if (target && callback) target->set_breakpoint(*callback & ~1u, true);
            return board;
        };
        // Where and when the first hit is.
        auto first = load();
        ASSERT_EQ(first->machine().debug_target()->resume(sim::kPicosPerSecond, never).reason, sim::HaltReason::Breakpoint);
        const sim::Picos hit = first->now();
        // The same run in slices, the first ending exactly there.
        auto sliced = load();
        DebugTarget* target = sliced->machine().debug_target();
        sim::DebugHalt halt = target->resume(hit, never);
        if (halt.reason == sim::HaltReason::ReachedTime) halt = target->resume(sim::kPicosPerSecond, never);
        EXPECT_EQ(halt.reason, sim::HaltReason::Breakpoint);
        EXPECT_EQ(sliced->now(), hit);
    }
}

}  // namespace
