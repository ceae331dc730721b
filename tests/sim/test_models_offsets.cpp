// The models' register facts against the firmware's register structs: two
// independent readings of the chip's documents, each catching the other's
// slips. The models never include the firmware's headers; only this test
// sees both.
#include <gtest/gtest.h>

#include <cstddef>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "adc.h"
#include "chip.h"
#include "dma.h"
#include "exti.h"
#include "gpio.h"
#include "power_flash.h"
#include "rcc.h"
#include "register_block.h"
#include "stm32g031xx.h"
#include "system_control.h"
#include "tim2.h"

namespace {

// Compares each register offset, base address and interrupt number in the models with the value
// from the firmware's header. A function builds a table of rows, each holding one register's
// offset from both sides. One test compares the two offsets row by row. Another walks the register
// tables of a live chip and requires a row of the right name for each register, or an entry in a
// set of exceptions, so a register added to a model without a row fails. Bases are compared apart
// from offsets, and the two together fix a register's address.
struct OffsetRow {
    std::string block;  // peripheral name; "GPIO" for every port
    std::string name;   // the model's register name
    uint32_t model;
    // Counted from the same block base as the model's offset, so a register the firmware keeps in
    // another struct needs the distance between the bases added.
    size_t firmware;
};

// Rows whose register has the same name in both.
#define SAME(block, Model, Struct, member) OffsetRow{block, #member, Model::member, offsetof(Struct, member)}

// Builds the table afresh on each call: fixed rows first, then loops for the registers that repeat
// by channel or index.
std::vector<OffsetRow> offset_rows() {
    using sim::Adc, sim::Dma, sim::Dmamux, sim::Exti, sim::FlashInterface, sim::Gpio, sim::Nvic, sim::Pwr, sim::Rcc,
        sim::Scb, sim::SysTick, sim::Tim2;
    // SAME takes one identifier for the row's name, the model's constant and the struct's member.
    // Rows are written out where these differ: AFRL is AFR[0] in the firmware and SysTick's CSR is
    // CTRL there. The ADC's CCR sits in a separate common struct, so the gap between the two bases
    // is added to its offset.
    std::vector<OffsetRow> rows = {
        SAME("RCC", Rcc, RCC_TypeDef, CR),        SAME("RCC", Rcc, RCC_TypeDef, ICSCR),
        SAME("RCC", Rcc, RCC_TypeDef, CFGR),      SAME("RCC", Rcc, RCC_TypeDef, PLLCFGR),
        SAME("RCC", Rcc, RCC_TypeDef, CIER),      SAME("RCC", Rcc, RCC_TypeDef, CIFR),
        SAME("RCC", Rcc, RCC_TypeDef, CICR),      SAME("RCC", Rcc, RCC_TypeDef, IOPRSTR),
        SAME("RCC", Rcc, RCC_TypeDef, AHBRSTR),   SAME("RCC", Rcc, RCC_TypeDef, APBRSTR1),
        SAME("RCC", Rcc, RCC_TypeDef, APBRSTR2),  SAME("RCC", Rcc, RCC_TypeDef, IOPENR),
        SAME("RCC", Rcc, RCC_TypeDef, AHBENR),    SAME("RCC", Rcc, RCC_TypeDef, APBENR1),
        SAME("RCC", Rcc, RCC_TypeDef, APBENR2),   SAME("RCC", Rcc, RCC_TypeDef, IOPSMENR),
        SAME("RCC", Rcc, RCC_TypeDef, AHBSMENR),  SAME("RCC", Rcc, RCC_TypeDef, APBSMENR1),
        SAME("RCC", Rcc, RCC_TypeDef, APBSMENR2), SAME("RCC", Rcc, RCC_TypeDef, CCIPR),
        SAME("RCC", Rcc, RCC_TypeDef, BDCR),      SAME("RCC", Rcc, RCC_TypeDef, CSR),

        SAME("PWR", Pwr, PWR_TypeDef, CR1), SAME("PWR", Pwr, PWR_TypeDef, CR2), SAME("PWR", Pwr, PWR_TypeDef, SR1),
        SAME("PWR", Pwr, PWR_TypeDef, SR2), SAME("PWR", Pwr, PWR_TypeDef, SCR),

        SAME("FLASH", FlashInterface, FLASH_TypeDef, ACR), SAME("FLASH", FlashInterface, FLASH_TypeDef, KEYR),
        SAME("FLASH", FlashInterface, FLASH_TypeDef, OPTKEYR), SAME("FLASH", FlashInterface, FLASH_TypeDef, SR),
        SAME("FLASH", FlashInterface, FLASH_TypeDef, CR),

        SAME("GPIO", Gpio, GPIO_TypeDef, MODER), SAME("GPIO", Gpio, GPIO_TypeDef, OTYPER),
        SAME("GPIO", Gpio, GPIO_TypeDef, OSPEEDR), SAME("GPIO", Gpio, GPIO_TypeDef, PUPDR),
        SAME("GPIO", Gpio, GPIO_TypeDef, IDR), SAME("GPIO", Gpio, GPIO_TypeDef, ODR),
        SAME("GPIO", Gpio, GPIO_TypeDef, BSRR), SAME("GPIO", Gpio, GPIO_TypeDef, LCKR),
        {"GPIO", "AFRL", Gpio::AFRL, offsetof(GPIO_TypeDef, AFR[0])},
        {"GPIO", "AFRH", Gpio::AFRH, offsetof(GPIO_TypeDef, AFR[1])},
        SAME("GPIO", Gpio, GPIO_TypeDef, BRR),

        SAME("EXTI", Exti, EXTI_TypeDef, RTSR1), SAME("EXTI", Exti, EXTI_TypeDef, FTSR1),
        SAME("EXTI", Exti, EXTI_TypeDef, SWIER1), SAME("EXTI", Exti, EXTI_TypeDef, RPR1),
        SAME("EXTI", Exti, EXTI_TypeDef, FPR1), SAME("EXTI", Exti, EXTI_TypeDef, IMR1),
        SAME("EXTI", Exti, EXTI_TypeDef, EMR1),

        SAME("ADC", Adc, ADC_TypeDef, ISR), SAME("ADC", Adc, ADC_TypeDef, IER), SAME("ADC", Adc, ADC_TypeDef, CR),
        SAME("ADC", Adc, ADC_TypeDef, CFGR1), SAME("ADC", Adc, ADC_TypeDef, CFGR2), SAME("ADC", Adc, ADC_TypeDef, SMPR),
        SAME("ADC", Adc, ADC_TypeDef, AWD1TR), SAME("ADC", Adc, ADC_TypeDef, AWD2TR),
        SAME("ADC", Adc, ADC_TypeDef, CHSELR), SAME("ADC", Adc, ADC_TypeDef, AWD3TR), SAME("ADC", Adc, ADC_TypeDef, DR),
        SAME("ADC", Adc, ADC_TypeDef, AWD2CR), SAME("ADC", Adc, ADC_TypeDef, AWD3CR),
        SAME("ADC", Adc, ADC_TypeDef, CALFACT),
        {"ADC", "CCR", Adc::CCR, addr::ADC_COMMON_BASE - addr::ADC1_BASE + offsetof(ADC_Common_TypeDef, CCR)},

        SAME("DMA1", Dma, DMA_TypeDef, ISR), SAME("DMA1", Dma, DMA_TypeDef, IFCR),

        SAME("TIM2", Tim2, TIM_TypeDef, CR1),   SAME("TIM2", Tim2, TIM_TypeDef, CR2),
        SAME("TIM2", Tim2, TIM_TypeDef, SMCR),  SAME("TIM2", Tim2, TIM_TypeDef, DIER),
        SAME("TIM2", Tim2, TIM_TypeDef, SR),    SAME("TIM2", Tim2, TIM_TypeDef, EGR),
        SAME("TIM2", Tim2, TIM_TypeDef, CCMR1), SAME("TIM2", Tim2, TIM_TypeDef, CCMR2),
        SAME("TIM2", Tim2, TIM_TypeDef, CCER),  SAME("TIM2", Tim2, TIM_TypeDef, CNT),
        SAME("TIM2", Tim2, TIM_TypeDef, PSC),   SAME("TIM2", Tim2, TIM_TypeDef, ARR),
        SAME("TIM2", Tim2, TIM_TypeDef, CCR1),  SAME("TIM2", Tim2, TIM_TypeDef, CCR2),
        SAME("TIM2", Tim2, TIM_TypeDef, CCR3),  SAME("TIM2", Tim2, TIM_TypeDef, CCR4),
        SAME("TIM2", Tim2, TIM_TypeDef, DCR),   SAME("TIM2", Tim2, TIM_TypeDef, DMAR),
        SAME("TIM2", Tim2, TIM_TypeDef, OR1),   SAME("TIM2", Tim2, TIM_TypeDef, AF1),
        SAME("TIM2", Tim2, TIM_TypeDef, TISEL),

        {"SysTick", "CSR", SysTick::CSR, offsetof(SysTick_Type, CTRL)},
        {"SysTick", "RVR", SysTick::RVR, offsetof(SysTick_Type, LOAD)},
        {"SysTick", "CVR", SysTick::CVR, offsetof(SysTick_Type, VAL)},
        SAME("SysTick", SysTick, SysTick_Type, CALIB),

        SAME("NVIC", Nvic, NVIC_Type, ISER), SAME("NVIC", Nvic, NVIC_Type, ICER), SAME("NVIC", Nvic, NVIC_Type, ISPR),
        SAME("NVIC", Nvic, NVIC_Type, ICPR),

        SAME("SCB", Scb, SCB_Type, CPUID), SAME("SCB", Scb, SCB_Type, ICSR),  SAME("SCB", Scb, SCB_Type, VTOR),
        SAME("SCB", Scb, SCB_Type, AIRCR), SAME("SCB", Scb, SCB_Type, SCR),   SAME("SCB", Scb, SCB_Type, CCR),
        SAME("SCB", Scb, SCB_Type, SHPR2), SAME("SCB", Scb, SCB_Type, SHPR3),
    };
    // DMA channel n at DMA1_Channel1 + (n - 1) channel structs.
    const size_t channel1 = addr::DMA1_Channel1_BASE - addr::DMA1_BASE;
    // DMA channels count from 1, so the first channel is zero structs past channel1.
    for (int n = 1; n <= Dma::kChannels; ++n) {
        // This relies on sizeof being the full distance between channels, including the unused
        // word after CMAR. With the STM32's 20-byte spacing and channel 1 at 0x08, channel 3 comes
        // to 0x08 + 2 * 20 = 0x30.
        const size_t at = channel1 + sizeof(DMA_Channel_TypeDef) * static_cast<size_t>(n - 1);
        // The model's own arithmetic for the channel, kept apart from the struct's, so that a slip
        // in either one shows.
        const uint32_t model = Dma::channel_base(n);
        const std::string k = std::to_string(n);
        // The number is appended because the model's table names each channel's register
        // separately, as CCR3, and the coverage test compares that name.
        rows.push_back({"DMA1", "CCR" + k, model + Dma::CCR, at + offsetof(DMA_Channel_TypeDef, CCR)});
        rows.push_back({"DMA1", "CNDTR" + k, model + Dma::CNDTR, at + offsetof(DMA_Channel_TypeDef, CNDTR)});
        rows.push_back({"DMA1", "CPAR" + k, model + Dma::CPAR, at + offsetof(DMA_Channel_TypeDef, CPAR)});
        rows.push_back({"DMA1", "CMAR" + k, model + Dma::CMAR, at + offsetof(DMA_Channel_TypeDef, CMAR)});
    }
    // Channel 1 has named constants in the model besides channel_base(1). These rows check the
    // constants too; they repeat the loop's offsets and names, which the coverage test accepts
    // because it looks at each matching row.
    rows.push_back({"DMA1", "CCR1", Dma::CCR1, channel1 + offsetof(DMA_Channel_TypeDef, CCR)});
    rows.push_back({"DMA1", "CNDTR1", Dma::CNDTR1, channel1 + offsetof(DMA_Channel_TypeDef, CNDTR)});
    rows.push_back({"DMA1", "CPAR1", Dma::CPAR1, channel1 + offsetof(DMA_Channel_TypeDef, CPAR)});
    rows.push_back({"DMA1", "CMAR1", Dma::CMAR1, channel1 + offsetof(DMA_Channel_TypeDef, CMAR)});
    // DMAMUX channel x at DMAMUX1 + x channel structs.
    const uint32_t mux[] = {Dmamux::C0CR, Dmamux::C1CR, Dmamux::C2CR, Dmamux::C3CR, Dmamux::C4CR};
    // These channels count from 0, unlike the DMA's, so x is used as it is: C3CR is expected three
    // channel structs past the base.
    for (size_t x = 0; x < std::size(mux); ++x)
        rows.push_back({"DMAMUX1", "C" + std::to_string(x) + "CR", mux[x], sizeof(DMAMUX_Channel_TypeDef) * x});
    // Eight words of four priority bytes each hold the 32 interrupts of a Cortex-M0+. The model
    // names only the first word here, so both sides step by one word: IPR3 is 12 bytes past IPR0.
    for (size_t i = 0; i < 8; ++i)
        rows.push_back({"NVIC", "IPR" + std::to_string(i), Nvic::IPR0 + 4 * static_cast<uint32_t>(i),
                        offsetof(NVIC_Type, IPR) + sizeof(reg32) * i});
    const uint32_t exticr[] = {Exti::EXTICR1, Exti::EXTICR2, Exti::EXTICR3, Exti::EXTICR4};
    // The names start at 1 and the firmware's array at 0, so EXTICR1 is compared with element 0.
    for (size_t i = 0; i < std::size(exticr); ++i)
        rows.push_back({"EXTI", "EXTICR" + std::to_string(i + 1), exticr[i], offsetof(EXTI_TypeDef, EXTICR) + sizeof(reg32) * i});
    return rows;
}
#undef SAME

// Model registers the firmware has no struct member for (it never touches them).
const std::set<std::pair<std::string, std::string>> kFirmwareHasNone = {
    {"SYSCFG", "CFGR1"}, {"SYSCFG", "CFGR2"}, {"DMAMUX1", "CSR"},   {"DMAMUX1", "CFR"},   {"DMAMUX1", "RG0CR"},
    {"DMAMUX1", "RG1CR"}, {"DMAMUX1", "RG2CR"}, {"DMAMUX1", "RG3CR"}, {"DMAMUX1", "RGSR"}, {"DMAMUX1", "RGCFR"},
    {"FLASH", "OPTR"}, {"FLASH", "WRP1AR"}, {"FLASH", "WRP1BR"},
    // The debug registers are a debugger's.
    {"CoreDebug", "DFSR"}, {"CoreDebug", "DHCSR"}, {"CoreDebug", "DCRSR"}, {"CoreDebug", "DCRDR"}, {"CoreDebug", "DEMCR"},
    {"FPB", "FP_CTRL"}, {"FPB", "FP_REMAP"}, {"FPB", "FP_COMP0"}, {"FPB", "FP_COMP1"}, {"FPB", "FP_COMP2"},
    {"FPB", "FP_COMP3"}, {"DWT", "DWT_CTRL"}, {"DWT", "DWT_PCSR"}, {"DWT", "DWT_COMP0"}, {"DWT", "DWT_MASK0"},
    {"DWT", "DWT_FUNCTION0"}, {"DWT", "DWT_COMP1"}, {"DWT", "DWT_MASK1"}, {"DWT", "DWT_FUNCTION1"},
    {"DWT", "DWT_DEVARCH"}, {"DBGMCU", "IDCODE"}, {"DBGMCU", "CR"}, {"DBGMCU", "APB_FZ1"}, {"DBGMCU", "APB_FZ2"},
};

// The ports share one register layout, so GPIOA, GPIOB and the rest all map to the rows of block
// "GPIO". rfind with position 0 can match only at the start of the name, which makes it a prefix
// test.
std::string block_of(const sim::Peripheral& p) { return p.name().rfind("GPIO", 0) == 0 ? "GPIO" : p.name(); }

TEST(RegisterOffsets, EveryModelOffsetIsTheFirmwareStructsOffset) {
    // EXPECT rather than ASSERT, so one run lists each offset that disagrees.
    for (const OffsetRow& row : offset_rows())
        EXPECT_EQ(row.model, row.firmware) << row.block << "." << row.name;
}

// Each row names the register the model's table has at that offset, and every
// register of every model's table is in a row (or has no firmware member).
TEST(RegisterOffsets, EveryRegisterOfEveryModelIsCompared) {
    // Built once, outside the loops that search it for each register.
    const std::vector<OffsetRow> rows = offset_rows();
    // The chip is never run; it is needed only for its list of peripherals and their register
    // tables.
    sim::Chip chip;
    // Starting from the chip's own list means that a peripheral added to it is covered without a
    // change here.
    for (const sim::Peripheral* p : chip.peripherals()) {
        const std::string block = block_of(*p);
        for (const sim::RegisterInfo& info : p->registers()) {
            bool compared = false;
            for (const OffsetRow& row : rows) {
                // Rows are matched by offset and not by name, so a register listed under another
                // name in the model's table reaches the comparison below instead of being passed
                // over.
                if (row.block != block || row.model != info.offset) continue;
                EXPECT_EQ(row.name, info.name) << block << " at offset " << info.offset;
                // Set even when the names differ, so that slip is reported once, as a wrong name,
                // and not again as a register compared with nothing. The loop goes on, since
                // several rows may share an offset.
                compared = true;
            }
            // The exception set is looked up by block and name, so a register of the same name in
            // another block is not excused by it.
            EXPECT_TRUE(compared || kFirmwareHasNone.count({block, info.name}) == 1)
                << p->name() << "." << info.name << " is compared with nothing";
        }
    }
}

TEST(RegisterOffsets, BasesAndInterruptNumbersAgree) {
    struct Base {
        const char* name;
        uint32_t model, firmware;
    };
    // Each element is spelled Base{...} so that the braced list has a type the loop can deduce.
    // Lower-case "flash" is the memory itself and "FLASH" the register block that controls it.
    // GPIO ports are listed one by one here, because the offset rows treat them as a single block.
    for (Base b : {Base{"flash", sim::kFlashBase, addr::FLASH_BASE}, Base{"RAM", sim::kRamBase, addr::SRAM_BASE},
                   Base{"RCC", sim::Rcc::kBase, addr::RCC_BASE}, Base{"PWR", sim::Pwr::kBase, addr::PWR_BASE},
                   Base{"FLASH", sim::FlashInterface::kBase, addr::FLASH_R_BASE},
                   Base{"GPIOA", sim::Gpio::base_of('A'), addr::GPIOA_BASE},
                   Base{"GPIOB", sim::Gpio::base_of('B'), addr::GPIOB_BASE},
                   Base{"GPIOC", sim::Gpio::base_of('C'), addr::GPIOC_BASE}, Base{"EXTI", sim::Exti::kBase, addr::EXTI_BASE},
                   Base{"ADC", sim::Adc::kBase, addr::ADC1_BASE}, Base{"DMA1", sim::Dma::kBase, addr::DMA1_BASE},
                   Base{"DMAMUX1", sim::Dmamux::kBase, addr::DMAMUX1_BASE}, Base{"TIM2", sim::Tim2::kBase, addr::TIM2_BASE},
                   Base{"SysTick", sim::SysTick::kBase, addr::SysTick_BASE}, Base{"NVIC", sim::Nvic::kBase, addr::NVIC_BASE},
                   Base{"SCB", sim::Scb::kBase, addr::SCB_BASE}})
        EXPECT_EQ(b.model, b.firmware) << b.name;

    struct Irq {
        const char* name;
        // The firmware's interrupt numbers are enumerators and convert to int, which is signed as
        // CMSIS numbers the core exceptions below zero.
        int model, firmware;
    };
    for (Irq i : {Irq{"EXTI0_1", sim::Exti::kIrq01, EXTI0_1_IRQn}, Irq{"EXTI4_15", sim::Exti::kIrq415, EXTI4_15_IRQn},
                  Irq{"DMA1_Channel1", sim::Dma::kIrq, DMA1_Channel1_IRQn}, Irq{"ADC1", sim::Adc::kIrq, ADC1_IRQn},
                  Irq{"TIM2", sim::Tim2::kIrq, TIM2_IRQn}})
        EXPECT_EQ(i.model, i.firmware) << i.name;
}

}  // namespace
