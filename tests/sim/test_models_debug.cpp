// Debug control of the core: halting at breakpoints and watchpoints and
// resuming leaves the run exactly as it was undebugged; step, registers and
// memory as a probe sees them.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <tuple>

#include "debug_target.h"
#include "machine.h"
#include "mini_image.h"

namespace {

using sim::DebugTarget;
using sim::DebugHalt;
using sim::HaltReason;
using sim::kPicosPerMs;
using sim::Machine;
using sim::Picos;
using simtest::MiniAsm;

struct PinLog : sim::PinObserver {
    std::vector<std::tuple<char, int, bool, Picos>> changes;
    void pin_changed(sim::Pin pin, bool level, Picos when) override { changes.emplace_back(pin.port, pin.number, level, when); }
};

struct Run {
    std::unique_ptr<Machine> machine;
    PinLog pins;
};

std::unique_ptr<Run> load(const std::string& path) {
    auto run = std::make_unique<Run>();
    std::string error;
    run->machine = Machine::load(path, error);
    EXPECT_TRUE(run->machine) << error;
    if (run->machine) run->machine->add_observer(&run->pins);
    return run;
}

void expect_same_run(const Run& a, const Run& b) {
    const auto sa = a.machine->stats(), sb = b.machine->stats();
    EXPECT_EQ(sa.cycles, sb.cycles);
    EXPECT_EQ(sa.instructions, sb.instructions);
    EXPECT_EQ(sa.idle_time, sb.idle_time);
    EXPECT_EQ(sa.peak_stack_bytes, sb.peak_stack_bytes);
    EXPECT_EQ(a.machine->now(), b.machine->now());
    EXPECT_EQ(a.machine->read_memory(0x2000'0000u, 8192), b.machine->read_memory(0x2000'0000u, 8192)) << "RAM";
    EXPECT_EQ(a.pins.changes.size(), b.pins.changes.size());
    EXPECT_TRUE(a.pins.changes == b.pins.changes) << "every pin edge at the same time";
}

// Breakpoints at a block start (the tick's handler), inside a handler's
// block and inside the panel's bit loop, hit again and again; between the
// halts the debugger reads registers and memory and resumes in slices, and
// a Ctrl-C halts at once. The run ends bit-identical to the plain run.
TEST(Debug, HaltingAtBreakpointsAndResumingLeavesTheRunAsItWas) {
    if (!std::filesystem::exists(FIRMWARE_ELF)) GTEST_SKIP() << "no firmware image (make firmware)";
    constexpr Picos kEnd = 60 * kPicosPerMs;
    auto plain = load(FIRMWARE_ELF);
    auto debugged = load(FIRMWARE_ELF);
    ASSERT_TRUE(plain->machine && debugged->machine);
    ASSERT_EQ(plain->machine->run_until(kEnd).reason, sim::StopReason::ReachedTime);

    DebugTarget* target = debugged->machine->debug_target();
    ASSERT_NE(target, nullptr);
    std::vector<uint32_t> points;
    for (const auto& [name, offset] : {std::pair{"SysTick_Handler", 0u}, {"TIM2_IRQHandler", 4u}, {"_Z12OLED_Refreshv", 12u}}) {
        if (auto a = debugged->machine->symbol_address(name)) points.push_back((*a & ~1u) + offset);
    }
    ASSERT_GE(points.size(), 2u) << "breakpoint symbols in the image";
    for (uint32_t p : points) target->set_breakpoint(p, true);

    std::atomic<bool> interrupt{false};
    int hits = 0;
    Picos slice = kPicosPerMs / 3;
    while (hits < 150) {
        const Picos until = std::min(kEnd, debugged->machine->now() + slice);
        const DebugHalt h = target->resume(until, interrupt);
        ASSERT_NE(h.reason, HaltReason::Fault) << h.message;
        if (h.reason == HaltReason::ReachedTime) {
            if (debugged->machine->now() >= kEnd) break;
            continue;
        }
        ASSERT_EQ(h.reason, HaltReason::Breakpoint);
        EXPECT_EQ(target->read_register(15), h.address);
        EXPECT_TRUE(std::find(points.begin(), points.end(), h.address) != points.end()) << std::hex << h.address;
        uint8_t word[4];
        EXPECT_EQ(target->read_memory(target->read_register(13), word, 4), sim::MemoryResult::Ok);
        if (++hits % 40 == 0) {
            interrupt = true;  // Ctrl-C: halts before running on
            EXPECT_EQ(target->resume(kEnd, interrupt).reason, HaltReason::Interrupted);
            interrupt = false;
        }
    }
    EXPECT_GE(hits, 100) << "breakpoints hit";
    for (uint32_t p : points) target->set_breakpoint(p, false);
    EXPECT_EQ(target->resume(kEnd, interrupt).reason, HaltReason::ReachedTime);
    expect_same_run(*plain, *debugged);
}

// A program counting in RAM with SysTick firing; a watchpoint on the
// counter halts after each write, then the run goes on as if undebugged.
std::string counter_image() {
    MiniAsm a(0x0800'0100u);
    a.ldr_const(0, 0xE000'E010u);
    a.movs(1, 99);
    a.str(1, 0, 1);  // RVR
    a.movs(1, 7);
    a.str(1, 0, 0);  // CSR
    a.ldr_const(0, 0x2000'0010u);
    a.movs(1, 0);
    a.label("loop");
    a.adds(1, 1);
    a.str(1, 0, 0);  // the watched word
    a.movs(2, 5);
    a.adds(2, 1);
    a.b("loop");
    a.label("systick");
    a.ldr_const(3, 0x2000'0020u);
    a.ldr(2, 3, 0);
    a.adds(2, 1);
    a.str(2, 3, 0);
    a.bx_lr();
    const auto code = a.finish();
    return simtest::write_elf("sim_debug_counter.elf",
                              simtest::with_vectors({{0, 0x2000'2000u}, {1, 0x0800'0101u}, {15, a.address_of("systick") | 1u}}, code));
}

TEST(Debug, AWatchpointHaltsAfterTheWriteAndTheRunGoesOnUnchanged) {
    const std::string path = counter_image();
    auto plain = load(path);
    auto debugged = load(path);
    constexpr Picos kEnd = 2 * kPicosPerMs;
    ASSERT_EQ(plain->machine->run_until(kEnd).reason, sim::StopReason::ReachedTime);

    DebugTarget* target = debugged->machine->debug_target();
    EXPECT_FALSE(target->set_watchpoint(0x0800'0100u, 4, sim::WatchKind::Write, true)) << "flash cannot be watched";
    ASSERT_TRUE(target->set_watchpoint(0x2000'0010u, 4, sim::WatchKind::Write, true));
    std::atomic<bool> interrupt{false};
    uint32_t last = 0;
    for (int i = 0; i < 20; ++i) {
        const DebugHalt h = target->resume(kEnd, interrupt);
        ASSERT_EQ(h.reason, HaltReason::Watchpoint) << h.message;
        EXPECT_EQ(h.address, 0x2000'0010u);
        uint8_t b[4];
        ASSERT_EQ(target->read_memory(0x2000'0010u, b, 4), sim::MemoryResult::Ok);
        const uint32_t value = static_cast<uint32_t>(b[0] | (b[1] << 8) | (b[2] << 16) | (b[3] << 24));
        EXPECT_GT(value, last) << "the write is done when it halts";
        last = value;
    }
    ASSERT_TRUE(target->set_watchpoint(0x2000'0010u, 4, sim::WatchKind::Write, false));
    EXPECT_EQ(target->resume(kEnd, interrupt).reason, HaltReason::ReachedTime);
    expect_same_run(*plain, *debugged);
}

// Stepping runs one instruction at a time and no handler, though SysTick
// is pending all along; registers and memory read and write as on a probe.
TEST(Debug, StepRegistersAndMemory) {
    auto run = load(counter_image());
    DebugTarget* target = run->machine->debug_target();
    EXPECT_EQ(target->read_register(15), 0x0800'0100u) << "the reset vector";
    EXPECT_EQ(target->read_register(13), 0x2000'2000u);
    EXPECT_EQ(target->read_register(16) >> 24 & 1u, 1u) << "Thumb";

    uint32_t previous = target->read_register(15);
    for (int i = 0; i < 60; ++i) {
        const DebugHalt h = target->step();
        ASSERT_EQ(h.reason, HaltReason::Step) << h.message;
        EXPECT_EQ(h.address, target->read_register(15));
        EXPECT_NE(h.address, previous);
        EXPECT_LT(h.address, run->machine->symbol_address("x").value_or(0x0800'0200u)) << "never in the handler";
        previous = h.address;
    }
    uint8_t b[4];
    ASSERT_EQ(target->read_memory(0x2000'0020u, b, 4), sim::MemoryResult::Ok);
    EXPECT_EQ(b[0], 0) << "the tick handler did not run";
    ASSERT_EQ(target->read_memory(0xE000'E018u, b, 4), sim::MemoryResult::Ok) << "SysTick's current value";

    target->write_register(1, 1000);
    EXPECT_EQ(target->read_register(1), 1000u);
    const uint8_t data[4] = {1, 2, 3, 4};
    EXPECT_EQ(target->write_memory(0x2000'0100u, data, 4), sim::MemoryResult::Ok);
    EXPECT_EQ(run->machine->read_memory(0x2000'0100u, 4), std::vector<uint8_t>({1, 2, 3, 4}));
    EXPECT_EQ(target->write_memory(0x0800'0100u, data, 4), sim::MemoryResult::ReadOnly);
    EXPECT_EQ(target->write_memory(0x3000'0000u, data, 4), sim::MemoryResult::Unmapped);
    EXPECT_EQ(target->read_memory(0x3000'0000u, b, 4), sim::MemoryResult::Unmapped);

    // Reset: back at the reset vector, the tick off, the time going on.
    const Picos before = run->machine->now();
    target->reset();
    EXPECT_EQ(target->read_register(15), 0x0800'0100u);
    EXPECT_GE(run->machine->now(), before);
    std::atomic<bool> interrupt{false};
    EXPECT_EQ(target->resume(before + kPicosPerMs, interrupt).reason, HaltReason::ReachedTime);
    EXPECT_GT(run->machine->read_memory(0x2000'0010u, 1).at(0), 0) << "runs again after the reset";
}

}  // namespace
