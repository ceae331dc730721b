// Extended interrupt controller, G0 style: separate rising and falling
// pending registers (write 1 to clear), a port selector per line, and the
// interrupt mask. Lines 0-1 request IRQ 5, lines 2-3 IRQ 6, lines 4-15 IRQ 7,
// each while any pending bit of its group is set.
#pragma once

#include <array>

#include "register_block.h"

namespace sim {

class Exti : public Peripheral {
public:
    static constexpr uint32_t kBase = 0x4002'1800u;
    enum Offset : uint32_t {
        RTSR1 = 0x00, FTSR1 = 0x04, SWIER1 = 0x08, RPR1 = 0x0C, FPR1 = 0x10,
        EXTICR1 = 0x60, EXTICR2 = 0x64, EXTICR3 = 0x68, EXTICR4 = 0x6C, IMR1 = 0x80, EMR1 = 0x84,
    };
    static constexpr int kIrq01 = 5, kIrq23 = 6, kIrq415 = 7;

    explicit Exti(Chip& chip);

    // The pins of `port` ('A'..'F') an edge on which would set a pending bit.
    uint16_t armed_pins(char port) const {
        const unsigned i = static_cast<unsigned>(port - 'A');
        return i < armed_.size() ? armed_[i] : 0;
    }
    // A GPIO pin changed level (digital pins only).
    void pin_edge(char port, int pin, bool level, Picos when);

protected:
    void on_write(const RegisterInfo& info, uint32_t old_value, uint32_t written) override;
    void on_reset() override { rebuild_armed(); }
    void update_interrupts() override;

private:
    void rebuild_armed();
    std::array<uint16_t, 6> armed_{};  // by port A..F: see armed_pins
};

}  // namespace sim
