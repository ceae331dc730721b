// The statistics of this firmware's run that the emulator itself knows
// nothing of: the capture cycles by view and the generator's steps. The
// probe watches the machine through its generic observers (exception entry
// and return, register writes) and reads the image's own variables by symbol.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "board/cycle_histogram.h"
#include "machine.h"

namespace sim {

// Cycle counts of one kind of handler activation, entry to return.
struct HandlerStats {
    CycleHistogram cycles;
};

struct ProbeStats {
    // Capture cycles (the DMA channel 1 handler entered for a complete
    // block; its half-transfer entries do nothing and are left out), split
    // by the view the firmware was in at handler entry: "sweep", "roll",
    // "spectrum".
    std::vector<std::pair<std::string, HandlerStats>> capture_cycles_by_view;
    uint64_t generator_steps = 0;     // writes of TIM2 CCR2 from the timer handler
    Picos longest_generator_gap = 0;  // longest time between two generator steps
    Picos last_capture_cycle = 0;     // when the last capture cycle returned (0: none yet)
    Picos last_generator_step = 0;    // when the last generator step was written (0: none yet)
};

class Probe : public ExceptionObserver, public RegisterObserver {
public:
    // Attaches itself to `machine`, which must outlive it.
    explicit Probe(Machine& machine);

    ProbeStats stats() const;

    void exception_entered(const ExceptionEvent& event) override;
    void exception_returned(const ExceptionEvent& event) override;
    void register_written(const RegisterWrite& write) override;

private:
    bool block_complete() const;
    uint8_t ram_byte(const std::optional<uint32_t>& address) const;

    Machine& machine_;
    std::optional<uint32_t> mode_, channal_;  // the firmware's view selectors
    bool capture_running_ = false;
    uint64_t capture_entry_ = 0;
    size_t capture_view_ = 0;
    HandlerStats capture_[3];
    uint64_t generator_steps_ = 0;
    Picos last_step_ = 0;
    Picos longest_gap_ = 0;
    Picos last_capture_ = 0;
};

}  // namespace sim
