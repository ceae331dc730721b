// A stand-in for the emulated chip: it plays back a prepared list of pin
// changes to its observers as time advances, records what is driven into
// it, and can stop on a fault at a given time. For testing the board's
// devices and outputs without the firmware.
#pragma once

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "machine.h"

namespace simtest {

struct PinEvent {
    sim::Pin pin;
    bool level;
    sim::Picos when;
};

// Collects pin changes, e.g. from a LinkDriver, for playback.
class PinRecorder : public sim::PinObserver {
public:
    void pin_changed(sim::Pin pin, bool level, sim::Picos when) override { events.push_back({pin, level, when}); }
    std::vector<PinEvent> events;
};

class ScriptedMachine : public sim::Machine {
public:
    explicit ScriptedMachine(std::vector<PinEvent> script) : script_(std::move(script)) {
        std::stable_sort(script_.begin(), script_.end(),
                         [](const PinEvent& a, const PinEvent& b) { return a.when < b.when; });
    }

    void set_analog_input(int channel, sim::AnalogInput source) override {
        analog_channels.push_back(channel);
        analog_sources.push_back(std::move(source));
    }
    // Recorded, and played back to the observers at its time, as the chip
    // reports every level change of a pin.
    void drive_input(sim::Pin pin, bool level, sim::Picos when) override {
        driven.push_back({pin, level, when});
        const PinEvent e{pin, level, when};
        const auto at = std::upper_bound(script_.begin() + static_cast<std::ptrdiff_t>(next_), script_.end(), e,
                                         [](const PinEvent& a, const PinEvent& b) { return a.when < b.when; });
        script_.insert(at, e);
    }
    void add_observer(sim::PinObserver* observer) override { observers_.push_back(observer); }

    sim::RunResult run_until(sim::Picos until) override {
        run_calls.push_back(until);
        const sim::Picos stop = fault_at && *fault_at < until ? *fault_at : until;
        while (next_ < script_.size() && script_[next_].when <= stop) {
            const PinEvent& e = script_[next_++];
            for (sim::PinObserver* o : observers_) o->pin_changed(e.pin, e.level, e.when);
        }
        now_ = std::max(now_, stop);
        if (fault_at && *fault_at <= until) return {sim::StopReason::Fault, "hard fault at 0x08000123 (udf #0)"};
        return {};
    }
    sim::Picos now() const override { return now_; }
    size_t observer_count() const { return observers_.size(); }
    sim::MachineStats stats() const override { return stats_value; }
    std::optional<uint32_t> symbol_address(const std::string&) const override { return std::nullopt; }
    std::vector<uint8_t> read_memory(uint32_t, uint32_t length) const override {
        return std::vector<uint8_t>(length, 0);
    }

    std::optional<sim::Picos> fault_at;
    sim::MachineStats stats_value;
    std::vector<PinEvent> driven;
    std::vector<int> analog_channels;
    std::vector<sim::AnalogInput> analog_sources;
    std::vector<sim::Picos> run_calls;

private:
    std::vector<PinEvent> script_;
    size_t next_ = 0;
    std::vector<sim::PinObserver*> observers_;
    sim::Picos now_ = 0;
};

}  // namespace simtest
