// Chip backend of the platform interface: the peripheral instances at their bus
// addresses and the hot operations as inline single accesses.
#pragma once

#include <cstdint>

#include "stm32g031xx.h"

// Turns fixed bus addresses into typed register pointers, so drivers reach the hardware through
// plain member accesses. The pin and interrupt helpers act directly on registers or the core and
// keep no state of their own.
#define PERIPH_(TYPE, BASE) (reinterpret_cast<TYPE*>(BASE))
#define RCC PERIPH_(RCC_TypeDef, addr::RCC_BASE)
#define PWR PERIPH_(PWR_TypeDef, addr::PWR_BASE)
#define FLASH PERIPH_(FLASH_TypeDef, addr::FLASH_R_BASE)
#define GPIOA PERIPH_(GPIO_TypeDef, addr::GPIOA_BASE)
#define GPIOB PERIPH_(GPIO_TypeDef, addr::GPIOB_BASE)
#define GPIOC PERIPH_(GPIO_TypeDef, addr::GPIOC_BASE)
#define EXTI PERIPH_(EXTI_TypeDef, addr::EXTI_BASE)
#define ADC1 PERIPH_(ADC_TypeDef, addr::ADC1_BASE)
#define ADC1_COMMON PERIPH_(ADC_Common_TypeDef, addr::ADC_COMMON_BASE)
#define DMA1 PERIPH_(DMA_TypeDef, addr::DMA1_BASE)
// Channel code adds an index to this pointer, so the struct size must match the register spacing.
#define DMA1_Channel1 PERIPH_(DMA_Channel_TypeDef, addr::DMA1_Channel1_BASE)
#define DMAMUX1_Channel0 PERIPH_(DMAMUX_Channel_TypeDef, addr::DMAMUX1_BASE)
#define TIM2 PERIPH_(TIM_TypeDef, addr::TIM2_BASE)
#define SysTick PERIPH_(SysTick_Type, addr::SysTick_BASE)
#define NVIC PERIPH_(NVIC_Type, addr::NVIC_BASE)
#define SCB PERIPH_(SCB_Type, addr::SCB_BASE)

// One store to BSRR (set) or BRR (reset).
inline __attribute__((always_inline)) void HAL_GPIO_WritePin(GPIO_TypeDef* GPIOx, uint16_t GPIO_Pin,
                                                             GPIO_PinState PinState) {
    if (PinState != GPIO_PIN_RESET) {
        // Zero bits leave their pins alone, so an interrupt changing another pin of the port is
        // not undone.
        GPIOx->BSRR = GPIO_Pin;
    } else {
        GPIOx->BRR = GPIO_Pin;
    }
}

inline __attribute__((always_inline)) GPIO_PinState HAL_GPIO_ReadPin(GPIO_TypeDef* GPIOx, uint16_t GPIO_Pin) {
    // One high pin in the mask is enough: IDR 0x0002 with mask 0x0003 gives GPIO_PIN_SET.
    return (GPIOx->IDR & GPIO_Pin) != 0u ? GPIO_PIN_SET : GPIO_PIN_RESET;
}

// volatile keeps delay loops from being optimised away.
inline __attribute__((always_inline)) void __NOP(void) { __asm volatile("nop"); }
// The memory clobber stops the compiler moving memory accesses out of the masked section.
inline __attribute__((always_inline)) void __disable_irq(void) { __asm volatile("cpsid i" ::: "memory"); }
// Unmasks unconditionally, so an inner pair ends an outer masked section early.
inline __attribute__((always_inline)) void __enable_irq(void) { __asm volatile("cpsie i" ::: "memory"); }
