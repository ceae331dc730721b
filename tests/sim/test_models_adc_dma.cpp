// ADC1 and DMA1 channel 1 through their registers: conversion timing, the
// sampling instant, the channel sequence, circular transfers with their
// flags, and overrun.
#include <gtest/gtest.h>

#include <cstring>

#include "adc.h"
#include "chip_fixture.h"

namespace {

using namespace simtest;
using sim::kPicosPerUs;
using sim::Picos;

// Drives the ADC and DMA models by register writes and checks flags, counts and RAM at exact
// simulated times. The fixture brings the ADC up to ready; a test then attaches voltage sources,
// selects channels, arms the DMA if it uses it, and starts. Starting records t0, and later
// checkpoints are whole conversions counted from it, often with a look one picosecond earlier to
// pin down the edge. The last two tests break the bring-up order and expect a fault message.
constexpr Picos kConversion = 10'812'500;  // 173 clocks of 16 MHz
// One clock at 16 MHz is 62,500 ps, so 160.5 clocks give 10,031,250 ps; the other 12.5 of the 173
// clocks follow the sampling instant.
constexpr Picos kSampling = 10'031'250;    // 160.5 clocks
constexpr uint32_t kBuffer = 0x2000'0100u;

class AdcTest : public ChipTest {
protected:
    void SetUp() override {
        enable_clocks();
        run_at_64mhz();
        write(reg::ADC_CFGR2, 2u << 30);             // PCLK / 4 = 16 MHz
        write(reg::ADC_SMPR, 7);                     // 160.5 cycles for every channel
        write(reg::ADC_CR, 1u << 28);                // regulator on
        // The regulator needs its 20 us before ADEN; the last test enables after 5 us and gets a
        // fault.
        advance(20 * kPicosPerUs);
        write(reg::ADC_CR, (1u << 28) | 1u);         // ADEN
        advance(2 * kPicosPerUs);
        ASSERT_EQ(read(reg::ADC_ISR) & 1u, 1u) << "ADRDY";
    }
    // Channels 0 then 4 in sequence mode, then wait for CCRDY.
    void select_0_then_4(uint32_t cfgr1) {
        write(reg::ADC_CFGR1, cfgr1 | (1u << 21));
        // Each nibble is one sequence slot, lowest first: 0, then 4, then 0xF, which ends the
        // sequence.
        write(reg::ADC_CHSELR, 0xFFFF'FF40u);
        advance(1 * kPicosPerUs);
        ASSERT_TRUE(read(reg::ADC_ISR) & (1u << 13)) << "CCRDY";
    }
    void start_dma(uint32_t count) {
        write(reg::DMA_CPAR1, reg::ADC_DR);
        write(reg::DMA_CMAR1, kBuffer);
        write(reg::DMA_CNDTR1, count);
        write(reg::DMAMUX_C0CR, 5);
        // EN goes in with the last write, once addresses, count and request routing are in place.
        write(reg::DMA_CCR1, 0x05A0 | 0x6 | 1u);  // 16/16-bit, MINC, CIRC, HTIE, TCIE, EN
    }
    // Call after the channels are selected and any DMA is armed. The read-modify-write keeps the
    // regulator and ADEN bits set.
    void start() {
        t0 = chip.now();
        write(reg::ADC_CR, read(reg::ADC_CR) | (1u << 2));
    }
    // Reads halfword entries straight from the RAM array, so looking at a result makes no bus
    // access.
    uint16_t sample(int index) const {
        uint16_t v;
        std::memcpy(&v, &chip.ram()[kBuffer - sim::kRamBase + 2 * static_cast<uint32_t>(index)], 2);
        return v;
    }
    Picos t0 = 0;
};

TEST(AdcCounts, VoltsToCountsTruncatesAndClamps) {
    struct Case {
        double volts;
        uint32_t counts;
    };
    // 3.29 V separates truncation from rounding: 3.29 / 3.3 * 4096 is about 4083.6 and must give
    // 4083. At 3.3 V the formula gives 4096, which clamps to 4095.
    for (Case c : {Case{0.0, 0}, Case{-0.5, 0}, Case{1.65, 2048}, Case{3.29, 4083}, Case{3.3, 4095}, Case{5.0, 4095},
                   Case{3.3 / 4096 * 0.999, 0}, Case{3.3 / 4096 * 1.001, 1}})
        EXPECT_EQ(sim::Adc::counts(c.volts), c.counts) << c.volts << " V";
}

TEST_F(AdcTest, EachConversionTakes173ClocksAndSamplesAtTheEndOfSampling) {
    std::vector<Picos> sampled;
    chip.set_analog_input(0, [&](Picos when) {
        sampled.push_back(when);
        return 1.0;
    });
    select_0_then_4(1u << 13);  // continuous, no DMA
    start();
    chip.advance_to(t0 + kConversion - 1);
    EXPECT_EQ(read(reg::ADC_ISR) & (1u << 2), 0u) << "no EOC before 10.8125 us";
    chip.advance_to(t0 + kConversion);
    EXPECT_TRUE(read(reg::ADC_ISR) & (1u << 2)) << "EOC at 10.8125 us";
    // This read also empties DR before the second conversion ends, so that result is not an
    // overrun.
    EXPECT_EQ(read(reg::ADC_DR), sim::Adc::counts(1.0));
    EXPECT_EQ(read(reg::ADC_ISR) & (1u << 2), 0u) << "reading DR clears EOC";
    ASSERT_EQ(sampled.size(), 1u);
    EXPECT_EQ(sampled[0], t0 + kSampling);
    // The second conversion (channel 4, no source: 0 V) follows at once.
    chip.advance_to(t0 + 2 * kConversion);
    EXPECT_TRUE(read(reg::ADC_ISR) & (1u << 3)) << "EOS after the second channel";
    EXPECT_EQ(read(reg::ADC_DR), 0u);
}

TEST_F(AdcTest, CircularDmaFillsAlternateEntriesAndWrapsAtTheBlockEnd) {
    chip.set_analog_input(0, [](Picos) { return 1.0; });
    chip.set_analog_input(4, [](Picos) { return 2.0; });
    select_0_then_4((1u << 13) | 0x3);  // CONT, DMAEN, DMACFG
    start_dma(500);
    start();

    chip.advance_to(t0 + 250 * kConversion - 1);
    EXPECT_EQ(read(reg::DMA_ISR) & 0x4u, 0u);
    chip.advance_to(t0 + 250 * kConversion);
    // The mask includes TCIF (0x2), so 0x5 also proves that the transfer is not yet reported
    // complete.
    EXPECT_EQ(read(reg::DMA_ISR) & 0x7u, 0x5u) << "HTIF and GIF after 250 transfers";
    EXPECT_TRUE(irq_line(9));
    write(reg::DMA_IFCR, 0x4);
    EXPECT_FALSE(irq_line(9));

    chip.advance_to(t0 + 500 * kConversion - 1);
    EXPECT_EQ(read(reg::DMA_ISR) & 0x2u, 0u) << "no TCIF before the 500th transfer";
    // 499 of the 500 transfers are done.
    EXPECT_EQ(read(reg::DMA_CNDTR1), 1u);
    chip.advance_to(t0 + 500 * kConversion);
    EXPECT_EQ(read(reg::DMA_ISR) & 0x3u, 0x3u) << "TCIF and GIF at the 500th";
    EXPECT_TRUE(irq_line(9));
    EXPECT_EQ(read(reg::DMA_CNDTR1), 500u) << "circular reload";
    for (int i = 0; i < 500; i += 2) {
        ASSERT_EQ(sample(i), sim::Adc::counts(1.0)) << i;
        ASSERT_EQ(sample(i + 1), sim::Adc::counts(2.0)) << i + 1;
    }
    // The sentinel past the block is untouched; the next conversion lands at entry 0.
    EXPECT_EQ(sample(500), 0u);
    // Conversion 501 has begun but samples only kSampling later, so it already sees 0.5 V. Its
    // value differs from the old 1.0 V entry, which proves that entry 0 was rewritten.
    chip.set_analog_input(0, [](Picos) { return 0.5; });
    chip.advance_to(t0 + 501 * kConversion);
    EXPECT_EQ(sample(0), sim::Adc::counts(0.5));
    EXPECT_EQ(read(reg::DMA_CNDTR1), 499u);
    write(reg::DMA_IFCR, 0x1);  // CGIF clears them all
    EXPECT_EQ(read(reg::DMA_ISR) & 0xFu, 0u);
}

TEST_F(AdcTest, AnUnreadResultIsAnOverrunAndKeepsTheOldData) {
    double volts = 1.0;
    chip.set_analog_input(0, [&](Picos) { return volts; });
    write(reg::ADC_CFGR1, 1u << 13);
    write(reg::ADC_CHSELR, 1u);  // channel 0 only, bitmap mode
    advance(1 * kPicosPerUs);
    start();
    chip.advance_to(t0 + kConversion);
    // The second conversion has not sampled yet, so it converts 2.0 V; an overwritten DR would
    // show that count instead of the first.
    volts = 2.0;
    chip.advance_to(t0 + 2 * kConversion);
    EXPECT_TRUE(read(reg::ADC_ISR) & (1u << 4)) << "OVR";
    EXPECT_EQ(read(reg::ADC_DR), sim::Adc::counts(1.0)) << "data preserved";
}

TEST_F(AdcTest, StopEndsTheSequenceAndDiscardsTheRunningConversion) {
    chip.set_analog_input(0, [](Picos) { return 1.0; });
    select_0_then_4((1u << 13) | 0x3);
    start_dma(500);
    start();
    // Halfway through the fourth conversion: three results are stored and one is in progress.
    chip.advance_to(t0 + 3 * kConversion + kConversion / 2);
    write(reg::ADC_CR, read(reg::ADC_CR) | (1u << 4));  // ADSTP
    EXPECT_EQ(read(reg::ADC_CR) & ((1u << 2) | (1u << 4)), 0u) << "ADSTART and ADSTP clear";
    chip.advance_to(t0 + 10 * kConversion);
    // 500 - 3 = 497; had the sequence run on, ten transfers would have left 490.
    EXPECT_EQ(read(reg::DMA_CNDTR1), 497u) << "three transfers, none after the stop";
}

TEST_F(AdcTest, StartingBeforeTheChannelConfigurationIsAppliedIsReported) {
    write(reg::ADC_CHSELR, 1u);
    // No time passes after the CHSELR write, so CCRDY is not up yet when ADSTART is set.
    chip.write32(reg::ADC_CR, read(reg::ADC_CR) | (1u << 2));
    ASSERT_TRUE(chip.faulted());
    EXPECT_NE(chip.fault_message().find("CCRDY"), std::string::npos) << chip.fault_message();
}

// Uses the plain chip fixture because AdcTest's SetUp would already have waited out the regulator
// and enabled the ADC.
TEST_F(ChipTest, EnablingTheAdcBeforeItsRegulatorSettledIsReported) {
    enable_clocks();
    write(reg::ADC_CR, 1u << 28);
    advance(5 * kPicosPerUs);
    chip.write32(reg::ADC_CR, (1u << 28) | 1u);
    ASSERT_TRUE(chip.faulted());
    EXPECT_NE(chip.fault_message().find("20 us"), std::string::npos) << chip.fault_message();
}

}  // namespace
