// The core's Machine interface, its run loop, time and idle fast-forward,
// and the tables of decoded code.
#include "m0_core.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "debug_registers.h"
#include "exti.h"
#include "gpio.h"
#include "power_flash.h"
#include "rcc.h"
#include "register_block.h"

namespace sim {

using m0::Kind;
using m0::Op;

namespace {
constexpr uint64_t kPollCycles = 4096;  // how often a debugger's interrupt is looked at
}  // namespace

std::unique_ptr<M0Core> M0Core::create(ElfImage image, std::string& error) {
    std::unique_ptr<M0Core> m(new M0Core(std::move(image)));
    if (!m->init(error)) return nullptr;
    return m;
}

M0Core::M0Core(ElfImage image) : image_(std::move(image)), chip_(std::make_unique<Chip>()) {}

M0Core::~M0Core() = default;

namespace {
void fill_table(std::vector<Op>& ops, const m0::CodeView& view) {
    // One slot per halfword, each knowing its address, and past the end a
    // slot where sequential execution finds no code.
    ops.assign(view.size / 2 + 1, Op{});
    for (size_t i = 0; i < ops.size(); ++i) ops[i].pc = view.base + 2 * static_cast<uint32_t>(i);
    ops.back().kind = Kind::NoCode;
}
}  // namespace

bool M0Core::init(std::string& error) {
    if (!image_.load_into({kFlashBase, chip_->flash()}, {kRamBase, chip_->ram()}, error)) return false;
    uint32_t pc = 0;
    std::memcpy(&pc, chip_->flash().data() + 4, 4);
    if (!(pc & 1u)) {
        error = "reset vector " + hex32(pc) + " has no Thumb bit";
        return false;
    }

    flash_code_.view = {kFlashBase, chip_->flash().data(), kFlashSize, true};
    fill_table(flash_code_.ops, flash_code_.view);
    alias_code_.view = {0, chip_->flash().data(), kFlashSize, true};  // filled when code first runs there
    ram_code_.view = {kRamBase, chip_->ram().data(), kRamSize, false};
    fill_table(ram_code_.ops, ram_code_.view);
    no_code_.kind = Kind::NoCode;

    // The peripheral windows of the APB and AHB: one model per 1 KiB, found
    // without a search.
    for (Peripheral* p : chip_->peripherals()) {
        if (p->base() < 0x4000'0000u || p->base() >= 0x4010'0000u) continue;
        for (uint32_t a = p->base() & ~0x3FFu; a < p->base() + p->size(); a += 0x400) {
            Peripheral*& slot = window_[(a - 0x4000'0000u) >> 10];
            slot = slot == nullptr ? p : nullptr;  // shared: searched
        }
    }

    chip_->exceptions().on_change = [this] {
        check_exceptions_ = true;
        stop_cycle_ = 0;
    };
    chip_->on_clock_change([this] {
        rebase_clock(access_cycle_.value_or(cycles_));
        cycle_ps_ = period_of(chip_->clocks().hclk);
        update_stop();
    });
    chip_->describe_access = [this](uint32_t address) { return describe_access(address); };
    chip_->on_ram_write = [this](uint32_t offset, unsigned size) {
        if (ram_lines_[offset >> 5] || ram_lines_[(offset + size - 1) >> 5]) drop_ram_code(offset, size);
        if (tracer_ != nullptr) tracer_->ram_written(offset, ram_ + offset, size);
    };
    // The debug side (debug_target.h): the registers for DCRSR, the
    // comparators, the code of flash that changes (dropped before the next
    // instruction runs).
    chip_->core_debug().connect_core([this](int n) { return read_register(n); },
                                     [this](int n, uint32_t value) { write_register(n, value); });
    chip_->fpb().on_change([this] { sync_fpb(); });
    chip_->dwt().on_change([this] { sync_dwt(); });
    chip_->on_flash_change([this](uint32_t address, uint32_t length) {
        changed_code_.push_back({address, length});
        stop_cycle_ = 0;
    });

    ram_ = chip_->ram().data();
    flash_ = chip_->flash().data();
    reset_core();
    stack_.start(r_[13], image_);
    return true;
}

void M0Core::reset_core() {
    // MSP and PC from the vector table at address 0 (the flash alias),
    // Thread mode, privileged, main stack, interrupts enabled.
    uint32_t sp = 0, pc = 0;
    std::memcpy(&sp, chip_->flash().data(), 4);
    std::memcpy(&pc, chip_->flash().data() + 4, 4);
    r_.fill(0);
    r_[13] = sp & ~3u;
    r_[14] = 0xFFFF'FFFFu;
    other_sp_ = 0;
    sp_is_psp_ = false;
    nz_ = 1;
    c_ = v_ = false;
    primask_ = control_ = ipsr_ = 0;
    event_ = false;
    active_.clear();
    sleeping_ = false;
    idle_skipped_.reset();
    configure_fetch();
    line0_ = line1_ = 0xFFFF'FFFFu;
    // An erased vector (0xFFFFFFFF) or one without the Thumb bit: the first
    // fetch faults during reset, and the core locks up.
    const uint32_t entry = pc & ~1u;
    const bool code = entry - kFlashBase < kFlashSize || entry < kFlashSize || entry - kRamBase < kRamSize;
    const bool runs = (pc & 1u) && code;
    chip_->core_debug().reset_done(!runs);
    if (!runs) pc = kLockupPc;
    ip_ = code_at(pc & ~1u);
    jumped_to(pc & ~1u);
    report_start_ = pc & ~1u;
    run_instructions_ = 0;
    run_cycles_start_ = cycles_;
    ports_changed();
    check_exceptions_ = true;
}

// ------------------------------------------------------------------ Machine interface

void M0Core::set_analog_input(int channel, AnalogInput source) { chip_->set_analog_input(channel, std::move(source)); }
void M0Core::drive_input(Pin pin, bool level, Picos when) { chip_->drive_input(pin, level, when); }
void M0Core::set_board_pull(Pin pin, bool up) { chip_->set_board_pull(pin, up); }
void M0Core::add_observer(PinObserver* observer) { chip_->add_observer(observer); }
void M0Core::add_register_observer(uint32_t address, RegisterObserver* observer) {
    chip_->add_register_observer(address, observer);
    ports_changed();
}
std::optional<uint32_t> M0Core::peek_register(uint32_t address) const { return chip_->peek_register(address); }
std::optional<uint32_t> M0Core::symbol_address(const std::string& name) const { return image_.symbol(name); }
std::optional<std::string> M0Core::function_at(uint32_t address) const {
    if (const ElfFunction* f = image_.function_at(address)) return f->name;
    return std::nullopt;
}
std::vector<uint8_t> M0Core::read_memory(uint32_t address, uint32_t length) const { return chip_->copy_memory(address, length); }

MachineStats M0Core::stats() const {
    MachineStats s;
    s.core = core_name(CoreKind::Builtin);
    s.cycles = cycles_;
    s.instructions = instructions_;
    s.peak_stack_bytes = stack_.peak_bytes();
    s.idle_time = idle_;
    return s;
}

// ------------------------------------------------------------------ state

uint32_t M0Core::xpsr() const {
    return (flag_n() ? 1u << 31 : 0u) | (flag_z() ? 1u << 30 : 0u) | (c_ ? 1u << 29 : 0u) | (v_ ? 1u << 28 : 0u) | (1u << 24) | ipsr_;
}

void M0Core::set_flags(uint32_t xpsr) {
    nz_ = ((xpsr >> 31) & 1u ? std::numeric_limits<int64_t>::min() : 0) | ((xpsr >> 30) & 1u ? 0 : 1);
    c_ = (xpsr >> 29) & 1u;
    v_ = (xpsr >> 28) & 1u;
}

void M0Core::use_stack(bool psp) {
    if (psp == sp_is_psp_) return;
    std::swap(r_[13], other_sp_);
    sp_is_psp_ = psp;
}

CoreState M0Core::state() const {
    CoreState s;
    s.r = r_;
    s.r[15] = pc();
    s.xpsr = xpsr();
    s.msp = sp_is_psp_ ? other_sp_ : r_[13];
    s.psp = sp_is_psp_ ? r_[13] : other_sp_;
    s.primask = primask_;
    s.control = control_;
    return s;
}

void M0Core::set_state(const CoreState& s) {
    r_ = s.r;
    set_flags(s.xpsr);
    ipsr_ = s.xpsr & 0x3Fu;
    primask_ = s.primask & 1u;
    control_ = s.control & 3u;
    sp_is_psp_ = (control_ & 2u) && ipsr_ == 0;
    r_[13] = (sp_is_psp_ ? s.psp : s.msp) & ~3u;
    other_sp_ = (sp_is_psp_ ? s.msp : s.psp) & ~3u;
    ip_ = code_at(s.r[15] & ~1u);
    jumped_to(s.r[15] & ~1u);
    report_start_ = pc();
    exceptions_may_change();
}

void M0Core::set_tracer(CoreTracer* tracer) { tracer_ = tracer; }

// ------------------------------------------------------------------ code

Op* M0Core::other_code_at(uint32_t address) {
    if (address - kRamBase < kRamSize) return &ram_code_.ops[(address - kRamBase) >> 1];
    if (address < kFlashSize) {
        if (alias_code_.ops.empty()) fill_table(alias_code_.ops, alias_code_.view);
        return &alias_code_.ops[address >> 1];
    }
    no_code_.pc = address;
    return &no_code_;
}

void M0Core::decode_at(Op& slot) {
    const uint32_t pc = slot.pc;
    const CodeTable& table = pc - kFlashBase < kFlashSize ? flash_code_ : pc - kRamBase < kRamSize ? ram_code_ : alias_code_;
    slot = m0::decode(table.view, pc);
    if (&table == &ram_code_) {
        // A store into these bytes drops the decoded instruction.
        const uint32_t offset = pc - kRamBase;
        ram_lines_[offset >> 5] |= kLineCode;
        ram_lines_[(offset + slot.size - 1) >> 5] |= kLineCode;
    }
    if (breakpoints_.count(pc) || fpb_breakpoints_.count(pc)) {
        slot.saved = slot.kind;
        slot.kind = Kind::Breakpoint;
    }
}

void M0Core::drop_changed_code() {
    for (const CodeRange& r : changed_code_) {
        // The range's halfwords, and the one before it (a 32-bit instruction
        // that ends in it), where the flash and its boot alias show them.
        const uint32_t offset = r.address - kFlashBase;
        const uint32_t first = offset == 0 ? 0 : offset / 2 - 1;
        const uint32_t last = std::min<uint32_t>((offset + r.length) / 2, kFlashSize / 2);
        for (CodeTable* table : {&flash_code_, &alias_code_}) {
            if (table->ops.empty()) continue;
            for (uint32_t i = first; i < last; ++i) {
                Op& slot = table->ops[i];
                const uint32_t pc = slot.pc;
                slot = Op{};
                slot.pc = pc;
            }
        }
    }
    changed_code_.clear();
}

void M0Core::drop_ram_code(uint32_t offset, uint32_t length) {
    for (uint32_t line = offset >> 5; line <= (offset + length - 1) >> 5 && line < ram_lines_.size(); ++line) {
        if (!(ram_lines_[line] & kLineCode)) continue;
        ram_lines_[line] &= static_cast<uint8_t>(~kLineCode);
        // The line's halfwords, and the one before it (a 32-bit instruction
        // that ends in this line).
        const uint32_t first = line * 16 == 0 ? 0 : line * 16 - 1;
        for (uint32_t i = first; i < (line + 1) * 16; ++i) {
            Op& slot = ram_code_.ops[i];
            const uint32_t pc = slot.pc;
            slot = Op{};
            slot.pc = pc;
        }
    }
}

// ------------------------------------------------------------------ time

void M0Core::rebase_clock(uint64_t cycle) {
    base_ps_ = time_at(cycle);
    base_cycle_ = cycle;
}

void M0Core::update_stop() {
    if (check_exceptions_) {
        stop_cycle_ = 0;
        return;
    }
    const Picos t = std::min({chip_->events().next_time(), until_, poll_at_});
    if (t == kNever) {
        stop_cycle_ = ~uint64_t{0};
        return;
    }
    // The first cycle boundary at or after t.
    stop_cycle_ = t <= base_ps_ ? base_cycle_ : base_cycle_ + (t - base_ps_ + cycle_ps_ - 1) / cycle_ps_;
}

void M0Core::add_cycles(uint64_t cycles) {
    cycles_ += cycles;
    sync_clock();
}

void M0Core::configure_fetch() {
    const FlashInterface& f = chip_->flash_interface();
    wait_ = f.latency();
    icache_ = f.icache();
    prefetch_ = f.prefetch();
}

// ------------------------------------------------------------------ the run

bool M0Core::checked_mode() const {
    return stepping_ || tracer_ != nullptr || !cost_observers_.empty() || !watches_.empty() || (wait_ != 0 && !prefetch_);
}

RunResult M0Core::run_until(Picos until) {
    for (;;) {
        switch (run(until)) {
        case Stop::Reached: return RunResult{StopReason::ReachedTime, {}, halted_};
        case Stop::Fault: return RunResult{StopReason::Fault, chip_->fault_message(), halted_};
        case Stop::Halted: halt_.reset(); break;  // not under a debugger: run on
        }
    }
}

M0Core::Stop M0Core::run(Picos until) {
    if (chip_->faulted()) return Stop::Fault;
    until_ = until;
    poll_at_ = interrupt_ != nullptr ? std::min(until, chip_->now() + kPollCycles * cycle_ps_) : kNever;
    const auto end = [this](Stop stop) {
        // What the run leaves: time at its last instruction, every port
        // write on the pins, every cycle reported.
        sync_clock();
        chip_->drain_pins();
        if (!cost_observers_.empty()) {
            end_run(pc());
            report_start_ = pc();
        }
        return stop;
    };
    for (;;) {
        sync_clock();
        if (!changed_code_.empty()) drop_changed_code();
        if (reset_if_requested()) {
            // Halted at the reset vector with vector catch, else as DHCSR says.
            if (!halt_ && (stepping_ || chip_->core_debug().halted()))
                halt_ = DebugHalt{stepping_ ? HaltReason::Step : HaltReason::Interrupted, pc(), {}};
            if (halt_) return end(Stop::Halted);
        }
        if (chip_->faulted()) return end(Stop::Fault);
        if (chip_->now() >= until) return end(Stop::Reached);
        if (interrupt_ != nullptr) {
            if (interrupt_->load()) {
                halt_ = DebugHalt{HaltReason::Interrupted, pc(), {}};
                return end(Stop::Halted);
            }
            if (chip_->now() >= poll_at_) poll_at_ = std::min(until, chip_->now() + kPollCycles * cycle_ps_);
        }
        check_exceptions_ = false;

        // Resumed from a halt out of lock-up, the PC still there: locked up again.
        if (pc() == kLockupPc) chip_->core_debug().lock_up();
        if (chip_->core_debug().locked_up()) {
            // Nothing runs; the chip's time goes on to its next event.
            if (stepping_) {
                halt_ = DebugHalt{HaltReason::Step, pc(), {}};
                return end(Stop::Halted);
            }
            fast_forward_idle(pc(), 0);
            continue;
        }

        if (sleeping_) {
            // WFI wakes on an exception that would preempt if PRIMASK were 0.
            if (chip_->exceptions().preempting(false) == 0) {
                fast_forward_idle(pc() - 2, 2);
                if (stepping_) {
                    halt_ = DebugHalt{HaltReason::Step, pc(), {}};
                    return end(Stop::Halted);
                }
                continue;
            }
            sleeping_ = false;
        }

        // Take the most urgent exception that preempts (none while a step
        // holds them off).
        if (!stepping_ && !take_pending()) return end(Stop::Fault);
        if (check_exceptions_) continue;  // the entry changed what is pending: look again
        update_stop();

        const Exit exit = checked_mode() ? execute<true>() : execute<false>();
        switch (exit) {
        case Exit::Fault: return end(Stop::Fault);
        case Exit::Halt: return end(Stop::Halted);
        case Exit::Sleep:
            sleeping_ = true;  // WFI: sleep until an interrupt is pending
            if (stepping_) {
                halt_ = DebugHalt{HaltReason::Step, pc(), {}};
                return end(Stop::Halted);
            }
            break;
        case Exit::Stop: break;
        }
    }
}

bool M0Core::take_pending() {
    const int e = chip_->exceptions().preempting(primask_ & 1u);
    if (e == 0) return true;
    skip_breakpoint_.reset();
    return enter_exception(e, pc());
}

void M0Core::fast_forward_idle(uint32_t address, uint32_t size) {
    // Nothing changes until the next event: jump there (or to the run's end).
    sync_clock();
    const Picos before = chip_->now();
    const Picos next = std::min(chip_->events().next_time(), until_);
    if (next <= before || next == kNever) return;
    const uint64_t cycles = (next - before + cycle_ps_ - 1) / cycle_ps_;
    if (!cost_observers_.empty()) end_run(pc());
    add_cycles(cycles);
    idle_ += chip_->now() - before;
    report_cost(address, size, 0, cycles);
    if (!cost_observers_.empty()) {
        report_start_ = pc();
        run_cycles_start_ = cycles_;
    }
}

M0Core::Idle M0Core::idle_loop(const Op& op) {
    // A branch to itself (or back over NOPs): nothing changes until the next event.
    const uint32_t loop = op.imm;
    if (ipsr_ != 0) {
        fault("the image spins at " + hex32(loop) + " in the handler of exception " + std::to_string(ipsr_) +
              " (a fault or unexpected-interrupt handler)");
        return Idle::Fault;
    }
    // With interrupts masked nothing can wake it: the image has halted.
    if ((primask_ & 1u) && !halted_) halted_ = ImageHalt{loop, time_at(cycles_)};
    // Stopped after the skip has reached the event, the run goes on with the
    // loop's own branch, not a second skip (so that a run stopped and
    // resumed here is the same as one not stopped).
    if (idle_skipped_ == op.pc) {
        idle_skipped_.reset();
        return Idle::RunBranch;
    }
    const Picos due = chip_->events().next_time();
    fast_forward_idle(loop, op.pc + 2 - loop);
    update_stop();
    if (cycles_ >= stop_cycle_) {
        if (chip_->now() >= due) idle_skipped_ = op.pc;
        return Idle::Leave;  // out of the loop before the branch
    }
    return Idle::RunBranch;
}

// ------------------------------------------------------------------ cost reports

void M0Core::report_cost(uint32_t address, uint32_t size, uint32_t instructions, uint64_t cycles) {
    for (CostObserver* o : cost_observers_) o->cycles_spent(address, size, instructions, cycles);
}

void M0Core::end_run(uint32_t end) {
    const uint64_t cycles = cycles_ - run_cycles_start_;
    if (run_instructions_ != 0 || cycles != 0) report_cost(report_start_, end - report_start_, run_instructions_, cycles);
    run_instructions_ = 0;
    run_cycles_start_ = cycles_;
}

bool M0Core::note_low_sp(uint32_t sp) {
    const std::string overflow = stack_.note(sp);
    if (overflow.empty()) return true;
    return fault(overflow + at_instruction(*ip_));
}

}  // namespace sim
