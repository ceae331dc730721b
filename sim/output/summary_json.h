// The run's summary as JSON: time and cycles, the capture cycles by view,
// the panel traffic and its problems, the generator and the stack.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "board/press_log.h"
#include "board/probe.h"
#include "machine.h"
#include "devices/panel.h"

namespace sim {

// Raised when a field changes meaning or goes away (fields may be added
// without a change).
inline constexpr int kSummarySchemaVersion = 2;

// What the run was given.
struct RunInputs {
    std::string image;         // the ELF's path
    std::string image_sha256;  // hex digest of the ELF file ("" if unread)
    std::vector<std::string> arguments;
    std::string script;        // the scenario file, "" for none
};

struct RunSummary {
    RunInputs inputs;
    Picos simulated = 0;
    double wall_seconds = 0;
    MachineStats stats;
    ProbeStats probe;
    bool fault = false;
    std::string fault_message;
    std::string interrupted;  // the signal that stopped the run ("SIGINT"), empty if none
    // The firmware halted itself (spinning with interrupts masked): the
    // function it spins in (or its address when no symbol covers it), and when.
    std::optional<std::string> halted_in;
    Picos halted_when = 0;
    // The presses asked for and what became of them (the last kept of `press_count`).
    std::vector<PressRecord> presses;
    uint64_t press_count = 0;
};

std::string summary_json(const RunSummary& summary, const Panel& panel);

struct CycleFigures {
    size_t count = 0;
    uint64_t min = 0, median = 0, max = 0;  // median: the lower middle of an even count
};
CycleFigures cycle_figures(const CycleHistogram& cycles);

std::string json_string(const std::string& text);

// The scalar at a dotted path ("panel.timing_faults") of a JSON document as
// written (a number, true, false, null or a quoted string), or nullopt when
// there is no such field or it is an object or array.
std::optional<std::string> json_field(const std::string& json, const std::string& dotted);

// SHA-256 of a file's bytes as lower-case hex; "" if it cannot be read.
std::string file_sha256(const std::string& path);

}  // namespace sim
