/*
 * Joins a machine with its panel, probe and press log, and routes analog inputs and button presses
 * to it. The constructor takes a loaded machine, sets the pull-ups and attaches the panel. Button
 * actions are logged before the machine is told, because the log matches each falling edge to a
 * press it already holds.
 */
#include "board/board.h"

#include <exception>
#include <filesystem>

#include "board/wiring.h"

namespace sim {

void apply_board_wiring(Machine& machine) {
    for (const wiring::PinWire& wire : wiring::kPins)
        if (wire.board_pull_up) machine.set_board_pull(wire.pin, true);
}

std::unique_ptr<Board> Board::load(const std::string& elf_path, std::string& error, bool keep_panel_log) {
    std::error_code ec;
    if (std::filesystem::is_directory(elf_path, ec)) {
        error = "cannot read image '" + elf_path + "': is a directory";
        return nullptr;
    }
    std::unique_ptr<Machine> machine;
    try {
        machine = Machine::load(elf_path, error);
    } catch (const std::exception& e) {
        error = elf_path + ": " + e.what();
    }
    // Null covers both a load that returned nothing and one that threw.
    if (!machine) return nullptr;
    return std::make_unique<Board>(std::move(machine), keep_panel_log);
}

// The probe and press log take the machine from the member, as the parameter is already moved
// from; machine_ must therefore stay declared first.
Board::Board(std::unique_ptr<Machine> machine, bool keep_panel_log)
    : machine_(std::move(machine)), panel_(keep_panel_log), probe_(*machine_), presses_(*machine_) {
    apply_board_wiring(*machine_);
    machine_->add_observer(&panel_);
}

void Board::set_input(int channel, SignalSource source) {
    // The input as the ADC samples it, told to whoever watches the inputs.
    machine_->set_analog_input(channel, [this, channel, input = std::move(source.input)](Picos when) {
        const double volts = input(when);
        for (InputObserver* observer : input_observers_) observer->input_sampled(channel, when, volts);
        return volts;
    });
    SourceSlot* slot = nullptr;
    for (auto& [ch, s] : source_slots_)
        if (ch == channel) slot = s.get();
    if (slot == nullptr && source.observer) {
        // Held by pointer, so the address given to the machine stays valid when the vector grows.
        source_slots_.emplace_back(channel, std::make_unique<SourceSlot>());
        slot = source_slots_.back().second.get();
        machine_->add_observer(slot);
    }
    // A source without an observer empties the slot, so the replaced one stops hearing the pins.
    if (slot != nullptr) slot->source = std::move(source.observer);
}

void Board::press(const std::vector<Press>& presses, Picos bounce) {
    for (const Press& p : presses) presses_.pressed(p.button, p.at, p.hold);
    schedule_presses(*machine_, press_schedule(presses, bounce));
}

void Board::drive_button(Pin pin, bool down, Picos when) {
    when = std::max(when, machine_->now());
    const int index = wiring::pin_index(pin);
    if (index >= 0 && wiring::kPins[index].button) {
        if (down) {
            presses_.pressed(wiring::kPins[index].button, when, std::nullopt);
        } else {
            presses_.released(wiring::kPins[index].button, when);
        }
    }
    // Pressed is low, hence the inversion.
    machine_->drive_input(pin, !down, when);
}

}  // namespace sim
