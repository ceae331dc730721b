/*
 * Turns press arguments into a time-ordered list of line levels for the machine. parse_press()
 * checks one argument and fills in the pin, time and hold; press_schedule() expands presses into
 * level changes, with bounce if asked; schedule_presses() feeds the list to the machine. Nothing
 * is kept between calls.
 */
#include "devices/buttons.h"

#include <algorithm>
#include <cctype>

#include "board/wiring.h"
#include "devices/quantities.h"

namespace sim {

std::optional<Pin> button_pin(const std::string& name) {
    if (const wiring::PinWire* button = wiring::button(name)) return button->pin;
    return std::nullopt;
}

std::optional<Press> parse_press(const std::string& text, std::string& error) {
    const size_t at = text.find('@');
    if (at == std::string::npos) {
        error = "press '" + text + "': expected BUTTON@TIME[:HOLD]";
        return std::nullopt;
    }
    Press press;
    press.button = text.substr(0, at);
    // toupper() is undefined for negative values other than EOF, hence the step through unsigned
    // char.
    for (char& c : press.button) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const auto pin = button_pin(press.button);
    if (!pin) {
        error = "press '" + text + "': unknown button '" + text.substr(0, at) + "' (OK, L, R, U, D)";
        return std::nullopt;
    }
    press.pin = *pin;
    const std::string rest = text.substr(at + 1);
    const size_t colon = rest.find(':');
    // Without a colon the length is npos, which takes the whole rest.
    const std::string time_text = rest.substr(0, colon);
    const auto time = parse_duration(time_text);
    if (!time) {
        error = "press '" + text + "': bad time '" + time_text + "' (e.g. 500ms, 1.5s)";
        return std::nullopt;
    }
    press.at = *time;
    press.hold = kDefaultHold;
    if (colon != std::string::npos) {
        const std::string hold_text = rest.substr(colon + 1);
        const auto hold = parse_duration(hold_text);
        // A zero hold is refused because press and release would fall on the same instant.
        if (!hold || *hold == 0) {
            error = "press '" + text + "': bad hold '" + hold_text + "' (a duration above 0, e.g. 600ms)";
            return std::nullopt;
        }
        press.hold = *hold;
    }
    return press;
}

std::vector<LineChange> press_schedule(const std::vector<Press>& presses, Picos bounce) {
    std::vector<LineChange> changes;
    for (const Press& press : presses) {
        const auto edge = [&](Picos when, bool settled) {
            if (bounce > 0) {
                // settled, other, settled, other, then settled for good.
                for (int i = 0; i < 4; ++i) {
                    // A press at 1 s with 5 ms of bounce gives low at 1.000 s, high at 1.001, low
                    // at 1.002, high at 1.003, then low from 1.004 on.
                    changes.push_back({press.pin, (i % 2 == 0) ? settled : !settled, when + bounce * i / 5, press.button});
                }
                changes.push_back({press.pin, settled, when + bounce * 4 / 5, press.button});
            } else {
                changes.push_back({press.pin, settled, when, press.button});
            }
        };
        edge(press.at, false);
        edge(press.at + press.hold, true);
    }
    // Presses may overlap or come out of order. The stable sort keeps changes of equal time in the
    // order they were generated.
    std::stable_sort(changes.begin(), changes.end(),
                     [](const LineChange& a, const LineChange& b) { return a.when < b.when; });
    return changes;
}

void schedule_presses(Machine& machine, const std::vector<LineChange>& changes) {
    for (const LineChange& change : changes) machine.drive_input(change.pin, change.level, change.when);
}

}  // namespace sim
