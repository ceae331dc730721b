// The board: the emulated chip with everything the board wires to it (the
// panel on its serial link, signal sources on the two analog inputs, the
// buttons with their pull-ups), assembled once from the wiring table, and the
// probe that measures this firmware's run. The
// command line, scenario files, live use and the system tests all drive a
// Board.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "board/press_log.h"
#include "board/probe.h"
#include "devices/analog_sources.h"
#include "devices/buttons.h"
#include "devices/panel.h"
#include "machine.h"

namespace sim {

// Gives the machine the board's pull-ups from the wiring table. A Board does
// this itself; for code that runs a bare machine.
void apply_board_wiring(Machine& machine);

class Board {
public:
    // Loads the image and assembles the board; null and a one-line reason
    // (naming the file) on failure.
    static std::unique_ptr<Board> load(const std::string& elf_path, std::string& error, bool keep_panel_log = false);

    // Assembles the board around a loaded machine. `keep_panel_log`: the panel
    // keeps every byte it receives (tests).
    explicit Board(std::unique_ptr<Machine> machine, bool keep_panel_log = false);
    Board(const Board&) = delete;
    Board& operator=(const Board&) = delete;

    Machine& machine() { return *machine_; }
    const Machine& machine() const { return *machine_; }
    Panel& panel() { return panel_; }
    const Panel& panel() const { return panel_; }
    // This firmware's own figures: capture cycles by view, generator steps.
    const Probe& probe() const { return probe_; }
    // Every press asked for, and what the firmware made of it.
    const PressLog& presses() const { return presses_; }

    // The source on ADC channel `channel` from now on (mid-run: the input
    // switches at the current time). Until one is set an input is at 0 V (and
    // not sampled for the input observers).
    void set_input(int channel, SignalSource source);

    // Schedules the line changes of the presses (bounce included).
    void press(const std::vector<Press>& presses, Picos bounce);
    // Drives a button's line directly: down pulls it low, up releases it to
    // the pull-up. At `when`, or now if that has passed.
    void drive_button(Pin pin, bool down, Picos when);

    void add_observer(PinObserver* observer) { machine_->add_observer(observer); }
    // Every sample the ADC takes of an input with a source, with its volts.
    void add_input_observer(InputObserver* observer) { input_observers_.push_back(observer); }

    RunResult run_until(Picos until) { return machine_->run_until(until); }
    Picos now() const { return machine_->now(); }

private:
    std::unique_ptr<Machine> machine_;
    Panel panel_;
    Probe probe_;
    PressLog presses_;
    // A source that watches a pin (loopback) hears the pins through its
    // input's slot, attached once: a new source on the input replaces the
    // old one there instead of piling up observers.
    struct SourceSlot : PinObserver {
        std::shared_ptr<PinObserver> source;
        void pin_changed(Pin pin, bool level, Picos when) override {
            if (source) source->pin_changed(pin, level, when);
        }
        // The sources that listen to a pin are loopbacks of the generator's output.
        bool watches(Pin pin) const override { return pin == kPwmPin; }
    };
    std::vector<std::pair<int, std::unique_ptr<SourceSlot>>> source_slots_;
    std::vector<InputObserver*> input_observers_;
};

}  // namespace sim
