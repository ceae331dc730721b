// Debug control of the core, for a debugger's stub: registers, memory,
// breakpoints, watchpoints, single step, resume and reset, as a probe has
// them on the chip.
//
// Halting does not change the run: a run halted and resumed (with no
// register or memory written) ends with the same cycles, pins and outputs
// as the same run undebugged. Virtual time stands still while halted.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "machine.h"

namespace sim {

enum class HaltReason { ReachedTime, Breakpoint, Watchpoint, Step, Interrupted, Fault };

struct DebugHalt {
    HaltReason reason;
    uint32_t address = 0;  // the PC; for a watchpoint the data address
    std::string message;   // for Fault: the one-line reason scope-sim prints
};

enum class WatchKind { Write, Read, Access };
enum class MemoryResult { Ok, ReadOnly /* flash, and the peripherals' registers */, Unmapped };

class DebugTarget {
public:
    virtual ~DebugTarget() = default;
    // gdb's numbering for M-profile: 0..12 r0..r12, 13 sp, 14 lr, 15 pc, 16 xpsr,
    // 17 msp, 18 psp, 19 primask, 20 control (the stub maps these to its target XML).
    // Unknown numbers read 0 and ignore writes.
    virtual uint32_t read_register(int n) = 0;
    virtual void write_register(int n, uint32_t value) = 0;
    // RAM, flash (and its alias at 0) and the peripherals' registers (their
    // stored values, without the side effects of a bus read) can be read;
    // only RAM can be written.
    virtual MemoryResult read_memory(uint32_t address, uint8_t* out, uint32_t length) = 0;
    virtual MemoryResult write_memory(uint32_t address, const uint8_t* data, uint32_t length) = 0;
    virtual void set_breakpoint(uint32_t address, bool on) = 0;  // soft and hard alike
    // On RAM only (false for any other range). A watchpoint halts at the end
    // of the code block that made the access (the access done).
    virtual bool set_watchpoint(uint32_t address, uint32_t length, WatchKind kind, bool on) = 0;
    // One instruction with exceptions held off (as a probe steps: no handler runs), then halt.
    virtual DebugHalt step() = 0;
    // Runs until a breakpoint (not the one at the PC it resumes from), a watchpoint, `until`,
    // a fault, or `interrupt` becoming true (polled at least every few thousand cycles).
    virtual DebugHalt resume(Picos until, const std::atomic<bool>& interrupt) = 0;
    virtual void reset() = 0;  // core and peripherals to reset state; virtual time goes on
};

}  // namespace sim
