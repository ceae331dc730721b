// Button events: the waits and the re-read of each button, the setting each
// one steps and how it wraps, and what every event does regardless (prescaler
// rewrite, redraw request).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hal_double.h"
#include "power_up.h"
#include "main.h"
#include "settings.h"

namespace {

// The settings a button may change, as one comparable value.
struct Settings {
    // Member order matters here, because settings_now() fills the struct by position.
    uint8_t mode, channal, t_roll, t_sweep, v, wave;
    // Comparing all members at once makes a press that also disturbs another button's setting fail
    // the test.
    bool operator==(const Settings&) const = default;
};

Settings settings_now() {
    return {Mode, Channal, T_interval_Now_Count, T_interval_Now_Count0, V_interval_Now_Count, pwm_a};
}

using test_support::power_up_settings;

// Calls the callback directly against the HAL double. The settings and htim2 are globals that
// outlive a test, so they are put back both before and after each one.
class ButtonEvent : public ::testing::Test {
protected:
    void SetUp() override {
        hal_double::reset();
        power_up_settings();
        // The timer as MX_TIM2_Init leaves it: configured, PSC at its set-up value.
        htim2 = {};
        htim2.Instance = TIM2;
        htim2.State = HAL_TIM_STATE_READY;
        // Differs from the 65 expected after an event, so a skipped rewrite is noticed.
        TIM2->PSC = 639;
    }
    void TearDown() override {
        hal_double::reset();
        power_up_settings();
        htim2 = {};
    }

    // A press that is still held when its waits end.
    static void press(GPIO_TypeDef* port, uint16_t pin) {
        // The buttons are active low, so RESET means pressed. The waits run inside the callback,
        // so the release below comes after the re-read and leaves the pin idle for the next press.
        hal_double::set_input(port, pin, GPIO_PIN_RESET);
        HAL_GPIO_EXTI_Falling_Callback(pin);
        hal_double::set_input(port, pin, GPIO_PIN_SET);
    }
};

// --- The button table -------------------------------------------------------

struct Button {
    const char* name;
    GPIO_TypeDef* port;
    uint16_t pin;
    // Matched as text against the double's call log. A read shows the port as 0, 1 or 2 for GPIOA,
    // GPIOB or GPIOC, then the pin mask: L on GPIOB gives (1,2).
    std::vector<std::string> calls;  // waits and re-read, in order
    uint32_t ticks;                  // HAL_Delay(200) lasts 201 ticks
    // The steps write fixed values instead of counting up, so they hold only for the first press
    // after power-up.
    void (*step)(Settings&);         // effect of one held press from power-up
};

// GoogleTest prints a failing parameter through this operator; without it the report would show
// the raw bytes of the struct.
std::ostream& operator<<(std::ostream& os, const Button& b) { return os << b.name; }

// OK waits once, 201 ticks; the other four wait twice, 2 x 201 = 402, before their re-read.
const Button kButtons[] = {
    {"OK", GPIOB, OK_Pin, {"HAL_Delay(200)", "HAL_GPIO_ReadPin(1,1)"}, 201, [](Settings& s) { s.mode = 1; }},
    {"L", GPIOB, L_Pin, {"HAL_Delay(200)", "HAL_Delay(200)", "HAL_GPIO_ReadPin(1,2)"}, 402,
     [](Settings& s) { s.t_roll = 1, s.t_sweep = 1; }},
    {"D", GPIOC, D_Pin, {"HAL_Delay(200)", "HAL_Delay(200)", "HAL_GPIO_ReadPin(2,64)"}, 402,
     [](Settings& s) { s.channal = 1; }},
    {"R", GPIOA, R_Pin, {"HAL_Delay(200)", "HAL_Delay(200)", "HAL_GPIO_ReadPin(0,256)"}, 402,
     [](Settings& s) { s.v = 1; }},
    {"U", GPIOA, U_Pin, {"HAL_Delay(200)", "HAL_Delay(200)", "HAL_GPIO_ReadPin(0,2048)"}, 402,
     [](Settings& s) { s.wave = 1; }},
};

// ButtonEvent already derives from Test, so only the parameter interface is added; TestWithParam
// would bring in a second Test base.
class EachButton : public ButtonEvent, public ::testing::WithParamInterface<Button> {};

TEST_P(EachButton, HeldPressWaitsRereadsItsPinAndStepsOnlyItsSetting) {
    const Button& b = GetParam();
    Settings expected = settings_now();
    b.step(expected);

    press(b.port, b.pin);

    // The whole log must match, so an extra read, or one made before the waits end, fails.
    EXPECT_EQ(hal_double::calls(), b.calls);
    EXPECT_EQ(hal_double::tick(), b.ticks);
    EXPECT_EQ(settings_now(), expected);
    EXPECT_EQ(TIM2->PSC, 65u);
    EXPECT_EQ(flag_refresh, 1);
}

// A release at any point of the waits: no step, but the event still asks for a
// redraw and rewrites the prescaler.
TEST_P(EachButton, ReleaseBeforeTheWaitsEndChangesNothingButStillRefreshes) {
    const Button& b = GetParam();
    // 201 and 202 lie on either side of the border between the two waits, and 402 is the last tick
    // before the re-read. OK ends at 201, so it uses the first three only.
    for (uint32_t release_at : {1u, 150u, 201u, 202u, 300u, 402u}) {
        if (release_at > b.ticks) {
            continue;
        }
        SCOPED_TRACE(release_at);
        hal_double::reset();
        power_up_settings();
        // The previous round left 65 here, which would satisfy the check below even if nothing
        // were written.
        TIM2->PSC = 639;
        const Settings before = settings_now();
        hal_double::set_input(b.port, b.pin, GPIO_PIN_RESET);
        // The hook holds release_at and b by reference, so it may run only within this round.
        hal_double::on_tick([&](uint32_t t) {
            if (t == release_at) hal_double::set_input(b.port, b.pin, GPIO_PIN_SET);
        });

        HAL_GPIO_EXTI_Falling_Callback(b.pin);

        EXPECT_EQ(settings_now(), before);
        EXPECT_EQ(hal_double::tick(), b.ticks) << "the waits run to their end";
        EXPECT_EQ(TIM2->PSC, 65u);
        EXPECT_EQ(flag_refresh, 1);
    }
}

// A bounce: released during the first wait, held again before the re-read.
TEST_P(EachButton, OnlyTheLevelAtTheRereadCounts) {
    const Button& b = GetParam();
    Settings expected = settings_now();
    b.step(expected);
    hal_double::set_input(b.port, b.pin, GPIO_PIN_RESET);
    hal_double::on_tick([&](uint32_t t) {
        // Both changes fall within the first 201 ticks, so the same sequence also fits OK with its
        // single wait.
        if (t == 50) hal_double::set_input(b.port, b.pin, GPIO_PIN_SET);
        if (t == 120) hal_double::set_input(b.port, b.pin, GPIO_PIN_RESET);
    });

    HAL_GPIO_EXTI_Falling_Callback(b.pin);

    EXPECT_EQ(settings_now(), expected);
}

INSTANTIATE_TEST_SUITE_P(Buttons, EachButton, ::testing::ValuesIn(kButtons),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ButtonEvent, AnotherLineWaitsOnceAndOnlyRefreshes) {
    const Settings before = settings_now();
    // Pin 5 belongs to none of the five buttons. The log shows one wait and no read, so the second
    // wait and the re-read depend on the pin.
    HAL_GPIO_EXTI_Falling_Callback(GPIO_PIN_5);
    EXPECT_EQ(hal_double::calls(), std::vector<std::string>{"HAL_Delay(200)"});
    EXPECT_EQ(settings_now(), before);
    EXPECT_EQ(TIM2->PSC, 65u);
    EXPECT_EQ(flag_refresh, 1);
}

// --- Wrap sequences from power-up --------------------------------------------

TEST_F(ButtonEvent, RStepsTheVoltRangeThroughItsFourEntries) {
    // The fourth press wraps to the entry selected at power-up, 8, and the fifth starts the cycle
    // again at 6.
    const uint8_t expected_range[] = {6, 4, 10, 8, 6};
    for (uint8_t range : expected_range) {
        press(GPIOA, R_Pin);
        EXPECT_EQ(V_interval[V_interval_Now_Count], range);
    }
}

TEST_F(ButtonEvent, UCyclesTheFiveWaveforms) {
    const uint8_t expected[] = {1, 2, 3, 4, 0, 1};
    for (uint8_t row : expected) {
        press(GPIOA, U_Pin);
        EXPECT_EQ(pwm_a, row);
    }
}

TEST_F(ButtonEvent, LStepsBothTimeBasesThatWrapSeparately) {
    // The roll index wraps after 6 steps and the sweep index after 4, so both are back at 0
    // together only after 12 presses.
    const std::pair<int, int> expected[] = {{1, 1}, {2, 2}, {3, 3}, {4, 0}, {5, 1}, {0, 2},
                                            {1, 3}, {2, 0}, {3, 1}, {4, 2}, {5, 3}, {0, 0}};
    for (const auto& [roll, sweep] : expected) {
        press(GPIOB, L_Pin);
        EXPECT_EQ(T_interval_Now_Count, roll);
        EXPECT_EQ(T_interval_Now_Count0, sweep);
    }
}

TEST_F(ButtonEvent, OkAlternatesModeInTheSweepView) {
    press(GPIOB, OK_Pin);
    EXPECT_EQ(Mode, 1);
    press(GPIOB, OK_Pin);
    EXPECT_EQ(Mode, 0);
}

TEST_F(ButtonEvent, OkIsIgnoredWhileTheRollViewIsSelected) {
    Channal = 1;
    // Both values are tried, so a press that forces Mode to either one is caught as well as one
    // that toggles it.
    for (uint8_t mode : {0, 1}) {
        Mode = mode;
        flag_refresh = 0;
        press(GPIOB, OK_Pin);
        EXPECT_EQ(Mode, mode);
        EXPECT_EQ(Channal, 1);
        EXPECT_EQ(flag_refresh, 1);
    }
}

TEST_F(ButtonEvent, DTogglesTheTimeDomainViewAndLeavesTheSpectrumMode) {
    press(GPIOC, D_Pin);
    EXPECT_EQ(Channal, 1);
    press(GPIOC, D_Pin);
    EXPECT_EQ(Channal, 0);

    Mode = 1;
    press(GPIOC, D_Pin);
    EXPECT_EQ(Channal, 1);
    EXPECT_EQ(Mode, 1);
}

// --- Before the timer exists -------------------------------------------------

TEST_F(ButtonEvent, EventBeforeTheTimerIsSetUpLeavesItsPrescalerAlone) {
    // With Instance null the callback has no timer to write to; a write to TIM2 regardless would
    // show as 65 instead of 0.
    htim2 = {};
    TIM2->PSC = 0;

    press(GPIOA, U_Pin);

    EXPECT_EQ(TIM2->PSC, 0u);
    EXPECT_EQ(pwm_a, 1) << "the setting still steps";
    EXPECT_EQ(flag_refresh, 1);

    // Once set-up has filled in the handle, the next event rewrites the prescaler from 639 to 65.
    MX_TIM2_Init();
    EXPECT_EQ(TIM2->PSC, 639u);
    press(GPIOA, U_Pin);
    EXPECT_EQ(TIM2->PSC, 65u);
}

}  // namespace
