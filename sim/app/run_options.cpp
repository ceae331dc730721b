#include "app/run_options.h"

#include <algorithm>

#include "devices/quantities.h"

namespace sim {
namespace {

bool ends_with(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::optional<ShotFormat> format_of(const std::string& path) {
    if (path == "-") return ShotFormat::Terminal;
    std::string lower = path;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (ends_with(lower, ".png") && lower.size() > 4) return ShotFormat::Png;
    if (ends_with(lower, ".pbm") && lower.size() > 4) return ShotFormat::Pbm;
    return std::nullopt;
}

}  // namespace

std::string usage_text() {
    return "usage: scope-sim [--elf FILE] [--run DURATION] [--mic SIGNAL] [--wave SIGNAL]\n"
           "                 [--press BUTTON@TIME[:HOLD]]... [--bounce DURATION]\n"
           "                 [--shot TIME:FILE.png|FILE.pbm|-]... [--png FILE] [--pbm FILE] [--term]\n"
           "                 [--vcd FILE] [--stats FILE] [--gdb PORT [--gdb-nowait]]\n"
           "  DURATION: 250ms, 2s, 1500us, 10ns (default run 1s)\n"
           "  SIGNAL:   dc:V | sine:HZ:AMPL[:OFFSET] | square:HZ:AMPL[:OFFSET] | triangle:HZ:AMPL[:OFFSET]\n"
           "            | noise:AMPL:SEED[:OFFSET] | wav:FILE | loopback[:CUTOFF_HZ]   (OFFSET default 1.65)\n"
           "  BUTTON:   OK, L, R, U, D (hold default 600ms)\n"
           "  --mic feeds PA4 (ADC channel 4), --wave PA0 (channel 0)\n"
           "  --gdb PORT: gdb remote stub on 127.0.0.1:PORT (0: any free port); the image waits at\n"
           "            the reset vector for gdb to attach, or runs at once with --gdb-nowait\n"
           "  exit status: 0 run completed, 1 the machine stopped on a fault, 2 bad arguments or files\n";
}

std::optional<RunOptions> parse_arguments(const std::vector<std::string>& args, std::string& error) {
    RunOptions options;
    bool run_given = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        const auto value = [&]() -> std::optional<std::string> {
            if (i + 1 >= args.size()) {
                error = "option " + arg + " needs a value";
                return std::nullopt;
            }
            return args[++i];
        };
        if (arg == "--help" || arg == "-h") {
            options.help = true;
        } else if (arg == "--term") {
            options.term = true;
        } else if (arg == "--gdb-nowait") {
            options.gdb_nowait = true;
        } else if (arg == "--gdb") {
            const auto v = value();
            if (!v) return std::nullopt;
            const bool digits = !v->empty() && v->size() <= 5 &&
                                std::all_of(v->begin(), v->end(), [](char c) { return c >= '0' && c <= '9'; });
            if (!digits || std::stoul(*v) > 65535) {
                error = "--gdb " + *v + ": not a TCP port (0 to 65535)";
                return std::nullopt;
            }
            options.gdb_port = static_cast<uint16_t>(std::stoul(*v));
        } else if (arg == "--elf" || arg == "--png" || arg == "--pbm" || arg == "--vcd" || arg == "--stats") {
            const auto v = value();
            if (!v) return std::nullopt;
            if (v->empty()) {
                error = "option " + arg + " needs a file name";
                return std::nullopt;
            }
            if (arg == "--png" && format_of(*v) != ShotFormat::Png) {
                error = "--png " + *v + ": file name must end in .png";
                return std::nullopt;
            }
            if (arg == "--pbm" && format_of(*v) != ShotFormat::Pbm) {
                error = "--pbm " + *v + ": file name must end in .pbm";
                return std::nullopt;
            }
            (arg == "--elf" ? options.elf : arg == "--png" ? options.png : arg == "--pbm" ? options.pbm
                                          : arg == "--vcd" ? options.vcd : options.stats) = *v;
        } else if (arg == "--run" || arg == "--bounce") {
            const auto v = value();
            if (!v) return std::nullopt;
            const auto d = parse_duration(*v);
            if (!d) {
                error = arg + " " + *v + ": not a duration (e.g. 250ms, 2s, 1500us)";
                return std::nullopt;
            }
            if (arg == "--run") {
                if (*d == 0) {
                    error = "--run " + *v + ": the run must last longer than 0";
                    return std::nullopt;
                }
                options.run = *d;
                run_given = true;
            } else {
                if (*d > 100 * kPicosPerMs) {
                    error = "--bounce " + *v + ": at most 100ms";
                    return std::nullopt;
                }
                options.bounce = *d;
            }
        } else if (arg == "--mic" || arg == "--wave") {
            const auto v = value();
            if (!v) return std::nullopt;
            std::string why;
            auto source = parse_signal(*v, why);
            if (!source) {
                error = arg + ": " + why;
                return std::nullopt;
            }
            (arg == "--mic" ? options.mic : options.wave) = std::move(*source);
            (arg == "--mic" ? options.mic_spec : options.wave_spec) = *v;
        } else if (arg == "--press") {
            const auto v = value();
            if (!v) return std::nullopt;
            std::string why;
            auto press = parse_press(*v, why);
            if (!press) {
                error = "--press: " + why;
                return std::nullopt;
            }
            options.presses.push_back(*press);
        } else if (arg == "--shot") {
            const auto v = value();
            if (!v) return std::nullopt;
            const size_t colon = v->find(':');
            if (colon == std::string::npos) {
                error = "--shot " + *v + ": expected TIME:FILE.png, TIME:FILE.pbm or TIME:-";
                return std::nullopt;
            }
            const auto at = parse_duration(v->substr(0, colon));
            if (!at) {
                error = "--shot " + *v + ": bad time '" + v->substr(0, colon) + "'";
                return std::nullopt;
            }
            const std::string path = v->substr(colon + 1);
            const auto format = format_of(path);
            if (!format) {
                error = "--shot " + *v + ": file must end in .png or .pbm, or be - for the terminal";
                return std::nullopt;
            }
            options.shots.push_back({*at, path, *format});
        } else {
            error = "unknown argument '" + arg + "' (see --help)";
            return std::nullopt;
        }
    }
    if (options.gdb_nowait && !options.gdb_port) {
        error = "--gdb-nowait needs --gdb PORT";
        return std::nullopt;
    }
    std::stable_sort(options.shots.begin(), options.shots.end(),
                     [](const Shot& a, const Shot& b) { return a.at < b.at; });
    if (!options.shots.empty() && options.shots.back().at > options.run) {
        error = "--shot at " + format_duration(options.shots.back().at) + " is after the end of the run (" +
                format_duration(options.run) + (run_given ? "" : ", the default") + ")";
        return std::nullopt;
    }
    return options;
}

}  // namespace sim
