// The core's run loop: blocks, their cost and time, the points where an
// exception is taken, idle fast-forward, and the Machine interface.
#include "cortex_m0.h"

#include <unicorn/unicorn.h>

#include <algorithm>

#include "register_block.h"

namespace sim {

namespace {
constexpr uint32_t kStopAddress = 0xFFFF'FFFCu;  // never executed: the engine's "until"
constexpr uint16_t kWfi = 0xBF30;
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

std::vector<uint8_t> CortexM0::read_memory(uint32_t address, uint32_t length) const {
    std::vector<uint8_t> out;
    out.reserve(length);
    for (uint32_t i = 0; i < length; ++i) {
        const uint32_t a = address + i;
        if (a >= kRamBase && a - kRamBase < kRamSize) out.push_back(chip_->ram()[a - kRamBase]);
        else if (a >= kFlashBase && a - kFlashBase < kFlashSize) out.push_back(chip_->flash()[a - kFlashBase]);
        else break;
    }
    return out;
}

std::optional<uint32_t> CortexM0::peek_register(uint32_t address) const {
    Peripheral* p = chip_->peripheral_at(address);
    if (p == nullptr || !p->has_register(address - p->base())) return std::nullopt;
    return p->peek((address - p->base()) & ~3u);
}

MachineStats CortexM0::stats() const {
    MachineStats s;
    s.cycles = cycles_;
    s.instructions = instructions_;
    s.peak_stack_bytes = stack_.peak_bytes();
    s.idle_time = idle_;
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
    const Picos next = std::min(chip_->events().next_time(), target_);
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
    if (chip_->faulted()) return stopped();
    target_ = until;
    for (;;) {
        chip_->run_due();
        if (chip_->faulted()) return stopped();
        if (chip_->now() >= until) return RunResult{StopReason::ReachedTime, {}, halted_};

        if (sleeping_) {
            // WFI wakes on an exception that would preempt if PRIMASK were 0.
            if (chip_->exceptions().preempting(false) == 0) {
                fast_forward_idle(next_pc_ - 2, 2);
                continue;
            }
            sleeping_ = false;
        }

        // Take the most urgent exception that preempts the current context.
        if (int e = chip_->exceptions().preempting(primask())) {
            enter_exception(e);
            if (chip_->faulted()) return stopped();
        }

        switch (run_blocks()) {
        case Ran::Fault: return stopped();
        case Ran::Return:
            // A load of an EXC_RETURN value into PC in Handler mode.
            exception_return(next_pc_ | 1u);
            if (chip_->faulted()) return stopped();
            break;
        case Ran::Sleep: sleeping_ = true; break;  // WFI: sleep until an interrupt is pending
        case Ran::Block: break;
        }
    }
}

CortexM0::Ran CortexM0::run_blocks() {
    stop_requested_ = false;
    // The first block looks at the pending state (PRIMASK may be cleared
    // by the code before any exception state changes again).
    check_interrupts_ = true;
    current_ = nullptr;
    const uc_err err = uc_emu_start(uc_, next_pc_ | 1u, kStopAddress, 0, 0);
    const uint32_t pc = register_value(UC_ARM_REG_PC);
    next_pc_ = pc;
    const bool returning = err == UC_ERR_EXCEPTION && pc >= 0xFFFF'FFF0u;
    if (!returning) retire_block();  // a return retires its block itself
    if (!cost_observers_.empty()) flush_block_cost();
    if (chip_->faulted()) return Ran::Fault;
    if (returning) return Ran::Return;
    if (err != UC_ERR_OK) {
        fail(engine_error(err, pc));
        return Ran::Fault;
    }
    if (stop_requested_) return Ran::Block;
    if (fetch16(pc - 2) == kWfi) return Ran::Sleep;
    fail("the CPU stopped at PC " + hex32(pc) + " for no known reason");
    return Ran::Fault;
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

bool CortexM0::stop_at_block_start() {
    return chip_->faulted() || chip_->now() >= target_ || (check_interrupts_ && check_interrupts_in_block());
}

void CortexM0::on_block(uint64_t address64, uint32_t size) {
    if (stop_requested_) return;  // this block will not run now: it is accounted when it does
    const uint32_t address = static_cast<uint32_t>(address64);
    if (!cost_observers_.empty()) flush_block_cost();

    // The block before has completed: time moves to its end, and the
    // events due by the start of this block run.
    retire_block();
    if (stop_at_block_start()) {
        request_stop();
        return;
    }

    const BlockCost& b = blocks_.get(address, size, [this](uint32_t a) { return fetch16(a); });
    // The lowest SP this block reaches (from its pushes), and the SP a
    // register move set in the block before.
    if (stack_.wants_sp(b)) {
        const std::string overflow = stack_.note_block(b, register_value(UC_ARM_REG_SP));
        if (!overflow.empty()) {
            chip_->fault(overflow + where());
            request_stop();
            return;
        }
    } else {
        stack_.skip_block(b);
    }
    if (b.idle) {
        // A branch to itself: nothing changes until the next event.
        if (current_exception() != 0) {
            chip_->fault("the image spins at " + hex32(address) + " in the handler of exception " +
                         std::to_string(current_exception()) + " (a fault or unexpected-interrupt handler)");
            request_stop();
            return;
        }
        // With interrupts masked nothing can wake it: the image has halted.
        if (primask() && !halted_) halted_ = Halt{address, chip_->now()};
        fast_forward_idle(address, size);
        if (stop_at_block_start()) {
            request_stop();
            return;
        }
    }

    const uint64_t cost = fetch_.block_cycles(b, chip_->flash_interface());
    current_ = &b;
    in_block_ = true;
    block_start_ = chip_->now();
    block_ps_ = cycle_ps_;
    block_cycles_ = cost;
    credit_ = 0;
    access_index_ = 0;
    instructions_ += b.instructions;
    cycles_ += cost;
    if (!cost_observers_.empty()) pending_cost_ = {address, size, b.instructions, cost, true};
}

// ------------------------------------------------------------------ peripheral accesses

void CortexM0::prepare_access(uint32_t address, bool ioport) {
    // Time of this access: the block's start plus the cycles up to the
    // access instruction (the k-th peripheral access taken as the k-th load
    // or store of the block), less a cycle for each single-cycle port
    // access before it in the block.
    Picos t = chip_->now();
    if (in_block_ && !current_->access_cycles.empty()) {
        const size_t k = std::min(access_index_, current_->access_cycles.size() - 1);
        const uint64_t left = block_cycles_ - credit_;
        const uint64_t offset = std::min<uint64_t>(current_->access_cycles[k] - std::min<uint64_t>(credit_, current_->access_cycles[k]), left);
        t = std::max(t, block_start_ + offset * block_ps_);
    }
    ++access_index_;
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

}  // namespace sim
