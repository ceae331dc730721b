// A bare chip driven through its bus, as the CPU would drive it, for the
// register-level tests of the peripheral models.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "board/wiring.h"
#include "chip.h"

namespace simtest {

namespace reg {
inline constexpr uint32_t RCC = 0x4002'1000u;
inline constexpr uint32_t RCC_CR = RCC + 0x00, RCC_CFGR = RCC + 0x08, RCC_PLLCFGR = RCC + 0x0C, RCC_IOPENR = RCC + 0x34,
                          RCC_AHBENR = RCC + 0x38, RCC_APBENR1 = RCC + 0x3C, RCC_APBENR2 = RCC + 0x40;
inline constexpr uint32_t FLASH_ACR = 0x4002'2000u;
inline constexpr uint32_t GPIOA = 0x5000'0000u, GPIOB = 0x5000'0400u, GPIOC = 0x5000'0800u;
inline constexpr uint32_t MODER = 0x00, PUPDR = 0x0C, IDR = 0x10, ODR = 0x14, BSRR = 0x18, AFRL = 0x20, BRR = 0x28;
inline constexpr uint32_t EXTI = 0x4002'1800u;
inline constexpr uint32_t EXTI_FTSR1 = EXTI + 0x04, EXTI_RTSR1 = EXTI + 0x00, EXTI_FPR1 = EXTI + 0x10, EXTI_RPR1 = EXTI + 0x0C,
                          EXTI_EXTICR1 = EXTI + 0x60, EXTI_IMR1 = EXTI + 0x80;
inline constexpr uint32_t ADC = 0x4001'2400u;
inline constexpr uint32_t ADC_ISR = ADC + 0x00, ADC_CR = ADC + 0x08, ADC_CFGR1 = ADC + 0x0C, ADC_CFGR2 = ADC + 0x10,
                          ADC_SMPR = ADC + 0x14, ADC_CHSELR = ADC + 0x28, ADC_DR = ADC + 0x40;
inline constexpr uint32_t DMA1 = 0x4002'0000u;
inline constexpr uint32_t DMA_ISR = DMA1 + 0x00, DMA_IFCR = DMA1 + 0x04, DMA_CCR1 = DMA1 + 0x08, DMA_CNDTR1 = DMA1 + 0x0C,
                          DMA_CPAR1 = DMA1 + 0x10, DMA_CMAR1 = DMA1 + 0x14;
inline constexpr uint32_t DMAMUX_C0CR = 0x4002'0800u;
inline constexpr uint32_t TIM2 = 0x4000'0000u;
inline constexpr uint32_t TIM_CR1 = TIM2 + 0x00, TIM_DIER = TIM2 + 0x0C, TIM_SR = TIM2 + 0x10, TIM_EGR = TIM2 + 0x14,
                          TIM_CCMR1 = TIM2 + 0x18, TIM_CCER = TIM2 + 0x20, TIM_CNT = TIM2 + 0x24, TIM_PSC = TIM2 + 0x28,
                          TIM_ARR = TIM2 + 0x2C, TIM_CCR2 = TIM2 + 0x38;
inline constexpr uint32_t SYST_CSR = 0xE000'E010u, SYST_RVR = 0xE000'E014u, SYST_CVR = 0xE000'E018u;
inline constexpr uint32_t NVIC_ISER = 0xE000'E100u, NVIC_ICER = 0xE000'E180u, NVIC_ISPR = 0xE000'E200u,
                          NVIC_ICPR = 0xE000'E280u, NVIC_IPR0 = 0xE000'E400u;
inline constexpr uint32_t SCB_ICSR = 0xE000'ED04u, SCB_SHPR3 = 0xE000'ED20u;
}  // namespace reg

class ChipTest : public ::testing::Test {
protected:
    // The board's pull-ups on the button lines, as the board wires them.
    ChipTest() {
        for (const sim::wiring::PinWire& wire : sim::wiring::kPins)
            if (wire.board_pull_up) chip.set_board_pull(wire.pin, true);
    }

    // The clock tree the firmware sets up: HSI16 -> PLL (x8 /2) = 64 MHz,
    // two flash wait states, every peripheral clock on.
    void run_at_64mhz() {
        write(reg::FLASH_ACR, 0x0000'0702);  // LATENCY 2, prefetch, cache
        write(reg::RCC_PLLCFGR, 0x3000'0802);
        write(reg::RCC_CR, chip.read32(reg::RCC_CR) | (1u << 24));
        write(reg::RCC_CFGR, 2);
        ASSERT_EQ(chip.clocks().hclk, 64'000'000u);
    }
    void enable_clocks() {
        write(reg::RCC_IOPENR, 0x7);
        write(reg::RCC_AHBENR, 0x101);
        write(reg::RCC_APBENR1, (1u << 0) | (1u << 28));
        write(reg::RCC_APBENR2, (1u << 0) | (1u << 20));
    }
    void write(uint32_t address, uint32_t value) {
        chip.write32(address, value);
        ASSERT_FALSE(chip.faulted()) << chip.fault_message();
    }
    uint32_t read(uint32_t address) { return chip.read32(address); }
    void advance(sim::Picos dt) { chip.advance_to(chip.now() + dt); }
    bool irq_line(int n) { return chip.exceptions().irq_line(n); }

    sim::Chip chip;
};

// Records every pin change the chip reports.
struct PinLog : sim::PinObserver {
    struct Change {
        sim::Pin pin;
        bool level;
        sim::Picos when;
    };
    void pin_changed(sim::Pin pin, bool level, sim::Picos when) override { changes.push_back({pin, level, when}); }
    std::vector<Change> of(sim::Pin pin) const {
        std::vector<Change> out;
        for (const Change& c : changes)
            if (c.pin == pin) out.push_back(c);
        return out;
    }
    std::vector<Change> changes;
};

}  // namespace simtest
