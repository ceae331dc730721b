// Hand-assembled programs that mark instants on PA0, for timing tests: the
// set-up, and a run that records PA0's edges.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "gpio.h"
#include "machine.h"
#include "mini_image.h"
#include "rcc.h"

namespace simtest {

// PA0 an output (GPIOA's clock on), r0 = GPIOA, r1 and r2 the BSRR words
// that set and reset it, r4 a RAM address.
inline void port_setup(MiniAsm& a) {
    a.ldr_const(0, sim::Rcc::kBase);
    a.movs(1, 1);
    a.str(1, 0, sim::Rcc::IOPENR / 4);
    a.ldr_const(0, sim::Gpio::base_of('A'));
    a.ldr_const(1, 0xEBFF'FFFDu);
    a.str(1, 0, sim::Gpio::MODER / 4);
    a.movs(1, 1);
    a.ldr_const(2, 1u << 16);
    a.ldr_const(4, 0x2000'0100u);
}

// PA0 high and low (the stores change the pin one cycle after they start).
inline void pa0_set(MiniAsm& a) { a.str(1, 0, sim::Gpio::BSRR / 4); }
inline void pa0_reset(MiniAsm& a) { a.str(2, 0, sim::Gpio::BSRR / 4); }

struct Pa0Edges : sim::PinObserver {
    std::vector<std::pair<bool, sim::Picos>> pa0;
    void pin_changed(sim::Pin pin, bool level, sim::Picos when) override {
        if (pin == sim::Pin{'A', 0}) pa0.emplace_back(level, when);
    }
};

// Loads `name` (written from `flash`) on `core`, with PA0's edges going
// into `edges`.
inline std::unique_ptr<sim::Machine> load_port_image(const std::string& name, const std::vector<uint8_t>& flash, Pa0Edges& edges,
                                                     sim::CoreKind core = sim::default_core()) {
    std::string error;
    auto m = sim::Machine::load(write_elf(name, flash), error, core);
    if (m) m->add_observer(&edges);
    return m;
}

}  // namespace simtest
