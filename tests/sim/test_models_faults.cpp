// Set-up steps of the chip made never to complete: each injected fault stops
// its own step and no other.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "chip_faults.h"
#include "chip_fixture.h"

namespace {

using namespace simtest;
using sim::kPicosPerUs;

// Runs each set-up step on a fresh chip three times: with no fault, with the faults of the other
// steps, and with its own. The first two runs must complete and the last must not. A table pairs a
// fault's name with a routine that starts the step and lets simulated time pass, and with a
// predicate that polls the status bit afterwards. Clocks go on after the faults are set and before
// the step runs.
void clocks_on(sim::Chip& chip) {
    chip.write32(reg::RCC_IOPENR, 0x7);
    chip.write32(reg::RCC_AHBENR, 0x101);
    chip.write32(reg::RCC_APBENR1, (1u << 0) | (1u << 28));
    chip.write32(reg::RCC_APBENR2, (1u << 0) | (1u << 20));
}

void adc_enabled(sim::Chip& chip) {
    chip.write32(reg::ADC_CFGR2, 2u << 30);
    chip.write32(reg::ADC_CR, 1u << 28);  // regulator on
    chip.advance_to(chip.now() + 20 * kPicosPerUs);
    // The write replaces the whole register, so the regulator bit is repeated beside ADEN.
    chip.write32(reg::ADC_CR, (1u << 28) | 1u);  // ADEN
    chip.advance_to(chip.now() + 10 * kPicosPerUs);  // 14 ADC clocks at 4 MHz: 3.5 us
}

struct StepCase {
    const char* fault;
    std::function<void(sim::Chip&)> step;
    // Whether the step completed, as the firmware polls it.
    std::function<bool(sim::Chip&)> done;
};

const StepCase kSteps[] = {
    {"pll-lock",
     [](sim::Chip& chip) {
         chip.write32(reg::RCC_PLLCFGR, 0x3000'0802);
         chip.write32(reg::RCC_CR, chip.read32(reg::RCC_CR) | (1u << 24));  // PLLON
         // A fixed wait rather than a polling loop: a step that never completes then ends as a
         // false predicate, not as a hang.
         chip.advance_to(chip.now() + 100 * kPicosPerUs);
     },
     [](sim::Chip& chip) { return (chip.read32(reg::RCC_CR) & (1u << 25)) != 0; }},  // PLLRDY
    {"regulator",
     [](sim::Chip& chip) {
         chip.write32(reg::PWR_CR1, 0x0000'0208);  // range 1
         chip.advance_to(chip.now() + 100 * kPicosPerUs);
     },
     [](sim::Chip& chip) { return (chip.read32(reg::PWR_SR2) & (1u << 10)) == 0; }},  // VOSF clear
    {"adc-ready", adc_enabled, [](sim::Chip& chip) { return (chip.read32(reg::ADC_ISR) & 1u) != 0; }},  // ADRDY
    {"adc-channel-config",
     [](sim::Chip& chip) {
         // ADRDY is not polled here, so this step still goes on to CCRDY when adc-ready is among
         // the other faults.
         adc_enabled(chip);
         chip.write32(reg::ADC_CHSELR, 1u);
         chip.advance_to(chip.now() + 10 * kPicosPerUs);
     },
     [](sim::Chip& chip) { return (chip.read32(reg::ADC_ISR) & (1u << 13)) != 0; }},  // CCRDY
};

TEST(InjectedFaults, EachStopsItsOwnStepAndNoOther) {
    for (const StepCase& c : kSteps) {
        sim::ChipFaults only, all_others;
        ASSERT_TRUE(only.set(c.fault)) << c.fault;
        for (const StepCase& other : kSteps) {
            // Through std::string the texts are compared; two const char* would compare addresses.
            if (std::string(other.fault) != c.fault) {
                ASSERT_TRUE(all_others.set(other.fault));
            }
        }
        for (const auto& [faults, completes] : {std::pair{sim::ChipFaults{}, true}, std::pair{all_others, true},
                                                std::pair{only, false}}) {
            sim::Chip chip;
            chip.set_faults(faults);
            clocks_on(chip);
            c.step(chip);
            ASSERT_FALSE(chip.faulted()) << c.fault << ": " << chip.fault_message();
            EXPECT_EQ(c.done(chip), completes) << c.fault << (completes ? " stopped a step it does not name" : " did not stop its step");
        }
    }
}

TEST(InjectedFaults, NamesAreTheOnesTheCommandLineTakes) {
    sim::ChipFaults faults;
    EXPECT_FALSE(faults.any());
    EXPECT_FALSE(faults.set("dma"));
    EXPECT_FALSE(faults.set("PLL-LOCK"));
    // The two refused names must have left nothing set.
    EXPECT_FALSE(faults.any());
    EXPECT_EQ(sim::ChipFaults::names(), "pll-lock, regulator, adc-ready, adc-channel-config");
}

}  // namespace
