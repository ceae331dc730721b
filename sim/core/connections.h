// The small objects that connect the peripheral models to each other, so that
// no model names another by its concrete type:
//  - ClockGate: the RCC enable bit a peripheral's registers need;
//  - AlternateFunctions: which peripheral output a pin carries in which
//    alternate function (the timer registers its channel, the GPIO asks);
//  - DmaRequestLine: a peripheral's DMAMUX request id, raised per transfer
//    and routed by the DMAMUX to the DMA channel that serves it.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>

#include "machine.h"

namespace sim {

class Chip;

// An enable bit in one of the RCC's clock-enable registers.
struct ClockGate {
    uint32_t reg;  // the register's offset in the RCC (Rcc::IOPENR, Rcc::AHBENR, ...)
    unsigned bit;
    bool operator==(const ClockGate&) const = default;
};

// The chip's alternate-function map as far as models stand behind it.
class AlternateFunctions {
public:
    // The level a peripheral output drives, or nullopt while it drives nothing.
    using Output = std::function<std::optional<bool>()>;

    // `signal` drives `pin` when the pin is in alternate function `af`.
    // Returns the handle the peripheral reports level changes with.
    int add(Pin pin, unsigned af, std::string signal, Output output);

    // The output behind `pin` in alternate function `af`, or null when no
    // model drives that pin in that function.
    const Output* find(Pin pin, unsigned af) const;

    // The pin a handle's output is routed to.
    Pin pin_of(int handle) const { return routes_[static_cast<size_t>(handle)].pin; }

private:
    struct Route {
        Pin pin;
        unsigned af;
        std::string signal;
        Output output;
    };
    std::deque<Route> routes_;  // stable: models keep pointers to the outputs
};

// The request a peripheral raises towards the DMA, by its DMAMUX request id.
class DmaRequestLine {
public:
    DmaRequestLine(Chip& chip, int id) : chip_(chip), id_(id) {}
    int id() const { return id_; }
    // One request. Returns whether a channel served it with the last transfer
    // of a non-circular block.
    bool raise() const;

private:
    Chip& chip_;
    int id_;
};

}  // namespace sim
