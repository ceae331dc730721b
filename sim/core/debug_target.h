// Debug control of the core, for a debugger's stub and a probe: registers,
// memory, breakpoints, watchpoints, single step, resume and reset, as a
// probe has them on the chip.
//
// Halting does not change the run: a run halted and resumed (with no
// register or memory written) ends with the same cycles, pins and outputs
// as the same run undebugged. Virtual time stands still while halted, but
// for a flash operation, which takes its time (run_halted).
//
// With the chip's debug registers (debug_registers.h) this is the contract
// between a core and the rest of the board; every core keeps it:
//   - memory goes through the chip's debugger access (Chip::debug_read,
//     Chip::debug_write), so a peripheral's register reads as the bus reads
//     it (a counter gives its value now) and writes reach the models, and a
//     store to flash reaches the flash interface (programmed with PG);
//   - the core keeps CoreDebug current (debug state entered and left,
//     resets), halts at the comparators of the FPB and the DWT while a
//     debugger is attached, halts on BKPT then (with the PC on the BKPT;
//     without a debugger BKPT is a fault, a HardFault on the chip), and halts
//     at the reset vector after a reset with vector catch (VectorCatch);
//   - it drops code it decoded from flash bytes that change (the chip's
//     flash listeners), and carries out a system reset the chip asks for
//     (AIRCR.SYSRESETREQ) at the next instruction boundary, at once when the
//     request comes from a debugger's write;
//   - a reset vector that leads nowhere (an erased flash) locks the core up:
//     it runs nothing, time goes on, and a halt ends the lock-up.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "machine.h"

namespace sim {

// Breakpoint: a breakpoint of the stub's, a comparator of the FPB, or a BKPT
// instruction (the PC on it); VectorCatch: halted at the reset vector after
// a reset, DEMCR.VC_CORERESET set.
enum class HaltReason { ReachedTime, Breakpoint, Watchpoint, Step, Interrupted, Fault, VectorCatch };

struct DebugHalt {
    HaltReason reason;
    uint32_t address = 0;  // the PC; for a watchpoint the data address
    std::string message;   // for Fault: the one-line reason scope-sim prints
};

enum class WatchKind { Write, Read, Access };
// ReadOnly: the memory is there but refused the write (flash without
// FLASH_CR.PG, the system memory); Unmapped: nothing answers, or the register
// refused the access (not modelled, its clock off, a width it does not take).
enum class MemoryResult { Ok, ReadOnly, Unmapped };

class DebugTarget {
public:
    virtual ~DebugTarget() = default;
    // gdb's numbering for M-profile: 0..12 r0..r12, 13 sp, 14 lr, 15 pc, 16 xpsr,
    // 17 msp, 18 psp, 19 primask, 20 control (the stub maps these to its target XML).
    // Unknown numbers read 0 and ignore writes.
    virtual uint32_t read_register(int n) = 0;
    virtual void write_register(int n, uint32_t value) = 0;
    // Memory as a debugger's access port reaches it (Chip::debug_read): RAM,
    // flash (and its alias at 0; written through the flash interface), the
    // system memory's information block, and the peripherals' registers,
    // read and written as the bus does it (words where the range allows).
    virtual MemoryResult read_memory(uint32_t address, uint8_t* out, uint32_t length) = 0;
    virtual MemoryResult write_memory(uint32_t address, const uint8_t* data, uint32_t length) = 0;
    // One access of `size` bytes (1, 2 or 4, aligned), as a probe makes it:
    // the width reaches the peripheral. A write of AIRCR.SYSRESETREQ resets
    // the chip before it returns.
    virtual MemoryResult read_bus(uint32_t address, unsigned size, uint32_t& value) {
        uint8_t bytes[4] = {};
        if (size > 4) return MemoryResult::Unmapped;
        const MemoryResult result = read_memory(address, bytes, size);
        value = static_cast<uint32_t>(bytes[0] | (bytes[1] << 8) | (bytes[2] << 16)) | (uint32_t{bytes[3]} << 24);
        return result;
    }
    virtual MemoryResult write_bus(uint32_t address, unsigned size, uint32_t value) {
        const uint8_t bytes[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                                  static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
        if (size > 4) return MemoryResult::Unmapped;
        return write_memory(address, bytes, size);
    }
    virtual void set_breakpoint(uint32_t address, bool on) = 0;  // soft and hard alike
    // On RAM only (false for any other range). A watchpoint halts at the end
    // of the code block that made the access (the access done).
    virtual bool set_watchpoint(uint32_t address, uint32_t length, WatchKind kind, bool on) = 0;
    // One instruction with exceptions held off (as a probe steps: no handler runs), then halt.
    virtual DebugHalt step() = 0;
    // Runs until a breakpoint (not the one at the PC it resumes from), a watchpoint, `until`,
    // a fault, or `interrupt` becoming true (polled at least every few thousand cycles).
    virtual DebugHalt resume(Picos until, const std::atomic<bool>& interrupt) = 0;
    // A system reset (the debug registers kept), halted at the reset vector;
    // virtual time goes on.
    virtual void reset() = 0;

    // --- a probe's run control, through the debug registers
    // A debugger attaches (DHCSR.C_DEBUGEN) or leaves: then the core leaves
    // debug state and runs on, its breakpoint units idle.
    virtual void attach_debugger(bool on) { (void)on; }
    struct ProbeState {
        bool halted = true;   // in debug state (DHCSR.S_HALT)
        bool step = false;    // left debug state to run one instruction (C_STEP): call step()
        bool busy = false;    // a flash operation runs: time must go on for it to end
    };
    // As DHCSR and FLASH_SR show it, without the side effects of reading them.
    virtual ProbeState probe_state() { return {}; }
    // With the core halted: the chip's time runs on to `until`, or to the
    // end of the flash operations in progress if that comes first.
    virtual void run_halted(Picos until) { (void)until; }
};

}  // namespace sim
