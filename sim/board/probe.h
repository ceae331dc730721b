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
    // Capture cycles that drew a view (the DMA channel 1 handler entered for
    // a complete block, on time, with a view to draw), split by the view the
    // firmware was in at handler entry: "sweep", "roll", "spectrum". Left
    // out: the half-transfer entries (they do nothing), the blocks taken up
    // late (the transfer had run on into them, so the firmware drops them),
    // and the entries in the spectrum view once its one pass is drawn. A
    // cycle's figure leaves out the button handlers that pre-empt it (their
    // wait before the re-read); the timer tick's pre-emptions are its own.
    std::vector<std::pair<std::string, HandlerStats>> capture_cycles_by_view;
    uint64_t generator_steps = 0;     // writes of TIM2 CCR2 from the timer handler
    Picos longest_generator_gap = 0;  // longest time between two generator steps
    uint64_t blocks = 0;              // completed blocks taken up (their handler returned), drawn or not
    Picos last_capture_cycle = 0;     // when the last of them returned (0: none yet)
    Picos last_generator_step = 0;    // when the last generator step was written (0: none yet)
};

class Probe : public ExceptionObserver, public RegisterObserver {
public:
    // The image's variables the probe reads: without them it would count
    // every block as the sweep view's.
    static constexpr const char* kSymbols[] = {"Mode", "Channal", "FlagFFT"};
    // The first of kSymbols that `machine`'s image lacks, if any.
    static std::optional<std::string> missing_symbol(const Machine& machine);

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
    std::optional<uint32_t> mode_, channal_, flag_fft_;  // the firmware's view selectors
    bool in_capture_ = false;     // inside a capture cycle's activation
    bool draws_ = false;          // ... that has a view to draw and has not found its block overwritten
    uint64_t capture_entry_ = 0;
    size_t capture_view_ = 0;
    int button_depth_ = 0;        // button handlers active inside the capture cycle
    uint64_t button_entry_ = 0;   // when the outermost of them was entered
    uint64_t button_cycles_ = 0;  // their cycles so far in this capture cycle
    uint32_t block_entries_ = 0;  // the transfer's length as the firmware last set it
    HandlerStats capture_[3];
    uint64_t blocks_ = 0;
    uint64_t generator_steps_ = 0;
    Picos last_step_ = 0;
    Picos longest_gap_ = 0;
    Picos last_capture_ = 0;
};

}  // namespace sim
