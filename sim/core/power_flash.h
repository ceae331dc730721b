// The small system blocks around the clock tree: PWR (voltage range, settled
// at once unless the regulator fault is injected) and SYSCFG (only its
// configuration words); the FLASH interface has a file of its own.
#pragma once

#include "flash_interface.h"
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

class Syscfg : public Peripheral {
public:
    static constexpr uint32_t kBase = 0x4001'0000u;
    enum Offset : uint32_t { CFGR1 = 0x00, CFGR2 = 0x18 };
    Syscfg(Chip& chip, ClockGate gate);
};

}  // namespace sim
