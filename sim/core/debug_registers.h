// The debug registers of the chip as a halting debugger uses them (a probe
// through its access port, our gdb stub):
//   CoreDebug  DFSR, DHCSR, DCRSR, DCRDR, DEMCR: halt, step, run, the
//              register transfer, vector catch on reset, why the core halted
//   Fpb        the breakpoint unit: four comparators on code below 0x2000'0000
//   Dwt        the watchpoint unit: two comparators (read, write, access)
//   Dbgmcu     the MCU's debug block: its identity (DEV_ID 0x466, revision
//              A), the low-power switches and the freeze switches
// A system reset leaves them as they are (only a power-on reset clears them).
//
// They hold the debug state of the core, and the core keeps them current:
// a core halting in debug state calls enter_debug_state(why), one running
// again leave_debug_state(), a reset reset_done(); it asks them whether a
// debugger is attached (C_DEBUGEN), for vector catch, and for the
// comparators (breakpoints(), watchpoints(), each with a change listener).
// A debugger's writes arrive while the core stands between two
// instructions, so a halt or a step asked for in DHCSR takes effect at once:
// S_HALT is set by the write that sets C_HALT, and cleared by the one that
// clears it (C_STEP then asks for one instruction: see step_requested()).
//
// The freeze switches are kept with no effect: time stands still while the
// core is halted (see debug_target.h), so nothing counts on meanwhile.
#pragma once

#include <functional>
#include <optional>
#include <set>
#include <vector>

#include "debug_target.h"
#include "register_block.h"

namespace sim {

namespace dhcsr {
inline constexpr uint32_t kKey = 0xA05F'0000u;
inline constexpr uint32_t kDebugen = 1u << 0, kHalt = 1u << 1, kStep = 1u << 2, kMaskints = 1u << 3;
inline constexpr uint32_t kRegrdy = 1u << 16, kSHalt = 1u << 17, kSleep = 1u << 18, kLockup = 1u << 19,
                          kRetire = 1u << 24, kResetSt = 1u << 25;
}  // namespace dhcsr
namespace dfsr {
inline constexpr uint32_t kHalted = 1u << 0, kBkpt = 1u << 1, kDwttrap = 1u << 2, kVcatch = 1u << 3, kExternal = 1u << 4;
}
namespace demcr {
inline constexpr uint32_t kVcCorereset = 1u << 0, kVcHarderr = 1u << 10, kDwtena = 1u << 24;
}

// DCRSR.REGSEL (and a probe's register selector) in the core's register
// numbering (DebugTarget's): 0-12 r0-r12, 13 the current SP, 14 LR, 15 the
// debug return address (the PC), 16 xPSR, 17 MSP, 18 PSP, and 20 CONTROL
// and PRIMASK in one word (CONTROL in bits 31:24, PRIMASK in bits 7:0).
// Nullopt for a selector the M0+ does not have.
std::optional<uint32_t> read_selected_register(uint32_t regsel, const std::function<uint32_t(int)>& read);
bool write_selected_register(uint32_t regsel, uint32_t value, const std::function<void(int, uint32_t)>& write);

class CoreDebug : public Peripheral {
public:
    static constexpr uint32_t kBase = 0xE000'ED30u;
    enum Offset : uint32_t { DFSR = 0x00, DHCSR = 0xC0, DCRSR = 0xC4, DCRDR = 0xC8, DEMCR = 0xCC };
    explicit CoreDebug(Chip& chip);
    bool kept_by_system_reset() const override { return true; }

    // The core's registers, for DCRSR's transfers (set by the core).
    void connect_core(std::function<uint32_t(int)> read, std::function<void(int, uint32_t)> write) {
        read_core_ = std::move(read);
        write_core_ = std::move(write);
    }

    bool debugger_attached() const { return peek(DHCSR) & dhcsr::kDebugen; }
    bool halted() const { return halted_; }
    // Left debug state with C_STEP: one instruction, then halt again.
    bool step_requested() const { return step_pending_; }
    // Halt at the reset vector after a reset.
    bool vector_catch() const { return debugger_attached() && (peek(DEMCR) & demcr::kVcCorereset); }
    bool locked_up() const { return locked_up_; }

    // --- kept current by the core
    void enter_debug_state(HaltReason why);
    void leave_debug_state();
    // The core stopped for `why`: in debug state if that is a halt of its
    // own (a breakpoint, a watchpoint, a step, vector catch).
    void core_stopped(HaltReason why);
    // After a system reset: true (and in debug state) when vector catch
    // halts the core at the reset vector.
    bool catch_reset();
    // The core came out of a reset (S_RESET_ST); locked up if its reset
    // vector leads nowhere (an erased flash).
    void reset_done(bool locked_up);
    // The core locks up (again: resumed from a halt with the PC still where
    // the lock-up left it).
    void lock_up() { locked_up_ = true; }
    // A debugger attaches (C_DEBUGEN set) or goes away: then the core leaves
    // debug state and runs on, as no debugger had ever stopped it.
    void attach(bool on);

protected:
    uint32_t on_read(const RegisterInfo& info, uint32_t stored) override;
    void on_write(const RegisterInfo& info, uint32_t old_value, uint32_t written) override;

private:
    std::function<uint32_t(int)> read_core_;
    std::function<void(int, uint32_t)> write_core_;
    bool halted_ = false;
    bool step_pending_ = false;
    bool reset_seen_ = false;  // S_RESET_ST, until DHCSR is read
    bool locked_up_ = false;
};

// The breakpoint and watchpoint units: their comparators change through the
// bus, and the core hears of every change.
class ComparatorUnit : public Peripheral {
public:
    using Peripheral::Peripheral;
    bool kept_by_system_reset() const override { return true; }
    void on_change(std::function<void()> listener) { listener_ = std::move(listener); }

protected:
    void changed() {
        if (listener_) listener_();
    }

private:
    std::function<void()> listener_;
};

// A breakpoint comparator matches the halfword at its address.
class Fpb : public ComparatorUnit {
public:
    static constexpr uint32_t kBase = 0xE000'2000u;
    static constexpr int kComparators = 4;
    enum Offset : uint32_t { CTRL = 0x00, REMAP = 0x04, COMP0 = 0x08 };
    explicit Fpb(Chip& chip);

    // The halfword addresses that halt the core before their instruction
    // (none while the unit is off).
    std::vector<uint32_t> breakpoints() const;
    // `held` becomes the unit's breakpoints; returns every address whose
    // breakpoint may have come or gone.
    std::set<uint32_t> update(std::set<uint32_t>& held) const;

protected:
    uint32_t on_read(const RegisterInfo& info, uint32_t stored) override;
    void on_write(const RegisterInfo& info, uint32_t old_value, uint32_t written) override;
};

class Dwt : public ComparatorUnit {
public:
    static constexpr uint32_t kBase = 0xE000'1000u;
    static constexpr int kComparators = 2;
    enum Offset : uint32_t { CTRL = 0x00, PCSR = 0x1C, COMP0 = 0x20, MASK0 = 0x24, FUNCTION0 = 0x28, DEVARCH = 0xFBC };
    explicit Dwt(Chip& chip);

    struct Watch {
        uint32_t address, length;
        WatchKind kind;
        bool operator==(const Watch&) const = default;
    };
    std::vector<Watch> watchpoints() const;
    // A watchpoint halted the core (MATCHED of the comparators it covers).
    void matched(uint32_t address);

protected:
    uint32_t on_read(const RegisterInfo& info, uint32_t stored) override;
    void on_write(const RegisterInfo& info, uint32_t old_value, uint32_t written) override;
};

class Dbgmcu : public Peripheral {
public:
    static constexpr uint32_t kBase = 0x4001'5800u;
    static constexpr uint32_t kIdcode = 0x1000'6466u;  // REV_ID 0x1000 (revision A), DEV_ID 0x466
    enum Offset : uint32_t { IDCODE = 0x00, CR = 0x04, APB_FZ1 = 0x08, APB_FZ2 = 0x0C };
    explicit Dbgmcu(Chip& chip);
    bool kept_by_system_reset() const override { return true; }
};

}  // namespace sim
