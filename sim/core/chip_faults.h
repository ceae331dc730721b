// Set-up steps of the chip that can be made never to complete, to see how
// the image copes with a chip that refuses: each is a flag the model behind
// the step looks at. All off is the healthy chip.
#pragma once

#include <string>
#include <string_view>

namespace sim {

struct ChipFaults {
    bool pll_lock = false;            // RCC: PLLRDY never rises
    bool regulator = false;           // PWR: VOSF stays set, the core voltage never settles
    bool adc_ready = false;           // ADC: ADRDY never rises after ADEN
    bool adc_channel_config = false;  // ADC: CCRDY never rises after a channel change

    // Sets the fault named `name` ("pll-lock", "regulator", "adc-ready",
    // "adc-channel-config"); false for a name not in that list.
    bool set(std::string_view name);
    // The valid names, comma separated, for error messages.
    static std::string names();
    bool any() const { return pll_lock || regulator || adc_ready || adc_channel_config; }
};

}  // namespace sim
