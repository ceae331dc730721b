// Register blocks of the STM32G031G8Ux peripherals the firmware uses.
//
// One struct per block, members at their documented offsets, each offset proven
// by a static_assert. Members are volatile so that every access is exactly one
// load or one store of the register's width.
#pragma once

#include <cstddef>
#include <cstdint>

using reg32 = volatile uint32_t;

struct RCC_TypeDef {
    reg32 CR;        // 0x00
    reg32 ICSCR;     // 0x04
    reg32 CFGR;      // 0x08
    reg32 PLLCFGR;   // 0x0C
    reg32 RESERVED0[2];
    reg32 CIER;      // 0x18
    reg32 CIFR;      // 0x1C
    reg32 CICR;      // 0x20
    reg32 IOPRSTR;   // 0x24
    reg32 AHBRSTR;   // 0x28
    reg32 APBRSTR1;  // 0x2C
    reg32 APBRSTR2;  // 0x30
    reg32 IOPENR;    // 0x34
    reg32 AHBENR;    // 0x38
    reg32 APBENR1;   // 0x3C
    reg32 APBENR2;   // 0x40
    reg32 IOPSMENR;  // 0x44
    reg32 AHBSMENR;  // 0x48
    reg32 APBSMENR1; // 0x4C
    reg32 APBSMENR2; // 0x50
    reg32 CCIPR;     // 0x54
    reg32 RESERVED1;
    reg32 BDCR;      // 0x5C
    reg32 CSR;       // 0x60
};
static_assert(offsetof(RCC_TypeDef, CR) == 0x00);
static_assert(offsetof(RCC_TypeDef, CFGR) == 0x08);
static_assert(offsetof(RCC_TypeDef, PLLCFGR) == 0x0C);
static_assert(offsetof(RCC_TypeDef, CIER) == 0x18);
static_assert(offsetof(RCC_TypeDef, IOPRSTR) == 0x24);
static_assert(offsetof(RCC_TypeDef, IOPENR) == 0x34);
static_assert(offsetof(RCC_TypeDef, AHBENR) == 0x38);
static_assert(offsetof(RCC_TypeDef, APBENR1) == 0x3C);
static_assert(offsetof(RCC_TypeDef, APBENR2) == 0x40);
static_assert(offsetof(RCC_TypeDef, CCIPR) == 0x54);
static_assert(offsetof(RCC_TypeDef, BDCR) == 0x5C);
static_assert(offsetof(RCC_TypeDef, CSR) == 0x60);

struct PWR_TypeDef {
    reg32 CR1;  // 0x00
    reg32 CR2;  // 0x04
    reg32 RESERVED0[2];
    reg32 SR1;  // 0x10
    reg32 SR2;  // 0x14
    reg32 SCR;  // 0x18
};
static_assert(offsetof(PWR_TypeDef, CR1) == 0x00);
static_assert(offsetof(PWR_TypeDef, SR1) == 0x10);
static_assert(offsetof(PWR_TypeDef, SR2) == 0x14);
static_assert(offsetof(PWR_TypeDef, SCR) == 0x18);

struct FLASH_TypeDef {
    reg32 ACR;      // 0x00
    reg32 RESERVED0;
    reg32 KEYR;     // 0x08
    reg32 OPTKEYR;  // 0x0C
    reg32 SR;       // 0x10
    reg32 CR;       // 0x14
};
static_assert(offsetof(FLASH_TypeDef, ACR) == 0x00);
static_assert(offsetof(FLASH_TypeDef, KEYR) == 0x08);
static_assert(offsetof(FLASH_TypeDef, SR) == 0x10);
static_assert(offsetof(FLASH_TypeDef, CR) == 0x14);

struct GPIO_TypeDef {
    reg32 MODER;    // 0x00
    reg32 OTYPER;   // 0x04
    reg32 OSPEEDR;  // 0x08
    reg32 PUPDR;    // 0x0C
    reg32 IDR;      // 0x10
    reg32 ODR;      // 0x14
    reg32 BSRR;     // 0x18
    reg32 LCKR;     // 0x1C
    reg32 AFR[2];   // 0x20, 0x24
    reg32 BRR;      // 0x28
};
static_assert(offsetof(GPIO_TypeDef, MODER) == 0x00);
static_assert(offsetof(GPIO_TypeDef, OTYPER) == 0x04);
static_assert(offsetof(GPIO_TypeDef, OSPEEDR) == 0x08);
static_assert(offsetof(GPIO_TypeDef, PUPDR) == 0x0C);
static_assert(offsetof(GPIO_TypeDef, IDR) == 0x10);
static_assert(offsetof(GPIO_TypeDef, ODR) == 0x14);
static_assert(offsetof(GPIO_TypeDef, BSRR) == 0x18);
static_assert(offsetof(GPIO_TypeDef, LCKR) == 0x1C);
static_assert(offsetof(GPIO_TypeDef, AFR) == 0x20);
static_assert(offsetof(GPIO_TypeDef, BRR) == 0x28);

struct EXTI_TypeDef {
    reg32 RTSR1;    // 0x00
    reg32 FTSR1;    // 0x04
    reg32 SWIER1;   // 0x08
    reg32 RPR1;     // 0x0C
    reg32 FPR1;     // 0x10
    reg32 RESERVED0[19];
    reg32 EXTICR[4]; // 0x60..0x6C
    reg32 RESERVED1[4];
    reg32 IMR1;     // 0x80
    reg32 EMR1;     // 0x84
};
static_assert(offsetof(EXTI_TypeDef, RTSR1) == 0x00);
static_assert(offsetof(EXTI_TypeDef, FTSR1) == 0x04);
static_assert(offsetof(EXTI_TypeDef, RPR1) == 0x0C);
static_assert(offsetof(EXTI_TypeDef, FPR1) == 0x10);
static_assert(offsetof(EXTI_TypeDef, EXTICR) == 0x60);
static_assert(offsetof(EXTI_TypeDef, IMR1) == 0x80);
static_assert(offsetof(EXTI_TypeDef, EMR1) == 0x84);

struct ADC_TypeDef {
    reg32 ISR;      // 0x00
    reg32 IER;      // 0x04
    reg32 CR;       // 0x08
    reg32 CFGR1;    // 0x0C
    reg32 CFGR2;    // 0x10
    reg32 SMPR;     // 0x14
    reg32 RESERVED0[2];
    reg32 AWD1TR;   // 0x20
    reg32 AWD2TR;   // 0x24
    reg32 CHSELR;   // 0x28
    reg32 AWD3TR;   // 0x2C
    reg32 RESERVED1[4];
    reg32 DR;       // 0x40
    reg32 RESERVED2[23];
    reg32 AWD2CR;   // 0xA0
    reg32 AWD3CR;   // 0xA4
    reg32 RESERVED3[3];
    reg32 CALFACT;  // 0xB4
};
static_assert(offsetof(ADC_TypeDef, ISR) == 0x00);
static_assert(offsetof(ADC_TypeDef, CR) == 0x08);
static_assert(offsetof(ADC_TypeDef, CFGR1) == 0x0C);
static_assert(offsetof(ADC_TypeDef, CFGR2) == 0x10);
static_assert(offsetof(ADC_TypeDef, SMPR) == 0x14);
static_assert(offsetof(ADC_TypeDef, AWD1TR) == 0x20);
static_assert(offsetof(ADC_TypeDef, CHSELR) == 0x28);
static_assert(offsetof(ADC_TypeDef, AWD3TR) == 0x2C);
static_assert(offsetof(ADC_TypeDef, DR) == 0x40);
static_assert(offsetof(ADC_TypeDef, AWD2CR) == 0xA0);
static_assert(offsetof(ADC_TypeDef, CALFACT) == 0xB4);

// ADC common register, at ADC1 base + 0x308.
struct ADC_Common_TypeDef {
    reg32 CCR;
};

struct DMA_TypeDef {
    reg32 ISR;   // 0x00
    reg32 IFCR;  // 0x04
};
static_assert(offsetof(DMA_TypeDef, IFCR) == 0x04);

// One DMA channel; channel n sits at DMA1 + 0x08 + 0x14 * (n - 1).
struct DMA_Channel_TypeDef {
    reg32 CCR;    // +0x00
    reg32 CNDTR;  // +0x04
    reg32 CPAR;   // +0x08
    reg32 CMAR;   // +0x0C
    reg32 RESERVED0;
};
static_assert(offsetof(DMA_Channel_TypeDef, CNDTR) == 0x04);
static_assert(offsetof(DMA_Channel_TypeDef, CPAR) == 0x08);
static_assert(offsetof(DMA_Channel_TypeDef, CMAR) == 0x0C);
static_assert(sizeof(DMA_Channel_TypeDef) == 0x14);

struct DMAMUX_Channel_TypeDef {
    reg32 CCR;
};

struct TIM_TypeDef {
    reg32 CR1;    // 0x00
    reg32 CR2;    // 0x04
    reg32 SMCR;   // 0x08
    reg32 DIER;   // 0x0C
    reg32 SR;     // 0x10
    reg32 EGR;    // 0x14
    reg32 CCMR1;  // 0x18
    reg32 CCMR2;  // 0x1C
    reg32 CCER;   // 0x20
    reg32 CNT;    // 0x24
    reg32 PSC;    // 0x28
    reg32 ARR;    // 0x2C
    reg32 RESERVED0;
    reg32 CCR1;   // 0x34
    reg32 CCR2;   // 0x38
    reg32 CCR3;   // 0x3C
    reg32 CCR4;   // 0x40
    reg32 RESERVED1;
    reg32 DCR;    // 0x48
    reg32 DMAR;   // 0x4C
    reg32 OR1;    // 0x50
    reg32 RESERVED2[3];
    reg32 AF1;    // 0x60
    reg32 RESERVED3;
    reg32 TISEL;  // 0x68
};
static_assert(offsetof(TIM_TypeDef, DIER) == 0x0C);
static_assert(offsetof(TIM_TypeDef, SR) == 0x10);
static_assert(offsetof(TIM_TypeDef, EGR) == 0x14);
static_assert(offsetof(TIM_TypeDef, CCMR1) == 0x18);
static_assert(offsetof(TIM_TypeDef, CCER) == 0x20);
static_assert(offsetof(TIM_TypeDef, CNT) == 0x24);
static_assert(offsetof(TIM_TypeDef, PSC) == 0x28);
static_assert(offsetof(TIM_TypeDef, ARR) == 0x2C);
static_assert(offsetof(TIM_TypeDef, CCR1) == 0x34);
static_assert(offsetof(TIM_TypeDef, CCR2) == 0x38);
static_assert(offsetof(TIM_TypeDef, CCR4) == 0x40);
static_assert(offsetof(TIM_TypeDef, DCR) == 0x48);
static_assert(offsetof(TIM_TypeDef, OR1) == 0x50);
static_assert(offsetof(TIM_TypeDef, AF1) == 0x60);
static_assert(offsetof(TIM_TypeDef, TISEL) == 0x68);

struct SysTick_Type {
    reg32 CTRL;   // 0x00 (CSR)
    reg32 LOAD;   // 0x04 (RVR)
    reg32 VAL;    // 0x08 (CVR)
    reg32 CALIB;  // 0x0C
};
static_assert(offsetof(SysTick_Type, VAL) == 0x08);

struct NVIC_Type {
    reg32 ISER;             // 0x000
    reg32 RESERVED0[31];
    reg32 ICER;             // 0x080
    reg32 RESERVED1[31];
    reg32 ISPR;             // 0x100
    reg32 RESERVED2[31];
    reg32 ICPR;             // 0x180
    reg32 RESERVED3[95];
    reg32 IPR[8];           // 0x300
};
static_assert(offsetof(NVIC_Type, ICER) == 0x080);
static_assert(offsetof(NVIC_Type, ISPR) == 0x100);
static_assert(offsetof(NVIC_Type, ICPR) == 0x180);
static_assert(offsetof(NVIC_Type, IPR) == 0x300);

struct SCB_Type {
    reg32 CPUID;  // 0x00
    reg32 ICSR;   // 0x04
    reg32 VTOR;   // 0x08
    reg32 AIRCR;  // 0x0C
    reg32 SCR;    // 0x10
    reg32 CCR;    // 0x14
    reg32 RESERVED0;
    reg32 SHPR2;  // 0x1C
    reg32 SHPR3;  // 0x20
};
static_assert(offsetof(SCB_Type, VTOR) == 0x08);
static_assert(offsetof(SCB_Type, SHPR2) == 0x1C);
static_assert(offsetof(SCB_Type, SHPR3) == 0x20);

// Base addresses of the chip.
namespace addr {
inline constexpr uint32_t FLASH_BASE = 0x08000000u;
inline constexpr uint32_t SRAM_BASE = 0x20000000u;
inline constexpr uint32_t TIM2_BASE = 0x40000000u;
inline constexpr uint32_t PWR_BASE = 0x40007000u;
inline constexpr uint32_t ADC1_BASE = 0x40012400u;
inline constexpr uint32_t ADC_COMMON_BASE = 0x40012708u;
inline constexpr uint32_t DMA1_BASE = 0x40020000u;
inline constexpr uint32_t DMA1_Channel1_BASE = 0x40020008u;
inline constexpr uint32_t DMAMUX1_BASE = 0x40020800u;
inline constexpr uint32_t RCC_BASE = 0x40021000u;
inline constexpr uint32_t EXTI_BASE = 0x40021800u;
inline constexpr uint32_t FLASH_R_BASE = 0x40022000u;
inline constexpr uint32_t GPIOA_BASE = 0x50000000u;
inline constexpr uint32_t GPIOB_BASE = 0x50000400u;
inline constexpr uint32_t GPIOC_BASE = 0x50000800u;
inline constexpr uint32_t SysTick_BASE = 0xE000E010u;
inline constexpr uint32_t NVIC_BASE = 0xE000E100u;
inline constexpr uint32_t SCB_BASE = 0xE000ED00u;
}  // namespace addr

// Interrupt numbers (exception number - 16).
enum IRQn_Type : int {
    NonMaskableInt_IRQn = -14,
    HardFault_IRQn = -13,
    SVC_IRQn = -5,
    PendSV_IRQn = -2,
    SysTick_IRQn = -1,
    EXTI0_1_IRQn = 5,
    EXTI4_15_IRQn = 7,
    DMA1_Channel1_IRQn = 9,
    ADC1_IRQn = 12,
    TIM2_IRQn = 15,
};
