/*
 * Runs the converter as a set of registers plus event timers. A write to CR reaches on_write,
 * which checks the order of the commands and reports firmware mistakes as faults. ADSTART takes a
 * snapshot of the channel list and arms the conversion timer; end_conversion then reads the
 * voltage, fills DR and the flags, raises the DMA request and arms the next conversion. Firmware
 * has to switch the regulator on, wait 20 us, calibrate if it wants to, enable, let a channel
 * change settle, and only then start.
 */
#include "adc.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "chip.h"
#include "rcc.h"

namespace sim {

namespace {
// ISR / IER bits
constexpr uint32_t kAdrdy = 1u << 0, kEosmp = 1u << 1, kEoc = 1u << 2, kEos = 1u << 3, kOvr = 1u << 4, kEocal = 1u << 11,
                   kCcrdy = 1u << 13;
constexpr uint32_t kIsrBits = kAdrdy | kEosmp | kEoc | kEos | kOvr | (7u << 7) | kEocal | kCcrdy;
// CR bits
constexpr uint32_t kAden = 1u << 0, kAddis = 1u << 1, kAdstart = 1u << 2, kAdstp = 1u << 4, kAdvregen = 1u << 28,
                   kAdcal = 1u << 31;
// on_write acts on these bits only when they go from 0 to 1, and itself sets those that stay up
// while the command runs.
constexpr uint32_t kCrCommands = kAden | kAddis | kAdstart | kAdstp | kAdcal;
// CFGR1 bits
constexpr uint32_t kDmaen = 1u << 0, kDmacfg = 1u << 1, kScandir = 1u << 2, kRes = 3u << 3, kAlign = 1u << 5,
                   kExtsel = 7u << 6, kExten = 3u << 10, kOvrmod = 1u << 12, kCont = 1u << 13, kChselrmod = 1u << 21;
// Implemented: no hardware trigger (EXTEN), no WAIT/AUTOFF/DISCEN, no analog watchdog.
constexpr uint32_t kCfgr1Bits = kDmaen | kDmacfg | kScandir | kRes | kAlign | kExtsel | kOvrmod | kCont | kChselrmod;
// CFGR2: CKMODE only (no oversampling, no low-frequency trigger).
constexpr uint32_t kCfgr2Bits = 3u << 30;

// Regulator start-up time before the ADC may be enabled or calibrated.
constexpr Picos kRegulatorStartup = 20 * kPicosPerUs;

// Sampling times in half ADC clocks, by SMP code.
constexpr uint32_t kSampleHalfClocks[8] = {3, 7, 15, 25, 39, 79, 159, 321};
// Successive-approximation time in half clocks by RES (12, 10, 8, 6 bits).
constexpr uint32_t kSarHalfClocks[4] = {25, 21, 17, 13};
}  // namespace

// A flag raised by a timer is not a register write, so each callback has to end up in
// update_interrupts itself, or the interrupt line would not follow the flag.
Adc::Adc(Chip& chip, ClockGate gate)
    : Peripheral(chip, "ADC", kBase, 0x400, BusWidth::ApbReplicate,
                 {
                     {ISR, "ISR", 0, Access::Write1Clear, kIsrBits},
                     {IER, "IER", 0, Access::ReadWrite, kIsrBits & ~(7u << 7)},
                     {CR, "CR", 0, Access::ReadWrite, kCrCommands | kAdvregen, kCrCommands},
                     {CFGR1, "CFGR1", 0, Access::ReadWrite, kCfgr1Bits},
                     {CFGR2, "CFGR2", 0, Access::ReadWrite, kCfgr2Bits},
                     {SMPR, "SMPR", 0, Access::ReadWrite, 0x0007'FF77u},
                     {AWD1TR, "AWD1TR", 0x0FFF'0000u, Access::ReadWrite, 0x0FFF'0FFFu},
                     {AWD2TR, "AWD2TR", 0x0FFF'0000u, Access::ReadWrite, 0x0FFF'0FFFu},
                     {CHSELR, "CHSELR", 0, Access::ReadWrite},
                     {AWD3TR, "AWD3TR", 0x0FFF'0000u, Access::ReadWrite, 0x0FFF'0FFFu},
                     {DR, "DR", 0, Access::ReadOnly},
                     {AWD2CR, "AWD2CR", 0, Access::ReadWrite, 0},
                     {AWD3CR, "AWD3CR", 0, Access::ReadWrite, 0},
                     {CALFACT, "CALFACT", 0, Access::ReadWrite, 0x7F},
                     // CCR: PRESC [21:18]; the internal channels' switches are not modelled.
                     {CCR, "CCR", 0, Access::ReadWrite, 0xFu << 18},
                 },
                 gate),
      conversion_(chip.events(), [this](Picos when) { end_conversion(when); }),
      ready_(chip.events(), [this](Picos) { reg(ISR) |= kAdrdy; update_interrupts(); }),
      calibration_(chip.events(), [this](Picos) {
          // Firmware can wait for either sign of the end, ADCAL falling or EOCAL rising. The
          // factor also lands in DR, but EOC stays as it was, so it does not pass for a conversion
          // result.
          reg(CR) &= ~kAdcal;
          reg(ISR) |= kEocal;
          reg(CALFACT) = 0x40;  // a plausible calibration factor
          reg(DR) = 0x40;
          update_interrupts();
      }),
      config_(chip.events(), [this](Picos) { reg(ISR) |= kCcrdy; update_interrupts(); }),
      dma_request_(chip, kDmaRequest) {}

// A timer left armed would set flags in registers that have just been reset. regulator_on_ can
// keep its old value: CR resets to 0, so ADVREGEN must be set again, which stamps a new time,
// before that value is compared.
void Adc::on_reset() {
    conversion_.cancel();
    ready_.cancel();
    calibration_.cancel();
    config_.cancel();
    seq_.clear();
    seq_index_ = 0;
    dma_done_ = false;
}

// Half the reference, 1.65 V, gives 0.5 * 4096 = 2048. The full 3.3 V gives 4096, one more than 12
// bits hold, and is clamped to 4095.
uint32_t Adc::counts(double volts) {
    double c = std::floor(volts / kVref * 4096.0);
    if (!(c > 0.0)) return 0;  // also NaN
    if (c > 4095.0) return 4095;
    return static_cast<uint32_t>(c);
}

// A nonzero CKMODE derives the clock from PCLK and ignores both ADCSEL and PRESC. With CKMODE 0,
// ADCSEL 2 and PRESC code 3, the 16 MHz source is divided by 6. PRESC codes above 11 count as 11,
// which keeps the table index in range.
Picos Adc::adc_clock_period() const {
    const ClockTree& t = chip_.clocks();
    const uint32_t ckmode = peek(CFGR2) >> 30;
    switch (ckmode) {
    case 1: return period_of(t.pclk / 2);
    case 2: return period_of(t.pclk / 4);
    case 3: return period_of(t.pclk);
    default: {
        static constexpr uint32_t kPresc[12] = {1, 2, 4, 6, 8, 10, 12, 16, 32, 64, 128, 256};
        uint32_t presc = (peek(CCR) >> 18) & 0xFu;
        if (presc > 11) presc = 11;
        const uint32_t sel = chip_.rcc().adcsel();
        const uint64_t src = sel == 0 ? t.sysclk : sel == 1 ? t.pllp : sel == 2 ? 16'000'000 : 0;
        return period_of(src / kPresc[presc]);
    }
    }
}

// Bit 8 + channel of SMPR chooses which of the two sampling-time fields applies to the channel.
// Code 0 at 12 bits gives 3 + 25 = 28 half clocks, that is 14 clocks.
uint32_t Adc::half_clocks(int channel) const {
    const uint32_t smpr = peek(SMPR);
    const bool smp2 = (smpr >> (8 + channel)) & 1u;
    const uint32_t code = smp2 ? (smpr >> 4) & 7u : smpr & 7u;
    return kSampleHalfClocks[code] + kSarHalfClocks[(peek(CFGR1) & kRes) >> 3];
}

Picos Adc::conversion_time(int channel) const {
    // Half clocks: 160.5 cycles is 321 half cycles; at 16 MHz a half cycle is 31.25 ns exactly.
    return half_clocks(channel) * adc_clock_period() / 2;
}

// With CHSELRMOD set, CHSELR is a list of 4-bit channel numbers, lowest first: 0xFFFFFF40 converts
// 0, then 4. Otherwise it is a bit map, where 0x11 selects the same two channels and SCANDIR turns
// the order into 4, 0. SCANDIR has no effect on the list form.
std::vector<int> Adc::sequence() const {
    std::vector<int> seq;
    const uint32_t chselr = peek(CHSELR);
    if (peek(CFGR1) & kChselrmod) {
        for (int i = 0; i < 8; ++i) {
            const int ch = static_cast<int>((chselr >> (4 * i)) & 0xFu);
            if (ch == 0xF) break;  // end of sequence
            seq.push_back(ch);
        }
    } else {
        for (int ch = 0; ch <= 18; ++ch)
            if ((chselr >> ch) & 1u) seq.push_back(ch);
        if (peek(CFGR1) & kScandir) std::reverse(seq.begin(), seq.end());
    }
    return seq;
}

// Continuous mode repeats this snapshot without rebuilding it. The empty case must stop here,
// because start_conversion indexes seq_ without a check.
void Adc::start_sequence(Picos when) {
    seq_ = sequence();
    seq_index_ = 0;
    if (seq_.empty()) {
        fault("ADC started with no channel selected (CHSELR)");
        return;
    }
    start_conversion(when);
}

void Adc::start_conversion(Picos when) {
    channel_ = seq_[seq_index_];
    if (channel_ >= 12 && channel_ <= 14) {
        fault("ADC channel " + std::to_string(channel_) + " (internal sensor) is not modelled");
        return;
    }
    const uint32_t smpr = peek(SMPR);
    const uint32_t code = ((smpr >> (8 + channel_)) & 1u) ? (smpr >> 4) & 7u : smpr & 7u;
    // Two moments matter: the end of sampling, kept for the voltage lookup and for EOSMP in
    // on_read, and the end of the conversion, when the event fires. Multiplying before halving
    // keeps the odd half clocks.
    sample_time_ = when + kSampleHalfClocks[code] * adc_clock_period() / 2;
    conversion_.arm(when + conversion_time(channel_));
}

// The event's own time is passed on as the start of the next conversion, so a continuous scan does
// not drift.
void Adc::end_conversion(Picos when) {
    // The input is held at the end of the sampling phase.
    const double volts = chip_.analog_volts(channel_, sample_time_);
    uint32_t value = counts(volts);
    const uint32_t res = (peek(CFGR1) & kRes) >> 3;
    value >>= 2 * res;
    // Left alignment fills the half-word from the top, except at 6 bits, where the result stays in
    // the low byte. 0xABC at 10 bits becomes 0x2AF and then 0xABC0; at 6 bits it becomes 0x2A and
    // then 0xA8.
    if (peek(CFGR1) & kAlign) value = res == 3 ? value << 2 : value << (4 + 2 * res);

    uint32_t& isr = reg(ISR);
    isr |= kEosmp;
    if (isr & kEoc) {
        // The previous result was not read: overrun. OVRMOD = 0 keeps the old data.
        isr |= kOvr;
        if (peek(CFGR1) & kOvrmod) reg(DR) = value;
    } else {
        reg(DR) = value;
        isr |= kEoc;
    }
    const bool last = seq_index_ + 1 == seq_.size();
    // EOS is set before the interrupt line is worked out, so a handler entered for EOC on the last
    // channel finds both flags.
    if (last) isr |= kEos;
    update_interrupts();

    // One DMA request per conversion, unless an overrun stopped requests or
    // the one-shot DMA mode has delivered its last transfer.
    const uint32_t cfgr1 = peek(CFGR1);
    // OVR holds requests back until firmware clears it, even when OVRMOD lets DR take new data.
    // dma_done_ lasts until the next ADSTART or a reset.
    if ((cfgr1 & kDmaen) && !(isr & kOvr) && !dma_done_) {
        const bool done = dma_request_.raise();
        if (!(cfgr1 & kDmacfg) && done) dma_done_ = true;
    }
    // A fault raised on the DMA's side ends the run here, with no further conversion armed.
    if (chip_.faulted()) return;

    seq_index_ = last ? 0 : seq_index_ + 1;
    if (last && !(cfgr1 & kCont)) {
        reg(CR) &= ~kAdstart;  // single mode with a software trigger ends at EOS
        return;
    }
    start_conversion(when);
}

// The stop takes effect at once, so ADSTP is cleared together with ADSTART, and the dropped
// conversion sets no EOC.
void Adc::stop_conversions() {
    conversion_.cancel();  // the running conversion is discarded
    seq_index_ = 0;
    reg(CR) &= ~(kAdstart | kAdstp);
}

// CCRDY falls now and returns two ADC clocks later. While config_ is armed, on_write refuses
// ADSTART. With the adc_channel_config switch set, the timer is not armed and this change brings
// no CCRDY.
void Adc::config_changed() {
    reg(ISR) &= ~kCcrdy;
    if (!chip_.faults().adc_channel_config) config_.arm(chip_.now() + 2 * adc_clock_period());
}

uint32_t Adc::on_read(const RegisterInfo& info, uint32_t stored) {
    // No event marks the end of sampling, so EOSMP is worked out from the time when ISR is read.
    // end_conversion stores the flag later.
    if (info.offset == ISR && conversion_.armed() && chip_.now() >= sample_time_) return stored | kEosmp;
    if (info.offset == DR) {
        reg(ISR) &= ~kEoc;  // reading the data clears EOC (the DMA's read too)
        update_interrupts();
    }
    return stored;
}

void Adc::on_write(const RegisterInfo& info, uint32_t old_value, uint32_t written) {
    const Picos now = chip_.now();
    uint32_t& cr = reg(CR);
    switch (info.offset) {
    case CR: {
        // The commands are handled in a fixed order against the live cr, so one write can carry
        // several: ADEN with ADSTART enables and then starts.
        const uint32_t set = written & ~old_value & kCrCommands;
        const bool regulator = cr & kAdvregen;
        if ((written ^ old_value) & kAdvregen) {
            if (old_value & (kAden | kAdcal)) fault("ADC_CR.ADVREGEN changed while the ADC is enabled");
            if (regulator) regulator_on_ = now;
        }
        if (set & kAdcal) {
            if ((old_value & kAden) || !regulator || (peek(CFGR1) & kDmaen))
                fault("ADC calibration started with the ADC enabled, its regulator off or DMAEN set");
            else if (now < regulator_on_ + kRegulatorStartup)
                fault("ADC calibration started before the regulator's 20 us start-up time");
            cr |= kAdcal;
            calibration_.arm(now + 82 * adc_clock_period());
        }
        if (set & kAden) {
            if (!regulator) fault("ADC enabled with its voltage regulator off (ADVREGEN = 0)");
            else if (now < regulator_on_ + kRegulatorStartup) fault("ADC enabled before the regulator's 20 us start-up time");
            else if (old_value & (kAdcal | kAdstart | kAdstp | kAddis)) fault("ADC_CR.ADEN set while another command runs");
            cr |= kAden;
            // Stabilisation, about one short conversion.
            if (!chip_.faults().adc_ready) ready_.arm(now + 14 * adc_clock_period());
        }
        // A start without ADEN, or with ADDIS pending, is ignored without a fault. ADRDY is not
        // checked here.
        if ((set & kAdstart) && (cr & kAden) && !(cr & kAddis)) {
            if (config_.armed()) {
                fault("ADC started before the channel configuration was applied (CCRDY)");
            } else {
                cr |= kAdstart;
                dma_done_ = false;
                if (peek(CFGR1) & kExten) fault("ADC hardware triggers are not modelled");
                else start_sequence(now);
            }
        }
        if ((set & kAdstp) && (old_value & kAdstart)) stop_conversions();
        // Disabling also completes at once. Cancelling ready_ keeps ADRDY from rising for an ADC
        // that is already off.
        if ((set & kAddis) && (cr & kAden) && !(cr & kAdstart)) {
            ready_.cancel();
            cr &= ~(kAden | kAddis);
        }
        break;
    }
    case CFGR1:
        if (cr & kAdstart) {
            fault("ADC_CFGR1 written while a conversion runs");
            break;
        }
        if ((written ^ old_value) & kRes && (cr & kAden)) fault("ADC_CFGR1.RES changed while the ADC is enabled");
        if ((written ^ old_value) & (kChselrmod | kScandir)) config_changed();
        break;
    case CFGR2:
        if (((written ^ old_value) & kCfgr2Bits) && (cr & kAden)) fault("ADC_CFGR2.CKMODE changed while the ADC is enabled");
        break;
    case CHSELR:
        if (cr & kAdstart) {
            fault("ADC_CHSELR written while a conversion runs");
            break;
        }
        // Any write restarts the CCRDY wait, even one that repeats the old value, whereas CFGR1
        // does so only when CHSELRMOD or SCANDIR changes.
        config_changed();
        break;
    case CCR:
        if (((written ^ old_value) & (0xFu << 18)) && (cr & kAden)) fault("ADC_CCR.PRESC changed while the ADC is enabled");
        break;
    default:
        break;
    }
}

// The line is a level worked out afresh from ISR and IER, so it drops once no enabled flag is
// left.
void Adc::update_interrupts() {
    chip_.exceptions().set_irq_line(kIrq, (peek(ISR) & peek(IER)) != 0);
}

}  // namespace sim
