#include "power_flash.h"

#include "chip.h"

namespace sim {

namespace {
constexpr uint32_t kVosf = 1u << 10;
}

Pwr::Pwr(Chip& chip, ClockGate gate)
    : Peripheral(chip, "PWR", kBase, 0x400, BusWidth::ApbReplicate,
                 {
                     // VOS [10:9], DBP 8, FPD bits, LPMS; LPR (low-power run) is not modelled.
                     {CR1, "CR1", 0x0000'0208, Access::ReadWrite, 0x0000'073F},
                     {CR2, "CR2", 0, Access::ReadWrite, 0},
                     {SR1, "SR1", 0, Access::ReadOnly},
                     // VOSF reads 0: the regulator settles at once.
                     {SR2, "SR2", 0, Access::ReadOnly},
                     {SCR, "SCR", 0, Access::WriteOnly},
                 },
                 gate) {}

uint32_t Pwr::on_read(const RegisterInfo& info, uint32_t stored) {
    // A regulator that never reaches its level keeps VOSF set.
    if (info.offset == SR2 && chip_.faults().regulator) return stored | kVosf;
    return stored;
}

void Pwr::on_write(const RegisterInfo& info, uint32_t old_value, uint32_t) {
    if (info.offset != CR1) return;
    uint32_t& cr1 = reg(CR1);
    uint32_t vos = (cr1 >> 9) & 3u;
    if (vos == 0 || vos == 3) cr1 = (cr1 & ~(3u << 9)) | (old_value & (3u << 9));  // 00 and 11 cannot be written
    if (((cr1 >> 9) & 3u) == 2 && chip_.clocks().hclk > 16'000'000)
        fault("PWR: voltage range 2 selected while HCLK is above 16 MHz");
}

Syscfg::Syscfg(Chip& chip, ClockGate gate)
    : Peripheral(chip, "SYSCFG", kBase, 0x400, BusWidth::ApbReplicate,
                 {
                     {CFGR1, "CFGR1", 0, Access::ReadWrite, 0},
                     {CFGR2, "CFGR2", 0, Access::ReadWrite, 0},
                 },
                 gate) {}

}  // namespace sim
