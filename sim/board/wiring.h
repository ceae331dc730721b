// How the board is wired: every pin the board uses, with its role, the name
// of its wire in traces, and whether the board pulls it up; and which analog
// input sits on which ADC channel. Everything else (the panel, the buttons,
// the loopback source, the VCD writer, the board assembly) reads these
// tables instead of stating pins of its own.
#pragma once

#include <cstddef>
#include <iterator>
#include <string_view>

#include "machine.h"

namespace sim::wiring {

enum class Role : uint8_t {
    PanelDc,       // D/C# of the panel's serial link
    PanelClock,    // SCLK
    PanelData,     // SDIN
    PanelReset,    // RES#
    GeneratorOut,  // the PWM test-signal output
    Button,        // a push-button to ground
};

// The part of the board a pin belongs to, as traces group their wires.
constexpr const char* part_of(Role role) {
    switch (role) {
        case Role::PanelDc:
        case Role::PanelClock:
        case Role::PanelData:
        case Role::PanelReset: return "link";
        case Role::GeneratorOut: return "generator";
        case Role::Button: return "buttons";
    }
    return "board";
}

struct PinWire {
    Pin pin;
    Role role;
    const char* wire;          // trace name: pin and use
    const char* button;        // the button's name, for Role::Button
    bool board_pull_up;        // an external pull-up holds the line high when nothing drives it
};

inline constexpr PinWire kPins[] = {
    {{'A', 6}, Role::PanelDc, "PA6_DC", nullptr, false},
    {{'A', 15}, Role::PanelClock, "PA15_SCK", nullptr, false},
    {{'B', 3}, Role::PanelData, "PB3_MOSI", nullptr, false},
    {{'A', 7}, Role::PanelReset, "PA7_RES", nullptr, false},
    {{'A', 1}, Role::GeneratorOut, "PA1_PWM", nullptr, false},
    {{'B', 0}, Role::Button, "PB0_OK", "OK", true},
    {{'B', 1}, Role::Button, "PB1_L", "L", true},
    {{'A', 8}, Role::Button, "PA8_R", "R", true},
    {{'A', 11}, Role::Button, "PA11_U", "U", true},
    {{'C', 6}, Role::Button, "PC6_D", "D", true},
};

struct AnalogWire {
    int channel;        // ADC channel
    Pin pin;
    const char* label;  // the instrument's name for the input
    const char* key;    // the command line's name (--mic, --wave)
    const char* wire;   // trace name: pin and label
};

inline constexpr AnalogWire kInputs[] = {
    {0, {'A', 0}, "Wave", "wave", "PA0_Wave"},
    {4, {'A', 4}, "Mic", "mic", "PA4_Mic"},
};

// The one pin of a role that has exactly one (not Button).
constexpr Pin pin_of(Role role) {
    for (const PinWire& w : kPins)
        if (w.role == role) return w.pin;
    return {'?', -1};
}

inline constexpr Pin kPanelDc = pin_of(Role::PanelDc);
inline constexpr Pin kPanelClock = pin_of(Role::PanelClock);
inline constexpr Pin kPanelData = pin_of(Role::PanelData);
inline constexpr Pin kPanelReset = pin_of(Role::PanelReset);
inline constexpr Pin kGeneratorOut = pin_of(Role::GeneratorOut);

// Index of a pin in kPins, or -1 for a pin the board does not use.
constexpr int pin_index(Pin pin) {
    for (size_t i = 0; i < std::size(kPins); ++i)
        if (kPins[i].pin == pin) return static_cast<int>(i);
    return -1;
}

// Index of a button in kPins by its name as in the table (upper case), or -1.
constexpr int button_index(std::string_view name) {
    for (size_t i = 0; i < std::size(kPins); ++i)
        if (kPins[i].role == Role::Button && name == kPins[i].button) return static_cast<int>(i);
    return -1;
}

inline const PinWire* button(std::string_view name) {
    const int i = button_index(name);
    return i < 0 ? nullptr : &kPins[i];
}

// The ADC channel of an input by its command-line name, or -1.
constexpr int channel_of(std::string_view key) {
    for (const AnalogWire& a : kInputs)
        if (key == a.key) return a.channel;
    return -1;
}

static_assert(kPanelClock == Pin{'A', 15} && kGeneratorOut == Pin{'A', 1});
static_assert(button_index("D") >= 0 && kPins[button_index("D")].pin == Pin{'C', 6});
static_assert(pin_index(Pin{'B', 3}) >= 0 && kPins[pin_index(Pin{'B', 3})].role == Role::PanelData);
static_assert(channel_of("mic") == 4 && channel_of("wave") == 0);

}  // namespace sim::wiring
