// Debug control of the core (debug_target.h): registers in gdb's M-profile
// numbering, memory, breakpoints as a mark on the decoded instruction (no
// cost while running), watchpoints checked on the accesses themselves, a
// step of exactly one instruction, resume and reset.
#include <algorithm>
#include <cstring>

#include "debug_registers.h"
#include "m0_core.h"
#include "power_flash.h"
#include "register_block.h"

namespace sim {

using m0::Kind;

namespace {
constexpr uint32_t kXpsrFlags = 0xF000'0000u;  // N Z C V: what a debugger may change

bool in_ram(uint32_t address, uint32_t length) {
    return address >= kRamBase && uint64_t{address} + length <= uint64_t{kRamBase} + kRamSize;
}
}  // namespace

// ------------------------------------------------------------------ registers

uint32_t M0Core::read_register(int n) {
    if (n >= 0 && n <= 14) return r_[static_cast<size_t>(n)];
    switch (n) {
    case 15: return pc();
    case 16: return xpsr();
    case 17: return sp_is_psp_ ? other_sp_ : r_[13];
    case 18: return sp_is_psp_ ? r_[13] : other_sp_;
    case 19: return primask_ & 1u;
    case 20: return control_ & 3u;
    default: return 0;
    }
}

void M0Core::write_register(int n, uint32_t value) {
    if (n >= 0 && n <= 12) {
        r_[static_cast<size_t>(n)] = value;
    } else if (n == 13) {
        r_[13] = value & ~3u;
        stack_.suspend();  // code of the debugger's: until the next reset
    } else if (n == 14) {
        r_[14] = value;
    } else if (n == 15) {
        if (!cost_observers_.empty()) end_run(pc());
        ip_ = code_at(value & ~1u);
        jumped_to(value & ~1u);
        report_start_ = pc();
        skip_breakpoint_.reset();
        last_halt_pc_.reset();
        idle_skipped_.reset();
    } else if (n == 16) {
        set_flags((xpsr() & ~kXpsrFlags) | (value & kXpsrFlags));  // the mode stays
    } else if (n == 17 || n == 18) {
        ((n == 18) == sp_is_psp_ ? r_[13] : other_sp_) = value & ~3u;
        stack_.suspend();
    } else if (n == 19) {
        primask_ = value & 1u;
        exceptions_may_change();
    } else if (n == 20) {
        control_ = value & 3u;
        use_stack(ipsr_ == 0 && (control_ & 2u));
    } else {
        return;
    }
    if (tracer_ != nullptr) tracer_->state_set(state(), chip_->ram());
}

// ------------------------------------------------------------------ memory

MemoryResult M0Core::read_memory(uint32_t address, uint8_t* out, uint32_t length) {
    chip_->drain_pins();
    return chip_->debug_read(address, out, length);
}

MemoryResult M0Core::write_memory(uint32_t address, const uint8_t* data, uint32_t length) {
    chip_->drain_pins();
    const MemoryResult result = chip_->debug_write(address, data, length);
    debugger_wrote();
    return result;
}

MemoryResult M0Core::read_bus(uint32_t address, unsigned size, uint32_t& value) {
    chip_->drain_pins();
    return chip_->debug_read(address, size, value);
}

MemoryResult M0Core::write_bus(uint32_t address, unsigned size, uint32_t value) {
    chip_->drain_pins();
    const MemoryResult result = chip_->debug_write(address, size, value);
    debugger_wrote();
    return result;
}

void M0Core::debugger_wrote() {
    // (RAM code is dropped as the chip writes RAM: on_ram_write.)
    port_dirty_ = true;
    exceptions_may_change();
    if (tracer_ != nullptr) tracer_->state_set(state(), chip_->ram());
    reset_if_requested();
}

// ------------------------------------------------------------------ breakpoints and watchpoints

void M0Core::set_breakpoint(uint32_t address, bool on) {
    address &= ~1u;
    if (on) breakpoints_.insert(address);
    else breakpoints_.erase(address);
    mark_breakpoint(address);
}

void M0Core::mark_breakpoint(uint32_t address) {
    // The decoded instruction there carries the mark (an undecoded one gets
    // it when it is decoded).
    const bool wanted = breakpoints_.count(address) || fpb_breakpoints_.count(address);
    m0::Op* slot = code_at(address);
    if (slot == &no_code_ || slot->kind == Kind::Undecoded) return;
    if (wanted && slot->kind != Kind::Breakpoint) {
        slot->saved = slot->kind;
        slot->kind = Kind::Breakpoint;
    } else if (!wanted && slot->kind == Kind::Breakpoint) {
        slot->kind = slot->saved;
    }
}

bool M0Core::breakpoint_wanted(uint32_t address) const {
    return breakpoints_.count(address) || (fpb_breakpoints_.count(address) && chip_->core_debug().debugger_attached());
}

void M0Core::sync_fpb() {
    for (const uint32_t address : chip_->fpb().update(fpb_breakpoints_)) mark_breakpoint(address);
}

bool M0Core::set_watchpoint(uint32_t address, uint32_t length, WatchKind kind, bool on) {
    if (length == 0 || !in_ram(address, length)) return false;
    for (auto it = watches_.begin(); it != watches_.end(); ++it) {
        if (it->address != address || it->length != length || it->kind != kind || it->dwt) continue;
        if (!on) watches_.erase(it);
        return true;
    }
    if (!on) return false;
    watches_.push_back({address, length, kind, false});
    return true;
}

void M0Core::sync_dwt() {
    watches_.erase(std::remove_if(watches_.begin(), watches_.end(), [](const Watch& w) { return w.dwt; }), watches_.end());
    // The comparators on RAM halt the core; nothing else is watched.
    for (const Dwt::Watch& w : chip_->dwt().watchpoints())
        if (in_ram(w.address, w.length)) watches_.push_back({w.address, w.length, w.kind, true});
}

// ------------------------------------------------------------------ run control

DebugHalt M0Core::halt_of(Stop stop) {
    DebugHalt h{HaltReason::ReachedTime, pc(), {}};
    if (stop == Stop::Fault) h = DebugHalt{HaltReason::Fault, pc(), chip_->fault_message()};
    if (stop == Stop::Halted && halt_) h = *halt_;
    halt_.reset();
    chip_->core_debug().core_stopped(h.reason);  // as DHCSR and DFSR show it
    // A resume from here passes a breakpoint at this PC once; a run slice
    // that merely ended here does not.
    if (h.reason == HaltReason::ReachedTime) last_halt_pc_.reset();
    else last_halt_pc_ = pc();
    return h;
}

DebugHalt M0Core::step() {
    if (chip_->faulted()) return halt_of(Stop::Fault);
    chip_->core_debug().leave_debug_state();
    halt_.reset();
    stepping_ = true;
    const Stop stop = run(kNever);
    stepping_ = false;
    return halt_of(stop);
}

DebugHalt M0Core::resume(Picos until, const std::atomic<bool>& interrupt) {
    if (chip_->faulted()) return halt_of(Stop::Fault);
    chip_->core_debug().leave_debug_state();
    halt_.reset();
    if (breakpoint_wanted(pc()) && last_halt_pc_ == pc()) skip_breakpoint_ = pc();
    interrupt_ = &interrupt;
    const Stop stop = run(until);
    interrupt_ = nullptr;
    skip_breakpoint_.reset();
    return halt_of(stop);
}

void M0Core::reset() {
    // Core and peripherals to their reset state; memories and time go on.
    sync_clock();
    if (!cost_observers_.empty()) end_run(pc());
    halt_.reset();
    halted_.reset();  // a firmware that halted itself starts again
    last_halt_pc_.reset();
    chip_->reset();
    reset_core();
    stack_.resume();
    if (tracer_ != nullptr) tracer_->state_set(state(), chip_->ram());
}

bool M0Core::reset_if_requested() {
    if (!chip_->system_reset_requested()) return false;
    reset();
    if (chip_->core_debug().catch_reset()) halt_ = DebugHalt{HaltReason::VectorCatch, pc(), {}};
    return true;
}

void M0Core::attach_debugger(bool on) { chip_->core_debug().attach(on); }
DebugTarget::ProbeState M0Core::probe_state() { return chip_->probe_state(); }

void M0Core::run_halted(Picos until) {
    // The chip's time runs on without the core: its clock starts again from there.
    sync_clock();
    chip_->run_halted(until);
    base_ps_ = chip_->now();
    base_cycle_ = cycles_;
}

void M0Core::erase_flash() {
    chip_->flash_interface().erase_now();
    reset();
}

}  // namespace sim
