// The small system blocks around the clock tree: PWR (voltage range, settled
// at once unless the regulator fault is injected), the FLASH interface (wait states, prefetch and cache switches
// the CPU timing model reads), and SYSCFG (only its configuration words).
#pragma once

#include "register_block.h"

namespace sim {

class Pwr : public Peripheral {
public:
    static constexpr uint32_t kBase = 0x4000'7000u;
    enum Offset : uint32_t { CR1 = 0x00, CR2 = 0x04, SR1 = 0x10, SR2 = 0x14, SCR = 0x18 };
    Pwr(Chip& chip, ClockGate gate);

protected:
    uint32_t on_read(const RegisterInfo& info, uint32_t stored) override;
    void on_write(const RegisterInfo& info, uint32_t old_value, uint32_t written) override;
};

class FlashInterface : public Peripheral {
public:
    static constexpr uint32_t kBase = 0x4002'2000u;
    enum Offset : uint32_t { ACR = 0x00, KEYR = 0x08, OPTKEYR = 0x0C, SR = 0x10, CR = 0x14 };
    FlashInterface(Chip& chip, ClockGate gate);

    unsigned latency() const { return peek(ACR) & 7u; }
    bool prefetch() const { return (peek(ACR) >> 8) & 1u; }
    bool icache() const { return (peek(ACR) >> 9) & 1u; }

    // Reports HCLK faster than the wait states allow (reads would return
    // garbage on the chip).
    void check_latency();

protected:
    void on_write(const RegisterInfo& info, uint32_t old_value, uint32_t written) override;
};

class Syscfg : public Peripheral {
public:
    static constexpr uint32_t kBase = 0x4001'0000u;
    enum Offset : uint32_t { CFGR1 = 0x00, CFGR2 = 0x18 };
    Syscfg(Chip& chip, ClockGate gate);
};

}  // namespace sim
