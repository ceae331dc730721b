// The run's summary as JSON: time and cycles, the capture cycles by view,
// the panel traffic and its problems, the generator and the stack.
#pragma once

#include <string>

#include "board/probe.h"
#include "machine.h"
#include "devices/panel.h"

namespace sim {

struct RunSummary {
    Picos simulated = 0;
    double wall_seconds = 0;
    MachineStats stats;
    ProbeStats probe;
    bool fault = false;
    std::string fault_message;
};

std::string summary_json(const RunSummary& summary, const Panel& panel);

struct CycleFigures {
    size_t count = 0;
    uint64_t min = 0, median = 0, max = 0;  // median: the lower middle of an even count
};
CycleFigures cycle_figures(const std::vector<uint64_t>& cycles);

std::string json_string(const std::string& text);

}  // namespace sim
