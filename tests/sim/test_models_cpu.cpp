// The CPU side: loading, exception entry and return around interrupted
// code, faults reported with their address and instruction, and the real
// image from reset.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "board/board.h"
#include "board/probe.h"
#include "cortex_m0.h"
#include "gpio.h"
#include "rcc.h"
#include "mini_image.h"
#include "port_program.h"

namespace {

using sim::kPicosPerMs;
using sim::Machine;
using sim::Picos;
using simtest::MiniAsm;

uint32_t ram_word(const Machine& m, uint32_t address) {
    const auto b = m.read_memory(address, 4);
    return b.size() == 4 ? static_cast<uint32_t>(b[0] | (b[1] << 8) | (b[2] << 16) | (b[3] << 24)) : 0xDEAD'BEEFu;
}

// Everything the core reports through its observers.
struct Recorder : sim::ExceptionObserver, sim::CostObserver {
    struct Event {
        bool entry;
        sim::ExceptionEvent event;
    };
    std::vector<Event> events;
    uint64_t cycles = 0, instructions = 0;
    void exception_entered(const sim::ExceptionEvent& e) override { events.push_back({true, e}); }
    void exception_returned(const sim::ExceptionEvent& e) override { events.push_back({false, e}); }
    void cycles_spent(uint32_t, uint32_t, uint32_t n, uint64_t c) override {
        cycles += c;
        instructions += n;
    }
    void attach(Machine& m) {
        m.add_exception_observer(this);
        m.add_cost_observer(this);
    }
};

std::unique_ptr<Machine> load(const std::string& path, sim::CoreKind core = sim::default_core()) {
    std::string error;
    auto m = Machine::load(path, error, core);
    EXPECT_TRUE(m) << error;
    return m;
}

TEST(Loader, BadFilesGiveAReasonNotACrash) {
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        const char* reason;
    };
    std::vector<uint8_t> elf64 = {0x7F, 'E', 'L', 'F', 2, 1, 1};
    elf64.resize(64, 0);
    std::vector<uint8_t> truncated = {0x7F, 'E', 'L', 'F', 1, 1, 1};
    const Case cases[] = {{"empty.elf", {}, "not an ELF"},
                          {"text.elf", {'h', 'e', 'l', 'l', 'o'}, "not an ELF"},
                          {"elf64.elf", elf64, "32-bit"},
                          {"short.elf", truncated, "not an ELF"}};
    for (const Case& c : cases) {
        const auto path = (std::filesystem::temp_directory_path() / c.name).string();
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(c.bytes.data()), static_cast<std::streamsize>(c.bytes.size()));
        std::string error;
        EXPECT_FALSE(Machine::load(path, error)) << c.name;
        EXPECT_NE(error.find(c.reason), std::string::npos) << c.name << ": " << error;
    }
    std::string error;
    EXPECT_FALSE(Machine::load("/nonexistent/firmware.elf", error));
    EXPECT_NE(error.find("cannot open /nonexistent/firmware.elf: No such file or directory"), std::string::npos) << error;
}

// Thread code keeps values in r0-r3 and a live comparison result across a
// block boundary while SysTick fires every 100 cycles; the handler clobbers
// r0-r3 and the flags. Any corruption lands in the failure word.
TEST(Exceptions, InterruptedRegistersAndFlagsAreRestored) {
    MiniAsm a(0x0800'0100u);
    a.ldr_const(0, 0xE000'E010u);
    a.movs(1, 99);
    a.str(1, 0, 1);  // RVR
    a.movs(1, 0);
    a.str(1, 0, 2);  // CVR
    a.movs(1, 7);
    a.str(1, 0, 0);  // CSR: core clock, TICKINT, ENABLE
    a.movs(0, 0x11);
    a.movs(1, 0x22);
    a.movs(2, 0x33);
    a.movs(3, 0x44);
    a.movs(4, 0);
    a.label("loop");
    a.adds(4, 1);
    a.cmp(4, 0);
    a.b("check");  // the flags of the CMP live across this block boundary
    a.label("check");
    a.beq("fail");
    a.cmp(0, 0x11);
    a.bne("fail");
    a.cmp(1, 0x22);
    a.bne("fail");
    a.cmp(2, 0x33);
    a.bne("fail");
    a.cmp(3, 0x44);
    a.bne("fail");
    a.b("loop");
    a.label("fail");
    a.ldr_const(6, 0x2000'0004u);
    a.str(4, 6, 0);
    a.label("spin");
    a.b("spin");
    a.label("systick");
    a.ldr_const(0, 0x2000'0000u);
    a.ldr(1, 0, 0);
    a.adds(1, 1);
    a.str(1, 0, 0);
    a.movs(2, 0);
    a.movs(3, 0);
    a.movs(1, 0);  // leaves Z set
    a.bx_lr();
    const auto code = a.finish();
    const auto path = simtest::write_elf(
        "sim_exceptions.elf", simtest::with_vectors({{0, 0x2000'2000u}, {1, 0x0800'0101u}, {15, a.address_of("systick") | 1u}}, code));

    auto m = load(path);
    ASSERT_TRUE(m);
    const auto r = m->run_until(5 * kPicosPerMs);  // 16 MHz: 800 ticks of 100 cycles
    ASSERT_EQ(r.reason, sim::StopReason::ReachedTime) << r.message;
    EXPECT_EQ(ram_word(*m, 0x2000'0004u), 0u) << "thread state corrupted by an interrupt";
    EXPECT_NEAR(ram_word(*m, 0x2000'0000u), 800u, 2u) << "SysTick count";
    EXPECT_GT(m->stats().peak_stack_bytes, 0u);
}

// SysTick's handler pends PendSV. A more urgent PendSV preempts it at once
// (nested: EXC_RETURN back to Handler mode); a less urgent one waits and is
// tail-chained after it (EXC_RETURN back to Thread mode).
struct NestingCase {
    const char* name;
    uint32_t shpr3;         // PendSV priority in [23:16], SysTick in [31:24]
    uint32_t pendsv_order;  // 1 = ran first
    uint32_t pendsv_lr;
    bool tail_chained;      // PendSV entered on SysTick's return
};
void PrintTo(const NestingCase& c, std::ostream* os) { *os << c.name; }

class Nesting : public ::testing::TestWithParam<NestingCase> {};

TEST_P(Nesting, PriorityDecidesBetweenPreemptionAndTailChaining) {
    MiniAsm a(0x0800'0100u);
    a.ldr_const(0, 0xE000'ED20u);  // SHPR3
    a.ldr_const(1, GetParam().shpr3);
    a.str(1, 0, 0);
    a.ldr_const(0, 0xE000'E010u);
    a.ldr_const(1, 15'999);        // 1 ms at 16 MHz
    a.str(1, 0, 1);
    a.movs(1, 0);
    a.str(1, 0, 2);
    a.movs(1, 7);
    a.str(1, 0, 0);
    a.label("idle");
    a.b("idle");
    a.label("systick");
    a.ldr_const(0, 0xE000'ED04u);  // ICSR
    a.ldr_const(1, 1u << 28);      // PENDSVSET
    a.str(1, 0, 0);
    a.b("systick_stamp");          // the pend is looked at from the next block on
    a.label("systick_stamp");
    a.ldr_const(0, 0x2000'0000u);
    a.ldr(2, 0, 2);
    a.adds(2, 1);
    a.str(2, 0, 2);
    a.str(2, 0, 3);
    a.bx_lr();
    a.label("pendsv");
    a.ldr_const(0, 0x2000'0000u);
    a.mov_from_lr(1);
    a.str(1, 0, 0);
    a.ldr(2, 0, 2);
    a.adds(2, 1);
    a.str(2, 0, 2);
    a.str(2, 0, 1);
    a.bx_lr();
    const auto code = a.finish();
    const auto path = simtest::write_elf(std::string("sim_nesting_") + GetParam().name + ".elf",
                                         simtest::with_vectors({{0, 0x2000'2000u},
                                                                {1, 0x0800'0101u},
                                                                {14, a.address_of("pendsv") | 1u},
                                                                {15, a.address_of("systick") | 1u}},
                                                               code));
    auto m = load(path);
    ASSERT_TRUE(m);
    Recorder rec;
    rec.attach(*m);
    const auto r = m->run_until(1500 * sim::kPicosPerUs);
    ASSERT_EQ(r.reason, sim::StopReason::ReachedTime) << r.message;
    EXPECT_EQ(ram_word(*m, 0x2000'0008u), 2u) << "both handlers ran once";

    // The observers see the same story: SysTick entered from the idle loop,
    // PendSV nested in it or chained to its return, each returned once.
    EXPECT_EQ(rec.cycles, m->stats().cycles) << "every cycle reported once";
    EXPECT_EQ(rec.instructions, m->stats().instructions);
    ASSERT_EQ(rec.events.size(), 4u);
    const sim::ExceptionEvent& systick = rec.events[0].event;
    EXPECT_TRUE(rec.events[0].entry);
    EXPECT_EQ(systick.exception, sim::exc::kSysTick);
    EXPECT_EQ(systick.return_address, a.address_of("idle"));
    EXPECT_FALSE(systick.tail_chained);
    const auto& pendsv_entry = GetParam().tail_chained ? rec.events[2] : rec.events[1];
    EXPECT_TRUE(pendsv_entry.entry);
    EXPECT_EQ(pendsv_entry.event.exception, sim::exc::kPendSv);
    EXPECT_EQ(pendsv_entry.event.tail_chained, GetParam().tail_chained);
    if (GetParam().tail_chained) EXPECT_EQ(pendsv_entry.event.return_address, systick.return_address);
    else EXPECT_GT(pendsv_entry.event.return_address, a.address_of("systick"));
    uint64_t last = 0;
    for (const auto& e : rec.events) {
        EXPECT_GE(e.event.cycle, last) << "events in time order";
        last = e.event.cycle;
    }
    EXPECT_EQ(rec.events[3].entry, false);
    EXPECT_EQ(rec.events[3].event.exception, GetParam().tail_chained ? sim::exc::kPendSv : sim::exc::kSysTick);
    EXPECT_EQ(ram_word(*m, 0x2000'0004u), GetParam().pendsv_order);
    EXPECT_EQ(ram_word(*m, 0x2000'0000u), GetParam().pendsv_lr);
    EXPECT_GT(m->stats().idle_time, 1000 * sim::kPicosPerUs) << "the idle loop was skipped over";
}

INSTANTIATE_TEST_SUITE_P(Table, Nesting,
                         ::testing::Values(NestingCase{"PendSvMoreUrgent", 0x8040'0000u, 1, 0xFFFF'FFF1u, false},
                                           NestingCase{"PendSvLessUrgent", 0x80C0'0000u, 2, 0xFFFF'FFF9u, true},
                                           NestingCase{"EqualPriority", 0x8080'0000u, 2, 0xFFFF'FFF9u, true}),
                         [](const auto& info) { return std::string(info.param.name); });

struct FaultCase {
    const char* name;
    uint32_t address;  // the program stores r1 to this address (or loads from it)
    bool store;
    const char* message_part;
    uint16_t encoding = 0;  // the access, if not a word's LDR or STR of r1 at [r0]
};
void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

class Faults : public ::testing::TestWithParam<FaultCase> {};

TEST_P(Faults, StopTheRunNamingTheAddressAndTheInstruction) {
    const FaultCase& c = GetParam();
    MiniAsm a(0x0800'0100u);
    a.ldr_const(0, c.address);
    a.movs(1, 1);
    a.movs(2, 2);
    const uint32_t access_pc = a.here();
    if (c.encoding != 0) a.raw(c.encoding);
    else if (c.store) a.str(1, 0, 0);
    else a.ldr(1, 0, 0);
    a.label("spin");
    a.b("spin");
    const auto path = simtest::write_elf(std::string("sim_fault_") + c.name + ".elf",
                                         simtest::with_vectors({{0, 0x2000'2000u}, {1, 0x0800'0101u}}, a.finish()));
    auto m = load(path);
    ASSERT_TRUE(m);
    const auto r = m->run_until(1 * kPicosPerMs);
    ASSERT_EQ(r.reason, sim::StopReason::Fault);
    EXPECT_NE(r.message.find(c.message_part), std::string::npos) << r.message;
    char pc[16];
    std::snprintf(pc, sizeof pc, "0x%08X", access_pc);
    EXPECT_NE(r.message.find(pc), std::string::npos) << "names the instruction: " << r.message;
    EXPECT_EQ(m->run_until(2 * kPicosPerMs).reason, sim::StopReason::Fault) << "a fault is final";
}

INSTANTIATE_TEST_SUITE_P(Table, Faults,
                         ::testing::Values(FaultCase{"FlashWrite", 0x0800'0400u, true, "flash at 0x08000400"},
                                           FaultCase{"Unmapped", 0x3000'0000u, false, "unmapped address 0x30000000"},
                                           FaultCase{"UnmodelledPeripheral", 0x4000'0400u, true, "0x40000400"},
                                           FaultCase{"UnmodelledRegister", 0x4002'1004u + 0x100, true, "0x40021104"},
                                           // A HardFault on the chip (the Unicorn engine would run them).
                                           FaultCase{"UnalignedWordLoad", 0x2000'0102u, false, "unaligned 32-bit read of 0x20000102"},
                                           FaultCase{"UnalignedWordStore", 0x2000'0101u, true, "unaligned 32-bit write to 0x20000101"},
                                           FaultCase{"OddHalfwordLoad", 0x2000'0101u, false, "unaligned 16-bit read of 0x20000101",
                                                     0x8801 /* LDRH r1, [r0] */},
                                           FaultCase{"UnalignedPeripheralWord", 0x4002'1002u, false, "unaligned 32-bit read of 0x40021002"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Stack, GrowingIntoStaticDataStopsTheRun) {
    MiniAsm a(0x0800'0100u);
    a.ldr_const(0, 0x2000'0204u);
    a.mov_to_sp(0);
    a.push_r4_lr();  // SP drops to 0x200001FC, below the end of .bss
    a.label("spin");
    a.b("spin");
    const auto path = simtest::write_elf("sim_stack.elf", simtest::with_vectors({{0, 0x2000'2000u}, {1, 0x0800'0101u}}, a.finish()),
                                         {{"_ebss", 0x2000'0200u}, {"Mode", 0x2000'0010u}});
    auto m = load(path);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->symbol_address("Mode"), 0x2000'0010u);
    EXPECT_FALSE(m->symbol_address("Channal"));
    const auto r = m->run_until(1 * kPicosPerMs);
    ASSERT_EQ(r.reason, sim::StopReason::Fault);
    EXPECT_NE(r.message.find("stack overflow: SP 0x200001FC"), std::string::npos) << r.message;
    EXPECT_NE(r.message.find("0x20000200"), std::string::npos) << r.message;
}

// A stack frame that would lie outside RAM, from an SP near either end of
// the address space (where SP + 32 wraps), stops the run with its reason
// and never reaches past the chip's RAM.
struct FrameCase {
    const char* name;
    uint32_t initial_sp;
    bool handler_moves_sp;  // the handler sets SP to 0xFFFFFFE0 before it returns
    const char* message_part;
};

class FramesOutsideRam : public ::testing::TestWithParam<FrameCase> {};

TEST_P(FramesOutsideRam, AreAFaultNotAnAccessPastRam) {
    const FrameCase& c = GetParam();
    MiniAsm a(0x0800'0100u);
    // (The image starts on a stack in RAM, as the loader wants; it moves SP itself.)
    a.ldr_const(0, c.initial_sp);
    a.mov_to_sp(0);
    a.ldr_const(0, 0xE000'E010u);
    a.movs(1, 99);
    a.str(1, 0, 1);  // RVR
    a.movs(1, 7);
    a.str(1, 0, 0);  // CSR: the tick's interrupt every 100 cycles
    a.label("idle");
    a.b("idle");
    a.label("systick");
    a.ldr_const(0, 0xFFFF'FFE0u);
    if (c.handler_moves_sp) a.mov_to_sp(0);
    a.bx_lr();
    const auto path = simtest::write_elf(std::string("sim_frame_") + c.name + ".elf",
                                         simtest::with_vectors({{0, 0x2000'2000u}, {1, 0x0800'0101u}, {15, a.address_of("systick") | 1u}},
                                                               a.finish()));
    auto m = load(path);
    ASSERT_TRUE(m);
    const auto r = m->run_until(1 * kPicosPerMs);
    ASSERT_EQ(r.reason, sim::StopReason::Fault);
    EXPECT_NE(r.message.find(c.message_part), std::string::npos) << r.message;
    EXPECT_EQ(r.message.find('\n'), std::string::npos) << "one line";
}

INSTANTIATE_TEST_SUITE_P(Table, FramesOutsideRam,
                         ::testing::Values(FrameCase{"EntryBelowZero", 0x10, false, "stack frame at 0xFFFFFFF0 lies outside RAM (a HardFault"},
                                           FrameCase{"ReturnAtTheTop", 0x2000'2000u, true,
                                                     "exception return: stack frame at 0xFFFFFFE0 lies outside RAM (a HardFault"},
                                           FrameCase{"EntryPastTheEnd", 0x2000'2010u, false, "stack frame at 0x20001FF0 lies outside RAM"}),
                         [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------------------------------------ the real image

std::unique_ptr<Machine> firmware() {
    const std::string path = FIRMWARE_ELF;
    if (!std::filesystem::exists(path)) {
        if (std::getenv("CI") == nullptr) return nullptr;
        ADD_FAILURE() << "firmware image missing: " << path;
        return nullptr;
    }
    auto m = load(path);
    if (m) sim::apply_board_wiring(*m);
    return m;
}

uint32_t tick_of(const Machine& m) {
    for (const char* name : {"uwTick", "tick_count", "_ZN12_GLOBAL__N_110tick_countE"})
        if (auto a = m.symbol_address(name)) return ram_word(m, *a);
    ADD_FAILURE() << "no tick counter symbol in the image";
    return 0;
}

TEST(FirmwareImage, RunsFromResetToTheIdleLoopWithTheTickAdvancing) {
    auto m = firmware();
    if (!m) GTEST_SKIP() << "no firmware image (make firmware)";
    sim::Probe probe(*m);
    Recorder rec;
    rec.attach(*m);
    auto r = m->run_until(200 * kPicosPerMs);
    ASSERT_EQ(r.reason, sim::StopReason::ReachedTime) << r.message;
    const uint32_t t200 = tick_of(*m);
    r = m->run_until(300 * kPicosPerMs);
    ASSERT_EQ(r.reason, sim::StopReason::ReachedTime) << r.message;
    EXPECT_EQ(tick_of(*m) - t200, 100u) << "one tick per millisecond";
    const auto s = m->stats();
    EXPECT_GT(s.idle_time, 0u) << "the image reached its idle loop";
    EXPECT_GT(probe.stats().capture_cycles_by_view[0].second.cycles.count(), 10u) << "sweep capture cycles";
    EXPECT_GT(probe.stats().generator_steps, 100u);
    EXPECT_GT(s.peak_stack_bytes, 0u);
    EXPECT_LT(s.peak_stack_bytes, 8192u);
    EXPECT_GT(s.cycles, s.instructions);
    EXPECT_EQ(s.unsure_accesses, 0u) << "every peripheral access timed at its own instruction";
    EXPECT_EQ(rec.cycles, s.cycles) << "every cycle reported once, wait states, port and idle included";
    EXPECT_EQ(rec.instructions, s.instructions);
    size_t depth = 0;
    for (const auto& e : rec.events) {
        if (e.entry) ++depth;
        else EXPECT_GT(depth--, 0u) << "a return without an entry";
    }
    EXPECT_LE(depth, 1u) << "at most the handler running at the stop stays open";
}

TEST(FirmwareImage, TheTickCountsOnWhileAButtonHandlerWaits) {
    auto m = firmware();
    if (!m) GTEST_SKIP() << "no firmware image (make firmware)";
    ASSERT_EQ(m->run_until(100 * kPicosPerMs).reason, sim::StopReason::ReachedTime);
    // R (PA8): a 400 ms busy-wait in the button handler, which the tick preempts.
    m->drive_input({'A', 8}, false, 100 * kPicosPerMs);
    m->drive_input({'A', 8}, true, 150 * kPicosPerMs);
    const uint32_t before = tick_of(*m);
    ASSERT_EQ(m->run_until(300 * kPicosPerMs).reason, sim::StopReason::ReachedTime);
    EXPECT_EQ(tick_of(*m) - before, 200u);
}

TEST(FirmwareImage, SameInputsGiveTheSameRunBitForBit) {
    auto a = firmware();
    if (!a) GTEST_SKIP() << "no firmware image (make firmware)";
    auto b = firmware();
    for (Machine* m : {a.get(), b.get()}) {
        m->set_analog_input(4, [](Picos t) { return 1.65 + ((t / (100 * sim::kPicosPerUs)) % 2 ? 1.0 : -1.0); });
        m->drive_input({'B', 1}, false, 30 * kPicosPerMs);
        m->drive_input({'B', 1}, true, 60 * kPicosPerMs);
        ASSERT_EQ(m->run_until(80 * kPicosPerMs).reason, sim::StopReason::ReachedTime);
    }
    EXPECT_EQ(a->stats().cycles, b->stats().cycles);
    EXPECT_EQ(a->stats().instructions, b->stats().instructions);
    EXPECT_EQ(a->read_memory(0x2000'0000u, 8192), b->read_memory(0x2000'0000u, 8192));
}

}  // namespace

namespace {

using simtest::Pa0Edges;
using simtest::port_setup;

// Runs the program of `a` for `span`, PA0's edges into `edges`.
std::unique_ptr<Machine> run_port_program(const std::string& name, MiniAsm& a, Pa0Edges& edges, Picos span,
                                          sim::CoreKind core = sim::default_core()) {
    auto m = simtest::load_port_image(name, simtest::with_vectors({{0, 0x2000'2000u}, {1, 0x0800'0101u}}, a.finish()), edges, core);
    EXPECT_TRUE(m);
    if (m) {
        EXPECT_EQ(m->run_until(span).reason, sim::StopReason::ReachedTime);
    }
    return m;
}

// Peripheral accesses are timed at their own instruction: straight-line
// stores to the single-cycle port (one cycle each), with RAM accesses and
// a literal load between them, put PA0's edges exactly at the cycles the
// instructions before them take.
TEST(Timing, PortStoresInOneBlockChangeThePinAtTheirOwnCycles) {
    MiniAsm a(0x0800'0100u);
    port_setup(a);
    a.b("go");                          // the stores below make one block of their own
    a.label("go");
    const int bsrr = sim::Gpio::BSRR / 4;
    a.str(1, 0, bsrr);  // cycle 0: set (1 cycle)
    a.raw(0xBF00);      // 1
    a.str(2, 0, bsrr);  // 2: reset
    a.str(3, 4, 0);     // 3: RAM store (2 cycles)
    a.str(1, 0, bsrr);  // 5: set
    a.ldr(5, 4, 0);     // 6: RAM load (2 cycles)
    a.ldr_const(6, 0x1234'5678u);  // 8: literal load (2 cycles, no wait state at 16 MHz)
    a.raw(0xBF00);      // 10
    a.str(2, 0, bsrr);  // 11: reset
    a.str(1, 0, bsrr);  // 12: set
    a.label("spin");
    a.b("spin");
    Pa0Edges edges;
    auto m = run_port_program("sim_port_timing.elf", a, edges, 1 * kPicosPerMs);
    ASSERT_TRUE(m);
    ASSERT_GE(edges.pa0.size(), 5u);
    const std::vector<std::pair<bool, Picos>> last(edges.pa0.end() - 5, edges.pa0.end());
    // A store changes the pin at the end of its cycle: one cycle after it starts.
    const int expected[5] = {0 + 1, 2 + 1, 5 + 1, 11 + 1, 12 + 1};
    constexpr Picos kCycle = 62'500;  // 16 MHz from reset
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(last[static_cast<size_t>(i)].first, i % 2 == 0) << "edge " << i;
        EXPECT_EQ(last[static_cast<size_t>(i)].second - last[0].second, static_cast<Picos>(expected[i] - expected[0]) * kCycle)
            << "edge " << i;
    }
    EXPECT_EQ(m->stats().unsure_accesses, 0u);
}


// A block where a register of an earlier store's address is rewritten
// before a later store of the same kind: at the port store both match. The
// Unicorn core's first run of the block is in doubt (and counted); from then
// on it follows the block instruction by instruction. The builtin core times
// every access at its own instruction from the start. Either way every pulse
// is exactly as wide as its instructions.
TEST(Timing, AnAccessInDoubtIsTimedAtItsInstruction) {
    MiniAsm a(0x0800'0100u);
    port_setup(a);
    a.ldr_const(5, sim::Gpio::base_of('A'));
    a.b("go");
    a.label("go");
    const int bsrr = sim::Gpio::BSRR / 4;
    a.raw(0x4623);      // cycle 0: mov r3, r4: RAM
    a.str(1, 3, bsrr);  // 1: a RAM store (2 cycles)
    a.raw(0x462B);      // 3: mov r3, r5: the port
    a.str(1, 3, bsrr);  // 4: set (1 cycle)
    a.raw(0xBF00);
    a.raw(0xBF00);
    a.str(2, 3, bsrr);  // 7: reset
    a.b("go");
    for (const sim::CoreKind core : {sim::CoreKind::Builtin, sim::CoreKind::Unicorn}) {
        SCOPED_TRACE(sim::core_name(core));
        MiniAsm copy = a;
        Pa0Edges edges;
        auto m = run_port_program("sim_port_doubt.elf", copy, edges, 100 * sim::kPicosPerUs, core);
        ASSERT_TRUE(m);
        const bool unicorn = core == sim::CoreKind::Unicorn;
        EXPECT_EQ(m->stats().unsure_accesses, unicorn ? 1u : 0u) << "only the block's first run";
        constexpr Picos kCycle = 62'500;
        int pulses = 0;
        for (size_t i = unicorn ? 2 : 0; i + 1 < edges.pa0.size(); ++i) {  // Unicorn: from the block's second run on
            if (!edges.pa0[i].first) continue;
            EXPECT_EQ(edges.pa0[i + 1].second - edges.pa0[i].second, 3 * kCycle) << "pulse " << i / 2;
            ++pulses;
        }
        EXPECT_GT(pulses, 100);
    }
}

}  // namespace
