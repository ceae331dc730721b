// The command line of scope-sim, parsed into what one run needs.
//
// Every option is a row of one table (kOptions in run_options.cpp): its name,
// the name of its value (none for a switch), a line of help, and what it sets.
// `--option value` and `--option=value` are the same. `--help` prints the table.
#pragma once

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "app/scenario.h"
#include "devices/analog_sources.h"
#include "devices/buttons.h"
#include "machine.h"
#include "output/vcd_writer.h"
#include "output/glass_image.h"

namespace sim {

enum class ShotFormat { Png, Pbm, Terminal };

struct Shot {
    Picos at;
    std::string path;  // "-" for the terminal
    ShotFormat format;
    SourceLine origin;  // the scenario line, or line 0 for the command line
};

// Where --serve listens.
struct ServeAddress {
    std::string host = "127.0.0.1";
    int port = 0;  // 0: any free port
};

inline constexpr Picos kDefaultRun = kPicosPerSecond;
inline constexpr Picos kMaxBounce = 100 * kPicosPerMs;

struct RunOptions {
    std::optional<std::string> elf;  // unset: the caller's default
    Picos run = kDefaultRun;
    bool run_given = false;
    std::string mic_spec, wave_spec;  // empty: input left at 0 V
    std::optional<SignalSource> mic, wave;
    std::vector<Press> presses;
    Picos bounce = 0;
    std::vector<Shot> shots;  // in time order (stable for equal times)
    std::optional<std::string> png, pbm, vcd, stats, profile;
    VcdOptions vcd_window;  // --vcd-from, --vcd-to, --vcd-pins
    bool gtkw = false;      // a GTKWave save file beside the trace
    int png_scale = 4;
    bool term = false;
    // Unset: chosen by the width of the terminal the pictures go to.
    std::optional<TermStyle> term_style;

    // The scenario files (--script, a folder: its .scenario files), and the
    // one this run plays (set when there is one): its mid-run source changes
    // and its expectations; `update` writes the expected pictures instead of
    // comparing. `junit`: the report of the expectations.
    std::vector<std::string> scripts;
    std::optional<std::string> script;
    std::optional<std::string> junit;
    std::vector<SourceChange> input_changes;  // at > 0, in time order
    std::vector<Expectation> expectations;    // in time order
    bool update = false;

    // Live mode: the glass in the terminal, paced to real time times `speed`
    // (nullopt: as fast as it goes).
    bool live = false;
    std::optional<double> speed = 1.0;

    ChipFaults faults;  // --inject: set-up steps of the chip that never complete
    CoreKind core = CoreKind::Builtin;  // --core
    bool lockstep = false;              // --lockstep: the builtin core checked against the Unicorn engine
    // --gdb PORT: the gdb stub on 127.0.0.1:PORT (0: a free port, printed);
    // the image waits at the reset vector for gdb unless --gdb-nowait.
    std::optional<uint16_t> gdb_port;
    bool gdb_nowait = false;
    // --stlink [ADDR:]PORT: the virtual ST-Link there (127.0.0.1 by default);
    // the image waits at the reset vector for a probe unless --stlink-nowait.
    // While a probe runs the core, the board is paced to `speed` times real time.
    std::optional<ServeAddress> stlink;
    bool stlink_nowait = false;
    // --erased: the board starts with its flash erased (the image's symbols
    // are still read from the ELF), for a debugger to program it.
    bool erased = false;
    bool help = false;
    bool version = false;
    std::vector<std::string> arguments;  // as given, for the summary
    std::vector<std::string> given;      // the options given, by their long names
    bool was_given(const std::string& option) const {
        return std::find(given.begin(), given.end(), option) != given.end();
    }
    std::optional<ServeAddress> serve;  // the front panel in a browser instead of a run of fixed length
};

// Parses the arguments after the program name. Signal arguments are parsed (and
// WAV files read) and a scenario file is read and checked here, so every bad
// argument is found before the image is loaded. On failure returns nullopt
// with a one-line reason in `error`.
std::optional<RunOptions> parse_arguments(const std::vector<std::string>& args, std::string& error);

// "PORT", "ADDR:PORT" or "[IPV6]:PORT"; the address defaults to 127.0.0.1.
// `option` names the option in the error.
std::optional<ServeAddress> parse_serve_address(const std::string& text, std::string& error,
                                                const std::string& option = "--serve");

// Adds a scenario to options parsed from the command line: the command line's
// own values of single settings (run, sources at time 0, bounce, vcd, stats)
// win, its presses and shots join the scenario's.
bool merge_scenario(RunOptions& options, Scenario scenario, std::string& error);

// Makes `options` the run of the scenario file `file` (read, merged and
// checked as parse_arguments does for one): for each of several.
bool add_scenario(RunOptions& options, const std::string& file, std::string& error);

// The GTKWave save file written beside a trace: "t.vcd" -> "t.gtkw".
std::string gtkw_path(const std::string& vcd);

// The usage line and one line per option.
std::string usage_text();
std::string version_text();

}  // namespace sim
