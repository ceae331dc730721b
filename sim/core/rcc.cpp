/*
 * Turns register writes into clock frequencies and peripheral resets. The generic write in
 * Peripheral stores the word first; on_write then corrects ready and status bits, puts back a
 * refused change, or resets the models behind a rising reset bit. A CFGR write or a changed HSI
 * divider ends in recompute_clocks, which derives the tree from the stored CR, CFGR and PLLCFGR
 * and hands it to the chip. Other models' clock gates look at the enable bits kept here, and a bit
 * outside the table's implemented mask can be set without a fault only after gate_added was called
 * for it.
 */
#include "rcc.h"

#include <cstdio>
#include <stdexcept>

#include "chip.h"

namespace sim {

namespace {
constexpr uint32_t kHsion = 1u << 8, kHsikeron = 1u << 9, kHsirdy = 1u << 10, kHsidiv = 7u << 11;
constexpr uint32_t kPllon = 1u << 24, kPllrdy = 1u << 25;
constexpr uint32_t kHseon = 1u << 16;
constexpr uint32_t kSwMask = 7u, kSwsMask = 7u << 3;
constexpr uint32_t kSwHsisys = 0, kSwPllr = 2;

// Enable and reset registers implement the bits of the peripherals the chip
// has a model for: each model's clock gate adds its bit (gate_added). Others
// are reported when set.
constexpr uint32_t kEnableRegisters[] = {Rcc::IOPENR, Rcc::AHBENR, Rcc::APBENR1, Rcc::APBENR2};
constexpr uint32_t kResetToEnable = 0x10;  // IOPRSTR + 0x10 = IOPENR, and so on

// A reset value must lie inside the implemented mask or the Peripheral constructor throws, which
// is why AHBENR implements bit 8 here instead of waiting for gate_added.
std::vector<RegisterInfo> rcc_registers() {
    return {
        {Rcc::CR, "CR", 0x0000'0500, Access::ReadWrite, kHsion | kHsikeron | kHsirdy | kHsidiv | kHseon | kPllon | kPllrdy,
         kHsirdy | kPllrdy},
        {Rcc::ICSCR, "ICSCR", 0x0000'4040, Access::ReadWrite, 0x7FFF, 0x00FF},
        {Rcc::CFGR, "CFGR", 0, Access::ReadWrite, kSwMask | kSwsMask | (0xFu << 8) | (7u << 12), kSwsMask},
        {Rcc::PLLCFGR, "PLLCFGR", 0x0000'1000, Access::ReadWrite, 0xFF3F'7F73},
        {Rcc::CIER, "CIER", 0, Access::ReadWrite, 0},
        {Rcc::CIFR, "CIFR", 0, Access::ReadOnly},
        {Rcc::CICR, "CICR", 0, Access::WriteOnly},
        {Rcc::IOPRSTR, "IOPRSTR", 0, Access::ReadWrite, 0},
        {Rcc::AHBRSTR, "AHBRSTR", 0, Access::ReadWrite, 0},
        {Rcc::APBRSTR1, "APBRSTR1", 0, Access::ReadWrite, 0},
        {Rcc::APBRSTR2, "APBRSTR2", 0, Access::ReadWrite, 0},
        {Rcc::IOPENR, "IOPENR", 0, Access::ReadWrite, 0},
        {Rcc::AHBENR, "AHBENR", 0x0000'0100, Access::ReadWrite, 0x0000'0100},  // the flash interface's clock on from reset
        {Rcc::APBENR1, "APBENR1", 0, Access::ReadWrite, 0},
        {Rcc::APBENR2, "APBENR2", 0, Access::ReadWrite, 0},
        {Rcc::IOPSMENR, "IOPSMENR", 0x0000'002F, Access::ReadWrite},
        {Rcc::AHBSMENR, "AHBSMENR", 0x0005'1301, Access::ReadWrite},
        {Rcc::APBSMENR1, "APBSMENR1", 0xFFFF'FFFF, Access::ReadWrite},
        {Rcc::APBSMENR2, "APBSMENR2", 0xFFFF'FFFF, Access::ReadWrite},
        {Rcc::CCIPR, "CCIPR", 0, Access::ReadWrite, 0xC000'0000u},
        {Rcc::BDCR, "BDCR", 0, Access::ReadWrite, 0},
        // Power-on reset: PWRRSTF and PINRSTF set.
        {Rcc::CSR, "CSR", 0x0C00'0000, Access::ReadWrite, 0xFE80'0003u, 0xFE00'0002u},
    };
}
}  // namespace

// No gate is passed, so the RCC itself answers at all times. The constructor only fills the
// registers; the clock tree is first computed when reset() calls on_reset.
Rcc::Rcc(Chip& chip) : Peripheral(chip, "RCC", kBase, 0x400, BusWidth::Any, rcc_registers()) {}

void Rcc::gate_added(const ClockGate& gate) {
    bool enable_register = false;
    for (uint32_t r : kEnableRegisters) enable_register = enable_register || r == gate.reg;
    // The bit check also guards the shifts below, as shifting a 32-bit value by 32 or more is
    // undefined.
    if (!enable_register || gate.bit > 31) throw std::logic_error("RCC: no enable bit " + std::to_string(gate.bit) + " at " + hex32(gate.reg));
    implement(gate.reg, 1u << gate.bit);
    implement(gate.reg - kResetToEnable, 1u << gate.bit);
}

// Runs after the registers are back at their reset values: CR = 0x500 leaves HSI16 undivided and
// CFGR = 0 selects it, so sysclk, hclk and pclk all become 16 MHz.
void Rcc::on_reset() { recompute_clocks(); }

void Rcc::on_write(const RegisterInfo& info, uint32_t old_value, uint32_t written) {
    switch (info.offset) {
    case CR: {
        uint32_t& cr = reg(CR);
        cr |= kHsion;  // HSI16 stays on while it drives the system clock
        cr |= kHsirdy;
        // SWS, not SW, tells which source is in use: SW is only the request and may name a PLL
        // that was not ready.
        bool sys_on_pll = ((peek(CFGR) & kSwsMask) >> 3) == kSwPllr;
        if (!(written & kPllon) && sys_on_pll) cr |= kPllon;  // cannot stop the PLL that clocks the core
        // The PLL locks at once: nothing in this firmware depends on the lock time.
        // (With the pll-lock fault injected it never locks.)
        if ((cr & kPllon) && !chip_.faults().pll_lock) cr |= kPllrdy; else cr &= ~kPllrdy;
        if (cr & kHseon) fault("RCC: HSE switched on, but this board has no crystal (not modelled)");
        if ((cr & kHsidiv) != (old_value & kHsidiv)) recompute_clocks();
        break;
    }
    case PLLCFGR:
        if (peek(CR) & kPllon) {
            fault("RCC.PLLCFGR written while the PLL is on");
            // The generic write has already stored the new word, so refusing it means putting the
            // old one back.
            reg(PLLCFGR) = old_value;
        }
        break;
    case CFGR: {
        uint32_t& cfgr = reg(CFGR);
        uint32_t sw = cfgr & kSwMask;
        // Starts from the source in use before the write, so a switch to a PLL that is not ready
        // leaves SWS as it was.
        uint32_t sws = (old_value & kSwsMask) >> 3;
        if (sw == kSwHsisys) sws = kSwHsisys;
        else if (sw == kSwPllr) {
            if ((peek(CR) & kPllrdy) && (peek(PLLCFGR) & (1u << 28))) sws = kSwPllr;  // PLL locked, R output on
        } else {
            fault("RCC.CFGR.SW = " + std::to_string(sw) + " selects a clock source the model does not have (HSE/LSI/LSE)");
        }
        cfgr = (cfgr & ~kSwsMask) | (sws << 3);
        recompute_clocks();
        break;
    }
    case CSR:
        if (written & (1u << 23)) reg(CSR) &= 0x00FF'FFFFu;  // RMVF clears the reset flags
        break;
    case IOPRSTR:
    case AHBRSTR:
    case APBRSTR1:
    case APBRSTR2: {
        // Only a 0 to 1 change resets; writing the same bit again while it is set does nothing.
        uint32_t rising = written & ~old_value;
        if (rising == 0) break;
        // A reset pulse puts the peripherals behind the bit back to their
        // reset state; each reset register sits 0x10 below its enable register.
        for (unsigned bit = 0; bit < 32; ++bit) {
            if (!((rising >> bit) & 1u)) continue;
            const ClockGate gate{info.offset + kResetToEnable, bit};
            bool any = false;
            for (Peripheral* p : chip_.peripherals()) {
                if (p->clock_gate() == gate) {
                    p->reset();
                    any = true;
                }
            }
            if (!any) fault(register_name(info.offset) + ": reset of bit " + std::to_string(bit) + ", a peripheral not modelled");
        }
        break;
    }
    case CCIPR:
        break;
    default:
        break;
    }
}

void Rcc::recompute_clocks() {
    static constexpr uint64_t kHsi16 = 16'000'000;
    const uint32_t cr = peek(CR), cfgr = peek(CFGR), pll = peek(PLLCFGR);
    ClockTree t;
    // HSIDIV is a power of two: a field of 2 shifts by 2 and gives 4 MHz.
    const uint64_t hsisys = kHsi16 >> ((cr & kHsidiv) >> 11);
    uint64_t vco = 0;
    if (cr & kPllrdy) {
        uint32_t src = pll & 3u;
        uint64_t in = src == 2 ? kHsi16 : 0;
        // The M field holds the divider minus one, N is used as it stands. With HSI16, M field 0
        // and N = 8 the VCO is 128 MHz; an R field of 1 then divides by 2 and gives 64 MHz. A
        // source other than 2 gives 0 Hz.
        uint32_t m = ((pll >> 4) & 7u) + 1, n = (pll >> 8) & 0x7Fu;
        vco = in * n / m;
    }
    const uint64_t pllr = (pll & (1u << 28)) ? vco / (((pll >> 29) & 7u) + 1) : 0;
    t.pllp = (pll & (1u << 16)) ? vco / (((pll >> 17) & 0x1Fu) + 1) : 0;
    t.pllq = (pll & (1u << 24)) ? vco / (((pll >> 25) & 7u) + 1) : 0;
    t.sysclk = ((cfgr & kSwsMask) >> 3) == kSwPllr ? pllr : hsisys;

    // The steps skip a division by 32: HPRE 11 shifts by 4 (/16), HPRE 12 by 6 (/64). Values below
    // 8 do not divide.
    static constexpr unsigned kHpreShift[8] = {1, 2, 3, 4, 6, 7, 8, 9};
    uint32_t hpre = (cfgr >> 8) & 0xFu;
    t.hclk = hpre < 8 ? t.sysclk : t.sysclk >> kHpreShift[hpre - 8];
    uint32_t ppre = (cfgr >> 12) & 7u;
    t.pclk = ppre < 4 ? t.hclk : t.hclk >> (ppre - 3);
    // Timers get twice pclk once the APB is divided: hclk 64 MHz with PPRE 5 gives pclk 16 MHz and
    // timpclk 32 MHz.
    t.timpclk = ppre < 4 ? t.pclk : t.pclk * 2;
    if (t.sysclk > 64'000'000) {
        char buf[96];
        std::snprintf(buf, sizeof buf, "RCC: system clock %.3f MHz is above the 64 MHz limit", static_cast<double>(t.sysclk) / 1e6);
        fault(buf);
    }
    chip_.set_clocks(t);
}

}  // namespace sim
