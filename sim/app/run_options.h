// The command line of scope-sim, parsed into what one run needs.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "devices/analog_sources.h"
#include "devices/buttons.h"
#include "machine.h"

namespace sim {

enum class ShotFormat { Png, Pbm, Terminal };

struct Shot {
    Picos at;
    std::string path;  // "-" for the terminal
    ShotFormat format;
};

struct RunOptions {
    std::optional<std::string> elf;  // unset: the caller's default
    Picos run = kPicosPerSecond;
    std::string mic_spec, wave_spec;  // empty: input left at 0 V
    std::optional<SignalSource> mic, wave;
    std::vector<Press> presses;
    Picos bounce = 0;
    std::vector<Shot> shots;  // in time order (stable for equal times)
    std::optional<std::string> png, pbm, vcd, stats;
    bool term = false;
    bool help = false;
    // --gdb PORT: the gdb stub on 127.0.0.1:PORT (0: a free port, printed);
    // the image waits at the reset vector for gdb unless --gdb-nowait.
    std::optional<uint16_t> gdb_port;
    bool gdb_nowait = false;
};

// Parses the arguments after the program name. Signal arguments are parsed (and
// WAV files read) here, so every bad argument is found before the image is
// loaded. On failure returns nullopt with a one-line reason in `error`.
std::optional<RunOptions> parse_arguments(const std::vector<std::string>& args, std::string& error);

std::string usage_text();

}  // namespace sim
