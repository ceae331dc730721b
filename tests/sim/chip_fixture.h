// A bare chip driven through its bus, as the CPU would drive it, for the
// register-level tests of the peripheral models.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "adc.h"
#include "board/wiring.h"
#include "chip.h"
#include "dma.h"
#include "exti.h"
#include "gpio.h"
#include "power_flash.h"
#include "rcc.h"
#include "system_control.h"
#include "tim2.h"

namespace simtest {

namespace reg {
// Bus addresses from the models' own bases and offsets (the offsets are
// checked against the firmware's register structs in test_models_offsets).
using sim::Adc, sim::Dma, sim::Dmamux, sim::Exti, sim::FlashInterface, sim::Gpio, sim::Nvic, sim::Pwr, sim::Rcc,
    sim::Scb, sim::SysTick, sim::Tim2;
// Builds absolute bus addresses from the models' bases and offsets, and gives register tests a
// chip of their own to drive through them. A test usually sets the clocks first, then works
// through write and read, and moves simulated time with advance, since nothing here moves it
// otherwise. The fixture's helpers share the one chip member, which tests may also use directly.
// PinLog stands apart from the fixture: it gathers pin changes from whatever it is attached to,
// and a test attaches it itself.
inline constexpr uint32_t RCC = Rcc::kBase;
inline constexpr uint32_t RCC_CR = RCC + Rcc::CR, RCC_CFGR = RCC + Rcc::CFGR, RCC_PLLCFGR = RCC + Rcc::PLLCFGR,
                          RCC_IOPENR = RCC + Rcc::IOPENR, RCC_AHBENR = RCC + Rcc::AHBENR, RCC_APBENR1 = RCC + Rcc::APBENR1,
                          RCC_APBENR2 = RCC + Rcc::APBENR2;
inline constexpr uint32_t FLASH_ACR = FlashInterface::kBase + FlashInterface::ACR;
inline constexpr uint32_t PWR_CR1 = Pwr::kBase + Pwr::CR1, PWR_SR2 = Pwr::kBase + Pwr::SR2;
inline constexpr uint32_t GPIOA = Gpio::base_of('A'), GPIOB = Gpio::base_of('B'), GPIOC = Gpio::base_of('C');
// These are bare offsets, unlike the RCC or ADC names, because the ports share one register
// layout. Add a port base to get an address: GPIOB + MODER is port B's mode register, while MODER
// alone is not a bus address.
inline constexpr uint32_t MODER = Gpio::MODER, PUPDR = Gpio::PUPDR, IDR = Gpio::IDR, ODR = Gpio::ODR, BSRR = Gpio::BSRR,
                          AFRL = Gpio::AFRL, BRR = Gpio::BRR, OSPEEDR = Gpio::OSPEEDR;
inline constexpr uint32_t EXTI = Exti::kBase;
inline constexpr uint32_t EXTI_FTSR1 = EXTI + Exti::FTSR1, EXTI_RTSR1 = EXTI + Exti::RTSR1, EXTI_FPR1 = EXTI + Exti::FPR1,
                          EXTI_RPR1 = EXTI + Exti::RPR1, EXTI_EXTICR1 = EXTI + Exti::EXTICR1, EXTI_IMR1 = EXTI + Exti::IMR1;
inline constexpr uint32_t ADC = Adc::kBase;
inline constexpr uint32_t ADC_ISR = ADC + Adc::ISR, ADC_CR = ADC + Adc::CR, ADC_CFGR1 = ADC + Adc::CFGR1,
                          ADC_CFGR2 = ADC + Adc::CFGR2, ADC_SMPR = ADC + Adc::SMPR, ADC_CHSELR = ADC + Adc::CHSELR,
                          ADC_DR = ADC + Adc::DR, ADC_AWD1TR = ADC + Adc::AWD1TR;
inline constexpr uint32_t DMA1 = Dma::kBase;
// The channel 1 names use the model's direct offsets. DMA_CCR2 is composed from channel_base(2)
// and the offset of CCR within a channel, which is the pattern to follow for further channels.
inline constexpr uint32_t DMA_ISR = DMA1 + Dma::ISR, DMA_IFCR = DMA1 + Dma::IFCR, DMA_CCR1 = DMA1 + Dma::CCR1,
                          DMA_CNDTR1 = DMA1 + Dma::CNDTR1, DMA_CPAR1 = DMA1 + Dma::CPAR1, DMA_CMAR1 = DMA1 + Dma::CMAR1,
                          DMA_CCR2 = DMA1 + Dma::channel_base(2) + Dma::CCR;
inline constexpr uint32_t DMAMUX_C0CR = Dmamux::kBase + Dmamux::C0CR;
inline constexpr uint32_t TIM2 = Tim2::kBase;
inline constexpr uint32_t TIM_CR1 = TIM2 + Tim2::CR1, TIM_DIER = TIM2 + Tim2::DIER, TIM_SR = TIM2 + Tim2::SR,
                          TIM_EGR = TIM2 + Tim2::EGR, TIM_CCMR1 = TIM2 + Tim2::CCMR1, TIM_CCER = TIM2 + Tim2::CCER,
                          TIM_CNT = TIM2 + Tim2::CNT, TIM_PSC = TIM2 + Tim2::PSC, TIM_ARR = TIM2 + Tim2::ARR,
                          TIM_CCR2 = TIM2 + Tim2::CCR2;
inline constexpr uint32_t SYST_CSR = SysTick::kBase + SysTick::CSR, SYST_RVR = SysTick::kBase + SysTick::RVR,
                          SYST_CVR = SysTick::kBase + SysTick::CVR;
inline constexpr uint32_t NVIC_ISER = Nvic::kBase + Nvic::ISER, NVIC_ICER = Nvic::kBase + Nvic::ICER,
                          NVIC_ISPR = Nvic::kBase + Nvic::ISPR, NVIC_ICPR = Nvic::kBase + Nvic::ICPR,
                          NVIC_IPR0 = Nvic::kBase + Nvic::IPR0;
inline constexpr uint32_t SCB_CPUID = Scb::kBase + Scb::CPUID, SCB_ICSR = Scb::kBase + Scb::ICSR,
                          SCB_AIRCR = Scb::kBase + Scb::AIRCR, SCB_CCR = Scb::kBase + Scb::CCR,
                          SCB_SHPR3 = Scb::kBase + Scb::SHPR3;
}  // namespace reg

// GoogleTest constructs a new fixture object for each test, so register state, time and faults do
// not carry over from one test to the next.
class ChipTest : public ::testing::Test {
protected:
    // The board's pull-ups on the button lines, as the board wires them.
    ChipTest() {
        // Runs before the test body, so inputs with a board pull-up already have it when a test
        // first reads them. Pins without the flag are left as the chip starts them.
        for (const sim::wiring::PinWire& wire : sim::wiring::kPins)
            if (wire.board_pull_up) chip.set_board_pull(wire.pin, true);
    }

    // The clock tree the firmware sets up: HSI16 -> PLL (x8 /2) = 64 MHz,
    // two flash wait states, every peripheral clock on.
    void run_at_64mhz() {
        // The wait states go in before the clock is raised, since flash needs them at 64 MHz; the
        // order of the four writes matters.
        write(reg::FLASH_ACR, 0x0000'0702);  // LATENCY 2, prefetch, cache
        // The PLL is configured while it is still off. HSI16 gives 16 MHz, times 8 is 128 MHz,
        // divided by 2 is 64 MHz.
        write(reg::RCC_PLLCFGR, 0x3000'0802);
        // Read, then write back with bit 24 added, so that the oscillator feeding the PLL keeps
        // its enable bit.
        write(reg::RCC_CR, chip.read32(reg::RCC_CR) | (1u << 24));
        // The switch to the PLL comes last, when it is configured and turned on.
        write(reg::RCC_CFGR, 2);
        // A failed ASSERT returns from this helper only; the test is marked failed, but its body
        // goes on.
        ASSERT_EQ(chip.clocks().hclk, 64'000'000u);
    }
    // Separate from run_at_64mhz, which writes none of these enable registers. They are
    // whole-register writes, so enable bits a test set earlier are replaced, not added to.
    void enable_clocks() {
        write(reg::RCC_IOPENR, 0x7);
        write(reg::RCC_AHBENR, 0x101);
        write(reg::RCC_APBENR1, (1u << 0) | (1u << 28));
        write(reg::RCC_APBENR2, (1u << 0) | (1u << 20));
    }
    // Checks for a fault after the store, so a bad access is reported at the write that caused it,
    // with the chip's own message.
    void write(uint32_t address, uint32_t value) {
        chip.write32(address, value);
        ASSERT_FALSE(chip.faulted()) << chip.fault_message();
    }
    // Makes no fault check, unlike write; a test that expects a read to succeed or fault has to
    // look at chip.faulted() itself.
    uint32_t read(uint32_t address) { return chip.read32(address); }
    // Takes a duration in picoseconds, not a point in time; it is added to the chip's present
    // time.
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
    // Returns copies in the order they were reported. Changes that arrive later are not in the
    // result, so call it again after advancing.
    std::vector<Change> of(sim::Pin pin) const {
        std::vector<Change> out;
        for (const Change& c : changes)
            if (c.pin == pin) out.push_back(c);
        return out;
    }
    std::vector<Change> changes;
};

}  // namespace simtest
