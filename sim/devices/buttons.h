// The five push-buttons. Each pulls its line to ground while pressed; the
// board's pull-up holds it high otherwise.
//
// A press is written BUTTON@TIME[:HOLD] (e.g. "D@1s", "OK@250ms:50ms"):
// the line goes low at TIME and is released HOLD later. The default hold,
// 600 ms, outlasts the firmware's longest wait after the edge (400 ms), so
// the button is still down when the firmware re-reads it.
//
// Contact bounce, when asked for, is the same for every press: for BOUNCE
// after each press and each release the line chatters, flipping four times
// at fifths of BOUNCE before it settles, so each press gives three falling
// edges and each release two more.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "machine.h"

namespace sim {

inline constexpr Picos kDefaultHold = 600 * kPicosPerMs;

struct Press {
    std::string button;  // canonical name, upper case
    Pin pin;
    Picos at;
    Picos hold;
};

// Button names are taken in either case.
std::optional<Pin> button_pin(const std::string& name);

std::optional<Press> parse_press(const std::string& text, std::string& error);

struct LineChange {
    Pin pin;
    bool level;
    Picos when;
    std::string button;
};

// The level changes of all presses in time order, bounce included.
std::vector<LineChange> press_schedule(const std::vector<Press>& presses, Picos bounce);

// Hands the schedule to the machine.
void schedule_presses(Machine& machine, const std::vector<LineChange>& changes);

}  // namespace sim
