#include "power_flash.h"

#include <cstdio>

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

FlashInterface::FlashInterface(Chip& chip, ClockGate gate)
    : Peripheral(chip, "FLASH", kBase, 0x400, BusWidth::Any,
                 {
                     // LATENCY, PRFTEN 8, ICEN 9, bit 10 (reads 1 from reset), ICRST 11, EMPTY 16 (r), DBG_SWEN 18.
                     {ACR, "ACR", 0x0004'0600, Access::ReadWrite, 0x0005'0F07, 1u << 16},
                     {KEYR, "KEYR", 0, Access::WriteOnly, 0},
                     {OPTKEYR, "OPTKEYR", 0, Access::WriteOnly, 0},
                     {SR, "SR", 0, Access::ReadWrite, 0},
                     {CR, "CR", 0xC000'0000, Access::ReadWrite, 0xC000'0000u, 0xC000'0000u},
                 },
                 gate) {
    chip.on_clock_change([this] { check_latency(); });
}

void FlashInterface::on_write(const RegisterInfo& info, uint32_t, uint32_t) {
    if (info.offset != ACR) return;
    if (latency() > 2) fault("FLASH.ACR.LATENCY = " + std::to_string(latency()) + " is reserved");
    check_latency();
}

void FlashInterface::check_latency() {
    const uint64_t hclk = chip_.clocks().hclk;
    unsigned needed = hclk <= 24'000'000 ? 0 : hclk <= 48'000'000 ? 1 : 2;
    if (latency() < needed) {
        char buf[128];
        std::snprintf(buf, sizeof buf, "FLASH: HCLK %.3f MHz needs %u wait states, ACR.LATENCY is %u",
                      static_cast<double>(hclk) / 1e6, needed, latency());
        fault(buf);
    }
}

Syscfg::Syscfg(Chip& chip, ClockGate gate)
    : Peripheral(chip, "SYSCFG", kBase, 0x400, BusWidth::ApbReplicate,
                 {
                     {CFGR1, "CFGR1", 0, Access::ReadWrite, 0},
                     {CFGR2, "CFGR2", 0, Access::ReadWrite, 0},
                 },
                 gate) {}

}  // namespace sim
