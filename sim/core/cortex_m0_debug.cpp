// Debug control of the core (debug_target.h): registers in gdb's M-profile
// numbering, memory, breakpoints as code hooks on their instruction,
// watchpoints as memory hooks on RAM (only while set), single step and
// resume on the run loop.
#include <unicorn/unicorn.h>

#include <cstring>

#include "cortex_m0.h"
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
    if (n == 16) value = (register_value(UC_ARM_REG_XPSR) & ~kXpsrFlags) | (value & kXpsrFlags);  // the mode stays
    set_reg(r, value);
}

// ------------------------------------------------------------------ memory

MemoryResult CortexM0::read_memory(uint32_t address, uint8_t* out, uint32_t length) {
    for (uint32_t i = 0; i < length; ++i) {
        const uint32_t a = address + i;
        if (a < address) return MemoryResult::Unmapped;  // wrapped past the top
        if (a >= kRamBase && a - kRamBase < kRamSize) {
            out[i] = chip_->ram()[a - kRamBase];
        } else if (a >= kFlashBase && a - kFlashBase < kFlashSize) {
            out[i] = chip_->flash()[a - kFlashBase];
        } else if (a < kFlashSize) {
            out[i] = chip_->flash()[a];  // the boot alias
        } else if (const auto word = peek_register(a & ~3u)) {
            out[i] = static_cast<uint8_t>(*word >> (8 * (a & 3u)));
        } else {
            return MemoryResult::Unmapped;
        }
    }
    return MemoryResult::Ok;
}

MemoryResult CortexM0::write_memory(uint32_t address, const uint8_t* data, uint32_t length) {
    if (length == 0) return MemoryResult::Ok;
    if (in_ram(address, length)) {
        std::memcpy(&chip_->ram()[address - kRamBase], data, length);
        remove_translations(address, length);  // code run from RAM is translated again
        return MemoryResult::Ok;
    }
    for (uint32_t i = 0; i < length; ++i) {
        const uint32_t a = address + i;
        const bool flash = (a >= kFlashBase && a - kFlashBase < kFlashSize) || a < kFlashSize;
        if (!flash && !peek_register(a & ~3u)) return MemoryResult::Unmapped;
    }
    return MemoryResult::ReadOnly;
}

// ------------------------------------------------------------------ breakpoints and watchpoints

void CortexM0::set_breakpoint(uint32_t address, bool on) {
    address &= ~1u;
    const auto it = breakpoints_.find(address);
    if (on == (it != breakpoints_.end())) return;
    if (on) {
        uc_hook hook = 0;
        uc_hook_add(uc_, &hook, UC_HOOK_CODE, reinterpret_cast<void*>(breakpoint_hook), this, address, address);
        breakpoints_[address] = hook;
    } else {
        uc_hook_del(uc_, it->second);
        breakpoints_.erase(it);
    }
    remove_translations(address, 2);
}

bool CortexM0::set_watchpoint(uint32_t address, uint32_t length, WatchKind kind, bool on) {
    if (length == 0 || !in_ram(address, length)) return false;
    for (auto it = watches_.begin(); it != watches_.end(); ++it) {
        if (it->address != address || it->length != length || it->kind != kind) continue;
        if (on) return true;
        uc_hook_del(uc_, it->hook);
        watches_.erase(it);
        return true;
    }
    if (!on) return false;
    const int type = kind == WatchKind::Write  ? UC_HOOK_MEM_WRITE
                     : kind == WatchKind::Read ? UC_HOOK_MEM_READ
                                               : UC_HOOK_MEM_READ | UC_HOOK_MEM_WRITE;
    // An access that starts up to 3 bytes before the range still touches it.
    const uint32_t first = address - std::min<uint32_t>(3, address - kRamBase);
    uc_hook hook = 0;
    if (uc_hook_add(uc_, &hook, type, reinterpret_cast<void*>(watch_hook), this, first, uint64_t{address} + length - 1) != UC_ERR_OK)
        return false;
    watches_.push_back({address, length, kind, hook});
    return true;
}

void CortexM0::on_breakpoint(uint32_t address) {
    if (stepping_) return;  // the step halts by itself
    if (skip_breakpoint_ == address) {
        skip_breakpoint_.reset();
        return;
    }
    if (!breakpoints_.count(address) || halt_) return;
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
        if (!kind || !overlaps || halt_) continue;
        // The engine cannot stop inside a block from a memory hook (it would
        // resume at the block's start): the halt waits for the next block.
        halt_ = DebugHalt{HaltReason::Watchpoint, std::max(address, w.address), {}};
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
    return h;
}

DebugHalt CortexM0::step() {
    if (chip_->faulted()) return halt_of(Stop::Fault);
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
    halt_.reset();
    if (breakpoints_.count(next_pc_) && last_halt_pc_ == next_pc_) skip_breakpoint_ = next_pc_;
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
    std::string error;
    reset_core(error);  // the image's vectors were checked at load
}

}  // namespace sim
