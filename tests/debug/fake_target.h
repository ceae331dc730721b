// A debug target with no chip behind it: 21 registers, a flash range that
// refuses writes, a RAM range, holes elsewhere; a "program" that moves the
// PC on by 2 and time by 1 us per instruction around a small loop; and
// halts that a test can script.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <deque>
#include <set>
#include <vector>

#include "debug/gdb_stub.h"
#include "debug_target.h"

namespace sim::gdb::testing {

// Simulates just enough of a processor for the debug stub and server to be driven without
// firmware. Memory calls go through locate(), which turns an address range into a pointer or
// refuses it; step() and resume() share advance(), which moves the PC and the clock. resume()
// hands out scripted halts first and runs the loop only when none are left. The state and the call
// counters are public, so that tests can set up a situation and look at the outcome directly.
class FakeTarget : public DebugTarget {
public:
    static constexpr uint32_t kFlash = 0x0800'0000, kFlashSize = 0x1000;
    static constexpr uint32_t kRam = 0x2000'0000, kRamSize = 0x2000;
    static constexpr uint32_t kLoopStart = 0x0800'0100, kLoopEnd = 0x0800'0200;
    static constexpr Picos kInstruction = 1'000'000;

    FakeTarget() {
        // Each flash byte is the low byte of its offset, so a read shows where it came from:
        // offset 0x123 holds 0x23.
        for (size_t i = 0; i < flash.size(); ++i) flash[i] = static_cast<uint8_t>(i);
        reset();
    }

    // at() throws std::out_of_range for a number outside 0 to 20.
    uint32_t read_register(int n) override { return registers.at(n); }
    void write_register(int n, uint32_t value) override { registers.at(n) = value; }

    MemoryResult read_memory(uint32_t address, uint8_t* out, uint32_t length) override {
        uint8_t* at = locate(address, length);
        if (!at) return MemoryResult::Unmapped;
        std::copy(at, at + length, out);
        return MemoryResult::Ok;
    }
    MemoryResult write_memory(uint32_t address, const uint8_t* data, uint32_t length) override {
        uint8_t* at = locate(address, length);
        if (!at) return MemoryResult::Unmapped;
        // locate() has already accepted the range, so an address below RAM can only be flash.
        if (address < kRam) return MemoryResult::ReadOnly;
        std::copy(data, data + length, at);
        return MemoryResult::Ok;
    }

    void set_breakpoint(uint32_t address, bool on) override {
        if (on) {
            breakpoints.insert(address);
        } else {
            breakpoints.erase(address);
        }
    }
    bool set_watchpoint(uint32_t address, uint32_t length, WatchKind kind, bool on) override {
        const Watch watch{address, length, kind};
        if (!on) {
            // Removes every equal entry, and succeeds even if there was none.
            watches.erase(std::remove(watches.begin(), watches.end(), watch), watches.end());
            return true;
        }
        // A refusal leaves both the list and the insertion count as they were. resume() does not
        // consult the list: a watchpoint halt has to come from `script`.
        if (watches.size() >= comparators) return false;  // two, as on the chip, unless a test says
        watches.push_back(watch);
        ++watch_insertions;
        return true;
    }

    TargetHalt step() override {
        ++steps;
        advance();
        return {HaltReason::Step, 0, {}};
    }

    TargetHalt resume(Picos until, const std::atomic<bool>& interrupt) override {
        ++resumes;
        if (!script.empty()) {
            // A scripted halt moves neither the PC nor the time, and comes before `until` and
            // `interrupt` are looked at.
            TargetHalt halt = script.front();
            script.pop_front();
            return halt;
        }
        bool first = true;
        for (;;) {
            // The breakpoint under the starting PC is passed once, or a continue from it would
            // never get away. With one at 0x0800'0110, a run from the loop's start stops after 8
            // instructions; a second run goes round the loop and stops there 128 instructions
            // later.
            if (!first && breakpoints.count(registers[15])) return {HaltReason::Breakpoint, registers[15], {}};
            first = false;
            if (interrupt) return {HaltReason::Interrupted, 0, {}};
            // Checked before advancing: from time 0 with `until` at 10 instructions, exactly 10
            // run, and a time already reached runs none.
            if (now >= until) return {HaltReason::ReachedTime, 0, {}};
            advance();
        }
    }

    void reset() override {
        registers.fill(0);
        // Both get 0x2000'2000, one past the last RAM byte. Memory, breakpoints and time survive a
        // reset.
        registers[13] = registers[17] = kRam + kRamSize;
        registers[15] = kLoopStart;
        registers[16] = 0x0100'0000;
        ++resets;
    }

    struct Watch {
        uint32_t address, length;
        WatchKind kind;
        bool operator==(const Watch&) const = default;
    };

    std::array<uint32_t, 21> registers{};
    std::array<uint8_t, kFlashSize> flash{};
    std::array<uint8_t, kRamSize> ram{};
    std::set<uint32_t> breakpoints;
    std::vector<Watch> watches;
    std::deque<TargetHalt> script;  // halts resume() returns, in order, before it runs the loop
    Picos now = 0;
    size_t comparators = 2;
    // `resets` starts at -1 because the constructor calls reset() itself; a new target thus shows
    // 0.
    int steps = 0, resumes = 0, resets = -1, watch_insertions = 0;

private:
    void advance() {
        registers[15] += 2;
        // From 0x0800'01FE the PC would become 0x0800'0200, so it returns to 0x0800'0100.
        if (registers[15] >= kLoopEnd) registers[15] = kLoopStart;
        now += kInstruction;
    }
    uint8_t* locate(uint32_t address, uint32_t length) {
        // The sum is 64 bits wide so that it cannot wrap: 0xFFFF'FFFF plus 2 would be 1 in 32 bits
        // and pass the flash test below. `end` is exclusive, so 4 bytes at 0x0800'0FFC still fit.
        const uint64_t end = uint64_t{address} + length;
        if (address >= kFlash && end <= uint64_t{kFlash} + kFlashSize) return flash.data() + (address - kFlash);
        if (address >= kRam && end <= uint64_t{kRam} + kRamSize) return ram.data() + (address - kRam);
        return nullptr;
    }
};

// The fake target's flash and RAM as the stub's memory map.
inline std::vector<MemoryRegion> test_memory_map() {
    // Uses the constants locate() checks against, so the map and the target's answers agree.
    return {{FakeTarget::kFlash, FakeTarget::kFlashSize, true}, {FakeTarget::kRam, FakeTarget::kRamSize, false}};
}

}  // namespace sim::gdb::testing
