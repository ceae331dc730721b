// Board set-up as handed to the platform: every value of the clock tree, the
// pins, ADC1 and its DMA channel, the PWM timer and the interrupt lines, and
// the stop on a failing set-up call.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "hal_double.h"
#include "main.h"

namespace {

using hal_double::recorded;

// Shared fixture for the set-up tests. Each test calls the firmware's own set-up functions, then
// compares what the HAL double recorded (call order, argument structures, interrupt lines) and the
// register contents with fixed expected values. The peripheral handles are globals of the
// firmware, so they and the double are cleared on both sides of each test; the checks for exact
// call lists and for zero registers depend on that clean start.
class BoardSetup : public ::testing::Test {
protected:
    void SetUp() override {
        hal_double::reset();
        // In the STM32 HAL an all-zero handle is in its reset state, the state in which an init
        // call runs the MSP hook. Clearing also stops the DMA link checks from passing on pointers
        // left by an earlier test.
        hadc1 = {};
        hdma_adc1 = {};
        htim2 = {};
    }
    // GoogleTest runs this even after a failed ASSERT in the test body, so a set-up that was cut
    // short, as in the failure cases, does not leak handles into the next test.
    void TearDown() override {
        hal_double::reset();
        hadc1 = {};
        hdma_adc1 = {};
        htim2 = {};
    }

    // Keeps the order and the repeats of the recorded calls, so a caller can compare a whole
    // sequence while ignoring unrelated calls in between.
    static std::vector<std::string> names_starting_with(const std::string& prefix) {
        std::vector<std::string> out;
        for (const auto& n : hal_double::call_names()) {
            // With a start position of 0, rfind can match only at the first character, which makes
            // it a prefix test: "HAL_NVIC" accepts "HAL_NVIC_EnableIRQ" but not a name that merely
            // contains it further on.
            if (n.rfind(prefix, 0) == 0) out.push_back(n);
        }
        return out;
    }
};

// --- Clock tree --------------------------------------------------------------

TEST_F(BoardSetup, ClockTreeRunsEverythingAt64MHzFromThePll) {
    SystemClock_Config();

    // Comparing the complete list fails on an extra, missing or reordered call. The order matters
    // on the chip: the PLL has to be configured and running before the system clock is switched to
    // it.
    EXPECT_EQ(hal_double::call_names(),
              (std::vector<std::string>{"HAL_PWREx_ControlVoltageScaling", "HAL_RCC_OscConfig", "HAL_RCC_ClockConfig",
                                        "HAL_RCCEx_PeriphCLKConfig"}));
    EXPECT_EQ(recorded().voltage_scaling, PWR_REGULATOR_VOLTAGE_SCALE1);

    const RCC_OscInitTypeDef& osc = recorded().osc;
    EXPECT_EQ(osc.OscillatorType, RCC_OSCILLATORTYPE_HSI);
    EXPECT_EQ(osc.HSIState, RCC_HSI_ON);
    EXPECT_EQ(osc.HSIDiv, RCC_HSI_DIV1);
    EXPECT_EQ(osc.HSICalibrationValue, RCC_HSICALIBRATION_DEFAULT);
    EXPECT_EQ(osc.PLL.PLLState, RCC_PLL_ON);
    EXPECT_EQ(osc.PLL.PLLSource, RCC_PLLSOURCE_HSI);
    EXPECT_EQ(osc.PLL.PLLM, RCC_PLLM_DIV1);
    // HSI is 16 MHz, so 16 / 1 * 8 gives a 128 MHz VCO. The R output divides that by 2 for the 64
    // MHz system clock, and the P output by 16 for 8 MHz.
    EXPECT_EQ(osc.PLL.PLLN, 8u);
    EXPECT_EQ(osc.PLL.PLLP, RCC_PLLP_DIV16);
    EXPECT_EQ(osc.PLL.PLLQ, RCC_PLLQ_DIV2);
    EXPECT_EQ(osc.PLL.PLLR, RCC_PLLR_DIV2);

    const RCC_ClkInitTypeDef& clk = recorded().clk;
    EXPECT_EQ(clk.ClockType, RCC_CLOCKTYPE_HCLK | RCC_CLOCKTYPE_SYSCLK | RCC_CLOCKTYPE_PCLK1);
    EXPECT_EQ(clk.SYSCLKSource, RCC_SYSCLKSOURCE_PLLCLK);
    EXPECT_EQ(clk.AHBCLKDivider, RCC_SYSCLK_DIV1);
    EXPECT_EQ(clk.APB1CLKDivider, RCC_HCLK_DIV1);
    // Flash cannot be read in one cycle at 64 MHz; two wait states are needed at this speed in
    // voltage range 1. Raising or lowering the system clock means revisiting this value.
    EXPECT_EQ(recorded().flash_latency, FLASH_LATENCY_2);

    EXPECT_EQ(recorded().periph_clk.PeriphClockSelection, RCC_PERIPHCLK_ADC);
    EXPECT_EQ(recorded().periph_clk.AdcClockSelection, RCC_ADCCLKSOURCE_HSI);
}

TEST_F(BoardSetup, MspInitEnablesSyscfgAndPowerClocks) {
    HAL_MspInit();
    EXPECT_NE(RCC->APBENR2 & (1u << 0), 0u);   // SYSCFG
    EXPECT_NE(RCC->APBENR1 & (1u << 28), 0u);  // PWR
}

// --- Pins --------------------------------------------------------------------

TEST_F(BoardSetup, PanelLinesAreDrivenHighAndEveryPinIsConfiguredInOrder) {
    MX_GPIO_Init();

    EXPECT_EQ(RCC->IOPENR & 0x7u, 0x7u) << "ports A, B and C clocked";

    // Order counts here: one write raises all three port A lines together, and the port B line
    // follows. Splitting or swapping the writes in the firmware fails the comparison.
    const std::vector<hal_double::PinWrite> high = {
        {GPIOA, static_cast<uint16_t>(DC_Pin | RES_Pin | SCK_Pin), GPIO_PIN_SET},
        {GPIOB, MOSI_Pin, GPIO_PIN_SET},
    };
    EXPECT_EQ(hal_double::pin_writes(), high);
    const auto names = hal_double::call_names();
    // If the name is not found, this index equals names.size(), which the assertion below rejects
    // before the index is used.
    const size_t first_init = static_cast<size_t>(
        std::find(names.begin(), names.end(), "HAL_GPIO_Init") - names.begin());
    ASSERT_LT(first_init, names.size());
    // Compares the number of calls recorded before the last panel write with the position of the
    // first pin init. If HAL_GPIO_Init is call 0, that write must have 0 calls before it.
    // Initialising an output first would let the line go low briefly, since the output register
    // resets to 0.
    EXPECT_LE(hal_double::calls_before_pin_write(high.size() - 1), first_init)
        << "the panel lines are high before any pin becomes an output";
    // Exact equality, not a mask: it also proves that no other pin of the port was set high.
    EXPECT_EQ(GPIOA->ODR, uint32_t{DC_Pin | RES_Pin | SCK_Pin});
    EXPECT_EQ(GPIOB->ODR, uint32_t{MOSI_Pin});

    struct Expected {
        GPIO_TypeDef* port;
        uint32_t pins;
        uint32_t mode;
        uint32_t pull;
        int speed;  // -1: not an output, speed has no meaning
    };
    // Rows are matched by index with the recorded init calls, so they must stay in the order in
    // which the firmware configures the pins.
    const Expected expected[] = {
        {GPIOA, DC_Pin, GPIO_MODE_OUTPUT_PP, GPIO_NOPULL, GPIO_SPEED_FREQ_VERY_HIGH},
        {GPIOA, RES_Pin, GPIO_MODE_OUTPUT_PP, GPIO_PULLUP, GPIO_SPEED_FREQ_LOW},
        {GPIOB, OK_Pin | L_Pin, GPIO_MODE_IT_FALLING, GPIO_NOPULL, -1},
        {GPIOA, R_Pin | U_Pin, GPIO_MODE_IT_FALLING, GPIO_NOPULL, -1},
        {GPIOC, D_Pin, GPIO_MODE_IT_FALLING, GPIO_NOPULL, -1},
        {GPIOA, SCK_Pin, GPIO_MODE_OUTPUT_PP, GPIO_PULLUP, GPIO_SPEED_FREQ_VERY_HIGH},
        {GPIOB, MOSI_Pin, GPIO_MODE_OUTPUT_PP, GPIO_PULLUP, GPIO_SPEED_FREQ_VERY_HIGH},
    };
    const auto& inits = recorded().gpio_inits;
    // Fatal on purpose: the loop indexes both sequences with the same counter, and a longer
    // recording would read past the end of the table.
    ASSERT_EQ(inits.size(), std::size(expected));
    for (size_t i = 0; i < inits.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(inits[i].port, expected[i].port);
        EXPECT_EQ(inits[i].init.Pin, expected[i].pins);
        EXPECT_EQ(inits[i].init.Mode, expected[i].mode);
        EXPECT_EQ(inits[i].init.Pull, expected[i].pull);
        // The -1 marker has to be skipped before the cast, which would turn it into 4294967295 and
        // never match a speed.
        if (expected[i].speed >= 0) {
            EXPECT_EQ(inits[i].init.Speed, static_cast<uint32_t>(expected[i].speed));
        }
    }

    // Each line gets its priority before it is enabled. The other way round, it could fire for a
    // moment at the default priority 0, the most urgent one.
    EXPECT_EQ(names_starting_with("HAL_NVIC"),
              (std::vector<std::string>{"HAL_NVIC_SetPriority", "HAL_NVIC_EnableIRQ", "HAL_NVIC_SetPriority",
                                        "HAL_NVIC_EnableIRQ"}));
    const auto& prio = recorded().nvic_priorities;
    ASSERT_EQ(prio.size(), 2u);
    EXPECT_EQ(prio[0].irq, EXTI0_1_IRQn);
    EXPECT_EQ(prio[0].priority, 1u);
    EXPECT_EQ(prio[1].irq, EXTI4_15_IRQn);
    EXPECT_EQ(prio[1].priority, 1u);
    EXPECT_EQ(recorded().nvic_enabled, (std::vector<IRQn_Type>{EXTI0_1_IRQn, EXTI4_15_IRQn}));
}

// --- DMA and ADC -------------------------------------------------------------

TEST_F(BoardSetup, DmaClockAndInterruptAtPriorityTwo) {
    MX_DMA_Init();
    // Bit 0 of AHBENR is the DMA1 clock; without it, writes to the channel registers have no
    // effect on the chip.
    EXPECT_NE(RCC->AHBENR & 1u, 0u);
    ASSERT_EQ(recorded().nvic_priorities.size(), 1u);
    EXPECT_EQ(recorded().nvic_priorities[0].irq, DMA1_Channel1_IRQn);
    EXPECT_EQ(recorded().nvic_priorities[0].priority, 2u);
    EXPECT_EQ(recorded().nvic_priorities[0].sub_priority, 0u);
    EXPECT_EQ(recorded().nvic_enabled, std::vector<IRQn_Type>{DMA1_Channel1_IRQn});
}

TEST_F(BoardSetup, AdcConvertsBothInputsInTurnForEver) {
    MX_ADC1_Init();

    const ADC_HandleTypeDef& adc = recorded().adc;
    EXPECT_EQ(adc.Instance, ADC1);
    EXPECT_EQ(adc.Init.ClockPrescaler, ADC_CLOCK_SYNC_PCLK_DIV4);
    EXPECT_EQ(adc.Init.Resolution, ADC_RESOLUTION_12B);
    EXPECT_EQ(adc.Init.DataAlign, ADC_DATAALIGN_RIGHT);
    EXPECT_EQ(adc.Init.ScanConvMode, ADC_SCAN_ENABLE);
    EXPECT_EQ(adc.Init.EOCSelection, ADC_EOC_SINGLE_CONV);
    EXPECT_EQ(adc.Init.LowPowerAutoWait, DISABLE);
    EXPECT_EQ(adc.Init.LowPowerAutoPowerOff, DISABLE);
    // Continuous mode with two ranks and repeated DMA requests lets one software start keep the
    // sequence running, with no further trigger.
    EXPECT_EQ(adc.Init.ContinuousConvMode, ENABLE);
    EXPECT_EQ(adc.Init.NbrOfConversion, 2u);
    EXPECT_EQ(adc.Init.DiscontinuousConvMode, DISABLE);
    EXPECT_EQ(adc.Init.ExternalTrigConv, ADC_SOFTWARE_START);
    EXPECT_EQ(adc.Init.ExternalTrigConvEdge, ADC_EXTERNALTRIGCONVEDGE_NONE);
    EXPECT_EQ(adc.Init.DMAContinuousRequests, ENABLE);
    EXPECT_EQ(adc.Init.Overrun, ADC_OVR_DATA_PRESERVED);
    // The ADC clock is 64 MHz / 4 = 16 MHz. A 12-bit conversion takes 160.5 + 12.5 = 173 cycles,
    // about 10.8 us, so one pass over both inputs takes about 21.6 us. Changing the sampling time
    // changes the sample rate.
    EXPECT_EQ(adc.Init.SamplingTimeCommon1, ADC_SAMPLETIME_160CYCLES_5);
    EXPECT_EQ(adc.Init.SamplingTimeCommon2, ADC_SAMPLETIME_160CYCLES_5);
    EXPECT_EQ(adc.Init.OversamplingMode, DISABLE);
    EXPECT_EQ(adc.Init.TriggerFrequencyMode, ADC_TRIGGER_FREQ_HIGH);

    const auto& ch = recorded().adc_channels;
    ASSERT_EQ(ch.size(), 2u);
    // The rank fixes the order in which results arrive: channel 0 first, then channel 4, and so on
    // in alternation.
    EXPECT_EQ(ch[0].Channel, ADC_CHANNEL_0);
    EXPECT_EQ(ch[0].Rank, ADC_REGULAR_RANK_1);
    EXPECT_EQ(ch[0].SamplingTime, ADC_SAMPLINGTIME_COMMON_1);
    EXPECT_EQ(ch[1].Channel, ADC_CHANNEL_4);
    EXPECT_EQ(ch[1].Rank, ADC_REGULAR_RANK_2);
    EXPECT_EQ(ch[1].SamplingTime, ADC_SAMPLINGTIME_COMMON_1);

    // No calibration, no interrupt of the ADC's own.
    EXPECT_EQ(hal_double::call_names(),
              (std::vector<std::string>{"HAL_ADC_Init", "HAL_GPIO_Init", "HAL_DMA_Init", "HAL_ADC_ConfigChannel",
                                        "HAL_ADC_ConfigChannel"}));
}

TEST_F(BoardSetup, AdcHookSetsUpTheInputsAndACircularDmaChannelLinkedBothWays) {
    // The hook is reached through the normal init path here, not called directly, so this also
    // covers that HAL_ADC_Init leads to it.
    MX_ADC1_Init();

    EXPECT_NE(RCC->APBENR2 & (1u << 20), 0u) << "ADC clock";
    EXPECT_NE(RCC->IOPENR & 1u, 0u) << "GPIOA clock";

    ASSERT_EQ(recorded().gpio_inits.size(), 1u);
    const auto& inputs = recorded().gpio_inits[0];
    EXPECT_EQ(inputs.port, GPIOA);
    EXPECT_EQ(inputs.init.Pin, uint32_t{GPIO_PIN_0 | GPIO_PIN_4});
    EXPECT_EQ(inputs.init.Mode, GPIO_MODE_ANALOG);
    EXPECT_EQ(inputs.init.Pull, GPIO_NOPULL);

    const DMA_HandleTypeDef& dma = recorded().dma;
    EXPECT_EQ(dma.Instance, DMA1_Channel1);
    EXPECT_EQ(dma.Init.Request, DMA_REQUEST_ADC1);
    EXPECT_EQ(dma.Init.Direction, DMA_PERIPH_TO_MEMORY);
    // The source stays on the one ADC data register while the destination moves on by a halfword
    // per result, enough for 12 bits. With a buffer of even length, the circular mode keeps
    // channel 0 at even indexes and channel 4 at odd ones on every lap.
    EXPECT_EQ(dma.Init.PeriphInc, DMA_PINC_DISABLE);
    EXPECT_EQ(dma.Init.MemInc, DMA_MINC_ENABLE);
    EXPECT_EQ(dma.Init.PeriphDataAlignment, DMA_PDATAALIGN_HALFWORD);
    EXPECT_EQ(dma.Init.MemDataAlignment, DMA_MDATAALIGN_HALFWORD);
    EXPECT_EQ(dma.Init.Mode, DMA_CIRCULAR);
    EXPECT_EQ(dma.Init.Priority, DMA_PRIORITY_LOW);

    // Both directions are needed: the ADC handle uses its link to start the transfer, and the DMA
    // callbacks find their ADC through Parent.
    EXPECT_EQ(hadc1.DMA_Handle, &hdma_adc1);
    EXPECT_EQ(hdma_adc1.Parent, &hadc1);
}

TEST_F(BoardSetup, AdcHookIgnoresOtherConverters) {
    // A local register block has an address different from ADC1, which is what the hook has to
    // tell apart by Instance.
    ADC_TypeDef other_adc{};
    ADC_HandleTypeDef other{};
    other.Instance = &other_adc;
    HAL_ADC_MspInit(&other);
    EXPECT_TRUE(hal_double::calls().empty());
    EXPECT_EQ(other.DMA_Handle, nullptr);
    // Meaningful only because the registers start at zero; a clock bit left over from another test
    // would fail it.
    EXPECT_EQ(RCC->APBENR2, 0u);
}

// --- Timer -------------------------------------------------------------------

TEST_F(BoardSetup, TimerIsAConfiguredButStoppedPwmOnChannelTwo) {
    MX_TIM2_Init();

    // The two NVIC calls directly after the base init come from its hook. HAL_GPIO_Init comes
    // last, so the pin is handed to the timer only once the channel is fully configured.
    EXPECT_EQ(hal_double::call_names(),
              (std::vector<std::string>{"HAL_TIM_Base_Init", "HAL_NVIC_SetPriority", "HAL_NVIC_EnableIRQ",
                                        "HAL_TIM_ConfigClockSource", "HAL_TIM_PWM_Init",
                                        "HAL_TIMEx_MasterConfigSynchronization", "HAL_TIM_PWM_ConfigChannel",
                                        "HAL_GPIO_Init"}));

    const TIM_HandleTypeDef& base = recorded().tim_base;
    EXPECT_EQ(base.Instance, TIM2);
    // The prescaler divides by its value plus one: 64 MHz / 640 = 100 kHz counter clock. The
    // period counts 0 to 255, that is 256 steps, which gives a PWM frequency of about 390.6 Hz.
    EXPECT_EQ(base.Init.Prescaler, 639u);
    EXPECT_EQ(base.Init.CounterMode, TIM_COUNTERMODE_UP);
    EXPECT_EQ(base.Init.Period, 255u);
    EXPECT_EQ(base.Init.ClockDivision, TIM_CLOCKDIVISION_DIV1);
    EXPECT_EQ(base.Init.AutoReloadPreload, TIM_AUTORELOAD_PRELOAD_DISABLE);

    EXPECT_EQ(recorded().tim_clock.ClockSource, TIM_CLOCKSOURCE_INTERNAL);
    EXPECT_EQ(recorded().tim_master.MasterOutputTrigger, TIM_TRGO_RESET);
    EXPECT_EQ(recorded().tim_master.MasterSlaveMode, TIM_MASTERSLAVEMODE_DISABLE);

    EXPECT_EQ(recorded().tim_oc_channel, TIM_CHANNEL_2);
    EXPECT_EQ(recorded().tim_oc.OCMode, TIM_OCMODE_PWM1);
    // In PWM mode 1 the output is high while the counter is below this value: 180 of 256 steps, a
    // duty of about 70 %.
    EXPECT_EQ(recorded().tim_oc.Pulse, 180u);
    EXPECT_EQ(recorded().tim_oc.OCPolarity, TIM_OCPOLARITY_HIGH);
    EXPECT_EQ(recorded().tim_oc.OCFastMode, TIM_OCFAST_DISABLE);
    EXPECT_EQ(TIM2->CCR2, 180u) << "compare value until the generator's first sample";

    // Timer clock and its interrupt, from the base hook.
    EXPECT_NE(RCC->APBENR1 & 1u, 0u);
    ASSERT_EQ(recorded().nvic_priorities.size(), 1u);
    EXPECT_EQ(recorded().nvic_priorities[0].irq, TIM2_IRQn);
    EXPECT_EQ(recorded().nvic_priorities[0].priority, 3u);
    EXPECT_EQ(recorded().nvic_enabled, std::vector<IRQn_Type>{TIM2_IRQn});

    // Channel 2 output on PA1, from the post-init hook.
    ASSERT_EQ(recorded().gpio_inits.size(), 1u);
    const auto& out = recorded().gpio_inits[0];
    EXPECT_EQ(out.port, GPIOA);
    EXPECT_EQ(out.init.Pin, uint32_t{GPIO_PIN_1});
    EXPECT_EQ(out.init.Mode, GPIO_MODE_AF_PP);
    EXPECT_EQ(out.init.Pull, GPIO_NOPULL);
    EXPECT_EQ(out.init.Speed, GPIO_SPEED_FREQ_LOW);
    EXPECT_EQ(out.init.Alternate, GPIO_AF2_TIM2);

    // The exact call list at the top of this test contains no start call either.
    EXPECT_EQ(htim2.State, HAL_TIM_STATE_READY) << "not started";
}

TEST_F(BoardSetup, TimerHooksIgnoreOtherTimers) {
    TIM_TypeDef other_tim{};
    TIM_HandleTypeDef other{};
    other.Instance = &other_tim;
    HAL_TIM_Base_MspInit(&other);
    HAL_TIM_MspPostInit(&other);
    EXPECT_TRUE(hal_double::calls().empty());
    // Joining the two registers with OR checks both hooks at once: the result is zero only if
    // neither the timer clock nor a port clock was enabled.
    EXPECT_EQ(RCC->APBENR1 | RCC->IOPENR, 0u);
}

// --- The whole board ---------------------------------------------------------

TEST_F(BoardSetup, OnlyTheFourUsedInterruptsAreEnabledEachAtItsPriority) {
    HAL_Init();
    SystemClock_Config();
    MX_GPIO_Init();
    MX_DMA_Init();
    MX_ADC1_Init();
    MX_TIM2_Init();

    // Keyed by interrupt number, so the order of the set-up calls does not matter and a line set
    // twice keeps its last priority. An unexpected line shows up as an extra key.
    std::map<int, uint32_t> priority;
    for (const auto& p : recorded().nvic_priorities) {
        EXPECT_EQ(p.sub_priority, 0u);
        priority[p.irq] = p.priority;
    }
    // A lower number is more urgent on Cortex-M: the key lines can interrupt the DMA handler, and
    // both can interrupt the timer handler.
    EXPECT_EQ(priority, (std::map<int, uint32_t>{{EXTI0_1_IRQn, 1}, {EXTI4_15_IRQn, 1}, {DMA1_Channel1_IRQn, 2},
                                                  {TIM2_IRQn, 3}}));
    std::vector<IRQn_Type> enabled = recorded().nvic_enabled;
    // Sorting by interrupt number removes the dependence on set-up order, while a line enabled
    // twice still fails the comparison.
    std::sort(enabled.begin(), enabled.end());
    EXPECT_EQ(enabled, (std::vector<IRQn_Type>{EXTI0_1_IRQn, EXTI4_15_IRQn, DMA1_Channel1_IRQn, TIM2_IRQn}));
}

// --- A failing set-up call stops the firmware --------------------------------

struct Failure {
    // Names the call to make fail, and serves as the label of the test case, so it must match the
    // recorded name exactly.
    const char* call;
    void (*setup)();
    // Null where no different call follows; the check for it is then skipped.
    const char* next;  // the set-up call that would follow on success
};

// GoogleTest uses this to print the parameter in its messages; without it a Failure would appear
// as raw bytes.
std::ostream& operator<<(std::ostream& os, const Failure& f) { return os << f.call; }

class FailingSetup : public BoardSetup, public ::testing::WithParamInterface<Failure> {};

// Arms one failure, runs the set-up function and reads the recorded calls after the stop. Both
// switches on the double must be set before the set-up runs.
TEST_P(FailingSetup, StopsWithInterruptsMaskedAndSetsUpNothingMore) {
    const Failure& f = GetParam();
    hal_double::fail_next(f.call);
    // Turns the masking of interrupts into an exception, which brings control back to the test at
    // the point where the firmware stops.
    hal_double::throw_on_disable_irq(true);

    EXPECT_THROW(f.setup(), hal_double::Halted);

    const auto names = hal_double::call_names();
    ASSERT_FALSE(names.empty());
    // Nothing may be recorded after the interrupts are masked.
    EXPECT_EQ(names.back(), "__disable_irq");
    // Exactly one occurrence rules out a retry. For HAL_ADC_ConfigChannel it also shows that the
    // second input was not configured after the first one failed.
    EXPECT_EQ(std::count(names.begin(), names.end(), f.call), 1);
    if (f.next != nullptr) {
        EXPECT_EQ(std::count(names.begin(), names.end(), f.next), 0);
    }
}

// The lambda at the end names each case after its failing call. GoogleTest requires these names to
// be unique and made of letters, digits and underscores, so a second row for the same call needs a
// different naming scheme.
INSTANTIATE_TEST_SUITE_P(
    Calls, FailingSetup,
    ::testing::Values(Failure{"HAL_PWREx_ControlVoltageScaling", SystemClock_Config, "HAL_RCC_OscConfig"},
                      Failure{"HAL_RCC_OscConfig", SystemClock_Config, "HAL_RCC_ClockConfig"},
                      Failure{"HAL_RCC_ClockConfig", SystemClock_Config, "HAL_RCCEx_PeriphCLKConfig"},
                      Failure{"HAL_RCCEx_PeriphCLKConfig", SystemClock_Config, nullptr},
                      Failure{"HAL_ADC_Init", MX_ADC1_Init, "HAL_ADC_ConfigChannel"},
                      Failure{"HAL_ADC_ConfigChannel", MX_ADC1_Init, nullptr},  // the second one never comes
                      Failure{"HAL_DMA_Init", MX_ADC1_Init, "HAL_ADC_ConfigChannel"},
                      Failure{"HAL_TIM_Base_Init", MX_TIM2_Init, "HAL_TIM_ConfigClockSource"},
                      Failure{"HAL_TIM_ConfigClockSource", MX_TIM2_Init, "HAL_TIM_PWM_Init"},
                      Failure{"HAL_TIM_PWM_Init", MX_TIM2_Init, "HAL_TIMEx_MasterConfigSynchronization"},
                      Failure{"HAL_TIMEx_MasterConfigSynchronization", MX_TIM2_Init, "HAL_TIM_PWM_ConfigChannel"},
                      Failure{"HAL_TIM_PWM_ConfigChannel", MX_TIM2_Init, "HAL_GPIO_Init"}),
    [](const auto& info) { return std::string(info.param.call); });

}  // namespace
