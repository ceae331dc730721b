// Board set-up: the clock tree, the pins, ADC1 with its DMA channel and the PWM
// timer, each brought into the state the rest of the firmware assumes. Every
// failing set-up call ends in Error_Handler.
#include "main.h"

ADC_HandleTypeDef hadc1;
DMA_HandleTypeDef hdma_adc1;
TIM_HandleTypeDef htim2;

namespace {

void check(HAL_StatusTypeDef status) {
    if (status != HAL_OK) {
        Error_Handler();
    }
}

}  // namespace

// 16 MHz HSI -> PLL x8 = 128 MHz -> R output / 2 = 64 MHz for core, AHB and
// APB alike, so the timer also counts at 64 MHz.
void SystemClock_Config(void) {
    // Range 1 must be in force before the clock goes above 16 MHz: running
    // at 64 MHz on a regulator that never settled is not a state to go on in.
    check(HAL_PWREx_ControlVoltageScaling(PWR_REGULATOR_VOLTAGE_SCALE1));

    RCC_OscInitTypeDef osc{};
    osc.OscillatorType = RCC_OSCILLATORTYPE_HSI;
    osc.HSIState = RCC_HSI_ON;
    osc.HSIDiv = RCC_HSI_DIV1;
    osc.HSICalibrationValue = RCC_HSICALIBRATION_DEFAULT;
    osc.PLL.PLLState = RCC_PLL_ON;
    osc.PLL.PLLSource = RCC_PLLSOURCE_HSI;
    osc.PLL.PLLM = RCC_PLLM_DIV1;
    osc.PLL.PLLN = 8;
    osc.PLL.PLLP = RCC_PLLP_DIV16;
    osc.PLL.PLLQ = RCC_PLLQ_DIV2;
    osc.PLL.PLLR = RCC_PLLR_DIV2;
    check(HAL_RCC_OscConfig(&osc));

    RCC_ClkInitTypeDef clk{};
    clk.ClockType = RCC_CLOCKTYPE_HCLK | RCC_CLOCKTYPE_SYSCLK | RCC_CLOCKTYPE_PCLK1;
    clk.SYSCLKSource = RCC_SYSCLKSOURCE_PLLCLK;
    clk.AHBCLKDivider = RCC_SYSCLK_DIV1;
    clk.APB1CLKDivider = RCC_HCLK_DIV1;
    check(HAL_RCC_ClockConfig(&clk, FLASH_LATENCY_2));

    // The ADC runs from the bus clock / 4 (see MX_ADC1_Init); this selection
    // does not change its timing.
    RCC_PeriphCLKInitTypeDef periph{};
    periph.PeriphClockSelection = RCC_PERIPHCLK_ADC;
    periph.AdcClockSelection = RCC_ADCCLKSOURCE_HSI;
    check(HAL_RCCEx_PeriphCLKConfig(&periph));
}

void MX_GPIO_Init(void) {
    __HAL_RCC_GPIOA_CLK_ENABLE();
    __HAL_RCC_GPIOB_CLK_ENABLE();
    __HAL_RCC_GPIOC_CLK_ENABLE();

    // The panel lines idle high; set the level before they become outputs so
    // they never dip low on the way.
    HAL_GPIO_WritePin(GPIOA, DC_Pin | RES_Pin | SCK_Pin, GPIO_PIN_SET);
    HAL_GPIO_WritePin(GPIOB, MOSI_Pin, GPIO_PIN_SET);

    GPIO_InitTypeDef pin{};

    pin = {DC_Pin, GPIO_MODE_OUTPUT_PP, GPIO_NOPULL, GPIO_SPEED_FREQ_VERY_HIGH, 0};
    HAL_GPIO_Init(DC_GPIO_Port, &pin);

    pin = {RES_Pin, GPIO_MODE_OUTPUT_PP, GPIO_PULLUP, GPIO_SPEED_FREQ_LOW, 0};
    HAL_GPIO_Init(RES_GPIO_Port, &pin);

    // Buttons: the board pulls the lines up, a press pulls them low.
    pin = {OK_Pin | L_Pin, GPIO_MODE_IT_FALLING, GPIO_NOPULL, GPIO_SPEED_FREQ_LOW, 0};
    HAL_GPIO_Init(OK_GPIO_Port, &pin);

    pin = {R_Pin | U_Pin, GPIO_MODE_IT_FALLING, GPIO_NOPULL, GPIO_SPEED_FREQ_LOW, 0};
    HAL_GPIO_Init(R_GPIO_Port, &pin);

    pin = {D_Pin, GPIO_MODE_IT_FALLING, GPIO_NOPULL, GPIO_SPEED_FREQ_LOW, 0};
    HAL_GPIO_Init(D_GPIO_Port, &pin);

    pin = {SCK_Pin, GPIO_MODE_OUTPUT_PP, GPIO_PULLUP, GPIO_SPEED_FREQ_VERY_HIGH, 0};
    HAL_GPIO_Init(SCK_GPIO_Port, &pin);

    pin = {MOSI_Pin, GPIO_MODE_OUTPUT_PP, GPIO_PULLUP, GPIO_SPEED_FREQ_VERY_HIGH, 0};
    HAL_GPIO_Init(MOSI_GPIO_Port, &pin);

    HAL_NVIC_SetPriority(EXTI0_1_IRQn, 1, 0);
    HAL_NVIC_EnableIRQ(EXTI0_1_IRQn);
    HAL_NVIC_SetPriority(EXTI4_15_IRQn, 1, 0);
    HAL_NVIC_EnableIRQ(EXTI4_15_IRQn);
}

// Comes before MX_ADC1_Init: the ADC's set-up hook configures the DMA channel,
// which needs this clock.
void MX_DMA_Init(void) {
    __HAL_RCC_DMA1_CLK_ENABLE();
    HAL_NVIC_SetPriority(DMA1_Channel1_IRQn, 2, 0);
    HAL_NVIC_EnableIRQ(DMA1_Channel1_IRQn);
}

// Both inputs in turn, for ever: 16 MHz ADC clock, 160.5 + 12.5 cycles a
// conversion, so each input is sampled every 21.625 us. Channel 0 lands in the
// even entries of the sample block, channel 4 in the odd ones.
void MX_ADC1_Init(void) {
    hadc1.Instance = ADC1;
    hadc1.Init.ClockPrescaler = ADC_CLOCK_SYNC_PCLK_DIV4;
    hadc1.Init.Resolution = ADC_RESOLUTION_12B;
    hadc1.Init.DataAlign = ADC_DATAALIGN_RIGHT;
    hadc1.Init.ScanConvMode = ADC_SCAN_ENABLE;
    hadc1.Init.EOCSelection = ADC_EOC_SINGLE_CONV;
    hadc1.Init.LowPowerAutoWait = DISABLE;
    hadc1.Init.LowPowerAutoPowerOff = DISABLE;
    hadc1.Init.ContinuousConvMode = ENABLE;
    hadc1.Init.NbrOfConversion = 2;
    hadc1.Init.DiscontinuousConvMode = DISABLE;
    hadc1.Init.ExternalTrigConv = ADC_SOFTWARE_START;
    hadc1.Init.ExternalTrigConvEdge = ADC_EXTERNALTRIGCONVEDGE_NONE;
    hadc1.Init.DMAContinuousRequests = ENABLE;
    hadc1.Init.Overrun = ADC_OVR_DATA_PRESERVED;
    hadc1.Init.SamplingTimeCommon1 = ADC_SAMPLETIME_160CYCLES_5;
    hadc1.Init.SamplingTimeCommon2 = ADC_SAMPLETIME_160CYCLES_5;
    hadc1.Init.OversamplingMode = DISABLE;
    hadc1.Init.TriggerFrequencyMode = ADC_TRIGGER_FREQ_HIGH;
    check(HAL_ADC_Init(&hadc1));

    ADC_ChannelConfTypeDef channel{};
    channel.Channel = ADC_CHANNEL_0;
    channel.Rank = ADC_REGULAR_RANK_1;
    channel.SamplingTime = ADC_SAMPLINGTIME_COMMON_1;
    check(HAL_ADC_ConfigChannel(&hadc1, &channel));

    channel.Channel = ADC_CHANNEL_4;
    channel.Rank = ADC_REGULAR_RANK_2;
    check(HAL_ADC_ConfigChannel(&hadc1, &channel));
}

// PWM on channel 2: 256 counts a period, high while the count is below CCR2.
// The prescaler set here is replaced before the timer starts.
void MX_TIM2_Init(void) {
    htim2.Instance = TIM2;
    htim2.Init.Prescaler = 639;
    htim2.Init.CounterMode = TIM_COUNTERMODE_UP;
    htim2.Init.Period = 255;
    htim2.Init.ClockDivision = TIM_CLOCKDIVISION_DIV1;
    htim2.Init.AutoReloadPreload = TIM_AUTORELOAD_PRELOAD_DISABLE;
    check(HAL_TIM_Base_Init(&htim2));

    TIM_ClockConfigTypeDef clock{};
    clock.ClockSource = TIM_CLOCKSOURCE_INTERNAL;
    check(HAL_TIM_ConfigClockSource(&htim2, &clock));

    check(HAL_TIM_PWM_Init(&htim2));

    TIM_MasterConfigTypeDef master{};
    master.MasterOutputTrigger = TIM_TRGO_RESET;
    master.MasterSlaveMode = TIM_MASTERSLAVEMODE_DISABLE;
    check(HAL_TIMEx_MasterConfigSynchronization(&htim2, &master));

    TIM_OC_InitTypeDef oc{};
    oc.OCMode = TIM_OCMODE_PWM1;
    oc.Pulse = 180;
    oc.OCPolarity = TIM_OCPOLARITY_HIGH;
    oc.OCFastMode = TIM_OCFAST_DISABLE;
    check(HAL_TIM_PWM_ConfigChannel(&htim2, &oc, TIM_CHANNEL_2));

    HAL_TIM_MspPostInit(&htim2);
}

// The one fatal path: stop taking interrupts and stay here.
void Error_Handler(void) {
    __disable_irq();
    for (;;) {
        __NOP();
    }
}
