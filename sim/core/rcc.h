// Reset and clock control: oscillator and PLL ready flags that follow their
// enables, the system clock switch (SWS follows SW once the source is
// ready), the bus prescalers, and the peripheral clock enables every other
// model checks (through its ClockGate) before it answers. A reset pulse in a
// reset register puts back the peripherals gated by the matching enable bit.
#pragma once

#include "register_block.h"

namespace sim {

class Rcc : public Peripheral {
public:
    static constexpr uint32_t kBase = 0x4002'1000u;
    enum Offset : uint32_t {
        CR = 0x00, ICSCR = 0x04, CFGR = 0x08, PLLCFGR = 0x0C, CIER = 0x18, CIFR = 0x1C, CICR = 0x20,
        IOPRSTR = 0x24, AHBRSTR = 0x28, APBRSTR1 = 0x2C, APBRSTR2 = 0x30,
        IOPENR = 0x34, AHBENR = 0x38, APBENR1 = 0x3C, APBENR2 = 0x40,
        IOPSMENR = 0x44, AHBSMENR = 0x48, APBSMENR1 = 0x4C, APBSMENR2 = 0x50,
        CCIPR = 0x54, BDCR = 0x5C, CSR = 0x60,
    };
    explicit Rcc(Chip& chip);

    // A model clocked by `gate` exists: its enable bit and the matching
    // reset bit become implemented.
    void gate_added(const ClockGate& gate);

    bool gate_open(const ClockGate& gate) const { return (peek(gate.reg) >> gate.bit) & 1u; }
    uint32_t adcsel() const { return peek(CCIPR) >> 30; }

protected:
    void on_write(const RegisterInfo& info, uint32_t old_value, uint32_t written) override;
    void on_reset() override;

private:
    void recompute_clocks();
};

}  // namespace sim
