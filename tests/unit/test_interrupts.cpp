// Interrupt routing: each handler hands its source to the platform's dispatch
// in the stated order, and the dispatch reaches the firmware's callbacks.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "generator.h"
#include "hal_double.h"
#include "power_up.h"
#include "main.h"
#include "settings.h"
#include "stm32g0xx_it.h"

namespace {

// The opening parenthesis is part of the match, so a longer name that merely begins with this one
// is not caught. rfind with position 0 tests only the start of the entry, and the result keeps the
// recorded order.
std::vector<std::string> calls_named(const std::string& name) {
    std::vector<std::string> out;
    for (const auto& c : hal_double::calls()) {
        if (c.rfind(name + "(", 0) == 0) out.push_back(c);
    }
    return out;
}

using test_support::power_up_settings;

class Interrupts : public ::testing::Test {
protected:
    // The handles are globals that outlive a test, so they start from zero here. htim2 then gets
    // its instance and a ready state by hand, because the tests call no timer set-up themselves.
    void SetUp() override {
        hal_double::reset();
        power_up_settings();
        hadc1 = {};
        hdma_adc1 = {};
        htim2 = {};
        htim2.Instance = TIM2;
        htim2.State = HAL_TIM_STATE_READY;
    }
    void TearDown() override {
        hal_double::reset();
        power_up_settings();
        hadc1 = {};
        hdma_adc1 = {};
        htim2 = {};
    }
};

TEST_F(Interrupts, ButtonHandlersAskForTheirLinesInOrder) {
    EXTI0_1_IRQHandler();
    EXPECT_EQ(calls_named("HAL_GPIO_EXTI_IRQHandler"),
              (std::vector<std::string>{"HAL_GPIO_EXTI_IRQHandler(1)", "HAL_GPIO_EXTI_IRQHandler(2)"}));

    hal_double::reset();
    EXTI4_15_IRQHandler();
    EXPECT_EQ(calls_named("HAL_GPIO_EXTI_IRQHandler"),
              (std::vector<std::string>{"HAL_GPIO_EXTI_IRQHandler(64)", "HAL_GPIO_EXTI_IRQHandler(256)",
                                        "HAL_GPIO_EXTI_IRQHandler(2048)"}));
    EXPECT_TRUE(calls_named("HAL_Delay").empty()) << "no edge pending, no event";
}

TEST_F(Interrupts, EdgesPendingTogetherAreEachHandledWithTheirOwnWaits) {
    // OK and L pressed together, both held.
    hal_double::set_input(GPIOB, OK_Pin, GPIO_PIN_RESET);
    hal_double::set_input(GPIOB, L_Pin, GPIO_PIN_RESET);
    EXTI->FPR1 = OK_Pin | L_Pin;

    EXTI0_1_IRQHandler();

    EXPECT_EQ(calls_named("HAL_GPIO_ReadPin"),
              (std::vector<std::string>{"HAL_GPIO_ReadPin(1,1)", "HAL_GPIO_ReadPin(1,2)"}));
    // The two waits add up to 603 ticks, so the second edge was served after the first one's wait
    // and not merged with it.
    EXPECT_EQ(hal_double::tick(), 201u + 402u);
    EXPECT_EQ(Mode, 1);
    EXPECT_EQ(T_interval_Now_Count, 1);
    EXPECT_EQ(EXTI->FPR1, 0u);

    // D, R and U at once.
    hal_double::set_input(GPIOC, D_Pin, GPIO_PIN_RESET);
    hal_double::set_input(GPIOA, R_Pin, GPIO_PIN_RESET);
    hal_double::set_input(GPIOA, U_Pin, GPIO_PIN_RESET);
    EXTI->FPR1 = D_Pin | R_Pin | U_Pin;

    EXTI4_15_IRQHandler();

    // The log was not reset after the first handler, so its two reads still lead the list. The
    // ASSERT on five keeps begin() + 2 inside the vector.
    const std::vector<std::string> reads = calls_named("HAL_GPIO_ReadPin");
    ASSERT_EQ(reads.size(), 5u);
    EXPECT_EQ(std::vector<std::string>(reads.begin() + 2, reads.end()),
              (std::vector<std::string>{"HAL_GPIO_ReadPin(2,64)", "HAL_GPIO_ReadPin(0,256)",
                                        "HAL_GPIO_ReadPin(0,2048)"}));
    EXPECT_EQ(Channal, 1);
    EXPECT_EQ(V_interval_Now_Count, 1);
    EXPECT_EQ(pwm_a, 1);
    EXPECT_EQ(TIM2->PSC, 65u);
    EXPECT_EQ(flag_refresh, 1);
}

TEST_F(Interrupts, TimerCompareEventStepsTheGenerator) {
    pwm_a = 1;
    TIM2->SR = 1u << 2;  // CC2IF
    TIM2_IRQHandler();
    EXPECT_EQ(TIM2->CCR2, 250u);
    EXPECT_EQ(pwm_count, 1);
    // The dispatch clears the flag it served, which is why the second call below finds no event
    // although the test leaves SR alone.
    EXPECT_EQ(TIM2->SR, 0u);

    // Without a compare event the dispatch calls nothing.
    TIM2->CCR2 = 7;
    TIM2_IRQHandler();
    EXPECT_EQ(TIM2->CCR2, 7u);
    EXPECT_EQ(pwm_count, 1);
}

TEST_F(Interrupts, CompletedSampleBlockReachesTheCaptureCycle) {
    // The handles as the ADC set-up links them.
    MX_DMA_Init();
    MX_ADC1_Init();
    // Drops the set-up calls from the log. The handles must keep their links, since the dispatch
    // follows them to the callback.
    hal_double::reset();

    DMA1_Channel1_IRQHandler();
    EXPECT_EQ(hal_double::call_names(), std::vector<std::string>{"HAL_DMA_IRQHandler"})
        << "no transfer complete, no capture cycle";

    DMA1->ISR = 1u << 1;  // TCIF1
    DMA1_Channel1_IRQHandler();
    const auto names = hal_double::call_names();
    ASSERT_GE(names.size(), 2u);
    // names[0] belongs to the flagless handler call above, so index 1 is the dispatch of this one.
    EXPECT_EQ(names[1], "HAL_DMA_IRQHandler");
    // The capture cycle stops the transfer before it looks at the block and
    // restarts it afterwards.
    EXPECT_EQ(names[2], "HAL_ADC_Stop_DMA");
    EXPECT_EQ(names.back(), "HAL_ADC_Start_DMA");
    EXPECT_EQ(hal_double::recorded().adc_dma_length, 500u);
}

TEST_F(Interrupts, TickHandlerCountsTheMillisecond) {
    SysTick_Handler();
    SysTick_Handler();
    EXPECT_EQ(HAL_GetTick(), 2u);
    SVC_Handler();
    PendSV_Handler();
    // The tick count and its query must stay out of the log too, or this would fail after the two
    // SysTick calls.
    EXPECT_TRUE(hal_double::calls().empty());
}

}  // namespace
