// TIM2 through its registers: PWM period and duty on PA1, the buffered
// compare value and prescaler, and the compare flag and interrupt line.
#include <gtest/gtest.h>

#include "chip_fixture.h"

namespace {

using namespace simtest;
using sim::Picos;

constexpr Picos kTimerClock = 15'625;  // 64 MHz

class TimerTest : public ChipTest {
protected:
    void SetUp() override {
        enable_clocks();
        run_at_64mhz();
        chip.add_observer(&log);
        // PA1 as TIM2_CH2: alternate function 2.
        write(reg::GPIOA + reg::AFRL, 2u << 4);
        write(reg::GPIOA + reg::MODER, (read(reg::GPIOA + reg::MODER) & ~(3u << 2)) | (2u << 2));
    }
    // PWM mode 1 on channel 2 with CCR2 preload, as the generator uses it.
    void start_pwm(uint32_t psc, uint32_t ccr2) {
        write(reg::TIM_PSC, psc);
        write(reg::TIM_ARR, 255);
        write(reg::TIM_CCR2, ccr2);
        write(reg::TIM_CCMR1, 0x6800);
        write(reg::TIM_CCER, 0x10);
        write(reg::TIM_EGR, 1);
        write(reg::TIM_SR, 0);
        t0 = chip.now();
        write(reg::TIM_CR1, 0x1);
    }
    std::vector<PinLog::Change> pa1() const { return log.of({'A', 1}); }

    PinLog log;
    Picos t0 = 0;
};

TEST_F(TimerTest, PeriodIs256TimesThePrescaledClockAndDutyIsTheCompareValue) {
    for (uint32_t psc : {0u, 65u}) {
        SCOPED_TRACE(psc);
        log.changes.clear();
        write(reg::TIM_CR1, 0);
        start_pwm(psc, 100);
        const Picos count = kTimerClock * (psc + 1);
        advance(3 * 256 * count + 1);
        const auto edges = pa1();
        // The output rises at each update and falls at the compare match.
        std::vector<Picos> rises, falls;
        for (const auto& e : edges) (e.level ? rises : falls).push_back(e.when);
        ASSERT_GE(rises.size(), 3u);
        ASSERT_GE(falls.size(), 3u);
        EXPECT_EQ(rises[1] - rises[0], 256 * count);
        EXPECT_EQ(rises[2] - rises[1], 256 * count);
        EXPECT_EQ(falls.back() - rises.back() + (falls.back() < rises.back() ? 256 * count : 0), 100 * count);
    }
}

TEST_F(TimerTest, BufferedCompareValueTakesEffectAtTheNextUpdate) {
    start_pwm(0, 100);
    write(reg::TIM_DIER, 1u << 2);  // CC2IE
    advance(50 * kTimerClock);
    write(reg::TIM_CCR2, 200);      // mid-period: this period still ends its pulse at 100
    advance(150 * kTimerClock);
    auto edges = pa1();
    ASSERT_FALSE(edges.empty());
    EXPECT_FALSE(edges.back().level);
    EXPECT_EQ(edges.back().when, t0 + 100 * kTimerClock) << "old compare value in this period";
    EXPECT_TRUE(read(reg::TIM_SR) & (1u << 2)) << "CC2IF at the match";
    EXPECT_TRUE(irq_line(15));
    write(reg::TIM_SR, ~(1u << 2));
    EXPECT_FALSE(irq_line(15));
    advance(300 * kTimerClock);  // to count 500 of the second period
    edges = pa1();
    EXPECT_FALSE(edges.back().level);
    EXPECT_EQ(edges.back().when, t0 + (256 + 200) * kTimerClock) << "new compare value from the update on";
}

TEST_F(TimerTest, PrescalerIsBufferedToTheUpdate) {
    start_pwm(0, 128);
    advance(10 * kTimerClock);
    write(reg::TIM_PSC, 1);
    EXPECT_EQ(read(reg::TIM_CNT), 10u);
    advance(246 * kTimerClock);  // the update at 256 counts of the old prescaler
    EXPECT_EQ(read(reg::TIM_CNT), 0u);
    advance(20 * kTimerClock);
    EXPECT_EQ(read(reg::TIM_CNT), 10u) << "from the update on a count takes two clocks";
}

TEST_F(TimerTest, CompareValuesAtTheEndsGiveConstantLevels) {
    start_pwm(0, 0);
    advance(600 * kTimerClock);
    for (const auto& e : pa1()) EXPECT_FALSE(e.level) << "CCR2 = 0: always low";
    write(reg::TIM_CCR2, 300);  // above ARR: always high from the next update
    advance(600 * kTimerClock);
    const auto edges = pa1();
    ASSERT_FALSE(edges.empty());
    EXPECT_TRUE(edges.back().level);
    EXPECT_EQ(edges.back().when, t0 + 768 * kTimerClock);
}

TEST_F(TimerTest, UnmodelledTimerModesAreReported) {
    chip.write32(reg::TIM_CCMR1, 0x0100);  // CC2S: input capture
    ASSERT_TRUE(chip.faulted());
    EXPECT_NE(chip.fault_message().find("input-capture"), std::string::npos) << chip.fault_message();
}

}  // namespace
