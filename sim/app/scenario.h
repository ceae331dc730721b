// Scenario files: a run of the board and what it must show, one command a line.
//
//   # comment (also after a command); blank lines are ignored
//   0        mic sine:1000:1          the source on "Mic" from that time on
//   0        wave loopback:200        the same for "Wave"
//   400ms    press D 600ms            a button, optional hold (default 600ms)
//   1.4s     shot roll.png            .png, .pbm, or - for the terminal
//   1.4s     expect glass roll.pbm    the glass equals this 128 x 64 PBM
//   1.4s     expect region X Y W H label.pbm   that part of the glass equals the PBM
//   2s       expect stats panel.timing_faults == 0   a field of the JSON summary
//   0        bounce 2ms               contact bounce (at time 0 only)
//   0        vcd trace.vcd            trace of the digital lines (at time 0 only)
//   0        stats summary.json       the JSON summary at the end (at time 0 only)
//   run 3s                            the length of the run
//
// Every command but `run` starts with an absolute simulated time; commands at
// the same time apply in file order. Paths are relative to the file's folder.
// The whole file is checked before anything runs: a syntax error names the
// file and the line.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "devices/analog_sources.h"
#include "devices/buttons.h"
#include "machine.h"

namespace sim {

enum class CompareOp { Equal, NotEqual, Less, LessEqual, Greater, GreaterEqual };

// A field of the summary compared with a value: a number, true, false or null.
struct StatsCheck {
    std::string name;  // dotted: "panel.timing_faults", "capture_cycles.sweep.count"
    CompareOp op = CompareOp::Equal;
    std::string value;  // as written
};

// Whether `actual` (a JSON scalar as written in the summary) passes the check.
bool stats_check_holds(const StatsCheck& check, const std::string& actual);
const char* compare_op_text(CompareOp op);

// Where a command came from, for messages: "FILE:LINE".
struct SourceLine {
    std::string file;
    int line = 0;
    std::string where() const { return file + ":" + std::to_string(line); }
};

struct Expectation {
    enum class Kind { Glass, Region, Stats };
    Kind kind = Kind::Glass;
    Picos at = 0;
    SourceLine origin;
    std::string path;  // Glass, Region: the expected PBM (resolved against the file's folder)
    int x = 0, y = 0, width = 0, height = 0;  // Region
    StatsCheck stats;                         // Stats
};

// A source switched on at a time: `channel` 0 is "Wave" (PA0), 4 is "Mic" (PA4).
struct SourceChange {
    Picos at = 0;
    int channel = 0;
    std::string spec;  // as resolved (a WAV path against the file's folder)
    SignalSource source;
    SourceLine origin;
};

struct ScenarioPress {
    Press press;
    SourceLine origin;
};

struct ScenarioShot {
    Picos at = 0;
    std::string path;  // resolved; "-" for the terminal
    SourceLine origin;
};

struct Scenario {
    std::string file;
    std::vector<SourceChange> sources;  // file order
    std::vector<ScenarioPress> presses;
    std::vector<ScenarioShot> shots;
    std::vector<Expectation> expectations;
    std::optional<Picos> bounce, run;
    std::optional<std::string> vcd, stats;
};

// What a scenario file may hold: a line (before its comment), commands, bytes.
inline constexpr size_t kMaxLineBytes = 8192;
inline constexpr size_t kMaxCommands = 100'000;
inline constexpr size_t kMaxScenarioBytes = size_t{16} << 20;

// An expectation as the file writes it, its picture by its file name:
// "expect glass roll.pbm", "expect stats panel.timing_faults == 0".
std::string expectation_text(const Expectation& expectation);

// Parses the text of a scenario file; `file` names it in messages and its
// folder is where relative paths start. On failure returns nullopt with
// "FILE:LINE: reason" in `error`.
std::optional<Scenario> parse_scenario(std::string_view text, const std::string& file, std::string& error);

// Reads and parses a file; a file that cannot be read gives the system's reason.
std::optional<Scenario> load_scenario(const std::string& file, std::string& error);

}  // namespace sim
