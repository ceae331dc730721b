// The Cortex-M0+ core on the Unicorn engine, with the exception model the
// engine lacks (entry, return, tail-chaining, priorities, PRIMASK), the
// block-level timing model, idle fast-forward, and the generic run
// statistics and observers. It is the Machine the rest of the virtual board
// uses.
//
// Its implementation is split by concern:
//   cortex_m0.cpp             the Machine interface, the run loop, the block hook, idle fast-forward
//   cortex_m0_engine.cpp      Unicorn glue: memory map, callbacks, registers
//   cortex_m0_exceptions.cpp  exception entry, tail-chaining and return
//   cortex_m0_faults.cpp      the text of fault reports
//   cortex_m0_debug.cpp       debug control: registers, memory, breakpoints, watchpoints, step
//   fetch_timing.*            flash wait states and the instruction buffers
//   stack_watch.*             peak stack and the stack reaching static data
#pragma once

#include <atomic>
#include <map>
#include <set>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "chip.h"
#include "cycle_model.h"
#include "debug_target.h"
#include "elf_image.h"
#include "fetch_timing.h"
#include "machine.h"
#include "stack_watch.h"

struct uc_struct;

namespace sim {

class CortexM0;
class Peripheral;
struct MmioWindow {
    CortexM0* machine;
    uint32_t base;
    bool ioport;
    Peripheral* peripheral;  // the one peripheral in the window, or null where several share it
};

class CortexM0 : public Machine, public DebugTarget {
public:
    // The PC of a locked-up core.
    static constexpr uint32_t kLockupPc = 0xFFFF'FFFEu;
    // Loads `image` into a fresh chip and resets the core. Null on failure.
    static std::unique_ptr<CortexM0> create(ElfImage image, std::string& error);
    ~CortexM0() override;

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

    // --- DebugTarget (cortex_m0_debug.cpp)
    uint32_t read_register(int n) override;
    void write_register(int n, uint32_t value) override;
    MemoryResult read_memory(uint32_t address, uint8_t* out, uint32_t length) override;
    MemoryResult write_memory(uint32_t address, const uint8_t* data, uint32_t length) override;
    MemoryResult read_bus(uint32_t address, unsigned size, uint32_t& value) override;
    MemoryResult write_bus(uint32_t address, unsigned size, uint32_t value) override;
    void set_breakpoint(uint32_t address, bool on) override;
    bool set_watchpoint(uint32_t address, uint32_t length, WatchKind kind, bool on) override;
    DebugHalt step() override;
    DebugHalt resume(Picos until, const std::atomic<bool>& interrupt) override;
    void reset() override;
    void attach_debugger(bool on) override;
    ProbeState probe_state() override;
    void run_halted(Picos until) override;
    void erase_flash() override;

    Chip& chip() { return *chip_; }
    uint32_t register_value(int uc_register) const;
    int current_exception() const { return active_.empty() ? 0 : active_.back().exception; }

    // Callbacks from the engine (public for the C trampolines).
    void on_block(uint64_t address, uint32_t size);
    uint64_t on_mmio_read(const MmioWindow& window, uint32_t address, unsigned size);
    void on_mmio_write(const MmioWindow& window, uint32_t address, unsigned size, uint64_t value);
    bool on_invalid_memory(int type, uint64_t address, int size, int64_t value);
    void on_breakpoint(uint32_t address);
    void on_step_hook(uint32_t address);
    void on_watch(uint32_t address, int size, bool write);
    bool on_flash_store(uint32_t address, int size, uint32_t value);
    void on_traced(uint32_t address) { traced_pc_ = address; }

private:
    explicit CortexM0(ElfImage image);

    // --- engine (cortex_m0_engine.cpp)
    bool init(std::string& error);
    bool map_memory(std::string& error);
    void set_reg(int uc_register, uint32_t value);
    // MSP and PC from the vector table; false when they lead nowhere (the
    // core locks up).
    bool reset_core();
    void remove_translations(uint32_t address, uint32_t length);
    void add_trace_hook(uint32_t address, uint32_t size);
    bool primask() const;
    void request_stop();         // from a callback inside a block: the run cannot go on
    void stop_before(uint32_t pc);  // from a block or code hook: the run goes on at `pc`
    uint16_t fetch16(uint32_t address) const;

    // --- run loop and time (cortex_m0.cpp)
    enum class Stop { Reached, Halted, Fault };
    Stop run(Picos until);
    enum class Ran { Block, Return, Sleep, Fault, Halted };
    Ran run_blocks();
    bool keep_going();
    DebugHalt halt_of(Stop stop);
    void add_cycles(uint64_t cycles);
    void retire_block();
    void prepare_access(uint32_t address, unsigned size, bool write, bool ioport);
    const BlockCost::Access* find_access(uint32_t address, size_t kind);
    bool access_matches(const BlockCost::Access& a, uint32_t address, size_t kind) const;
    void trace_block(const BlockCost& b);
    uint32_t low_register(unsigned r) const;
    bool check_interrupts_in_block();
    bool stop_at_block_start();
    // Skips the time to the next event (or the run's end) as an idle loop
    // at `address` (instructions 0 in the cost report).
    void fast_forward_idle(uint32_t address, uint32_t size);

    // --- exceptions (cortex_m0_exceptions.cpp)
    void enter_exception(int exception);
    void exception_return(uint32_t exc_return);
    // The one path into a handler, for an entry (after stacking) and a
    // tail-chain: vector, IPSR, LR, activation, overhead and reports.
    void take_exception(int exception, uint32_t exc_return, uint32_t return_address, bool tail_chained, uint64_t overhead);

    // --- cost reports
    void report_cost(uint32_t address, uint32_t size, uint32_t instructions, uint64_t cycles);
    void flush_block_cost();

    // --- system reset, debug registers, code that changed (cortex_m0_debug.cpp)
    // A system reset the chip asked for carried out (true): halted at the
    // reset vector with vector catch, else as DHCSR says.
    bool reset_if_requested();
    void sync_fpb();
    void sync_dwt();
    void sync_hook(uint32_t address);
    // Stores to flash land in the engine's buffer after their hook; the
    // cells are put back as they were at the next look (the flash interface
    // writes them when its operation ends).
    void restore_flash_cells();
    void drop_changed_code();
    void memory_written(uint32_t address, uint32_t length);

    // --- faults (cortex_m0_faults.cpp)
    RunResult fail(const std::string& message);
    RunResult stopped() const;
    std::string engine_error(int err, uint32_t pc) const;
    std::string where() const;
    std::string describe_access(uint32_t address) const;

    ElfImage image_;
    std::unique_ptr<Chip> chip_;
    uc_struct* uc_ = nullptr;
    std::vector<std::unique_ptr<MmioWindow>> windows_;

    // Time is the chip's clock; the core counts its cycles and tells the
    // clock how far it got. The cycle length follows HCLK.
    Picos cycle_ps_ = 62'500;
    uint64_t cycles_ = 0;
    uint64_t instructions_ = 0;
    Picos until_ = 0;    // the end of this run
    Picos poll_at_ = 0;  // when the block hook next looks at the run's end and the interrupt flag

    // Run control.
    uint32_t next_pc_ = 0;
    bool stop_requested_ = false;
    std::optional<uint32_t> resume_pc_;
    bool check_interrupts_ = true;
    bool sleeping_ = false;
    std::optional<ImageHalt> halted_;  // the image halted itself (see RunResult::halted)

    // The block being executed, for access times and fault messages: it
    // started at block_start_ and ends block_cycles_ - credit_ cycles later
    // (each single-cycle port access takes one cycle off its cost).
    const BlockCost* current_ = nullptr;
    bool in_block_ = false;
    Picos block_start_ = 0;
    Picos block_ps_ = 0;
    uint64_t block_cycles_ = 0;
    BlockTiming timing_;
    uint64_t credit_ = 0;
    size_t access_index_ = 0;      // the first of the block's accesses not yet passed
    // The block's stable registers (BlockCost::stable_regs) as read at its
    // first access that needed them: the engine's register reads are dear.
    mutable std::array<uint32_t, 8> stable_values_{};
    mutable uint8_t stable_read_ = 0;
    uint32_t traced_pc_ = 0;       // in an ambiguous block: the instruction about to run
    std::optional<uint32_t> access_pc_;  // the instruction of the peripheral access being made
    const BlockCost* to_trace_ = nullptr;  // a block with an access in doubt, to follow from the next run on
    uint64_t unsure_accesses_ = 0;

    BlockCache blocks_;
    FetchTiming fetch_;
    StackWatch stack_;

    // Exceptions in activation order (the innermost last), with the address
    // their frame returns to.
    struct Active {
        int exception;
        uint32_t return_address;
    };
    std::vector<Active> active_;

    // Observers, and the cost of the block being executed: reported when it
    // has completed (its single-cycle port accesses are known then).
    std::vector<ExceptionObserver*> exception_observers_;
    std::vector<CostObserver*> cost_observers_;
    struct PendingCost {
        uint32_t address = 0, size = 0, instructions = 0;
        uint64_t cycles = 0;
        bool valid = false;
    };
    PendingCost pending_cost_;

    Picos idle_ = 0;
    std::optional<uint32_t> idle_skipped_;  // an idle block stopped at after its skip

    // Debug control. A halt inside a block (breakpoint, step) keeps the
    // block in flight, accounted: its rest runs on resume as part of it,
    // with no new cost, no events and no chance to take an exception first.
    const std::atomic<bool>* interrupt_ = nullptr;
    std::optional<DebugHalt> halt_;
    bool continuation_ = false;
    bool stepping_ = false;
    int step_seen_ = 0;
    std::optional<uint32_t> skip_breakpoint_;  // the breakpoint at the resume PC, passed once
    std::optional<uint32_t> last_halt_pc_;     // where the last debug halt left the core
    // Breakpoints: the stub's, and the FPB's comparators; a code hook on
    // each address either has.
    std::set<uint32_t> breakpoints_, fpb_breakpoints_;
    std::map<uint32_t, size_t> breakpoint_hooks_;  // address -> engine hook
    struct Watch {
        uint32_t address, length;
        WatchKind kind;
        size_t hook;
        bool dwt;  // a comparator of the DWT (else the stub's)
    };
    std::vector<Watch> watches_;
    bool add_watch(uint32_t address, uint32_t length, WatchKind kind, bool dwt);
    bool remove_watch(uint32_t address, uint32_t length, WatchKind kind, bool dwt);

    struct FlashCells {
        uint32_t offset;
        uint32_t bytes;
        uint32_t was;
    };
    std::vector<FlashCells> flash_cells_;  // stores to flash whose cells are to be put back
    struct CodeRange {
        uint32_t address, length;
    };
    std::vector<CodeRange> changed_code_;  // flash bytes that changed since the engine last dropped code
};

}  // namespace sim
