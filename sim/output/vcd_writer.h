// A value change dump of the board's lines: the pins of the board's wiring
// table (the panel link, the generator output and the button lines) as
// 1-bit wires, and the two analog inputs as real variables (the volts of
// each ADC sample), or a chosen subset, each under its wiring name
// (PA15_SCK, PA4_Mic, ...) in a scope of its part of the board (link,
// buttons, generator, inputs), over the whole run or a window of it.
// Timescale 1 ps, the machine's own time unit. Written as the run goes, so a
// long run needs no memory, into a temporary file renamed into place at the
// end. A wire's initial value is its level at the window's start; an output
// not yet driven then takes the level the firmware first drives it to (x if
// it never does), so that no tool reads the set-up of a pin as an edge. When
// a write fails (a full disk) the trace is cut back to its last whole line
// and writing stops; failed() tells the run to stop.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "devices/analog_sources.h"
#include "machine.h"
#include "output/atomic_file.h"

namespace sim {

struct VcdOptions {
    Picos from = 0;
    std::optional<Picos> to;         // unset: to the end of the run
    std::vector<std::string> wires;  // wiring names; empty: every wire
};

class VcdWriter : public PinObserver, public InputObserver {
public:
    // Opens the file and writes the header; nullptr and `error` on failure.
    static std::unique_ptr<VcdWriter> open(const std::string& path, std::string& error, const VcdOptions& options = {});

    void pin_changed(Pin pin, bool level, Picos when) override;
    bool watches(Pin pin) const override;  // the board's wired pins
    void input_sampled(int channel, Picos when, double volts) override;

    // Set once a write has failed; the reason names the file and the system's error.
    bool failed() const { return !failure_.empty(); }
    const std::string& failure() const { return failure_; }

    // Writes what is left up to `end` (or the window's end) and puts the file
    // in place, also after a failure (then the trace ends early and this
    // returns false with the failure in `error`).
    bool finish(Picos end, std::string& error);

    // About how many bytes a trace of `seconds` of simulated time takes with
    // these wires (the panel link dominates).
    static double expected_bytes(const VcdOptions& options, double seconds);
    // Whether `name` is a wire of the trace.
    static bool is_wire(const std::string& name);
    // Every wire's name, comma-separated, for messages.
    static std::string wire_names();
    // A GTKWave save file for the trace `vcd_path` with these wires: one
    // group per part of the board, the inputs drawn as analog steps.
    static std::string gtkw_text(const std::string& vcd_path, const VcdOptions& options);

private:
    VcdWriter(std::unique_ptr<AtomicFile> file, const VcdOptions& options);
    void begin_window();
    void write_dump();
    bool all_initial_known() const;
    void write_time(std::string& to, Picos when);
    bool in_window(Picos when) const { return when >= options_.from && !(options_.to && when >= *options_.to); }
    void flush();

    std::unique_ptr<AtomicFile> file_;
    VcdOptions options_;
    std::vector<bool> traced_;  // by wiring index
    std::vector<char> level_;   // last level by wiring index: '0', '1' or 'x'
    std::vector<char> initial_; // the levels the dump at the window's start gives
    // The analog inputs, by their index in the wiring table: traced, and the
    // value last written (as written).
    std::vector<bool> input_traced_;
    std::vector<std::string> input_value_, initial_inputs_;
    std::string buffer_;        // to be written to the file
    std::string pending_;       // changes waiting for the dump (outputs not yet driven)
    bool started_ = false;      // the window has begun
    bool dumped_ = false;       // its initial values are in the buffer
    Picos last_time_ = 0;
    std::string failure_;
};

}  // namespace sim
