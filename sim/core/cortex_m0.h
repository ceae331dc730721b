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
//   fetch_timing.*            flash wait states and the instruction buffers
//   stack_watch.*             peak stack and the stack reaching static data
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "chip.h"
#include "cycle_model.h"
#include "elf_image.h"
#include "fetch_timing.h"
#include "machine.h"
#include "stack_watch.h"

struct uc_struct;

namespace sim {

class CortexM0;
struct MmioWindow {
    CortexM0* machine;
    uint32_t base;
    bool ioport;
};

class CortexM0 : public Machine {
public:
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

    Chip& chip() { return *chip_; }
    uint32_t register_value(int uc_register) const;
    int current_exception() const { return active_.empty() ? 0 : active_.back().exception; }

    // Callbacks from the engine (public for the C trampolines).
    void on_block(uint64_t address, uint32_t size);
    uint64_t on_mmio_read(uint32_t address, unsigned size, bool ioport);
    void on_mmio_write(uint32_t address, unsigned size, uint64_t value, bool ioport);
    bool on_invalid_memory(int type, uint64_t address, int size, int64_t value);

private:
    explicit CortexM0(ElfImage image);

    // --- engine (cortex_m0_engine.cpp)
    bool init(std::string& error);
    bool map_memory(std::string& error);
    void write_register(int uc_register, uint32_t value);
    bool primask() const;
    void request_stop();
    uint16_t fetch16(uint32_t address) const;

    // --- run loop and time (cortex_m0.cpp)
    enum class Ran { Block, Return, Sleep, Fault };
    Ran run_blocks();
    void add_cycles(uint64_t cycles);
    void retire_block();
    void prepare_access(uint32_t address, bool ioport);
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
    Picos target_ = 0;

    // Run control.
    uint32_t next_pc_ = 0;
    bool stop_requested_ = false;
    bool check_interrupts_ = true;
    bool sleeping_ = false;
    std::optional<Halt> halted_;  // the image halted itself (see RunResult::halted)

    // The block being executed, for access times and fault messages: it
    // started at block_start_ and ends block_cycles_ - credit_ cycles later
    // (each single-cycle port access takes one cycle off its cost).
    const BlockCost* current_ = nullptr;
    bool in_block_ = false;
    Picos block_start_ = 0;
    Picos block_ps_ = 0;
    uint64_t block_cycles_ = 0;
    uint64_t credit_ = 0;
    size_t access_index_ = 0;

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
};

}  // namespace sim
