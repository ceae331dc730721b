// Host backend of the platform interface: the peripheral instances are plain
// structs in host memory and every operation is recorded by the test double
// (hal_double.h) so tests can see what the firmware asked of the chip.
#pragma once

#include <cstdint>

#include "stm32g031xx.h"

namespace hal_double {
struct Peripherals {
    RCC_TypeDef rcc;
    PWR_TypeDef pwr;
    FLASH_TypeDef flash;
    GPIO_TypeDef gpio[3];  // A, B, C
    EXTI_TypeDef exti;
    ADC_TypeDef adc1;
    ADC_Common_TypeDef adc_common;
    DMA_TypeDef dma1;
    DMA_Channel_TypeDef dma1_channel1;
    DMAMUX_Channel_TypeDef dmamux_channel0;
    TIM_TypeDef tim2;
    SysTick_Type systick;
    NVIC_Type nvic;
    SCB_Type scb;
};
extern Peripherals periph;
}  // namespace hal_double

#define RCC (&hal_double::periph.rcc)
#define PWR (&hal_double::periph.pwr)
#define FLASH (&hal_double::periph.flash)
#define GPIOA (&hal_double::periph.gpio[0])
#define GPIOB (&hal_double::periph.gpio[1])
#define GPIOC (&hal_double::periph.gpio[2])
#define EXTI (&hal_double::periph.exti)
#define ADC1 (&hal_double::periph.adc1)
#define ADC1_COMMON (&hal_double::periph.adc_common)
#define DMA1 (&hal_double::periph.dma1)
#define DMA1_Channel1 (&hal_double::periph.dma1_channel1)
#define DMAMUX1_Channel0 (&hal_double::periph.dmamux_channel0)
#define TIM2 (&hal_double::periph.tim2)
#define SysTick (&hal_double::periph.systick)
#define NVIC (&hal_double::periph.nvic)
#define SCB (&hal_double::periph.scb)

void HAL_GPIO_WritePin(GPIO_TypeDef* GPIOx, uint16_t GPIO_Pin, GPIO_PinState PinState);
GPIO_PinState HAL_GPIO_ReadPin(GPIO_TypeDef* GPIOx, uint16_t GPIO_Pin);
void __NOP(void);
void __disable_irq(void);
void __enable_irq(void);
