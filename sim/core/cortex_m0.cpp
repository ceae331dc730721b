// The core's run loop: blocks, their cost and time, the points where an
// exception is taken, idle fast-forward, and the Machine interface.
#include "cortex_m0.h"

#include <unicorn/unicorn.h>

#include <algorithm>

#include "debug_registers.h"
#include "register_block.h"

namespace sim {

namespace {
constexpr uint32_t kStopAddress = 0xFFFF'FFFCu;  // never executed: the engine's "until"
constexpr uint16_t kWfi = 0xBF30;
bool is_bkpt(uint16_t hw) { return (hw & 0xFF00u) == 0xBE00u; }
}  // namespace

// ------------------------------------------------------------------ interface

void CortexM0::set_analog_input(int channel, AnalogInput source) { chip_->set_analog_input(channel, std::move(source)); }
void CortexM0::drive_input(Pin pin, bool level, Picos when) { chip_->drive_input(pin, level, when); }
void CortexM0::set_board_pull(Pin pin, bool up) { chip_->set_board_pull(pin, up); }
void CortexM0::add_observer(PinObserver* observer) { chip_->add_observer(observer); }
void CortexM0::add_register_observer(uint32_t address, RegisterObserver* observer) {
    chip_->add_register_observer(address, observer);
}

std::optional<uint32_t> CortexM0::symbol_address(const std::string& name) const { return image_.symbol(name); }

std::optional<std::string> CortexM0::function_at(uint32_t address) const {
    if (const ElfFunction* f = image_.function_at(address)) return f->name;
    return std::nullopt;
}

std::vector<uint8_t> CortexM0::read_memory(uint32_t address, uint32_t length) const { return chip_->copy_memory(address, length); }

std::optional<uint32_t> CortexM0::peek_register(uint32_t address) const { return chip_->peek_register(address); }

MachineStats CortexM0::stats() const {
    MachineStats s;
    s.core = core_name(CoreKind::Unicorn);
    s.cycles = cycles_;
    s.instructions = instructions_;
    s.peak_stack_bytes = stack_.peak_bytes();
    s.idle_time = idle_;
    s.unsure_accesses = unsure_accesses_;
    return s;
}

// ------------------------------------------------------------------ time

void CortexM0::add_cycles(uint64_t cycles) {
    cycles_ += cycles;
    chip_->advance_to(chip_->now() + cycles * cycle_ps_);
}

void CortexM0::retire_block() {
    if (!in_block_) return;
    in_block_ = false;
    chip_->advance_to(block_start_ + (block_cycles_ - credit_) * block_ps_);
}

void CortexM0::fast_forward_idle(uint32_t address, uint32_t size) {
    // Nothing changes until the next event: jump there (or to the run's end).
    const Picos before = chip_->now();
    const Picos next = std::min(chip_->events().next_time(), until_);
    if (next <= before) return;
    const uint64_t cycles = (next - before + cycle_ps_ - 1) / cycle_ps_;
    add_cycles(cycles);
    idle_ += chip_->now() - before;
    report_cost(address, size, 0, cycles);
}

// ------------------------------------------------------------------ cost reports

void CortexM0::report_cost(uint32_t address, uint32_t size, uint32_t instructions, uint64_t cycles) {
    for (CostObserver* o : cost_observers_) o->cycles_spent(address, size, instructions, cycles);
}

void CortexM0::flush_block_cost() {
    if (!pending_cost_.valid) return;
    pending_cost_.valid = false;
    report_cost(pending_cost_.address, pending_cost_.size, pending_cost_.instructions, pending_cost_.cycles);
}

// ------------------------------------------------------------------ the run loop

RunResult CortexM0::run_until(Picos until) {
    for (;;) {
        switch (run(until)) {
        case Stop::Reached: return RunResult{StopReason::ReachedTime, {}, halted_};
        case Stop::Fault: return stopped();
        case Stop::Halted: halt_.reset(); break;  // a breakpoint left set: run on through it
        }
    }
}

CortexM0::Stop CortexM0::run(Picos until) {
    if (chip_->faulted()) return Stop::Fault;
    until_ = until;
    poll_at_ = interrupt_ != nullptr ? std::min(until, chip_->now() + 4096 * cycle_ps_) : until;
    for (;;) {
        // A halt inside a block resumes with its rest, before anything else.
        if (!continuation_) {
            chip_->run_due();
            if (chip_->faulted()) return Stop::Fault;
            if (chip_->now() >= until) return Stop::Reached;
            if (interrupt_ != nullptr && interrupt_->load()) {
                halt_ = DebugHalt{HaltReason::Interrupted, next_pc_, {}};
                return Stop::Halted;
            }

            // Resumed from a halt out of lock-up, the PC still there: locked up again.
            if (next_pc_ == kLockupPc) chip_->core_debug().lock_up();
            if (chip_->core_debug().locked_up()) {
                // Nothing runs; the chip's time goes on to its next event.
                if (stepping_) {
                    halt_ = DebugHalt{HaltReason::Step, next_pc_, {}};
                    return Stop::Halted;
                }
                fast_forward_idle(next_pc_, 0);
                continue;
            }

            if (sleeping_) {
                // WFI wakes on an exception that would preempt if PRIMASK were 0.
                if (chip_->exceptions().preempting(false) == 0) {
                    fast_forward_idle(next_pc_ - 2, 2);
                    if (stepping_) {
                        halt_ = DebugHalt{HaltReason::Step, next_pc_, {}};
                        return Stop::Halted;
                    }
                    continue;
                }
                sleeping_ = false;
            }

            // Take the most urgent exception that preempts the current
            // context (none while a step holds them off).
            if (int e = stepping_ ? 0 : chip_->exceptions().preempting(primask())) {
                skip_breakpoint_.reset();
                enter_exception(e);
                if (chip_->faulted()) return Stop::Fault;
            }
        }

        switch (run_blocks()) {
        case Ran::Fault: return Stop::Fault;
        case Ran::Halted: return Stop::Halted;
        case Ran::Return:
            // A load of an EXC_RETURN value into PC in Handler mode.
            exception_return(next_pc_ | 1u);
            if (chip_->faulted()) return Stop::Fault;
            break;
        case Ran::Sleep:
            sleeping_ = true;  // WFI: sleep until an interrupt is pending
            if (stepping_) halt_ = DebugHalt{HaltReason::Step, next_pc_, {}};
            break;
        case Ran::Block: break;
        }
        if (reset_if_requested()) {
            // Halted at the reset vector with vector catch, else as DHCSR says.
            if (!halt_ && (stepping_ || chip_->core_debug().halted()))
                halt_ = DebugHalt{stepping_ ? HaltReason::Step : HaltReason::Interrupted, next_pc_, {}};
        }
        if (halt_) return Stop::Halted;
    }
}

CortexM0::Ran CortexM0::run_blocks() {
    stop_requested_ = false;
    resume_pc_.reset();
    // The first block looks at the pending state (PRIMASK may be cleared
    // by the code before any exception state changes again).
    check_interrupts_ = true;
    if (!continuation_) current_ = nullptr;
    if (!changed_code_.empty()) drop_changed_code();
    const uc_err err = uc_emu_start(uc_, next_pc_ | 1u, kStopAddress, 0, 0);
    if (!flash_cells_.empty()) restore_flash_cells();
    const uint32_t pc = resume_pc_.value_or(register_value(UC_ARM_REG_PC));
    next_pc_ = pc;
    // Halted inside a block: it stays in flight, its cost not yet reported.
    if (continuation_ && !chip_->faulted()) return Ran::Halted;
    continuation_ = false;
    if (to_trace_ != nullptr) {
        // A block had an access in doubt: it is followed instruction by instruction from now on.
        if (!to_trace_->traced) trace_block(*to_trace_);
        to_trace_ = nullptr;
    }
    const bool returning = err == UC_ERR_EXCEPTION && pc >= 0xFFFF'FFF0u;
    if (!returning) retire_block();  // a return retires its block itself
    if (!cost_observers_.empty()) flush_block_cost();
    if (chip_->faulted()) return Ran::Fault;
    if (returning) return Ran::Return;
    if (err == UC_ERR_EXCEPTION && is_bkpt(fetch16(pc))) {
        // Into debug state with a debugger attached and driving the core, the PC on the BKPT.
        if ((interrupt_ != nullptr || stepping_) && chip_->core_debug().debugger_attached()) {
            if (!halt_) halt_ = DebugHalt{HaltReason::Breakpoint, pc, {}};  // (else a watchpoint hit first)
            return Ran::Block;
        }
        fail("BKPT at PC " + hex32(pc) + " with no debugger attached (a HardFault on the chip)" + where());
        return Ran::Fault;
    }
    if (err != UC_ERR_OK) {
        fail(engine_error(err, pc));
        return Ran::Fault;
    }
    if (stop_requested_) return Ran::Block;
    if (fetch16(pc - 2) == kWfi) return Ran::Sleep;
    fail("the CPU stopped at PC " + hex32(pc) + " for no known reason");
    return Ran::Fault;
}

bool CortexM0::keep_going() {
    // The block hook reached poll_at_: the run's end, or a look at the
    // debugger's interrupt flag.
    if (chip_->now() >= until_) return false;
    if (interrupt_ != nullptr && interrupt_->load()) {
        halt_ = DebugHalt{HaltReason::Interrupted, 0, {}};
        return false;
    }
    poll_at_ = std::min(until_, chip_->now() + 4096 * cycle_ps_);
    return true;
}

bool CortexM0::check_interrupts_in_block() {
    ExceptionState& ex = chip_->exceptions();
    const int e = ex.highest_pending();
    if (e == 0 || ex.priority(e) >= ex.execution_priority(false)) {
        check_interrupts_ = false;
        return false;
    }
    // Something could preempt; PRIMASK decides, and CPSIE i can clear it at
    // any instruction, so keep looking at every block while it is masked.
    return !primask();
}

[[gnu::always_inline]] inline bool CortexM0::stop_at_block_start() {
    if (chip_->faulted()) return true;
    if (stepping_) return false;  // a step runs its instruction, whatever is pending or due
    return (chip_->now() >= poll_at_ && !keep_going()) || (check_interrupts_ && check_interrupts_in_block());
}

void CortexM0::on_block(uint64_t address64, uint32_t size) {
    if (!flash_cells_.empty()) restore_flash_cells();
    if (stop_requested_) return;  // this block will not run now: it is accounted when it does
    const uint32_t address = static_cast<uint32_t>(address64);
    if (continuation_) {
        continuation_ = false;  // the rest of the block a halt stopped inside: already accounted
        return;
    }
    if (halt_) {  // a watchpoint hit in the block before
        stop_before(address);
        return;
    }
    if (!cost_observers_.empty()) flush_block_cost();

    // The block before has completed: time moves to its end, and the
    // events due by the start of this block run.
    retire_block();
    // (A block to trace is hooked, and code that changed is dropped, between runs.)
    if (stop_at_block_start() || to_trace_ != nullptr || !changed_code_.empty()) {
        stop_before(address);
        return;
    }

    const BlockCost& b = blocks_.get(address, size, [this](uint32_t a) { return fetch16(a); });
    // The lowest SP this block reaches (from its pushes), and the SP a
    // register move set in the block before.
    if (stack_.wants_sp(b)) {
        const std::string overflow = stack_.note_block(b, register_value(UC_ARM_REG_SP));
        if (!overflow.empty()) {
            chip_->fault(overflow + where());
            stop_before(address);
            return;
        }
    } else {
        stack_.skip_block(b);
    }
    if (b.idle && !stepping_) {
        // A branch to itself: nothing changes until the next event.
        if (current_exception() != 0) {
            chip_->fault("the image spins at " + hex32(address) + " in the handler of exception " +
                         std::to_string(current_exception()) + " (a fault or unexpected-interrupt handler)");
            stop_before(address);
            return;
        }
        // With interrupts masked nothing can wake it: the image has halted.
        if (primask() && !halted_) halted_ = ImageHalt{address, chip_->now()};
        // Stopped after the skip has reached the event, the run goes on with
        // this block's own run, not a second skip (so that a run stopped
        // and resumed here is the same as one not stopped).
        if (idle_skipped_ != address) {
            const Picos due = chip_->events().next_time();
            fast_forward_idle(address, size);
            if (stop_at_block_start()) {
                if (chip_->now() >= due) idle_skipped_ = address;
                stop_before(address);
                return;
            }
        }
    }
    idle_skipped_.reset();

    fetch_.block_cycles(b, timing_);
    const uint64_t cost = timing_.cycles;
    current_ = &b;
    in_block_ = true;
    block_start_ = chip_->now();
    block_ps_ = cycle_ps_;
    block_cycles_ = cost;
    credit_ = 0;
    access_index_ = 0;
    stable_read_ = 0;
    traced_pc_ = 0;
    instructions_ += b.instructions;
    cycles_ += cost;
    if (!cost_observers_.empty()) pending_cost_ = {address, size, b.instructions, cost, true};
}

// ------------------------------------------------------------------ peripheral accesses

void CortexM0::prepare_access(uint32_t address, unsigned size, bool write, bool ioport) {
    // Time of this access: the block's start plus the cycles up to its data
    // phase, less a cycle for each single-cycle port access before it in the
    // block.
    Picos t = chip_->now();
    access_pc_.reset();
    if (in_block_) {
        if (const BlockCost::Access* a = find_access(address, access_kind(write, size))) {
            access_pc_ = a->pc;
            const uint64_t offset = timing_.offset_of(*a);
            const uint64_t at = std::min(offset - std::min(offset, credit_), block_cycles_ - credit_);
            t = std::max(t, block_start_ + at * block_ps_);
        }
    }
    chip_->advance_to(t);
    chip_->current_access_address = address;
    // The IOPORT answers in one cycle where the bus takes two: the rest of
    // the block runs a cycle earlier.
    if (ioport && in_block_ && block_start_ + (block_cycles_ - credit_) * block_ps_ >= t + block_ps_) {
        ++credit_;
        cycles_ -= 1;
        if (pending_cost_.valid) pending_cost_.cycles -= 1;
    }
}

uint32_t CortexM0::low_register(unsigned r) const {
    static constexpr int kRegs[8] = {UC_ARM_REG_R0, UC_ARM_REG_R1, UC_ARM_REG_R2, UC_ARM_REG_R3,
                                     UC_ARM_REG_R4, UC_ARM_REG_R5, UC_ARM_REG_R6, UC_ARM_REG_R7};
    return register_value(kRegs[r & 7u]);
}

bool CortexM0::access_matches(const BlockCost::Access& a, uint32_t address, size_t kind) const {
    using Known = BlockCost::Access::Known;
    if (a.known == Known::NotPeripheral || a.kind != kind) return false;
    const auto reg = [this](unsigned r) {
        const uint8_t bit = static_cast<uint8_t>(1u << (r & 7u));
        if (!(current_->stable_regs & bit)) return low_register(r);
        if (!(stable_read_ & bit)) {
            stable_values_[r & 7u] = low_register(r);
            stable_read_ |= bit;
        }
        return stable_values_[r & 7u];
    };
    const auto none = [](unsigned) { return 0u; };
    auto range = a.known == Known::Peripheral ? access_range(a.hw, none) : access_range(a.hw, reg);
    if (!range) return false;
    if (a.known == Known::Peripheral) range->address = a.address;
    // An LDM/STM makes one access per word and may already have written its base back.
    return address - range->address < range->bytes || ((a.hw >> 12) == 0xC && range->address - address - 1 < range->bytes);
}

const BlockCost::Access* CortexM0::find_access(uint32_t address, size_t kind) {
    const std::vector<BlockCost::Access>& accesses = current_->accesses;
    if (current_->traced && traced_pc_ != 0) {
        // The block's code hook names the instruction (once the engine runs
        // the block translated with it).
        for (const BlockCost::Access& a : accesses)
            if (a.pc == traced_pc_) return &a;
        return nullptr;
    }
    // The engine reports the block, not the instruction: the access is the
    // first not yet passed that may reach a peripheral, of the kind the
    // engine reports, whose address is this one (see BlockCost::ambiguous).
    for (size_t j = access_index_; j < accesses.size(); ++j) {
        const BlockCost::Access& a = accesses[j];
        // The last one of its kind that may reach a peripheral must be it.
        const bool only = a.kind == kind && a.last_of_kind && (a.hw >> 12) != 0xC;
        if (!only && !access_matches(a, address, kind)) continue;
        access_index_ = (accesses[j].hw >> 12) == 0xC ? j : j + 1;  // an LDM/STM goes on with its next word
        if (current_->ambiguous && accesses[j].known == BlockCost::Access::Known::No) {
            // A later access matching too, after a register of this one's
            // address was written, leaves it in doubt: the block is followed
            // instruction by instruction from its next run on.
            for (size_t k = accesses[j].clobbered_from; k < accesses.size(); ++k) {
                if (access_matches(accesses[k], address, kind)) {
                    ++unsure_accesses_;
                    to_trace_ = current_;
                    break;
                }
            }
        }
        return &accesses[j];
    }
    return nullptr;
}

void CortexM0::trace_block(const BlockCost& b) {
    // A code hook over the block's instructions, so that each peripheral
    // access knows its own; the block is translated again with it.
    b.traced = true;
    add_trace_hook(b.address, b.size);
    remove_translations(b.address, b.size);
}

}  // namespace sim
