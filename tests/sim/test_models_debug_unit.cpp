// The core's debug registers through the chip's bus, as a debugger writes
// them: DHCSR's halt, step and status bits, the register transfer, DFSR,
// the comparators of the breakpoint and watchpoint units as the core reads
// them, and what a system reset leaves.
#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "chip_fixture.h"
#include "debug_registers.h"

namespace {

using namespace simtest;
using sim::CoreDebug, sim::Dwt, sim::Fpb, sim::HaltReason, sim::MemoryResult, sim::WatchKind;
using namespace sim::dhcsr;

// Plays the debugger's side of the chip's debug units with word accesses through debug_read and
// debug_write, and checks the state the core would act on. A plain array stands in for the core's
// registers, and the tests call enter_debug_state, reset_done and matched themselves where a
// running core would. Order matters throughout: some status bits clear when read, and register
// transfers move data in debug state.
constexpr uint32_t DHCSR = CoreDebug::kBase + CoreDebug::DHCSR, DCRSR = CoreDebug::kBase + CoreDebug::DCRSR,
                   DCRDR = CoreDebug::kBase + CoreDebug::DCRDR, DFSR = CoreDebug::kBase + CoreDebug::DFSR,
                   DEMCR = CoreDebug::kBase + CoreDebug::DEMCR;
constexpr uint32_t FP_CTRL = Fpb::kBase + Fpb::CTRL, FP_COMP0 = Fpb::kBase + Fpb::COMP0;
constexpr uint32_t DWT_COMP0 = Dwt::kBase + Dwt::COMP0, DWT_MASK0 = Dwt::kBase + Dwt::MASK0,
                   DWT_FUNCTION0 = Dwt::kBase + Dwt::FUNCTION0;

class DebugUnit : public ChipTest {
protected:
    // The transfer logic reaches the registers through these two callbacks; at() throws on a
    // number outside 0 to 20 instead of touching other memory.
    DebugUnit() {
        chip.core_debug().connect_core([this](int n) { return core.at(static_cast<size_t>(n)); },
                                       [this](int n, uint32_t v) { core.at(static_cast<size_t>(n)) = v; });
    }
    // Reading can change state: S_RESET_ST and MATCHED clear on the read that shows them, so an
    // extra get() alters what the next one returns.
    uint32_t get(uint32_t address) {
        uint32_t v = 0;
        EXPECT_EQ(chip.debug_read(address, 4, v), MemoryResult::Ok) << std::hex << address;
        return v;
    }
    void put(uint32_t address, uint32_t value) {
        EXPECT_EQ(chip.debug_write(address, 4, value), MemoryResult::Ok) << std::hex << address;
    }
    // These indices are not DCRSR selectors: PRIMASK and CONTROL have their own slots 19 and 20
    // here, while selector 20 packs both into one word.
    std::array<uint32_t, 21> core{};  // the core's registers, DebugTarget's numbering
};

TEST_F(DebugUnit, HaltStepRunAndTheStatusBits) {
    const CoreDebug& debug = chip.core_debug();
    put(DHCSR, kDebugen | kHalt);
    EXPECT_FALSE(debug.debugger_attached()) << "no key, no write";
    // write32 is the CPU's path to the bus, so even a write with the right key must leave DHCSR
    // alone.
    chip.write32(DHCSR, kKey | kDebugen | kHalt);
    EXPECT_FALSE(debug.debugger_attached()) << "the CPU cannot write it";

    put(DHCSR, kKey | kDebugen);
    EXPECT_EQ(get(DHCSR) & (kDebugen | kSHalt | kRegrdy), kDebugen | kRegrdy);
    put(DHCSR, kKey | kDebugen | kHalt);
    EXPECT_TRUE(debug.halted()) << "a halt takes effect at once";
    EXPECT_EQ(get(DHCSR) & (kSHalt | kHalt), kSHalt | kHalt);
    EXPECT_EQ(get(DFSR), sim::dfsr::kHalted);
    put(DFSR, sim::dfsr::kHalted);
    EXPECT_EQ(get(DFSR), 0u) << "written back as 1 to clear";

    // The step sequence of a probe: halt with MASKINTS, step, halt again.
    put(DHCSR, kKey | kDebugen | kMaskints | kHalt);
    EXPECT_FALSE(debug.step_requested());
    // Leaving out kHalt while setting kStep takes the core out of debug state; the request stays
    // up until enter_debug_state ends the step.
    put(DHCSR, kKey | kDebugen | kMaskints | kStep);
    EXPECT_TRUE(debug.step_requested());
    EXPECT_FALSE(debug.halted());
    chip.core_debug().enter_debug_state(HaltReason::Step);  // the core ran its instruction
    EXPECT_FALSE(debug.step_requested());
    EXPECT_TRUE(debug.halted());

    // S_RESET_ST: set by a reset, cleared by the read that shows it.
    chip.core_debug().reset_done(true);
    EXPECT_EQ(get(DHCSR) & (kResetSt | kLockup), kResetSt | kLockup);
    EXPECT_EQ(get(DHCSR) & kResetSt, 0u);

    // Debug state and the comparators survive a system reset.
    put(DEMCR, sim::demcr::kDwtena | sim::demcr::kVcCorereset);
    put(FP_COMP0, 0x4000'0101u);
    chip.reset();
    EXPECT_TRUE(debug.halted());
    EXPECT_TRUE(debug.vector_catch());
    EXPECT_EQ(get(FP_COMP0), 0x4000'0101u);

    put(DHCSR, kKey | kDebugen);
    EXPECT_FALSE(debug.halted()) << "running again";
    // The catch bit went into DEMCR earlier and no write here takes it out, so dropping DEBUGEN
    // alone must silence it.
    put(DHCSR, kKey);
    EXPECT_FALSE(debug.debugger_attached());
    EXPECT_FALSE(debug.vector_catch()) << "no vector catch without a debugger";
}

TEST_F(DebugUnit, TheRegisterTransferMovesTheCoresRegistersInDebugState) {
    core[3] = 0x1234'5678u;
    core[19] = 1;     // PRIMASK
    core[20] = 2;     // CONTROL: SPSEL
    // The write to DCRSR starts the transfer, so the same selector has to be written again after
    // the halt.
    put(DCRSR, 3);
    EXPECT_EQ(get(DCRDR), 0u) << "not in debug state: nothing moves";
    put(DHCSR, kKey | kDebugen | kHalt);
    put(DCRSR, 3);
    EXPECT_EQ(get(DCRDR), 0x1234'5678u);
    put(DCRSR, 20);
    EXPECT_EQ(get(DCRDR), 0x0200'0001u) << "CONTROL in bits 31:24, PRIMASK in 7:0";
    put(DCRDR, 0x0800'0101u);
    // DCRDR must hold the value first, since this write with bit 16 set copies it into register 15
    // at once.
    put(DCRSR, (1u << 16) | 15);
    EXPECT_EQ(core[15], 0x0800'0101u) << "REGWnR writes";
    EXPECT_EQ(chip.debug_write(DCRSR, 4, 19), MemoryResult::Unmapped) << "no register 19 on this core";
    EXPECT_FALSE(chip.faulted());
}

// FP_COMPn as the core reads it: the halfwords that halt, with the unit on.
struct FpbCase {
    const char* name;
    // Bits 31:30 pick the halfwords, bits 28:2 the word address, bit 0 enables. 0x88003CC1 has 10
    // on top, so word 0x08003CC0 halts at its upper half, 0x08003CC2.
    uint32_t comp;
    std::vector<uint32_t> halfwords;
};
// GoogleTest finds this by argument type and prints the case's name instead of its raw bytes.
void PrintTo(const FpbCase& c, std::ostream* os) { *os << c.name; }
class Breakpoints : public DebugUnit, public ::testing::WithParamInterface<FpbCase> {};

TEST_P(Breakpoints, ComparatorsGiveTheirHalfwords) {
    int changes = 0;
    chip.fpb().on_change([&] { ++changes; });
    // Comparators are four bytes apart, so this is number 2.
    put(FP_COMP0 + 8, GetParam().comp);
    EXPECT_TRUE(chip.fpb().breakpoints().empty()) << "the unit is off";
    put(FP_CTRL, 1);
    EXPECT_TRUE(chip.fpb().breakpoints().empty()) << "ENABLE needs KEY";
    put(FP_CTRL, 3);
    EXPECT_EQ(get(FP_CTRL) & 1u, 1u);
    EXPECT_EQ(chip.fpb().breakpoints(), GetParam().halfwords);
    // The count equals the three writes above, including the one without KEY that enabled nothing.
    EXPECT_EQ(changes, 3);
}

INSTANTIATE_TEST_SUITE_P(Table, Breakpoints,
                         ::testing::Values(FpbCase{"LowerHalfword", 0x4800'3CC1u, {0x0800'3CC0u}},
                                           FpbCase{"UpperHalfword", 0x8800'3CC1u, {0x0800'3CC2u}},
                                           FpbCase{"BothHalfwords", 0xC800'3CC1u, {0x0800'3CC0u, 0x0800'3CC2u}},
                                           FpbCase{"Disabled", 0x4800'3CC0u, {}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(DebugUnit, WatchpointComparatorsAndTheirMatch) {
    int changes = 0;
    chip.dwt().on_change([&] { ++changes; });
    // The mask of 2 ignores the low two address bits, so 0x20000102 watches 0x20000100 to
    // 0x20000103.
    put(DWT_COMP0, 0x2000'0102u);
    put(DWT_MASK0, 2);  // four bytes
    put(DWT_FUNCTION0, 6);
    // The next comparator sits 0x10 further on. Its mask is left at zero, which gives a range of
    // one byte.
    put(DWT_COMP0 + 0x10, 0x2000'0200u);
    put(DWT_FUNCTION0 + 0x10, 5);
    EXPECT_EQ(chip.dwt().watchpoints(), (std::vector<Dwt::Watch>{{0x2000'0100u, 4, WatchKind::Write},
                                                                 {0x2000'0200u, 1, WatchKind::Read}}));
    EXPECT_EQ(changes, 5);
    // The last byte of comparator 0's range, so a match anywhere in the four bytes has to mark it.
    chip.dwt().matched(0x2000'0103u);
    EXPECT_TRUE(get(DWT_FUNCTION0) & (1u << 24)) << "MATCHED";
    EXPECT_FALSE(get(DWT_FUNCTION0) & (1u << 24)) << "cleared by the read";
    EXPECT_EQ(chip.debug_write(DWT_FUNCTION0, 4, 4), MemoryResult::Unmapped) << "a PC match is not modelled";
    EXPECT_FALSE(chip.faulted());
}

}  // namespace
