// ADC1: the enable / calibrate / start / stop state machine of ADC_CR,
// channel selection in both CHSELR layouts, sampling-time selection,
// continuous scan, end-of-conversion flags, overrun, and one DMA request per
// conversion.
//
// Timing: a conversion takes (sampling time + successive-approximation time)
// ADC clock cycles, 160.5 + 12.5 = 173 at 12 bits, and the next one starts
// at once. The analog input is read at the end of the sampling phase:
// counts = clamp(floor(volts / 3.3 * 4096), 0, 4095) for a 3.3 V reference,
// then reduced to the selected resolution and alignment.
#pragma once

#include <vector>

#include "event_queue.h"
#include "register_block.h"

namespace sim {

class Adc : public Peripheral {
public:
    static constexpr uint32_t kBase = 0x4001'2400u;
    enum Offset : uint32_t {
        ISR = 0x00, IER = 0x04, CR = 0x08, CFGR1 = 0x0C, CFGR2 = 0x10, SMPR = 0x14, AWD1TR = 0x20, AWD2TR = 0x24,
        CHSELR = 0x28, AWD3TR = 0x2C, DR = 0x40, AWD2CR = 0xA0, AWD3CR = 0xA4, CALFACT = 0xB4, CCR = 0x308,
    };
    static constexpr int kIrq = 12;
    static constexpr int kDmaRequest = 5;  // its DMAMUX request id
    static constexpr double kVref = 3.3;

    Adc(Chip& chip, ClockGate gate);

    // Counts for a voltage at 12 bits.
    static uint32_t counts(double volts);
    // Length of one ADC clock, from CKMODE (or RCC ADCSEL and PRESC).
    Picos adc_clock_period() const;
    // Length of one conversion of `channel` at the current settings.
    Picos conversion_time(int channel) const;

protected:
    uint32_t on_read(const RegisterInfo& info, uint32_t stored) override;
    void on_write(const RegisterInfo& info, uint32_t old_value, uint32_t written) override;
    void on_reset() override;
    void update_interrupts() override;

private:
    std::vector<int> sequence() const;
    void start_sequence(Picos when);
    void start_conversion(Picos when);
    void end_conversion(Picos when);
    void stop_conversions();
    void config_changed();
    uint32_t half_clocks(int channel) const;

    Timer conversion_;
    Timer ready_;       // ADRDY after enabling
    Timer calibration_; // EOCAL
    Timer config_;      // CCRDY after a channel configuration change
    DmaRequestLine dma_request_;
    std::vector<int> seq_;
    size_t seq_index_ = 0;
    Picos sample_time_ = 0;
    int channel_ = 0;
    Picos regulator_on_ = 0;
    bool dma_done_ = false;  // one-shot DMA mode: the DMA's last transfer has happened
};

}  // namespace sim
