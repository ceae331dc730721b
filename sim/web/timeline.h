// What the front panel page shows of the board's recent lines, computed from
// a recording (line_recorder.h) on the server's own threads: the timeline of
// a window (the pins as levels per column, exact edges where they are few,
// the inputs' volts per column, the link's bytes), a measurement of one wire
// between two times, and the window as a VCD.
#pragma once

#include <optional>
#include <string>

#include "web/line_recorder.h"

namespace sim::web {

// A pin's exact edges are sent when the window holds at most this many.
inline constexpr size_t kExactEdges = 2000;
inline constexpr int kMaxColumns = 4096;

// {"from", "to", "begin", "end", "columns",
//  "pins": [{"name", "part", "levels": "01x?..." a char per column (x: both
//            levels in it, ?: not known), "initial": 0|1|null,
//            "edges": [[ps after from, level], ...] or null (too many)}],
//  "inputs": [{"name", "label", "min": [mV...], "max": [mV...]}] (null: no sample yet),
//  "bytes": [[column, count, "c:AE d:00 ..." the first few]]}
std::string timeline_json(const LineRecording& recording, Picos from, Picos to, int columns);

// One wire (a pin's trace name) between `from` and `to`: its rising and
// falling edges, the time it was high, and over the whole periods between
// its first and last rising edge, the period and the duty. nullopt: no such wire.
std::optional<std::string> measure_json(const LineRecording& recording, const std::string& wire, Picos from, Picos to);

// The recording from `from` to `to` as a VCD file at `path` (the writer of
// --vcd: the same wires, scopes and initial values). False and a one-line
// reason on failure.
bool write_recording_vcd(const LineRecording& recording, Picos from, Picos to, const std::string& path,
                         std::string& error);

}  // namespace sim::web
