// The Cortex-M0+ core of our own: an interpreter of ARMv6-M on instructions
// decoded once (m0_decode.h), with its own register file, exception model,
// timing and debug control, on the same Chip as every other model. It is the
// Machine the rest of the virtual board uses by default.
//
// Time is exact by construction: each instruction adds its cycles (the
// zero-wait-state table plus the flash's wait states, fetch by fetch), every
// peripheral access happens at its own cycle, events run at the first
// instruction boundary at or after their time, and an exception is taken at
// the instruction boundary where it becomes the most urgent.
//
// Its implementation is split by concern:
//   m0_core.cpp        the Machine interface, the run loop, time, idle fast-forward
//   m0_execute.cpp     the interpreter: one case per kind of instruction
//   m0_memory.cpp      loads and stores: RAM, flash, the single-cycle port inline, the peripherals
//   m0_exceptions.cpp  exception entry, tail-chaining and return; SVC and faults
//   m0_debug.cpp       debug control: registers, memory, breakpoints, watchpoints, step
#pragma once

#include <array>
#include <atomic>
#include <set>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "chip.h"
#include "debug_target.h"
#include "elf_image.h"
#include "m0_decode.h"
#include "machine.h"
#include "stack_watch.h"

namespace sim {

// The architectural state of the core, as the lockstep checker and the
// tests see it.
struct CoreState {
    std::array<uint32_t, 16> r{};  // r[13] the SP in use, r[15] the address of the next instruction
    uint32_t xpsr = 0;             // N Z C V, the Thumb bit, IPSR
    uint32_t msp = 0, psp = 0;
    uint32_t primask = 0, control = 0;
};

// A data access of an instruction (not a fetch, not exception stacking).
struct CoreAccess {
    uint32_t address;
    uint32_t value;
    uint8_t size;
    bool write;
};

// Follows the core instruction by instruction: for the lockstep checker.
class CoreTracer {
public:
    virtual ~CoreTracer() = default;
    // Each data access, as it is made.
    virtual void access(const CoreAccess& access) = 0;
    // How a run of instructions ended.
    enum class End : uint8_t {
        Flow,       // a change of flow, an interrupt about to be taken, or a step of the checks
        Exception,  // its last instruction takes an exception (SVC)
        Return,     // its last instruction loads EXC_RETURN into PC (state.r[15] holds the value)
        Sleep,      // its last instruction is WFI or WFE, which the core sleeps in
    };
    // A run of `instructions` ended: `state` is after its last instruction.
    virtual void block_end(const CoreState& state, uint32_t instructions, End end) = 0;
    // The state changed outside an instruction (exception entry or return,
    // a reset, a debugger's write): `ram` is the chip's RAM.
    virtual void state_set(const CoreState& state, const std::array<uint8_t, kRamSize>& ram) = 0;
    // Something other than the core (the DMA) wrote RAM at `offset`.
    virtual void ram_written(uint32_t offset, const uint8_t* bytes, unsigned size) = 0;
};

class M0Core final : public Machine, public DebugTarget {
public:
    static std::unique_ptr<M0Core> create(ElfImage image, std::string& error);
    ~M0Core() override;

    // --- Machine
    void set_analog_input(int channel, AnalogInput source) override;
    void drive_input(Pin pin, bool level, Picos when) override;
    void set_board_pull(Pin pin, bool up) override;
    void add_observer(PinObserver* observer) override;
    void add_register_observer(uint32_t address, RegisterObserver* observer) override;
    void add_exception_observer(ExceptionObserver* observer) override { exception_observers_.push_back(observer); }
    void add_cost_observer(CostObserver* observer) override { cost_observers_.push_back(observer); }
    std::optional<uint32_t> peek_register(uint32_t address) const override;
    RunResult run_until(Picos until) override;
    Picos now() const override { return chip_->now(); }
    MachineStats stats() const override;
    std::optional<uint32_t> symbol_address(const std::string& name) const override;
    std::optional<std::string> function_at(uint32_t address) const override;
    void set_chip_faults(const ChipFaults& faults) override { chip_->set_faults(faults); }
    std::vector<uint8_t> read_memory(uint32_t address, uint32_t length) const override;
    DebugTarget* debug_target() override { return this; }

    // --- DebugTarget (m0_debug.cpp)
    uint32_t read_register(int n) override;
    void write_register(int n, uint32_t value) override;
    MemoryResult read_memory(uint32_t address, uint8_t* out, uint32_t length) override;
    MemoryResult write_memory(uint32_t address, const uint8_t* data, uint32_t length) override;
    void set_breakpoint(uint32_t address, bool on) override;
    bool set_watchpoint(uint32_t address, uint32_t length, WatchKind kind, bool on) override;
    DebugHalt step() override;
    DebugHalt resume(Picos until, const std::atomic<bool>& interrupt) override;
    void reset() override;
    MemoryResult read_bus(uint32_t address, unsigned size, uint32_t& value) override;
    MemoryResult write_bus(uint32_t address, unsigned size, uint32_t value) override;
    void attach_debugger(bool on) override;
    ProbeState probe_state() override;
    void run_halted(Picos until) override;
    void erase_flash() override;

    // The PC of a locked-up core.
    static constexpr uint32_t kLockupPc = 0xFFFF'FFFEu;

    // --- for the lockstep checker and tests
    Chip& chip() { return *chip_; }
    CoreState state() const;
    // Sets the registers (an SP the mode does not use goes to the other bank).
    void set_state(const CoreState& state);
    void set_tracer(CoreTracer* tracer);
    CoreTracer* tracer() const { return tracer_; }
    // The tracer hears of every instruction as a run of its own (the fuzz target's checker).
    void set_trace_every_instruction(bool on) { trace_each_ = on; }
    uint32_t instructions_not_traced() const { return trace_instructions_; }
    // The exception being handled (IPSR), 0 in Thread mode.
    int current_exception() const { return static_cast<int>(ipsr_); }

private:
    explicit M0Core(ElfImage image);
    bool init(std::string& error);
    void reset_core();

    // ---------------------------------------------------------------- state
    // r_[13] is the SP in use: MSP, or PSP in Thread mode with CONTROL.SPSEL
    // (sp_is_psp_); the other one is other_sp_. r_[15] is not used: the
    // next instruction is the decoded slot ip_, its address ip_->pc.
    std::array<uint32_t, 16> r_{};
    uint32_t other_sp_ = 0;
    bool sp_is_psp_ = false;
    // N and Z as a result sign-extended to 64 bits: N is bit 63, Z that the
    // low 32 bits are zero (a value written to the flags sets both as it says).
    int64_t nz_ = 1;
    bool c_ = false, v_ = false;
    bool flag_n() const { return nz_ < 0; }
    bool flag_z() const { return static_cast<uint32_t>(nz_) == 0; }
    uint32_t primask_ = 0, control_ = 0, ipsr_ = 0;
    bool event_ = false;  // the event register of WFE and SEV
    bool sleeping_ = false;
    m0::Op* ip_ = nullptr;
    uint8_t* ram_ = nullptr;
    uint8_t* flash_ = nullptr;

    uint32_t pc() const { return ip_->pc; }
    uint32_t xpsr() const;
    CoreState state_with_pc(uint32_t pc) const {
        CoreState s = state();
        s.r[15] = pc;
        return s;
    }
    void set_flags(uint32_t xpsr);
    void use_stack(bool psp);  // makes r_[13] the PSP or the MSP
    bool privileged() const;
    uint32_t read_special(uint32_t sysm) const;
    bool write_special(uint32_t sysm, uint32_t value);

    // ---------------------------------------------------------------- code
    // Decoded instructions, one slot per halfword (a 32-bit instruction uses
    // the first of its two), with a NoCode slot past the end.
    struct CodeTable {
        m0::CodeView view{};
        std::vector<m0::Op> ops;
    };
    CodeTable flash_code_, alias_code_, ram_code_;
    // Per 32-byte line of RAM: whether decoded code comes from it; a store
    // there drops that code.
    std::array<uint8_t, kRamSize / 32> ram_lines_{};
    static constexpr uint8_t kLineCode = 1;
    m0::Op no_code_;  // what an address with no code decodes to (its pc set at the lookup)

    m0::Op* code_at(uint32_t address) {
        if (address - kFlashBase < kFlashSize) [[likely]] return &flash_code_.ops[(address - kFlashBase) >> 1];
        return other_code_at(address);
    }
    m0::Op* other_code_at(uint32_t address);
    void decode_at(m0::Op& slot);
    void drop_ram_code(uint32_t offset, uint32_t length);
    // Flash bytes that changed (the chip's flash listeners) since the run
    // loop last dropped the code decoded from them.
    struct CodeRange {
        uint32_t address, length;
    };
    std::vector<CodeRange> changed_code_;
    void drop_changed_code();

    // ---------------------------------------------------------------- time
    // The chip's clock at cycle c is base_ps_ + (c - base_cycle_) * cycle_ps_.
    uint64_t cycles_ = 0;
    uint64_t instructions_ = 0;
    Picos base_ps_ = 0;
    uint64_t base_cycle_ = 0;
    Picos cycle_ps_ = 62'500;
    // The interpreter leaves its loop when cycles_ reaches stop_cycle_: the
    // next event, the run's end, a look at the debugger's interrupt, or at
    // once (0) when something may make an exception takeable.
    uint64_t stop_cycle_ = 0;
    bool check_exceptions_ = true;
    Picos until_ = 0;
    Picos poll_at_ = kNever;
    std::optional<uint64_t> access_cycle_;  // the cycle of the peripheral access being made
    Picos time_at(uint64_t cycle) const { return base_ps_ + (cycle - base_cycle_) * cycle_ps_; }
    void sync_clock() { chip_->advance_to(time_at(cycles_)); }
    void rebase_clock(uint64_t cycle);
    void update_stop();
    void exceptions_may_change();
    // After exception entry or return: the first fetch at `target` with the
    // buffers the run that ended at `end` left, and the loop told.
    void first_fetch_after_exception(uint32_t end, uint32_t target);
    void add_cycles(uint64_t cycles);  // outside instructions: overheads, idle

    // Flash fetch timing: the wait states, the two-line buffer (prefetch,
    // and the cache line before it with ICEN), and the straight run of
    // instructions since the last jump.
    unsigned wait_ = 0;
    bool icache_ = false, prefetch_ = false;
    uint32_t line0_ = 0xFFFF'FFFFu, line1_ = 0xFFFF'FFFFu;
    uint32_t run_start_ = 0, run_line_ = 0xFFFF'FFFFu;
    void configure_fetch();
    // The straight run ends before `end` with a jump to `target`: the lines
    // it leaves in the buffers, and the wait states of the target's fetch.
    unsigned jump_wait(uint32_t end, uint32_t target, bool may_be_sequential) {
        // The straight run [run_start_, end) leaves its last lines in the
        // buffers; a jump whose target is in neither waits for the flash.
        if (end != run_start_ && run_start_ - kFlashBase < kFlashSize) {
            const uint32_t last = (end - 1) >> 3;
            if (last != line0_) {
                line1_ = last == run_line_ ? line0_ : last - 1;
                line0_ = last;
            }
        }
        run_start_ = target;
        run_line_ = target >> 3;
        if (wait_ == 0 || target - kFlashBase >= kFlashSize) return 0;
        if (may_be_sequential && target == end) return 0;
        const uint32_t line = target >> 3;
        if (line == line0_ || (icache_ && line == line1_)) return 0;
        return wait_;
    }
    void jumped_to(uint32_t target) {
        run_start_ = target;
        run_line_ = target >> 3;
    }

    // ---------------------------------------------------------------- the run
    enum class Exit : uint8_t { Stop, Fault, Halt, Sleep };
    enum class Stop { Reached, Halted, Fault };
    Stop run(Picos until);
    // Runs instructions until cycles_ reaches stop_cycle_ or something ends
    // the run. Tracing, cost reports, watchpoints, steps and flash without
    // prefetch use the checked form.
    template <bool kChecked>
    Exit execute();
    bool checked_mode() const;
    bool take_pending();  // the most urgent exception that preempts, if any; false on a fault
    enum class Idle { RunBranch, Leave, Fault };
    Idle idle_loop(const m0::Op& op);
    void fast_forward_idle(uint32_t address, uint32_t size);
    std::optional<uint32_t> idle_skipped_;  // an idle loop stopped at after its skip

    // Instruction helpers (m0_execute.cpp). `cycles` is the interpreter's
    // count at the instruction's start; they add what the access takes.
    template <bool kChecked, unsigned kSize>
    bool read(uint32_t address, uint32_t& value, uint32_t pc, unsigned cost, uint64_t& cycles);
    template <bool kChecked, unsigned kSize>
    bool write(uint32_t address, uint32_t value, uint32_t pc, unsigned cost, uint64_t& cycles);
    template <bool kChecked>
    bool transfer(uint32_t address, uint32_t list, unsigned n, bool load_them, uint32_t pc, uint64_t cycles, uint32_t* loaded);
    template <bool kChecked>
    m0::Op* jump(const m0::Op* op, uint32_t target, unsigned extra, uint64_t& cycles);
    uint32_t add_flags(uint32_t a, uint32_t b, uint32_t carry);  // with carry in (ADC, SBC)
    uint32_t add_nzcv(uint32_t a, uint32_t b);
    uint32_t sub_nzcv(uint32_t a, uint32_t b);
    void set_nz(uint32_t r);
    bool fault_instruction(const m0::Op& op);
    bool fault_arm_state(const m0::Op& op, uint32_t target);
    uint32_t pending_return_ = 0;  // the EXC_RETURN being loaded into PC

    // ---------------------------------------------------------------- memory (m0_memory.cpp)
    // Everything but aligned RAM and the port's fast path. `at` is the
    // cycle of the access; false on a fault.
    bool load(uint32_t address, unsigned size, uint32_t& value, uint64_t at);
    bool store(uint32_t address, unsigned size, uint32_t value, uint64_t at);
    // The events due by a peripheral access at cycle `at` run first, and the
    // port writes before it reach the pins; gives the model at `address`.
    Peripheral* begin_peripheral_access(uint32_t address, uint64_t at);
    bool peripheral_read(uint32_t address, unsigned size, uint32_t& value, uint64_t at);
    bool peripheral_write(uint32_t address, unsigned size, uint32_t value, uint64_t at);
    bool unaligned(uint32_t address, unsigned size, bool write);
    // The single-cycle port: a word store to BSRR, BRR or ODR of a port
    // whose pins nothing watches at once only records the new output latch
    // (Chip::record_port_write); false where it must take the slow path.
    bool port_store(uint32_t address, uint32_t value, uint64_t at);
    struct PortFast {
        bool ok = false;           // the port's clock is on and no register observer watches it
        uint16_t armed = 0;        // pins an edge on which EXTI would see
        uint32_t* latch = nullptr;  // the model's ODR
    };
    std::array<PortFast, 3> port_fast_{};
    bool port_dirty_ = true;  // a peripheral was written: look at the ports again before a fast store
    void ports_changed() {
        port_dirty_ = true;
        for (PortFast& f : port_fast_) f.ok = false;
    }
    void refresh_port_fast();
    // The model behind each 1 KiB window of 0x4000'0000..0x400F'FFFF (null:
    // none, or shared, and searched).
    std::array<Peripheral*, 0x400> window_{};
    Peripheral* peripheral_at(uint32_t address);
    // Watchpoints and the tracer see the accesses of the checked form.
    void checked_access(uint32_t address, unsigned size, uint32_t value, bool write);
    std::optional<uint32_t> access_pc_;  // the instruction making the slow access, for fault reports

    // ---------------------------------------------------------------- exceptions (m0_exceptions.cpp)
    struct Active {
        int exception;
        uint32_t return_address;
    };
    std::vector<Active> active_;
    // `synchronous`: taken by the instruction before (SVC), not an interrupt.
    bool enter_exception(int exception, uint32_t return_address, bool synchronous = false);
    void take_exception(int exception, uint32_t exc_return, uint32_t return_address, bool tail_chained, uint64_t overhead,
                        uint32_t end);
    // An EXC_RETURN loaded into PC by the instruction that ends before `end`.
    bool exception_return(uint32_t exc_return, uint32_t end);
    bool supervisor_call(const m0::Op& op);
    bool fault(const std::string& message);  // always false
    std::string at_instruction(const m0::Op& op) const;
    std::string encoding_of(const m0::Op& op) const;
    std::string describe_access(uint32_t address) const;

    // ---------------------------------------------------------------- observers and reports
    std::vector<ExceptionObserver*> exception_observers_;
    std::vector<CostObserver*> cost_observers_;
    // The straight run being reported to the cost observers as one block:
    // where it began, its instructions and the cycle count it began at.
    uint32_t report_start_ = 0;
    uint32_t run_instructions_ = 0;
    uint64_t run_cycles_start_ = 0;
    void end_run(uint32_t end);  // reports the run ending before `end`
    void report_cost(uint32_t address, uint32_t size, uint32_t instructions, uint64_t cycles);
    CoreTracer* tracer_ = nullptr;
    uint32_t trace_instructions_ = 0;  // since the tracer's last block end
    bool trace_each_ = false;

    // ---------------------------------------------------------------- stack
    // A new SP of the main stack: the peak figure, and a fault when the
    // stack reaches static data.
    StackWatch stack_;
    bool note_sp(uint32_t sp) {
        if (sp >= stack_.lowest() || sp_is_psp_) return true;
        return note_low_sp(sp);
    }
    bool note_low_sp(uint32_t sp);

    // ---------------------------------------------------------------- debug (m0_debug.cpp)
    const std::atomic<bool>* interrupt_ = nullptr;  // set while a debugger resumes the core
    std::optional<DebugHalt> halt_;
    bool stepping_ = false;
    std::optional<uint32_t> skip_breakpoint_;  // the breakpoint a resume starts from, passed once
    std::optional<uint32_t> last_halt_pc_;     // where the last debug halt left the core
    // Breakpoints: the stub's, and the FPB's comparators; the decoded
    // instruction of an address either has carries the mark.
    std::set<uint32_t> breakpoints_, fpb_breakpoints_;
    struct Watch {
        uint32_t address, length;
        WatchKind kind;
        bool dwt;  // a comparator of the DWT (else the stub's)
    };
    std::vector<Watch> watches_;
    DebugHalt halt_of(Stop stop);
    void mark_breakpoint(uint32_t address);
    void sync_fpb();
    void sync_dwt();
    // A breakpoint at `address` halts now (an FPB comparator only with a debugger attached).
    bool breakpoint_wanted(uint32_t address) const;
    // A system reset the chip asked for carried out (true): halted at the
    // reset vector with vector catch, else as DHCSR says.
    bool reset_if_requested();
    // After memory a debugger wrote: the code decoded from it dropped (the
    // chip's listeners), a reset it asked for carried out.
    void debugger_wrote();

    // ---------------------------------------------------------------- the rest
    ElfImage image_;
    std::unique_ptr<Chip> chip_;
    std::optional<ImageHalt> halted_;
    Picos idle_ = 0;
};

}  // namespace sim
