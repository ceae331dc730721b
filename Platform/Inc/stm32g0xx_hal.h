// The platform interface the firmware is written against: handles, constants and
// operations under their customary HAL names. Two backends implement it: the
// register-level layer for the chip and the recording double for host tests. The
// backend header (platform_backend.h, found on the include path of the build)
// supplies the peripheral instances and the hot operations; everything else is
// declared here once.
#pragma once

#include <cstdint>

#include "stm32g031xx.h"

// ---------------------------------------------------------------------------
// Status and common values

enum HAL_StatusTypeDef : uint8_t {
    // Success is zero, so a status used directly as a condition is true on failure, whichever of
    // the error values came back.
    HAL_OK = 0x00,
    HAL_ERROR = 0x01,
    HAL_BUSY = 0x02,
    HAL_TIMEOUT = 0x03,
};

// DISABLE is zero, so a switch left out of a zero-initialised ADC_InitTypeDef reads as off.
enum FunctionalState : uint8_t { DISABLE = 0, ENABLE = 1 };

enum GPIO_PinState : uint8_t { GPIO_PIN_RESET = 0, GPIO_PIN_SET = 1 };

// ---------------------------------------------------------------------------
// GPIO

inline constexpr uint16_t GPIO_PIN_0 = 0x0001;
// Pin n is bit n, so pins can be ORed into one mask. The field helpers in stm32g031xx.h take the
// pin number instead: GPIO_PIN_5 is 0x0020, but two_bits needs 5 and then gives bits 10 and 11.
inline constexpr uint16_t GPIO_PIN_1 = 0x0002;
inline constexpr uint16_t GPIO_PIN_2 = 0x0004;
inline constexpr uint16_t GPIO_PIN_3 = 0x0008;
inline constexpr uint16_t GPIO_PIN_4 = 0x0010;
inline constexpr uint16_t GPIO_PIN_5 = 0x0020;
inline constexpr uint16_t GPIO_PIN_6 = 0x0040;
inline constexpr uint16_t GPIO_PIN_7 = 0x0080;
inline constexpr uint16_t GPIO_PIN_8 = 0x0100;
inline constexpr uint16_t GPIO_PIN_9 = 0x0200;
inline constexpr uint16_t GPIO_PIN_10 = 0x0400;
inline constexpr uint16_t GPIO_PIN_11 = 0x0800;
inline constexpr uint16_t GPIO_PIN_12 = 0x1000;
inline constexpr uint16_t GPIO_PIN_13 = 0x2000;
inline constexpr uint16_t GPIO_PIN_14 = 0x4000;
inline constexpr uint16_t GPIO_PIN_15 = 0x8000;

// Pin modes. Low two bits: the MODER field; EXTI bits say which edges interrupt.
inline constexpr uint32_t GPIO_MODE_INPUT = 0x00;
inline constexpr uint32_t GPIO_MODE_OUTPUT_PP = 0x01;
inline constexpr uint32_t GPIO_MODE_AF_PP = 0x02;
inline constexpr uint32_t GPIO_MODE_ANALOG = 0x03;
// 0x11 & 3 is 1, the same MODER code as push-pull output; bit 4 carries the open-drain choice,
// which belongs in OTYPER. The value must therefore be masked before it goes into the two-bit mode
// field.
inline constexpr uint32_t GPIO_MODE_OUTPUT_OD = 0x11;
inline constexpr uint32_t GPIO_MODE_AF_OD = 0x12;
inline constexpr uint32_t GPIO_MODE_EXTI_RISING = 0x100;
inline constexpr uint32_t GPIO_MODE_EXTI_FALLING = 0x200;
inline constexpr uint32_t GPIO_MODE_IT_RISING = GPIO_MODE_INPUT | GPIO_MODE_EXTI_RISING;
inline constexpr uint32_t GPIO_MODE_IT_FALLING = GPIO_MODE_INPUT | GPIO_MODE_EXTI_FALLING;
inline constexpr uint32_t GPIO_MODE_IT_RISING_FALLING =
    GPIO_MODE_INPUT | GPIO_MODE_EXTI_RISING | GPIO_MODE_EXTI_FALLING;

// PUPDR field values.
inline constexpr uint32_t GPIO_NOPULL = 0x0;
inline constexpr uint32_t GPIO_PULLUP = 0x1;
inline constexpr uint32_t GPIO_PULLDOWN = 0x2;

// OSPEEDR field values.
inline constexpr uint32_t GPIO_SPEED_FREQ_LOW = 0x0;
inline constexpr uint32_t GPIO_SPEED_FREQ_MEDIUM = 0x1;
inline constexpr uint32_t GPIO_SPEED_FREQ_HIGH = 0x2;
inline constexpr uint32_t GPIO_SPEED_FREQ_VERY_HIGH = 0x3;

// Alternate function numbers.
inline constexpr uint32_t GPIO_AF2_TIM2 = 0x2;

// One set of settings covers the pins named in the mask. With the other members zero it describes
// a floating, low-speed input.
struct GPIO_InitTypeDef {
    uint32_t Pin;        // mask of GPIO_PIN_x
    uint32_t Mode;       // GPIO_MODE_x
    uint32_t Pull;       // GPIO_NOPULL, GPIO_PULLUP, GPIO_PULLDOWN
    uint32_t Speed;      // GPIO_SPEED_FREQ_x
    uint32_t Alternate;  // GPIO_AFx_y, for the alternate-function modes
};

// ---------------------------------------------------------------------------
// RCC, PWR, FLASH

inline constexpr uint32_t PWR_REGULATOR_VOLTAGE_SCALE1 = 0x1u << 9;  // VOS = 01
// Already shifted to the VOS position, unlike the raw code regs::pwr::VOS_RANGE2. Passing it
// through CR1_VOS.val would shift it twice: 0x400 << 9 lies outside the field's mask, so the
// result would be 0.
inline constexpr uint32_t PWR_REGULATOR_VOLTAGE_SCALE2 = 0x2u << 9;  // VOS = 10

// One bit per oscillator, so a request can combine them; HSE with HSI is 0x3.
inline constexpr uint32_t RCC_OSCILLATORTYPE_NONE = 0x0;
inline constexpr uint32_t RCC_OSCILLATORTYPE_HSE = 0x1;
inline constexpr uint32_t RCC_OSCILLATORTYPE_HSI = 0x2;

inline constexpr uint32_t RCC_HSI_OFF = 0x0;
inline constexpr uint32_t RCC_HSI_ON = 0x1;
inline constexpr uint32_t RCC_HSI_DIV1 = 0x0;  // HSIDIV field value
// Fits the seven-bit HSITRIM field, whose range is 0 to 127.
inline constexpr uint32_t RCC_HSICALIBRATION_DEFAULT = 64;

// NONE differs from OFF: it asks for the PLL to be left as it is, while OFF asks for it to be
// stopped. Being zero, it is also what a zero-initialised PLL block requests.
inline constexpr uint32_t RCC_PLL_NONE = 0x0;
inline constexpr uint32_t RCC_PLL_OFF = 0x1;
inline constexpr uint32_t RCC_PLL_ON = 0x2;
inline constexpr uint32_t RCC_PLLSOURCE_HSI = 0x2;  // PLLSRC field value
inline constexpr uint32_t RCC_PLLM_DIV1 = 0x0;      // PLLM field value (divisor - 1)
inline constexpr uint32_t RCC_PLLP_DIV16 = 15;      // PLLP field value (divisor - 1)
inline constexpr uint32_t RCC_PLLQ_DIV2 = 1;        // PLLQ field value (divisor - 1)
inline constexpr uint32_t RCC_PLLR_DIV2 = 1;        // PLLR field value (divisor - 1)

// PLLN is the multiplier itself, 8 to 86, while M, P, Q and R hold the divisor minus one. With the
// 16 MHz HSI, M code 0 and N 8 the PLL runs at 128 MHz; R code 1 then gives 64 MHz and P code 15
// gives 8 MHz.
struct RCC_PLLInitTypeDef {
    uint32_t PLLState;
    uint32_t PLLSource;
    uint32_t PLLM;
    uint32_t PLLN;
    uint32_t PLLP;
    uint32_t PLLQ;
    uint32_t PLLR;
};

struct RCC_OscInitTypeDef {
    uint32_t OscillatorType;
    uint32_t HSEState;
    uint32_t LSEState;
    uint32_t HSIState;
    uint32_t HSIDiv;
    uint32_t HSICalibrationValue;
    uint32_t LSIState;
    RCC_PLLInitTypeDef PLL;
};

// Flags for the clocks a request covers; SYSCLK, HCLK and PCLK1 together are 0x7.
inline constexpr uint32_t RCC_CLOCKTYPE_SYSCLK = 0x1;
inline constexpr uint32_t RCC_CLOCKTYPE_HCLK = 0x2;
inline constexpr uint32_t RCC_CLOCKTYPE_PCLK1 = 0x4;

inline constexpr uint32_t RCC_SYSCLKSOURCE_HSI = 0x0;     // SW field value
inline constexpr uint32_t RCC_SYSCLKSOURCE_PLLCLK = 0x2;  // SW field value
inline constexpr uint32_t RCC_SYSCLK_DIV1 = 0x0;          // HPRE field value
inline constexpr uint32_t RCC_HCLK_DIV1 = 0x0;            // PPRE field value

// The source and divider members hold raw field codes, not divisors: 0 in either divider means
// divide by one. The flash latency is not part of this block and is passed separately to
// HAL_RCC_ClockConfig.
struct RCC_ClkInitTypeDef {
    uint32_t ClockType;
    uint32_t SYSCLKSource;
    uint32_t AHBCLKDivider;
    uint32_t APB1CLKDivider;
};

inline constexpr uint32_t FLASH_LATENCY_0 = 0x0;
inline constexpr uint32_t FLASH_LATENCY_1 = 0x1;
inline constexpr uint32_t FLASH_LATENCY_2 = 0x2;

inline constexpr uint32_t RCC_PERIPHCLK_ADC = 0x1;
inline constexpr uint32_t RCC_ADCCLKSOURCE_SYSCLK = 0x0;  // ADCSEL field value
inline constexpr uint32_t RCC_ADCCLKSOURCE_PLLP = 0x1;
inline constexpr uint32_t RCC_ADCCLKSOURCE_HSI = 0x2;

// The ADC clock selected here matters when the converter runs in its asynchronous clock mode; the
// ADC_CLOCK_SYNC_PCLK_x modes take their clock from PCLK instead.
struct RCC_PeriphCLKInitTypeDef {
    uint32_t PeriphClockSelection;
    uint32_t AdcClockSelection;
};

// ---------------------------------------------------------------------------
// DMA

inline constexpr uint32_t DMA_REQUEST_ADC1 = 5;  // DMAMUX request id

// CCR field values.
inline constexpr uint32_t DMA_PERIPH_TO_MEMORY = 0x0;
// These values are already in their CCR bit positions and can be ORed together. Half-word sizes on
// both sides, memory increment and circular mode give 0x100 + 0x400 + 0x80 + 0x20 = 0x5A0.
inline constexpr uint32_t DMA_MEMORY_TO_PERIPH = 0x1u << 4;
inline constexpr uint32_t DMA_PINC_ENABLE = 0x1u << 6;
inline constexpr uint32_t DMA_PINC_DISABLE = 0x0;
inline constexpr uint32_t DMA_MINC_ENABLE = 0x1u << 7;
inline constexpr uint32_t DMA_MINC_DISABLE = 0x0;
inline constexpr uint32_t DMA_PDATAALIGN_BYTE = 0x0;
inline constexpr uint32_t DMA_PDATAALIGN_HALFWORD = 0x1u << 8;
inline constexpr uint32_t DMA_PDATAALIGN_WORD = 0x2u << 8;
inline constexpr uint32_t DMA_MDATAALIGN_BYTE = 0x0;
inline constexpr uint32_t DMA_MDATAALIGN_HALFWORD = 0x1u << 10;
inline constexpr uint32_t DMA_MDATAALIGN_WORD = 0x2u << 10;
inline constexpr uint32_t DMA_NORMAL = 0x0;
inline constexpr uint32_t DMA_CIRCULAR = 0x1u << 5;
inline constexpr uint32_t DMA_PRIORITY_LOW = 0x0;
inline constexpr uint32_t DMA_PRIORITY_MEDIUM = 0x1u << 12;
inline constexpr uint32_t DMA_PRIORITY_HIGH = 0x2u << 12;
inline constexpr uint32_t DMA_PRIORITY_VERY_HIGH = 0x3u << 12;

// Request is a DMAMUX id and goes to the request multiplexer, not to CCR; the remaining members
// are CCR bits.
struct DMA_InitTypeDef {
    uint32_t Request;
    uint32_t Direction;
    uint32_t PeriphInc;
    uint32_t MemInc;
    uint32_t PeriphDataAlignment;
    uint32_t MemDataAlignment;
    uint32_t Mode;
    uint32_t Priority;
};

// RESET is zero, so a handle with static storage starts in that state before its init call.
enum HAL_DMA_StateTypeDef : uint8_t {
    HAL_DMA_STATE_RESET = 0,
    HAL_DMA_STATE_READY = 1,
    HAL_DMA_STATE_BUSY = 2,
};

struct DMA_HandleTypeDef {
    DMA_Channel_TypeDef* Instance;
    DMA_InitTypeDef Init;
    HAL_DMA_StateTypeDef State;
    // Untyped because any peripheral may own the channel. __HAL_LINKDMA fills it in, and a
    // callback must cast it back to the handle type that was linked.
    void* Parent;
    // Set by the driver that starts a transfer; reached from HAL_DMA_IRQHandler.
    void (*XferCpltCallback)(DMA_HandleTypeDef* hdma);
    // At the half-way point the DMA moves on to the second half, so the first can be read until
    // the channel wraps. With 200 transfers, elements 0 to 99 are ready here and 100 to 199 at
    // completion.
    void (*XferHalfCpltCallback)(DMA_HandleTypeDef* hdma);
    void (*XferErrorCallback)(DMA_HandleTypeDef* hdma);
};

// ---------------------------------------------------------------------------
// ADC

// CFGR2.CKMODE field values.
inline constexpr uint32_t ADC_CLOCK_ASYNC_DIV1 = 0x0;
// The codes do not follow the divisor: 0 is asynchronous, 1 divides PCLK by two, 2 by four, and 3
// uses PCLK undivided.
inline constexpr uint32_t ADC_CLOCK_SYNC_PCLK_DIV2 = 0x1u << 30;
inline constexpr uint32_t ADC_CLOCK_SYNC_PCLK_DIV4 = 0x2u << 30;
inline constexpr uint32_t ADC_CLOCK_SYNC_PCLK_DIV1 = 0x3u << 30;

// CFGR1 field values.
inline constexpr uint32_t ADC_RESOLUTION_12B = 0x0;
// A higher code means fewer bits: the resolution is 12 - 2 * code, so code 1 gives 10.
inline constexpr uint32_t ADC_RESOLUTION_10B = 0x1u << 3;
inline constexpr uint32_t ADC_RESOLUTION_8B = 0x2u << 3;
inline constexpr uint32_t ADC_RESOLUTION_6B = 0x3u << 3;
inline constexpr uint32_t ADC_DATAALIGN_RIGHT = 0x0;
inline constexpr uint32_t ADC_DATAALIGN_LEFT = 0x1u << 5;

// Sequencer: ADC_SCAN_ENABLE orders the conversions by rank (CHSELRMOD = 1).
inline constexpr uint32_t ADC_SCAN_DISABLE = 0x0;
inline constexpr uint32_t ADC_SCAN_ENABLE = 0x1u << 21;

// The same bit as ISR_EOC, raised after every conversion; ISR_EOS below it is raised after the
// last rank. A three-rank sequence raises EOC three times and EOS once.
inline constexpr uint32_t ADC_EOC_SINGLE_CONV = 0x1u << 2;  // ISR.EOC
inline constexpr uint32_t ADC_EOC_SEQ_CONV = 0x1u << 3;     // ISR.EOS

inline constexpr uint32_t ADC_SOFTWARE_START = 0x0;
inline constexpr uint32_t ADC_EXTERNALTRIGCONVEDGE_NONE = 0x0;

inline constexpr uint32_t ADC_OVR_DATA_PRESERVED = 0x0;
inline constexpr uint32_t ADC_OVR_DATA_OVERWRITTEN = 0x1u << 12;

// SMPR SMP codes.
inline constexpr uint32_t ADC_SAMPLETIME_1CYCLE_5 = 0x0;
inline constexpr uint32_t ADC_SAMPLETIME_3CYCLES_5 = 0x1;
inline constexpr uint32_t ADC_SAMPLETIME_7CYCLES_5 = 0x2;
inline constexpr uint32_t ADC_SAMPLETIME_12CYCLES_5 = 0x3;
inline constexpr uint32_t ADC_SAMPLETIME_19CYCLES_5 = 0x4;
inline constexpr uint32_t ADC_SAMPLETIME_39CYCLES_5 = 0x5;
inline constexpr uint32_t ADC_SAMPLETIME_79CYCLES_5 = 0x6;
// A 12-bit conversion adds 12.5 cycles to the sampling time, so this setting costs 173 ADC cycles
// per sample, about 10.8 us at 16 MHz.
inline constexpr uint32_t ADC_SAMPLETIME_160CYCLES_5 = 0x7;

inline constexpr uint32_t ADC_TRIGGER_FREQ_HIGH = 0x0;
inline constexpr uint32_t ADC_TRIGGER_FREQ_LOW = 0x1u << 29;  // CFGR2.LFTRIG

// Channel numbers, not masks: in sequence mode the number itself is written into a four-bit CHSELR
// slot.
inline constexpr uint32_t ADC_CHANNEL_0 = 0;
inline constexpr uint32_t ADC_CHANNEL_1 = 1;
inline constexpr uint32_t ADC_CHANNEL_4 = 4;

// Ranks count from zero and equal the slot index taken by sq_field, so rank 2 is slot 1, bits 4 to
// 7.
inline constexpr uint32_t ADC_REGULAR_RANK_1 = 0;
inline constexpr uint32_t ADC_REGULAR_RANK_2 = 1;
inline constexpr uint32_t ADC_REGULAR_RANK_3 = 2;

// Selects which of the two shared sampling times a channel uses. COMMON_2 corresponds to a set
// SMPSEL bit: for channel 4 that is bit 12.
inline constexpr uint32_t ADC_SAMPLINGTIME_COMMON_1 = 0;
inline constexpr uint32_t ADC_SAMPLINGTIME_COMMON_2 = 1;

struct ADC_OversamplingTypeDef {
    uint32_t Ratio;
    uint32_t RightBitShift;
    uint32_t TriggeredMode;
};

struct ADC_InitTypeDef {
    uint32_t ClockPrescaler;
    uint32_t Resolution;
    uint32_t DataAlign;
    uint32_t ScanConvMode;
    uint32_t EOCSelection;
    FunctionalState LowPowerAutoWait;
    FunctionalState LowPowerAutoPowerOff;
    FunctionalState ContinuousConvMode;
    // Sequence mode has eight slots, and a shorter sequence is closed with 0xF. Channels 0, 1 and
    // 4 in that order make CHSELR 0xF410.
    uint32_t NbrOfConversion;
    FunctionalState DiscontinuousConvMode;
    uint32_t ExternalTrigConv;
    uint32_t ExternalTrigConvEdge;
    // Must agree with the DMA mode. With a circular channel this has to be ENABLE, or the ADC
    // stops issuing requests after the first block.
    FunctionalState DMAContinuousRequests;
    uint32_t Overrun;
    uint32_t SamplingTimeCommon1;
    uint32_t SamplingTimeCommon2;
    FunctionalState OversamplingMode;
    ADC_OversamplingTypeDef Oversampling;
    uint32_t TriggerFrequencyMode;
};

// SamplingTime takes ADC_SAMPLINGTIME_COMMON_x, not a cycle code. Both are plain uint32_t, so
// ADC_SAMPLETIME_3CYCLES_5 would compile here and mean COMMON_2.
struct ADC_ChannelConfTypeDef {
    uint32_t Channel;
    uint32_t Rank;
    uint32_t SamplingTime;
};

enum HAL_ADC_StateTypeDef : uint8_t {
    HAL_ADC_STATE_RESET = 0,
    HAL_ADC_STATE_READY = 1,
    HAL_ADC_STATE_BUSY = 2,
};

struct ADC_HandleTypeDef {
    ADC_TypeDef* Instance;
    ADC_InitTypeDef Init;
    DMA_HandleTypeDef* DMA_Handle;
    HAL_ADC_StateTypeDef State;
};

// ---------------------------------------------------------------------------
// TIM

inline constexpr uint32_t TIM_COUNTERMODE_UP = 0x0;
inline constexpr uint32_t TIM_CLOCKDIVISION_DIV1 = 0x0;
inline constexpr uint32_t TIM_AUTORELOAD_PRELOAD_DISABLE = 0x0;
// With preload on, a new period waits for the next update event, so the running cycle is not cut
// short.
inline constexpr uint32_t TIM_AUTORELOAD_PRELOAD_ENABLE = 0x1u << 7;  // CR1.ARPE

inline constexpr uint32_t TIM_CLOCKSOURCE_INTERNAL = 0x0;

inline constexpr uint32_t TIM_TRGO_RESET = 0x0;            // CR2.MMS
inline constexpr uint32_t TIM_MASTERSLAVEMODE_DISABLE = 0x0;  // SMCR.MSM

inline constexpr uint32_t TIM_CHANNEL_1 = 0x0;
// Channel values step by four, which is the CCER bit offset. The tim helpers want the index
// instead: 0x4 / 4 = 1, and ccer_cce(1) is 0x10.
inline constexpr uint32_t TIM_CHANNEL_2 = 0x4;
inline constexpr uint32_t TIM_CHANNEL_3 = 0x8;
inline constexpr uint32_t TIM_CHANNEL_4 = 0xC;

inline constexpr uint32_t TIM_OCMODE_PWM1 = 0x6;  // OCxM field value
inline constexpr uint32_t TIM_OCMODE_PWM2 = 0x7;
inline constexpr uint32_t TIM_OCPOLARITY_HIGH = 0x0;
inline constexpr uint32_t TIM_OCPOLARITY_LOW = 0x1;
inline constexpr uint32_t TIM_OCFAST_DISABLE = 0x0;
inline constexpr uint32_t TIM_OCFAST_ENABLE = 0x1;

// The counter divides by Prescaler + 1 and then by Period + 1. From 64 MHz, a prescaler of 63 and
// a period of 999 give 1 kHz. TIM_TypeDef has no repetition register for RepetitionCounter to go
// to.
struct TIM_Base_InitTypeDef {
    uint32_t Prescaler;
    uint32_t CounterMode;
    uint32_t Period;
    uint32_t ClockDivision;
    uint32_t RepetitionCounter;
    uint32_t AutoReloadPreload;
};

struct TIM_ClockConfigTypeDef {
    uint32_t ClockSource;
    uint32_t ClockPolarity;
    uint32_t ClockPrescaler;
    uint32_t ClockFilter;
};

struct TIM_MasterConfigTypeDef {
    uint32_t MasterOutputTrigger;
    uint32_t MasterSlaveMode;
};

// In PWM mode 1 counting up, the output is active while the counter is below Pulse. With a period
// of 999, a pulse of 250 gives 25 % duty, 0 keeps the output inactive and 1000 keeps it active.
struct TIM_OC_InitTypeDef {
    uint32_t OCMode;
    uint32_t Pulse;
    uint32_t OCPolarity;
    uint32_t OCNPolarity;
    uint32_t OCFastMode;
    uint32_t OCIdleState;
    uint32_t OCNIdleState;
};

enum HAL_TIM_StateTypeDef : uint8_t {
    HAL_TIM_STATE_RESET = 0,  // not yet initialised
    HAL_TIM_STATE_READY = 1,
    HAL_TIM_STATE_BUSY = 2,
};

// One bit per channel, numbered differently from TIM_CHANNEL_x: channel 2 is 0x02 here but 0x4
// there, so the two must not be compared.
enum HAL_TIM_ActiveChannel : uint8_t {
    HAL_TIM_ACTIVE_CHANNEL_CLEARED = 0x00,
    HAL_TIM_ACTIVE_CHANNEL_1 = 0x01,
    HAL_TIM_ACTIVE_CHANNEL_2 = 0x02,
    HAL_TIM_ACTIVE_CHANNEL_3 = 0x04,
    HAL_TIM_ACTIVE_CHANNEL_4 = 0x08,
};

struct TIM_HandleTypeDef {
    TIM_TypeDef* Instance;
    TIM_Base_InitTypeDef Init;
    HAL_TIM_ActiveChannel Channel;
    HAL_TIM_StateTypeDef State;
};

// ---------------------------------------------------------------------------
// Core clock

extern "C" {
extern uint32_t SystemCoreClock;
void SystemInit(void);
}

// ---------------------------------------------------------------------------
// Operations. Hot ones (pin access, NOP, interrupt masking) come from the
// backend header, where the chip's versions are inline single accesses.

HAL_StatusTypeDef HAL_Init(void);
void HAL_IncTick(void);
// The millisecond count wraps after about 49.7 days. Measure elapsed time by unsigned subtraction,
// which stays correct across the wrap.
uint32_t HAL_GetTick(void);
// Waits on the tick, so it never returns if called where the tick interrupt cannot run.
void HAL_Delay(uint32_t Delay);

HAL_StatusTypeDef HAL_PWREx_ControlVoltageScaling(uint32_t VoltageScaling);
HAL_StatusTypeDef HAL_RCC_OscConfig(RCC_OscInitTypeDef* RCC_OscInitStruct);
// FLatency must suit the new clock: wait states have to be in place before the clock rises and may
// be lowered only after it has fallen.
HAL_StatusTypeDef HAL_RCC_ClockConfig(RCC_ClkInitTypeDef* RCC_ClkInitStruct, uint32_t FLatency);
HAL_StatusTypeDef HAL_RCCEx_PeriphCLKConfig(RCC_PeriphCLKInitTypeDef* PeriphClkInit);

void HAL_GPIO_Init(GPIO_TypeDef* GPIOx, GPIO_InitTypeDef* GPIO_Init);
void HAL_GPIO_EXTI_IRQHandler(uint16_t GPIO_Pin);

// The chip has four preemption levels, 0 the most urgent. The Cortex-M0+ has no sub-priorities, so
// SubPriority has no effect there.
void HAL_NVIC_SetPriority(IRQn_Type IRQn, uint32_t PreemptPriority, uint32_t SubPriority);
void HAL_NVIC_EnableIRQ(IRQn_Type IRQn);

HAL_StatusTypeDef HAL_ADC_Init(ADC_HandleTypeDef* hadc);
HAL_StatusTypeDef HAL_ADC_ConfigChannel(ADC_HandleTypeDef* hadc, ADC_ChannelConfTypeDef* sConfig);
// Length counts half-word samples, not bytes, and CNDTR limits it to 65535. The buffer must
// outlive the transfer. With several ranks, use a multiple of their number so that each input
// keeps its place: with three ranks, element i belongs to rank i % 3.
HAL_StatusTypeDef HAL_ADC_Start_DMA(ADC_HandleTypeDef* hadc, uint16_t* pData, uint32_t Length);
HAL_StatusTypeDef HAL_ADC_Stop_DMA(ADC_HandleTypeDef* hadc);

HAL_StatusTypeDef HAL_DMA_Init(DMA_HandleTypeDef* hdma);
void HAL_DMA_IRQHandler(DMA_HandleTypeDef* hdma);

HAL_StatusTypeDef HAL_TIM_Base_Init(TIM_HandleTypeDef* htim);
HAL_StatusTypeDef HAL_TIM_ConfigClockSource(TIM_HandleTypeDef* htim, TIM_ClockConfigTypeDef* sClockSourceConfig);
HAL_StatusTypeDef HAL_TIM_PWM_Init(TIM_HandleTypeDef* htim);
HAL_StatusTypeDef HAL_TIMEx_MasterConfigSynchronization(TIM_HandleTypeDef* htim,
                                                        TIM_MasterConfigTypeDef* sMasterConfig);
HAL_StatusTypeDef HAL_TIM_PWM_ConfigChannel(TIM_HandleTypeDef* htim, TIM_OC_InitTypeDef* sConfig, uint32_t Channel);
// Enables the channel's compare interrupt as well as its output; HAL_TIM_IRQHandler then leads to
// HAL_TIM_PWM_PulseFinishedCallback.
HAL_StatusTypeDef HAL_TIM_PWM_Start_IT(TIM_HandleTypeDef* htim, uint32_t Channel);
void HAL_TIM_IRQHandler(TIM_HandleTypeDef* htim);

// Callbacks. The platform holds empty defaults (weak); the firmware overrides by name.
void HAL_MspInit(void);
// These declarations have C++ linkage, so an override must match the parameter types as well as
// the name. A mismatch defines a separate overload and the empty default keeps running, with no
// error.
void HAL_ADC_MspInit(ADC_HandleTypeDef* hadc);
void HAL_TIM_Base_MspInit(TIM_HandleTypeDef* htim_base);
void HAL_TIM_PWM_MspInit(TIM_HandleTypeDef* htim);
void HAL_ADC_ConvCpltCallback(ADC_HandleTypeDef* hadc);
void HAL_ADC_ConvHalfCpltCallback(ADC_HandleTypeDef* hadc);
void HAL_ADC_ErrorCallback(ADC_HandleTypeDef* hadc);
void HAL_GPIO_EXTI_Falling_Callback(uint16_t GPIO_Pin);
void HAL_GPIO_EXTI_Rising_Callback(uint16_t GPIO_Pin);
void HAL_TIM_PWM_PulseFinishedCallback(TIM_HandleTypeDef* htim);

// Transfers left in the channel's block (CNDTR); a circular channel reloads it
// at each transfer complete.
#define __HAL_DMA_GET_COUNTER(HANDLE) ((HANDLE)->Instance->CNDTR)

// Link a peripheral handle and its DMA handle both ways.
#define __HAL_LINKDMA(HANDLE, FIELD, DMA_HANDLE) \
    do {                                         \
        (HANDLE)->FIELD = &(DMA_HANDLE);         \
        (DMA_HANDLE).Parent = (HANDLE);          \
    } while (0)

// Clock enables: set the bit, then read it back (the read is the two-cycle wait
// the chip asks for before the peripheral is touched).
#define HAL_RCC_CLK_ENABLE_(REG, BIT)      \
    do {                                   \
        RCC->REG = RCC->REG | (BIT);       \
        (void)(RCC->REG & (BIT));          \
    } while (0)
// The update is a read followed by a write, not atomic. The three port enables share IOPENR, so an
// interrupt that changes the register between the two steps would lose its bit.
#define __HAL_RCC_GPIOA_CLK_ENABLE() HAL_RCC_CLK_ENABLE_(IOPENR, 1u << 0)
#define __HAL_RCC_GPIOB_CLK_ENABLE() HAL_RCC_CLK_ENABLE_(IOPENR, 1u << 1)
#define __HAL_RCC_GPIOC_CLK_ENABLE() HAL_RCC_CLK_ENABLE_(IOPENR, 1u << 2)
#define __HAL_RCC_DMA1_CLK_ENABLE() HAL_RCC_CLK_ENABLE_(AHBENR, 1u << 0)
#define __HAL_RCC_TIM2_CLK_ENABLE() HAL_RCC_CLK_ENABLE_(APBENR1, 1u << 0)
// Needed before the PWR registers are accessed, so it comes before
// HAL_PWREx_ControlVoltageScaling.
#define __HAL_RCC_PWR_CLK_ENABLE() HAL_RCC_CLK_ENABLE_(APBENR1, 1u << 28)
#define __HAL_RCC_SYSCFG_CLK_ENABLE() HAL_RCC_CLK_ENABLE_(APBENR2, 1u << 0)
#define __HAL_RCC_ADC_CLK_ENABLE() HAL_RCC_CLK_ENABLE_(APBENR2, 1u << 20)

#include "platform_backend.h"
