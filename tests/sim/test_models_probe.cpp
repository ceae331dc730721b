// The core under a debugger's registers, on small programs: BKPT, the
// breakpoint and watchpoint units, system reset and vector catch, a program
// in RAM that programs the flash (and the changed code decoded again), and
// an erased flash the core locks up on until an image is programmed.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>

#include "chip.h"
#include "debug/flash_writer.h"
#include "debug_registers.h"
#include "debug_target.h"
#include "flash_interface.h"
#include "machine.h"
#include "mini_image.h"

namespace {

using sim::DebugHalt, sim::DebugTarget, sim::HaltReason, sim::Machine, sim::MemoryResult, sim::kPicosPerMs;
using simtest::MiniAsm;
using namespace sim::dhcsr;

constexpr uint32_t DHCSR = sim::CoreDebug::kBase + sim::CoreDebug::DHCSR;
constexpr uint32_t DFSR = sim::CoreDebug::kBase + sim::CoreDebug::DFSR;
constexpr uint32_t DEMCR = sim::CoreDebug::kBase + sim::CoreDebug::DEMCR;
constexpr uint32_t AIRCR = 0xE000'ED0Cu;
constexpr uint32_t kCounter = 0x2000'0010u;
// Passed to each resume and never set, so a resume in these tests ends by what the core does or by
// its deadline.
const std::atomic<bool> kNoInterrupt{false};

// Owns the machine and borrows the debug target from it, so the pointer is good only while the
// machine lives. Returning a Board from load moves the unique_ptr, not the Machine itself, and the
// pointer stays valid.
struct Board {
    std::unique_ptr<Machine> machine;
    DebugTarget* target = nullptr;
    // EXPECT records a failed access without stopping the test, so the caller still gets a value
    // back and carries on with it.
    uint32_t bus(uint32_t address) {
        uint32_t v = 0;
        EXPECT_EQ(target->read_bus(address, 4, v), MemoryResult::Ok) << std::hex << address;
        return v;
    }
    void put(uint32_t address, uint32_t value) {
        EXPECT_EQ(target->write_bus(address, 4, value), MemoryResult::Ok) << std::hex << address;
    }
    uint32_t counter() { return bus(kCounter); }
    // The limit is simulated time counted from now; the target wants an absolute time, hence the
    // sum.
    DebugHalt resume(double ms) {
        return target->resume(machine->now() + static_cast<sim::Picos>(ms * kPicosPerMs), kNoInterrupt);
    }
};

// Each test on each core: the contract is the same.
class Probe : public ::testing::TestWithParam<sim::CoreKind> {};

// Takes the core kind from the running test's parameter, so it can be called only from inside a
// Probe test.
Board load(const std::string& path) {
    Board b;
    std::string error;
    b.machine = Machine::load(path, error, Probe::GetParam());
    EXPECT_TRUE(b.machine) << error;
    if (b.machine) b.target = b.machine->debug_target();
    return b;
}

// At reset: the counter in RAM goes up, then the loop (a BKPT in it).
std::string bkpt_image(uint32_t& bkpt, uint32_t& loop) {
    // The origin matches entry 1 of the vector table below: 0x0800'0101 is this address with the
    // Thumb bit set.
    MiniAsm a(0x0800'0100u);
    // Stays outside the loop, since r0 holds the counter's address for each pass.
    a.ldr_const(0, kCounter);
    a.label("loop");
    a.ldr(1, 0, 0);
    a.adds(1, 1);
    a.str(1, 0, 0);
    // Taken before the instruction is emitted, so it is the address of the BKPT itself and not of
    // what follows.
    bkpt = a.here();
    a.bkpt(0x11);
    a.b("loop");
    loop = a.address_of("loop");
    return simtest::write_elf("probe_bkpt.elf", simtest::with_vectors({{0, 0x2000'2000u}, {1, 0x0800'0101u}}, a.finish()));
}

// One image is run both ways: without a debugger the BKPT ends the run as a fault, with one it is
// a halt that can be resumed.
TEST_P(Probe, BkptHaltsOnItselfWithADebuggerAndIsAFaultWithout) {
    uint32_t bkpt = 0, loop = 0;
    const std::string path = bkpt_image(bkpt, loop);
    Board plain = load(path);
    const sim::RunResult r = plain.machine->run_until(kPicosPerMs);
    ASSERT_EQ(r.reason, sim::StopReason::Fault);
    EXPECT_NE(r.message.find("BKPT"), std::string::npos) << r.message;

    Board b = load(path);
    b.target->attach_debugger(true);
    // Each round passes the increment once. In round 2, for example, the core starts at the
    // branch, adds 1 to reach 2 and halts on the same BKPT.
    for (uint32_t round = 1; round <= 3; ++round) {
        const DebugHalt h = b.resume(1);
        ASSERT_EQ(h.reason, HaltReason::Breakpoint) << h.message;
        EXPECT_EQ(h.address, bkpt);
        EXPECT_EQ(b.target->read_register(15), bkpt) << "the PC on the BKPT";
        EXPECT_EQ(b.counter(), round);
        EXPECT_EQ(b.bus(DHCSR) & (kSHalt | kDebugen), kSHalt | kDebugen);
        EXPECT_TRUE(b.bus(DFSR) & sim::dfsr::kBkpt);
        EXPECT_TRUE(b.target->probe_state().halted);
        // The halt leaves the PC on the BKPT, so a plain resume executes it again and the counter
        // does not move.
        EXPECT_EQ(b.resume(1).address, bkpt) << "resuming on it halts there again";
        EXPECT_EQ(b.counter(), round);
        // BKPT is a 16-bit instruction; adding 2 puts the PC on the branch back to the loop, as a
        // debugger does to get past a breakpoint in the code.
        b.target->write_register(15, bkpt + 2);
    }
}

// FP_COMPn for the halfword at `address`, enabled.
uint32_t comparator(uint32_t address) { return (address & 0x1FFF'FFFCu) | ((address & 2u) ? 0x8000'0000u : 0x4000'0000u) | 1u; }

TEST_P(Probe, TheUnitsComparatorsHaltTheCoreWhileADebuggerIsAttached) {
    uint32_t bkpt = 0, loop = 0;
    Board b = load(bkpt_image(bkpt, loop));
    b.target->attach_debugger(true);
    // The comparator matches a word address and picks the halfword by its top bits: bit 31 when
    // address bit 1 is set, bit 30 otherwise.
    b.put(sim::Fpb::kBase + sim::Fpb::COMP0, comparator(loop));
    // 3 is the ENABLE bit together with the KEY bit, without which the unit ignores a write to
    // this register.
    b.put(sim::Fpb::kBase + sim::Fpb::CTRL, 3);
    DebugHalt h = b.resume(1);
    ASSERT_EQ(h.reason, HaltReason::Breakpoint);
    EXPECT_EQ(h.address, loop) << "before the instruction";
    EXPECT_EQ(b.counter(), 0u);
    // Removed before going on, or the core would halt at the loop again before it reached the
    // store.
    b.put(sim::Fpb::kBase + sim::Fpb::COMP0, 0);
    b.put(sim::Dwt::kBase + sim::Dwt::COMP0, kCounter);
    // Ignores the two low address bits, so a write to any byte of the counter's word, 0x2000'0010
    // to 0x2000'0013, matches.
    b.put(sim::Dwt::kBase + sim::Dwt::MASK0, 2);
    b.put(sim::Dwt::kBase + sim::Dwt::FUNCTION0, 6);  // writes
    // These flags are sticky and cleared by writing ones. The breakpoint flag of the first halt
    // would otherwise break the exact comparison with kDwttrap below.
    b.put(DFSR, 0x1F);
    h = b.resume(1);
    ASSERT_EQ(h.reason, HaltReason::Watchpoint) << h.message;
    EXPECT_EQ(b.counter(), 1u) << "after the write";
    EXPECT_EQ(b.bus(DFSR), sim::dfsr::kDwttrap);
    EXPECT_TRUE(b.bus(sim::Dwt::kBase + sim::Dwt::FUNCTION0) & (1u << 24)) << "MATCHED";
    // Without a debugger the units do nothing (and BKPT is a fault).
    b.put(sim::Fpb::kBase + sim::Fpb::COMP0, comparator(loop));
    b.target->attach_debugger(false);
    // The core goes on from behind the store, where the BKPT is next, and with the debugger
    // detached that is a fault.
    EXPECT_EQ(b.resume(1).reason, HaltReason::Fault);
}

// At reset: the counter goes up, then a system reset is asked for.
std::string resetting_image() {
    MiniAsm a(0x0800'0100u);
    a.ldr_const(0, kCounter);
    a.ldr(1, 0, 0);
    a.adds(1, 1);
    a.str(1, 0, 0);
    a.ldr_const(0, AIRCR);
    // The upper half is the key AIRCR demands with a write; bit 2 is SYSRESETREQ.
    a.ldr_const(1, 0x05FA'0004u);
    a.str(1, 0, 0);
    a.label("spin");
    a.b("spin");
    return simtest::write_elf("probe_reset.elf", simtest::with_vectors({{0, 0x2000'2000u}, {1, 0x0800'0101u}}, a.finish()));
}

TEST_P(Probe, SysresetreqResetsTheChipAndVectorCatchHaltsAtTheResetVector) {
    const std::string path = resetting_image();
    Board plain = load(path);
    // A system reset does not end a run: the image restarts over and over until the time is up.
    ASSERT_EQ(plain.machine->run_until(kPicosPerMs / 10).reason, sim::StopReason::ReachedTime);
    // The image adds 1 per start, so a count above 10 needs both many resets and a RAM that
    // survives them.
    EXPECT_GT(plain.machine->read_memory(kCounter, 1).at(0), 10) << "reset after reset, RAM kept";

    Board b = load(path);
    b.target->attach_debugger(true);
    b.put(DEMCR, sim::demcr::kDwtena | sim::demcr::kVcCorereset);
    const DebugHalt h = b.resume(1);
    ASSERT_EQ(h.reason, HaltReason::VectorCatch) << h.message;
    EXPECT_EQ(b.target->read_register(15), 0x0800'0100u);
    // One increment came before the reset; the catch halts ahead of the first instruction, so
    // there is no second one.
    EXPECT_EQ(b.counter(), 1u);
    EXPECT_EQ(b.bus(DHCSR) & (kSHalt | kResetSt | kDebugen), kSHalt | kResetSt | kDebugen) << "debug state kept";
    EXPECT_TRUE(b.bus(DFSR) & sim::dfsr::kVcatch);

    // A debugger's reset: at once, as a probe resets with DHCSR running.
    b.put(DHCSR, kKey | kDebugen);
    b.put(DEMCR, sim::demcr::kDwtena);
    // Moves the PC off the reset vector, so that finding it back there shows the reset took place.
    b.target->write_register(15, 0x0800'0110u);
    b.put(AIRCR, 0x05FA'0004u);
    EXPECT_EQ(b.target->read_register(15), 0x0800'0100u);
    EXPECT_FALSE(b.target->probe_state().halted) << "no vector catch: it runs";
    EXPECT_EQ(b.counter(), 1u);
}

// The word pair that replaces the code at `address`: movs r0, #imm; bkpt; two nops.
uint64_t returns(int imm) { return 0xBF00'BF00'BE00'2000ull | static_cast<uint64_t>(imm); }

TEST_P(Probe, ARamProgramProgramsTheFlashAndTheChangedCodeRunsAsProgrammed) {
    constexpr uint32_t kCode = 0x0800'2000u;  // page 4
    // The two code bytes are 0xE7FE, a branch to itself, so a core started from reset just spins.
    std::vector<uint8_t> flash = simtest::with_vectors({{0, 0x2000'2000u}, {1, 0x0800'0101u}}, {0xFE, 0xE7});
    // Fills the gap up to the test code with 0xFF, the erased state, and leaves room for one
    // double word at the end.
    flash.resize(kCode + 8 - sim::kFlashBase, 0xFF);
    const uint64_t one = returns(1);
    // Little-endian order puts the low halfword first: returns(1) begins with 0x2001, movs r0 #1,
    // then 0xBE00, the BKPT at kCode + 2.
    std::memcpy(&flash[kCode - sim::kFlashBase], &one, 8);
    Board b = load(simtest::write_elf("probe_program.elf", flash));
    b.target->attach_debugger(true);
    b.target->write_register(15, kCode);
    // Running the old code first matters: the core has now decoded it, which gives the last check
    // its meaning.
    ASSERT_EQ(b.resume(1).address, kCode + 2);
    EXPECT_EQ(b.target->read_register(0), 1u);

    // Unlock, erase page 4, program one double word, each waiting on BSY1.
    using namespace sim::flash;
    MiniAsm a(sim::kRamBase);
    a.ldr_const(4, sim::FlashInterface::kBase + sim::FlashInterface::KEYR);
    // The control register stays locked until both keys are written to KEYR in this order.
    a.ldr_const(5, kKey1);
    a.str(5, 4, 0);
    a.ldr_const(5, kKey2);
    a.str(5, 4, 0);
    // r4 now points at SR, and the last operand of ldr and str counts words: 0 is SR, 1 is CR.
    a.ldr_const(4, sim::FlashInterface::kBase + sim::FlashInterface::SR);
    a.ldr_const(5, kPer | (4u << kPnbShift) | kStrt);
    a.str(5, 4, 1);  // CR
    a.label("erasing");
    a.ldr(6, 4, 0);
    // Shifting left by 15 brings bit 16 to bit 31, the sign, so bmi loops for as long as BSY1 is
    // set.
    a.lsls(6, 6, 15);  // BSY1 into N
    a.bmi("erasing");
    // Writing PG alone also drops PER, so the stores that follow program instead of selecting an
    // erase.
    a.ldr_const(5, kPg);
    a.str(5, 4, 1);
    a.ldr_const(0, kCode);
    a.ldr_const(5, static_cast<uint32_t>(returns(2)));
    // Flash is programmed in double words: this low word and the high word after it make up one
    // operation.
    a.str(5, 0, 0);
    a.ldr_const(5, static_cast<uint32_t>(returns(2) >> 32));
    a.str(5, 0, 1);
    a.label("programming");
    a.ldr(6, 4, 0);
    a.lsls(6, 6, 15);
    a.bmi("programming");
    a.bkpt(0);
    const std::vector<uint8_t> program = a.finish();
    ASSERT_EQ(b.target->write_memory(sim::kRamBase, program.data(), static_cast<uint32_t>(program.size())), MemoryResult::Ok);
    b.target->write_register(15, sim::kRamBase);
    const sim::Picos before = b.machine->now();
    const DebugHalt h = b.resume(100);
    ASSERT_EQ(h.reason, HaltReason::Breakpoint) << h.message;
    EXPECT_GE(b.machine->now() - before, kPageEraseTime + kProgramTime) << "BSY1 held for both";
    EXPECT_EQ(b.bus(sim::FlashInterface::kBase + sim::FlashInterface::SR) & kProgrammingErrors, 0u);
    EXPECT_EQ(b.machine->read_memory(kCode, 4), (std::vector<uint8_t>{0x02, 0x20, 0x00, 0xBE}));
    EXPECT_EQ(b.machine->read_memory(kCode + 8, 4), (std::vector<uint8_t>(4, 0xFF))) << "the rest of the page erased";

    b.target->write_register(15, kCode);
    ASSERT_EQ(b.resume(1).address, kCode + 2);
    EXPECT_EQ(b.target->read_register(0), 2u) << "the new code, not the one decoded before";
}

TEST_P(Probe, AnErasedFlashLocksTheCoreUpUntilAnImageIsProgrammedAndReset) {
    uint32_t bkpt = 0, loop = 0;
    const std::string path = bkpt_image(bkpt, loop);
    Board b = load(path);
    b.machine->erase_flash();
    // Lock-up is a state of the core and not an end of the run, so the run lasts to its deadline.
    ASSERT_EQ(b.machine->run_until(kPicosPerMs).reason, sim::StopReason::ReachedTime);
    EXPECT_EQ(b.machine->now(), kPicosPerMs) << "time goes on";
    EXPECT_TRUE(b.bus(DHCSR) & kLockup);
    EXPECT_EQ(b.machine->read_memory(sim::kFlashBase, 8), std::vector<uint8_t>(8, 0xFF));
    // A halt ends the lock-up; running on from where it was locks it up again.
    b.put(DHCSR, kKey | kDebugen | kHalt);
    EXPECT_EQ(b.bus(DHCSR) & (kLockup | kSHalt), kSHalt);
    b.put(DHCSR, kKey | kDebugen);
    EXPECT_EQ(b.resume(1).reason, HaltReason::ReachedTime);
    EXPECT_TRUE(b.bus(DHCSR) & kLockup);
    b.target->attach_debugger(false);

    // Programmed the way gdb's load does it, then reset: it runs the image.
    std::string error;
    std::string image;
    {
        // A second, untouched machine supplies the image bytes: the vector table and the start of
        // the code at offset 0x100.
        Board reference = load(path);
        const auto bytes = reference.machine->read_memory(sim::kFlashBase, 0x120);
        image.assign(bytes.begin(), bytes.end());
    }
    sim::gdb::FlashWriter writer(*b.target);
    ASSERT_TRUE(writer.erase(sim::kFlashBase, sim::flash::kPageBytes, error)) << error;
    ASSERT_TRUE(writer.write(sim::kFlashBase, image, error)) << error;
    // Programming errors may surface only here, as the last lines of this test show, so a write
    // that returned true is not yet proof.
    ASSERT_TRUE(writer.done(error)) << error;
    // Needed to fetch the stack pointer and the start address from the new vector table.
    b.target->reset();
    EXPECT_FALSE(b.bus(DHCSR) & kLockup);
    b.target->attach_debugger(true);
    ASSERT_EQ(b.resume(1).address, bkpt);
    EXPECT_EQ(b.counter(), 1u);

    // Programming cells that are not erased fails with the chip's flag.
    ASSERT_TRUE(writer.write(sim::kFlashBase + 0x100, "\x01\x02", error)) << error;
    EXPECT_FALSE(writer.done(error));
    EXPECT_NE(error.find("PROGERR"), std::string::npos) << error;
}

// Runs each test once per core. The core's name becomes part of the test name, so it must be a
// valid gtest name.
INSTANTIATE_TEST_SUITE_P(Cores, Probe, ::testing::Values(sim::CoreKind::Builtin, sim::CoreKind::Unicorn),
                         [](const auto& info) { return std::string(sim::core_name(info.param)); });

}  // namespace
