/*
 * One table pairs each fault name with its flag, so setting by name and listing the names cannot
 * disagree.
 */
#include "chip_faults.h"

namespace sim {

namespace {
struct Named {
    const char* name;
    bool ChipFaults::*flag;
};
// A flag without a row here cannot be set by name.
constexpr Named kFaults[] = {
    {"pll-lock", &ChipFaults::pll_lock},
    {"regulator", &ChipFaults::regulator},
    {"adc-ready", &ChipFaults::adc_ready},
    {"adc-channel-config", &ChipFaults::adc_channel_config},
};
}  // namespace

bool ChipFaults::set(std::string_view name) {
    for (const Named& f : kFaults) {
        if (name == f.name) {
            // Other flags keep their values, so successive calls add up.
            this->*f.flag = true;
            return true;
        }
    }
    return false;
}

std::string ChipFaults::names() {
    std::string out;
    for (const Named& f : kFaults) {
        if (!out.empty()) out += ", ";
        out += f.name;
    }
    return out;
}

}  // namespace sim
