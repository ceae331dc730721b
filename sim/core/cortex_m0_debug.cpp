// Debug control of the core (debug_target.h): registers in gdb's M-profile
// numbering, memory, breakpoints as code hooks on their instruction,
// watchpoints as memory hooks on RAM (only while set), single step and
// resume on the run loop.
#include <unicorn/unicorn.h>

#include <algorithm>
#include <cstring>

#include "cortex_m0.h"
#include "debug_registers.h"
#include "power_flash.h"
#include "register_block.h"

namespace sim {

namespace {

constexpr uint32_t kXpsrFlags = 0xF800'0000u;  // N Z C V Q: what a debugger may change

void breakpoint_hook(uc_engine*, uint64_t address, uint32_t, void* user) {
    static_cast<CortexM0*>(user)->on_breakpoint(static_cast<uint32_t>(address));
}

void step_hook(uc_engine*, uint64_t address, uint32_t, void* user) {
    static_cast<CortexM0*>(user)->on_step_hook(static_cast<uint32_t>(address));
}

void watch_hook(uc_engine*, uc_mem_type type, uint64_t address, int size, int64_t, void* user) {
    static_cast<CortexM0*>(user)->on_watch(static_cast<uint32_t>(address), size, type == UC_MEM_WRITE);
}

int uc_register_of(int n) {
    static constexpr int kLow[13] = {UC_ARM_REG_R0, UC_ARM_REG_R1, UC_ARM_REG_R2,  UC_ARM_REG_R3,  UC_ARM_REG_R4,
                                     UC_ARM_REG_R5, UC_ARM_REG_R6, UC_ARM_REG_R7,  UC_ARM_REG_R8,  UC_ARM_REG_R9,
                                     UC_ARM_REG_R10, UC_ARM_REG_R11, UC_ARM_REG_R12};
    if (n >= 0 && n < 13) return kLow[n];
    switch (n) {
    case 13: return UC_ARM_REG_SP;
    case 14: return UC_ARM_REG_LR;
    case 16: return UC_ARM_REG_XPSR;
    case 17: return UC_ARM_REG_MSP;
    case 18: return UC_ARM_REG_PSP;
    case 19: return UC_ARM_REG_PRIMASK;
    case 20: return UC_ARM_REG_CONTROL;
    default: return UC_ARM_REG_INVALID;
    }
}

bool in_ram(uint32_t address, uint32_t length) {
    return address >= kRamBase && uint64_t{address} + length <= uint64_t{kRamBase} + kRamSize;
}

}  // namespace

// ------------------------------------------------------------------ registers

uint32_t CortexM0::read_register(int n) {
    if (n == 15) return next_pc_;
    const int r = uc_register_of(n);
    if (r == UC_ARM_REG_INVALID) return 0;
    uint32_t v = register_value(r);
    if (n == 16) v |= 1u << 24;  // the Thumb bit, always set on this core
    return v;
}

void CortexM0::write_register(int n, uint32_t value) {
    if (n == 15) {
        // A new PC ends the block a halt stopped inside: time moves to its end.
        if (continuation_) {
            continuation_ = false;
            retire_block();
            if (!cost_observers_.empty()) flush_block_cost();
        }
        next_pc_ = value & ~1u;
        skip_breakpoint_.reset();
        last_halt_pc_.reset();
        return;
    }
    const int r = uc_register_of(n);
    if (r == UC_ARM_REG_INVALID) return;
    if (n == 13 || n == 17 || n == 18) stack_.suspend();  // until the next reset
    if (n == 16) value = (register_value(UC_ARM_REG_XPSR) & ~kXpsrFlags) | (value & kXpsrFlags);  // the mode stays
    set_reg(r, value);
}

// ------------------------------------------------------------------ memory

MemoryResult CortexM0::read_memory(uint32_t address, uint8_t* out, uint32_t length) {
    return chip_->debug_read(address, out, length);
}

MemoryResult CortexM0::write_memory(uint32_t address, const uint8_t* data, uint32_t length) {
    const MemoryResult result = chip_->debug_write(address, data, length);
    memory_written(address, length);
    return result;
}

MemoryResult CortexM0::read_bus(uint32_t address, unsigned size, uint32_t& value) {
    return chip_->debug_read(address, size, value);
}

MemoryResult CortexM0::write_bus(uint32_t address, unsigned size, uint32_t value) {
    const MemoryResult result = chip_->debug_write(address, size, value);
    memory_written(address, size);
    return result;
}

void CortexM0::memory_written(uint32_t address, uint32_t length) {
    // Code run from RAM is translated again; a reset the write asked for
    // happens now, the core standing between two instructions.
    const uint64_t end = uint64_t{address} + length;
    if (address < kRamBase + kRamSize && end > kRamBase) {
        const uint32_t from = std::max(address, kRamBase);
        const uint32_t to = static_cast<uint32_t>(std::min<uint64_t>(end, uint64_t{kRamBase} + kRamSize));
        remove_translations(from, to - from);
        blocks_.forget(from, to - from);
    }
    reset_if_requested();
}

// ------------------------------------------------------------------ breakpoints and watchpoints

void CortexM0::set_breakpoint(uint32_t address, bool on) {
    address &= ~1u;
    if (on) breakpoints_.insert(address);
    else breakpoints_.erase(address);
    sync_hook(address);
}

void CortexM0::sync_hook(uint32_t address) {
    const bool wanted = breakpoints_.count(address) || fpb_breakpoints_.count(address);
    const auto it = breakpoint_hooks_.find(address);
    if (wanted == (it != breakpoint_hooks_.end())) return;
    if (wanted) {
        uc_hook hook = 0;
        uc_hook_add(uc_, &hook, UC_HOOK_CODE, reinterpret_cast<void*>(breakpoint_hook), this, address, address);
        breakpoint_hooks_[address] = hook;
    } else {
        uc_hook_del(uc_, it->second);
        breakpoint_hooks_.erase(it);
    }
    remove_translations(address, 2);
}

void CortexM0::sync_fpb() {
    for (const uint32_t address : chip_->fpb().update(fpb_breakpoints_)) sync_hook(address);
}

bool CortexM0::set_watchpoint(uint32_t address, uint32_t length, WatchKind kind, bool on) {
    return on ? add_watch(address, length, kind, false) : remove_watch(address, length, kind, false);
}

bool CortexM0::add_watch(uint32_t address, uint32_t length, WatchKind kind, bool dwt) {
    if (length == 0 || !in_ram(address, length)) return false;
    for (const Watch& w : watches_)
        if (w.address == address && w.length == length && w.kind == kind && w.dwt == dwt) return true;
    const int type = kind == WatchKind::Write  ? UC_HOOK_MEM_WRITE
                     : kind == WatchKind::Read ? UC_HOOK_MEM_READ
                                               : UC_HOOK_MEM_READ | UC_HOOK_MEM_WRITE;
    // An access that starts up to 3 bytes before the range still touches it.
    const uint32_t first = address - std::min<uint32_t>(3, address - kRamBase);
    uc_hook hook = 0;
    if (uc_hook_add(uc_, &hook, type, reinterpret_cast<void*>(watch_hook), this, first, uint64_t{address} + length - 1) != UC_ERR_OK)
        return false;
    watches_.push_back({address, length, kind, hook, dwt});
    return true;
}

bool CortexM0::remove_watch(uint32_t address, uint32_t length, WatchKind kind, bool dwt) {
    for (auto it = watches_.begin(); it != watches_.end(); ++it) {
        if (it->address != address || it->length != length || it->kind != kind || it->dwt != dwt) continue;
        uc_hook_del(uc_, it->hook);
        watches_.erase(it);
        return true;
    }
    return false;
}

void CortexM0::sync_dwt() {
    std::vector<Watch> old;
    for (const Watch& w : watches_)
        if (w.dwt) old.push_back(w);
    for (const Watch& w : old) remove_watch(w.address, w.length, w.kind, true);
    // The comparators on RAM halt the core; the engine watches nothing else.
    for (const Dwt::Watch& w : chip_->dwt().watchpoints()) add_watch(w.address, w.length, w.kind, true);
}

void CortexM0::on_breakpoint(uint32_t address) {
    if (stepping_) return;  // the step halts by itself
    if (skip_breakpoint_ == address) {
        skip_breakpoint_.reset();
        return;
    }
    // The FPB's comparators halt only while a debugger is attached.
    const bool wanted = breakpoints_.count(address) || (fpb_breakpoints_.count(address) && chip_->core_debug().debugger_attached());
    if (!wanted || halt_) return;
    halt_ = DebugHalt{HaltReason::Breakpoint, address, {}};
    continuation_ = in_block_;
    stop_before(address);
}

void CortexM0::on_step_hook(uint32_t address) {
    if (++step_seen_ < 2 || halt_) return;  // the first call is the instruction being stepped
    halt_ = DebugHalt{HaltReason::Step, address, {}};
    continuation_ = in_block_;
    stop_before(address);
}

void CortexM0::on_watch(uint32_t address, int size, bool write) {
    for (const Watch& w : watches_) {
        const bool kind = w.kind == WatchKind::Access || (w.kind == WatchKind::Write) == write;
        const bool overlaps = address < w.address + w.length && address + static_cast<uint32_t>(size) > w.address;
        if (!kind || !overlaps || halt_ || (w.dwt && !chip_->core_debug().debugger_attached())) continue;
        // The engine cannot stop inside a block from a memory hook (it would
        // resume at the block's start): the halt waits for the next block.
        halt_ = DebugHalt{HaltReason::Watchpoint, std::max(address, w.address), {}};
        if (w.dwt) chip_->dwt().matched(halt_->address);
        return;
    }
}

// ------------------------------------------------------------------ run control

DebugHalt CortexM0::halt_of(Stop stop) {
    DebugHalt h{HaltReason::ReachedTime, next_pc_, {}};
    if (stop == Stop::Fault) h = DebugHalt{HaltReason::Fault, next_pc_, chip_->fault_message()};
    if (stop == Stop::Halted && halt_) h = *halt_;
    halt_.reset();
    // A resume from here passes a breakpoint at this PC once; a run slice
    // that merely ended here does not.
    if (h.reason == HaltReason::ReachedTime) last_halt_pc_.reset();
    else last_halt_pc_ = next_pc_;
    chip_->core_debug().core_stopped(h.reason);  // as DHCSR and DFSR show it
    return h;
}

DebugHalt CortexM0::step() {
    if (chip_->faulted()) return halt_of(Stop::Fault);
    chip_->core_debug().leave_debug_state();
    halt_.reset();
    stepping_ = true;
    step_seen_ = 0;
    uc_hook hook = 0;
    // The engine instruments a code hook only into blocks it translates
    // after the hook was added: drop every translation on the way in, so the
    // block being stepped calls it, and on the way out, so no block goes on
    // calling a hook that is gone.
    uc_hook_add(uc_, &hook, UC_HOOK_CODE, reinterpret_cast<void*>(step_hook), this, 1, 0);
    uc_ctl_flush_tlb(uc_);
    const Stop stop = run(kNever);
    uc_hook_del(uc_, hook);
    uc_ctl_flush_tlb(uc_);
    stepping_ = false;
    return halt_of(stop);
}

DebugHalt CortexM0::resume(Picos until, const std::atomic<bool>& interrupt) {
    if (chip_->faulted()) return halt_of(Stop::Fault);
    chip_->core_debug().leave_debug_state();
    halt_.reset();
    if (breakpoint_hooks_.count(next_pc_) && last_halt_pc_ == next_pc_) skip_breakpoint_ = next_pc_;
    interrupt_ = &interrupt;
    const Stop stop = run(until);
    interrupt_ = nullptr;
    skip_breakpoint_.reset();
    return halt_of(stop);
}

void CortexM0::reset() {
    // The block a halt stopped inside ends first: time goes on.
    continuation_ = false;
    retire_block();
    if (!cost_observers_.empty()) flush_block_cost();
    halt_.reset();
    halted_.reset();  // a firmware that halted itself starts again
    chip_->reset();
    active_.clear();
    sleeping_ = false;
    idle_skipped_.reset();
    fetch_ = FetchTiming{};
    fetch_.configure(chip_->flash_interface());
    current_ = nullptr;
    reset_core();
    stack_.resume();
}

bool CortexM0::reset_if_requested() {
    if (!chip_->system_reset_requested()) return false;
    reset();
    if (chip_->core_debug().catch_reset()) halt_ = DebugHalt{HaltReason::VectorCatch, next_pc_, {}};
    return true;
}

void CortexM0::attach_debugger(bool on) { chip_->core_debug().attach(on); }
DebugTarget::ProbeState CortexM0::probe_state() { return chip_->probe_state(); }
void CortexM0::run_halted(Picos until) { chip_->run_halted(until); }

void CortexM0::erase_flash() {
    chip_->flash_interface().erase_now();
    reset();
}

}  // namespace sim
