// The Cortex-M0+ core on the Unicorn engine, with the exception model the
// engine lacks (entry, return, tail-chaining, priorities, PRIMASK), the
// block-level timing model, idle fast-forward, and the generic run
// statistics and observers. It
// is the Machine the rest of the virtual board uses.
#pragma once

#include <deque>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "chip.h"
#include "cycle_model.h"
#include "elf_image.h"
#include "machine.h"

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
    Picos now() const override { return now_; }
    MachineStats stats() const override;
    std::optional<uint32_t> symbol_address(const std::string& name) const override;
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
    CortexM0(ElfImage image);
    bool init(std::string& error);

    RunResult fail(const std::string& message);
    void request_stop();
    void add_cycles(uint64_t cycles);
    const BlockCost& block(uint32_t address, uint32_t size);
    void prepare_access(uint32_t address, bool ioport);
    bool primask() const;
    std::string where() const;
    std::string describe_access(uint32_t address) const;

    void enter_exception(int exception);
    void exception_return(uint32_t exc_return);
    void report_entry(int exception, uint32_t return_address, bool tail_chained, uint64_t overhead);
    void report_cost(uint32_t address, uint32_t size, uint32_t instructions, uint64_t cycles);
    void flush_block_cost();
    void note_stack(uint32_t sp);
    bool check_interrupts_in_block();

    ElfImage image_;
    std::unique_ptr<Chip> chip_;
    uc_struct* uc_ = nullptr;
    std::vector<std::unique_ptr<MmioWindow>> windows_;

    // Time: picoseconds and core cycles since reset.
    Picos now_ = 0;
    Picos cycle_ps_ = 62'500;
    uint64_t cycles_ = 0;
    uint64_t instructions_ = 0;
    Picos target_ = 0;

    // Run control.
    uint32_t next_pc_ = 0;
    bool stop_requested_ = false;
    bool check_interrupts_ = true;
    bool sleeping_ = false;
    std::string fault_;

    // The block being executed, for access times and fault messages.
    const BlockCost* current_ = nullptr;
    Picos block_start_ = 0;
    size_t access_index_ = 0;
    uint32_t previous_end_ = 0;
    bool previous_conditional_ = false;
    bool previous_sp_set_ = false;
    uint32_t previous_target_ = 0;
    std::array<uint32_t, 2> icache_{{0xFFFF'FFFFu, 0xFFFF'FFFFu}};  // 8-byte line numbers, [0] most recent

    std::deque<BlockCost> blocks_;
    std::vector<const BlockCost*> flash_blocks_;  // per flash halfword: the block starting there, or null
    std::unordered_map<uint64_t, size_t> other_blocks_;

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

    // Statistics.
    uint32_t estack_ = 0;
    uint32_t stack_limit_ = 0;
    uint32_t lowest_sp_ = 0xFFFF'FFFFu;
    Picos idle_ = 0;
};

}  // namespace sim
