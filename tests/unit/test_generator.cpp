// The waveform table against the rule of each row, and the per-period step:
// which entry goes out, where the index wraps, what a change of row does.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "generator.h"
#include "hal_double.h"
#include "main.h"
#include "settings.h"

namespace {

// Distance to the nearer end of the 128-entry period: it rises from 0 to 64 at k = 64 and falls
// again, so fold(100) is 28.
int fold(int k) { return std::min(k, 128 - k); }

// One period over 128 entries, centred on 128 and rounded down, from 1 at k = 96 to 255 at k = 32.
int sine(int k) { return static_cast<int>(std::floor(128.0 + 127.0 * std::sin(2.0 * M_PI * k / 128.0))); }

struct RowRule {
    int row;
    const char* name;
    int (*entry)(int k);
};

// Row 2 fits two sine periods into the row, so entry 70 equals sine(12). Row 3 needs its own case
// at the peak, where 4 * 64 would give 256 instead of 255; row 4 has half the slope and peaks at
// 128.
const RowRule kRules[] = {
    {0, "Sin", [](int k) { return sine(k); }},
    {1, "Squ", [](int k) { return k < 64 ? 250 : 0; }},
    {2, "Sin", [](int k) { return sine((2 * k) % 128); }},
    {3, "Tri", [](int k) { return k == 64 ? 255 : 4 * fold(k); }},
    {4, "Tri", [](int k) { return 2 * fold(k); }},
};

// Row 0 truncates: entries 10 and 65 are 187 and 121, where rounding would give
// 188 and 122; the rule below catches either mistake.
TEST(WaveformTable, EveryEntryFollowsTheRuleOfItsRow) {
    for (const RowRule& rule : kRules) {
        for (int k = 0; k < PWM_SAMPLES; ++k) {
            EXPECT_EQ(pwm[rule.row][k], rule.entry(k)) << "row " << rule.row << " entry " << k;
        }
    }
}

TEST(WaveformTable, NamesAreThreeLettersAndSharedBetweenLikeRows) {
    for (const RowRule& rule : kRules) {
        EXPECT_STREQ(Signal_Name[rule.row], rule.name);
        EXPECT_EQ(std::strlen(Signal_Name[rule.row]), 3u);
    }
    // Compares addresses, not text: like rows must point to the same string.
    EXPECT_EQ(Signal_Name[0], Signal_Name[2]);
    EXPECT_EQ(Signal_Name[3], Signal_Name[4]);
}

// The row and index are globals, so both are zeroed around each test. The callback is called
// directly, with no timer running.
class GeneratorStep : public ::testing::Test {
protected:
    void SetUp() override {
        hal_double::reset();
        pwm_a = 0;
        pwm_count = 0;
        htim2 = {};
        htim2.Instance = TIM2;
    }
    void TearDown() override {
        pwm_a = 0;
        pwm_count = 0;
    }

    // One PWM period's callback; returns the compare value it wrote.
    uint32_t step() {
        HAL_TIM_PWM_PulseFinishedCallback(&htim2);
        return TIM2->CCR2;
    }
};

TEST_F(GeneratorStep, EachRowPlaysItsEntriesInOrderAndWrapsAfter128) {
    for (uint8_t row = 0; row < PWM_ROWS; ++row) {
        pwm_a = row;
        // The two extra steps at the end of the previous row leave the index at 2.
        pwm_count = 0;
        for (int k = 0; k < PWM_SAMPLES; ++k) {
            ASSERT_EQ(step(), pwm[row][k]) << "row " << int{row} << " entry " << k;
            // The index already names the next entry when the callback returns, and is 0 after
            // entry 127.
            ASSERT_EQ(pwm_count, (k + 1) % PWM_SAMPLES);
        }
        EXPECT_EQ(pwm_count, 0);
        EXPECT_EQ(step(), pwm[row][0]) << "the 129th period starts the row again";
        EXPECT_EQ(step(), pwm[row][1]);
    }
}

TEST_F(GeneratorStep, LastEntryIsFollowedByTheFirst) {
    pwm_a = 3;
    pwm_count = 127;
    EXPECT_EQ(step(), pwm[3][127]);
    EXPECT_EQ(pwm_count, 0);
    EXPECT_EQ(step(), pwm[3][0]);
}

TEST_F(GeneratorStep, NewRowContinuesFromTheCurrentIndex) {
    for (int k = 0; k < 40; ++k) {
        step();
    }
    pwm_a = 3;
    // After 40 steps the index is 40, and row 3 holds 4 * 40 = 160 there; restarting the row would
    // give entry 0 instead.
    EXPECT_EQ(step(), 160u);
    EXPECT_EQ(pwm_count, 41);
}

TEST_F(GeneratorStep, WritesTheCompareRegisterOfTheTimerItIsGiven) {
    // A separate register block shows that the write goes through the handle's Instance and not to
    // a fixed TIM2.
    TIM_TypeDef other{};
    TIM_HandleTypeDef handle{};
    handle.Instance = &other;
    pwm_a = 1;
    HAL_TIM_PWM_PulseFinishedCallback(&handle);
    EXPECT_EQ(other.CCR2, 250u);
    EXPECT_EQ(TIM2->CCR2, 0u);
    // The OR is zero only if each of these registers was left untouched.
    EXPECT_EQ(other.CCR1 | other.CCR3 | other.CCR4 | other.PSC | other.ARR, 0u);
}

}  // namespace
