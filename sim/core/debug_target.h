// Debug control of the core, as a probe has it: registers, memory,
// breakpoints and watchpoints, single steps and runs that halt. The gdb stub
// drives a board through this.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "machine.h"

namespace sim {

// Why and where the core halted under the debugger (machine.h's Halt is
// something else: the image halting itself).
enum class HaltReason { ReachedTime, Breakpoint, Watchpoint, Step, Interrupted, Fault };
struct DebugHalt { HaltReason reason; uint32_t address = 0; /* watchpoint: the data address */
              std::string message; /* Fault: the one-line reason scope-sim prints */ };
enum class WatchKind { Write, Read, Access };
enum class MemoryResult { Ok, ReadOnly /* flash */, Unmapped };
class DebugTarget {
public:
    virtual ~DebugTarget() = default;
    // gdb's numbering for M-profile: 0..12 r0..r12, 13 sp, 14 lr, 15 pc, 16 xpsr,
    // 17 msp, 18 psp, 19 primask, 20 control (the stub maps these to its target XML).
    virtual uint32_t read_register(int n) = 0;
    virtual void write_register(int n, uint32_t value) = 0;
    virtual MemoryResult read_memory(uint32_t address, uint8_t* out, uint32_t length) = 0;
    virtual MemoryResult write_memory(uint32_t address, const uint8_t* data, uint32_t length) = 0;
    virtual void set_breakpoint(uint32_t address, bool on) = 0;  // soft and hard alike
    virtual bool set_watchpoint(uint32_t address, uint32_t length, WatchKind kind, bool on) = 0;
    // One instruction with exceptions held off (as a probe steps: no handler runs), then halt.
    virtual DebugHalt step() = 0;
    // Runs until a breakpoint (not the one at the PC it resumes from), a watchpoint, `until`,
    // a fault, or `interrupt` becoming true (polled at least every few thousand cycles).
    virtual DebugHalt resume(Picos until, const std::atomic<bool>& interrupt) = 0;
    virtual void reset() = 0;  // core and peripherals to reset state; virtual time goes on
};

}  // namespace sim
