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

// ---------------------------------------------------------------------------
// Register fields. A field is a position and a width; single bits are masks.
// Named values are the raw codes a field takes (before shifting).

struct RegField {
    uint8_t pos;
    uint8_t width;
    constexpr uint32_t mask() const { return (width >= 32u ? 0xFFFFFFFFu : ((1u << width) - 1u)) << pos; }
    // The value v placed in the field (bits outside the field dropped).
    constexpr uint32_t val(uint32_t v) const { return (v << pos) & mask(); }
    // The field's value in a register word.
    constexpr uint32_t get(uint32_t reg) const { return (reg & mask()) >> pos; }
    // reg with the field replaced by v.
    constexpr uint32_t set(uint32_t reg, uint32_t v) const { return (reg & ~mask()) | val(v); }
};
static_assert(RegField{30, 2}.mask() == 0xC0000000u);
static_assert(RegField{0, 32}.mask() == 0xFFFFFFFFu);
static_assert(RegField{4, 3}.set(0xFFFFFFFFu, 0) == 0xFFFFFF8Fu);

namespace regs {

inline constexpr uint32_t bit(unsigned n) { return 1u << n; }

namespace rcc {
// CR
inline constexpr uint32_t CR_HSION = bit(8);
inline constexpr uint32_t CR_HSIRDY = bit(10);
inline constexpr RegField CR_HSIDIV{11, 3};
inline constexpr uint32_t CR_HSEON = bit(16);
inline constexpr uint32_t CR_PLLON = bit(24);
inline constexpr uint32_t CR_PLLRDY = bit(25);
// ICSCR
inline constexpr RegField ICSCR_HSITRIM{8, 7};
// CFGR
inline constexpr RegField CFGR_SW{0, 3};
inline constexpr RegField CFGR_SWS{3, 3};
inline constexpr uint32_t SW_HSISYS = 0;
inline constexpr uint32_t SW_HSE = 1;
inline constexpr uint32_t SW_PLLRCLK = 2;
inline constexpr RegField CFGR_HPRE{8, 4};
inline constexpr RegField CFGR_PPRE{12, 3};
// PLLCFGR
inline constexpr RegField PLLCFGR_PLLSRC{0, 2};
inline constexpr uint32_t PLLSRC_NONE = 0;
inline constexpr uint32_t PLLSRC_HSI16 = 2;
inline constexpr uint32_t PLLSRC_HSE = 3;
inline constexpr RegField PLLCFGR_PLLM{4, 3};   // divisor - 1
inline constexpr RegField PLLCFGR_PLLN{8, 7};   // multiplier, 8..86
inline constexpr uint32_t PLLCFGR_PLLPEN = bit(16);
inline constexpr RegField PLLCFGR_PLLP{17, 5};  // divisor - 1, 1..31
inline constexpr uint32_t PLLCFGR_PLLQEN = bit(24);
inline constexpr RegField PLLCFGR_PLLQ{25, 3};  // divisor - 1, 1..7
inline constexpr uint32_t PLLCFGR_PLLREN = bit(28);
inline constexpr RegField PLLCFGR_PLLR{29, 3};  // divisor - 1, 1..7
inline constexpr uint32_t PLLN_MIN = 8;
inline constexpr uint32_t PLLN_MAX = 86;
// CCIPR
inline constexpr RegField CCIPR_ADCSEL{30, 2};
inline constexpr uint32_t HSI16_HZ = 16000000u;
}  // namespace rcc
// 64 MHz from HSI16: M = /1, N = 8, R = /2, R output on.
static_assert((rcc::PLLCFGR_PLLSRC.val(rcc::PLLSRC_HSI16) | rcc::PLLCFGR_PLLN.val(8) | rcc::PLLCFGR_PLLREN |
               rcc::PLLCFGR_PLLR.val(1)) == 0x30000802u);

namespace pwr {
inline constexpr RegField CR1_VOS{9, 2};
inline constexpr uint32_t VOS_RANGE1 = 1;
inline constexpr uint32_t VOS_RANGE2 = 2;
inline constexpr uint32_t SR2_VOSF = bit(10);
}  // namespace pwr

namespace flash {
inline constexpr RegField ACR_LATENCY{0, 3};
inline constexpr uint32_t LATENCY_MAX = 2;
inline constexpr uint32_t ACR_PRFTEN = bit(8);
inline constexpr uint32_t ACR_ICEN = bit(9);
}  // namespace flash

namespace gpio {
// MODER, OSPEEDR, PUPDR: two bits per pin; AFR: four bits per pin, eight pins a word.
inline constexpr RegField two_bits(unsigned pin) { return RegField{static_cast<uint8_t>(2u * pin), 2}; }
inline constexpr RegField af_field(unsigned pin) { return RegField{static_cast<uint8_t>(4u * (pin & 7u)), 4}; }
inline constexpr uint32_t MODE_INPUT = 0;
inline constexpr uint32_t MODE_OUTPUT = 1;
inline constexpr uint32_t MODE_ALTERNATE = 2;
inline constexpr uint32_t MODE_ANALOG = 3;
inline constexpr uint32_t PORT_STRIDE = 0x400u;  // between GPIOA, GPIOB, GPIOC
}  // namespace gpio
static_assert(gpio::two_bits(15).mask() == 0xC0000000u);
static_assert(gpio::af_field(9).mask() == 0xF0u);

namespace exti {
// EXTICR[line / 4], one byte per line: the port code (0 = A, 1 = B, 2 = C, ...).
inline constexpr RegField cr_field(unsigned line) { return RegField{static_cast<uint8_t>(8u * (line & 3u)), 8}; }
}  // namespace exti

namespace adc {
// ISR (w1c) and IER
inline constexpr uint32_t ISR_ADRDY = bit(0);
inline constexpr uint32_t ISR_EOSMP = bit(1);
inline constexpr uint32_t ISR_EOC = bit(2);
inline constexpr uint32_t ISR_EOS = bit(3);
inline constexpr uint32_t ISR_OVR = bit(4);
inline constexpr uint32_t ISR_EOCAL = bit(11);
inline constexpr uint32_t ISR_CCRDY = bit(13);
// CR
inline constexpr uint32_t CR_ADEN = bit(0);
inline constexpr uint32_t CR_ADDIS = bit(1);
inline constexpr uint32_t CR_ADSTART = bit(2);
inline constexpr uint32_t CR_ADSTP = bit(4);
inline constexpr uint32_t CR_ADVREGEN = bit(28);
inline constexpr uint32_t CR_ADCAL = bit(31);
// Command bits: software sets them, hardware clears them; writing 0 does nothing.
// A read-modify-write of CR must not write back a 1 it read in one of them.
inline constexpr uint32_t CR_COMMANDS = CR_ADEN | CR_ADDIS | CR_ADSTART | CR_ADSTP | CR_ADCAL;
// CFGR1
inline constexpr uint32_t CFGR1_DMAEN = bit(0);
inline constexpr uint32_t CFGR1_DMACFG = bit(1);
inline constexpr uint32_t CFGR1_SCANDIR = bit(2);
inline constexpr RegField CFGR1_RES{3, 2};
inline constexpr uint32_t CFGR1_ALIGN = bit(5);
inline constexpr RegField CFGR1_EXTSEL{6, 3};
inline constexpr RegField CFGR1_EXTEN{10, 2};
inline constexpr uint32_t CFGR1_OVRMOD = bit(12);
inline constexpr uint32_t CFGR1_CONT = bit(13);
inline constexpr uint32_t CFGR1_WAIT = bit(14);
inline constexpr uint32_t CFGR1_AUTOFF = bit(15);
inline constexpr uint32_t CFGR1_DISCEN = bit(16);
inline constexpr uint32_t CFGR1_CHSELRMOD = bit(21);
// CFGR2
inline constexpr uint32_t CFGR2_OVSE = bit(0);
inline constexpr RegField CFGR2_OVSR{2, 3};
inline constexpr RegField CFGR2_OVSS{5, 4};
inline constexpr uint32_t CFGR2_TOVS = bit(9);
inline constexpr uint32_t CFGR2_LFTRIG = bit(29);
inline constexpr RegField CFGR2_CKMODE{30, 2};
// SMPR: two common sampling times; channel x picks SMP2 when SMPSEL bit (8 + x) is set.
inline constexpr RegField SMPR_SMP1{0, 3};
inline constexpr RegField SMPR_SMP2{4, 3};
inline constexpr uint32_t smpsel(unsigned channel) { return bit(8u + channel); }
// CHSELR in sequence mode: eight 4-bit slots, slot k = rank k + 1; 0xF ends the sequence.
inline constexpr RegField sq_field(unsigned slot) { return RegField{static_cast<uint8_t>(4u * slot), 4}; }
inline constexpr uint32_t SQ_SLOTS = 8;
inline constexpr uint32_t SQ_END = 0xF;
inline constexpr uint32_t SQ_CHANNEL_MAX = 14;
inline constexpr uint32_t CHANNEL_MAX = 18;
}  // namespace adc
static_assert(adc::sq_field(1).mask() == 0xF0u);
// Continuous, circular DMA, 12-bit right-aligned, software start.
static_assert((adc::CFGR1_DMAEN | adc::CFGR1_DMACFG | adc::CFGR1_CONT) == 0x2003u);

namespace dma {
// ISR / IFCR: four flags per channel n (1..5) at 4 (n - 1) + k.
inline constexpr uint32_t FLAG_GIF = bit(0);
inline constexpr uint32_t FLAG_TCIF = bit(1);
inline constexpr uint32_t FLAG_HTIF = bit(2);
inline constexpr uint32_t FLAG_TEIF = bit(3);
inline constexpr uint32_t FLAG_ALL = 0xFu;
// CCR
inline constexpr uint32_t CCR_EN = bit(0);
inline constexpr uint32_t CCR_TCIE = bit(1);
inline constexpr uint32_t CCR_HTIE = bit(2);
inline constexpr uint32_t CCR_TEIE = bit(3);
inline constexpr uint32_t CCR_DIR = bit(4);
inline constexpr uint32_t CCR_CIRC = bit(5);
inline constexpr uint32_t CCR_PINC = bit(6);
inline constexpr uint32_t CCR_MINC = bit(7);
inline constexpr RegField CCR_PSIZE{8, 2};
inline constexpr RegField CCR_MSIZE{10, 2};
inline constexpr RegField CCR_PL{12, 2};
inline constexpr uint32_t CCR_MEM2MEM = bit(14);
inline constexpr uint32_t CCR_IRQS = CCR_TCIE | CCR_HTIE | CCR_TEIE;
inline constexpr uint32_t CNDTR_MAX = 0xFFFFu;
inline constexpr uint32_t CHANNELS = 5;
inline constexpr uint32_t CHANNEL_STRIDE = 0x14u;
// DMAMUX CxCR
inline constexpr RegField MUX_DMAREQ_ID{0, 7};
}  // namespace dma
static_assert(sizeof(DMA_Channel_TypeDef) == dma::CHANNEL_STRIDE);
// Half-word sizes, memory increment, circular, with the interrupts.
static_assert((dma::CCR_PSIZE.val(1) | dma::CCR_MSIZE.val(1) | dma::CCR_MINC | dma::CCR_CIRC) == 0x5A0u);

namespace tim {
// CR1
inline constexpr uint32_t CR1_CEN = bit(0);
inline constexpr uint32_t CR1_UDIS = bit(1);
inline constexpr uint32_t CR1_URS = bit(2);
inline constexpr uint32_t CR1_OPM = bit(3);
inline constexpr uint32_t CR1_DIR = bit(4);
inline constexpr RegField CR1_CMS{5, 2};
inline constexpr uint32_t CR1_ARPE = bit(7);
inline constexpr RegField CR1_CKD{8, 2};
// CR2
inline constexpr RegField CR2_MMS{4, 3};
// SMCR
inline constexpr uint32_t SMCR_SMS = 0x7u | bit(16);  // SMS[2:0] and SMS[3]
inline constexpr uint32_t SMCR_TS = (0x7u << 4) | (0x3u << 20);
inline constexpr uint32_t SMCR_MSM = bit(7);
inline constexpr uint32_t SMCR_ETF = 0xFu << 8;
inline constexpr uint32_t SMCR_ETPS = 0x3u << 12;
inline constexpr uint32_t SMCR_ECE = bit(14);
inline constexpr uint32_t SMCR_ETP = bit(15);
// DIER and SR (SR flags are w0c: write 0 to clear, 1 leaves them)
inline constexpr uint32_t UIF = bit(0);
inline constexpr uint32_t ccif(unsigned index) { return bit(1u + index); }  // index 0..3 = channel 1..4
inline constexpr uint32_t TIF = bit(6);
inline constexpr uint32_t SR_OVERCAPTURE = 0xFu << 9;
// EGR
inline constexpr uint32_t EGR_UG = bit(0);
// CCMRx output layout, one byte per channel (channel index & 1), OCxM[3] at 16 + 8 (index & 1).
inline constexpr RegField ccmr_ccs(unsigned index) { return RegField{static_cast<uint8_t>(8u * (index & 1u)), 2}; }
inline constexpr uint32_t ccmr_ocfe(unsigned index) { return bit(2u + 8u * (index & 1u)); }
inline constexpr uint32_t ccmr_ocpe(unsigned index) { return bit(3u + 8u * (index & 1u)); }
inline constexpr RegField ccmr_ocm(unsigned index) { return RegField{static_cast<uint8_t>(4u + 8u * (index & 1u)), 3}; }
inline constexpr uint32_t ccmr_ocm3(unsigned index) { return bit(16u + 8u * (index & 1u)); }
inline constexpr uint32_t ccmr_occe(unsigned index) { return bit(7u + 8u * (index & 1u)); }
// CCER: CCxE, CCxP, CCxNP at 4 index + 0, 1, 3.
inline constexpr uint32_t ccer_cce(unsigned index) { return bit(4u * index); }
inline constexpr uint32_t ccer_ccp(unsigned index) { return bit(4u * index + 1u); }
inline constexpr uint32_t ccer_ccnp(unsigned index) { return bit(4u * index + 3u); }
inline constexpr uint32_t CHANNELS = 4;
inline constexpr uint32_t PSC_MAX = 0xFFFFu;
}  // namespace tim
// Channel 2 in PWM mode 1 with preload; channel 2 output on.
static_assert((tim::ccmr_ocm(1).val(6) | tim::ccmr_ocpe(1)) == 0x6800u);
static_assert(tim::ccer_cce(1) == 0x10u);
static_assert(tim::ccif(1) == bit(2));

namespace systick {
inline constexpr uint32_t CTRL_ENABLE = bit(0);
inline constexpr uint32_t CTRL_TICKINT = bit(1);
inline constexpr uint32_t CTRL_CLKSOURCE = bit(2);  // 1 = HCLK
inline constexpr uint32_t LOAD_MAX = 0x00FFFFFFu;
}  // namespace systick

namespace nvic {
inline constexpr unsigned PRIO_BITS = 2;  // four levels, in bits [7:6] of each priority byte
inline constexpr uint32_t PRIO_LEVELS = 1u << PRIO_BITS;
inline constexpr RegField prio_field(unsigned irq) {
    return RegField{static_cast<uint8_t>(8u * (irq & 3u) + (8u - PRIO_BITS)), PRIO_BITS};
}
inline constexpr unsigned IRQ_COUNT = 32;
}  // namespace nvic
static_assert(nvic::prio_field(5).mask() == 0x0000C000u);
static_assert(nvic::prio_field(15).mask() == 0xC0000000u);

}  // namespace regs
