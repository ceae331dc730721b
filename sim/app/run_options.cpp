/*
 * Turns the command line, and a scenario file if one is named, into one checked RunOptions.
 * Arguments are looked up in a table whose rows hold both the help text and the function that
 * stores the value, so parsing and usage_text draw on the same list. parse_arguments then refuses
 * options that clash and expands folders of scenarios. With at most one scenario it goes on to
 * prepare_run, which merges the file first and checks afterwards, because a scenario can set the
 * run's length and add shots; with several it loads none, and add_scenario does that work for one
 * file. Failures come back as false or nullopt with a reason in `error`.
 */
#include "app/run_options.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <functional>

#include "devices/quantities.h"
#include "output/atomic_file.h"

#ifndef SCOPE_SIM_VERSION
// A definition from the build takes precedence and must expand to a string, since version_text
// joins it to other text. Without one the version line reads "scope-sim unknown".
#define SCOPE_SIM_VERSION "unknown"
#endif

namespace sim {
namespace {

// The size test comes first because the subtraction is unsigned: a text shorter than the suffix
// would wrap round to a huge position and compare would throw.
bool ends_with(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Only the lower-case copy is compared, so "Roll.PNG" counts as a PNG while the path itself keeps
// its case. Nullopt means no known suffix, and callers turn that into their own message.
std::optional<ShotFormat> format_of(const std::string& path) {
    if (path == "-") return ShotFormat::Terminal;
    std::string lower = path;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // The length test refuses a bare ".png", which is a suffix with no name before it.
    if (ends_with(lower, ".png") && lower.size() > 4) return ShotFormat::Png;
    if (ends_with(lower, ".pbm") && lower.size() > 4) return ShotFormat::Pbm;
    return std::nullopt;
}

// What a row of the table does with its value ("" for a switch). False and a
// one-line reason in `error` when the value is bad.
using Apply = std::function<bool(RunOptions&, const std::string& value, std::string& error)>;

// One row of the table. `value` decides how parse_arguments reads the option: with a name there, a
// value is required; with nullptr, a value given by "=" is refused and `apply` receives "".
struct OptionSpec {
    const char* name;
    const char* value;  // name of the value in the help, nullptr for a switch
    const char* help;
    Apply apply;
};

// An empty name can arrive as "--stats=" and is refused here, leaving the slot as it was. When an
// option is repeated, the last name replaces the earlier one.
bool set_file(std::optional<std::string>& slot, const char* option, const std::string& v, std::string& error) {
    if (v.empty()) {
        error = std::string("option ") + option + " needs a file name";
        return false;
    }
    slot = v;
    return true;
}

// A device or a pipe (/dev/stdout), not a file with a name of its own.
bool is_stream(const std::string& path) {
    // A name that does not exist yet is no stream unless is_device_name says so, because stat
    // fails on it. Folders are left out as well, so they still have to pass the suffix rule in
    // set_picture.
    struct stat st {};
    return is_device_name(path) || (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode));
}

// A picture's format comes from its name's suffix; standard output (-) and
// streams take the option's.
bool set_picture(std::optional<std::string>& slot, const char* option, ShotFormat format, const std::string& v,
                 std::string& error) {
    if (!set_file(slot, option, v, error)) return false;
    // This must come before the suffix test: format_of gives Terminal for "-" and nothing for a
    // name such as /dev/stdout, so both would be refused below although the option already settles
    // the format.
    if (v == kStandardStream || is_stream(v)) return true;
    // An unknown suffix gives nullopt, which also differs from `format`, so this one comparison
    // catches both "a.txt" and a .pbm name given to --png.
    if (format_of(v) != format) {
        error = std::string(option) + " " + v + ": file name must end in " + (format == ShotFormat::Png ? ".png" : ".pbm");
        return false;
    }
    return true;
}

// The parser's reason goes into a local string first, so that the message can open with the option
// and the text that was typed. The slot changes only on success.
bool set_duration(Picos& slot, const char* option, const std::string& v, std::string& error) {
    std::string why;
    const auto d = parse_duration(v, why);
    if (!d) {
        error = std::string(option) + " " + v + ": " + why;
        return false;
    }
    slot = *d;
    return true;
}

// A repeated --vcd-pins replaces the earlier list, because the wires are cleared first.
bool set_vcd_wires(VcdOptions& window, const std::string& v, std::string& error) {
    window.wires.clear();
    // For "PA1_PWM,PB0_OK" (14 characters) the first comma is at 7, so the next name starts at 8;
    // no comma follows, the end is taken as 14, and start becomes 15, which ends the loop. The
    // test is <= so that an empty list or a trailing comma still yields an empty name for is_wire
    // to judge, instead of being passed over.
    for (size_t start = 0; start <= v.size();) {
        const size_t comma = std::min(v.find(',', start), v.size());
        const std::string wire = v.substr(start, comma - start);
        if (!VcdWriter::is_wire(wire)) {
            error = "--vcd-pins: no wire '" + wire + "' (" + VcdWriter::wire_names() + ")";
            return false;
        }
        window.wires.push_back(wire);
        start = comma + 1;
    }
    return true;
}

// Channel 4 is the Mic input and any other value is taken as Wave. The text is kept beside the
// parsed source for two readers: merge_scenario takes a non-empty spec as "already set", and the
// check of the run's files finds a WAV file's name in it.
bool set_source(RunOptions& o, int channel, const char* option, const std::string& v, std::string& error) {
    std::string why;
    auto source = parse_signal(v, why);
    if (!source) {
        error = std::string(option) + ": " + why;
        return false;
    }
    (channel == 4 ? o.mic : o.wave) = std::move(*source);
    (channel == 4 ? o.mic_spec : o.wave_spec) = v;
    return true;
}

// Built on the first call and kept for the life of the program, so the pointers that find_option
// returns stay valid.
const std::vector<OptionSpec>& options_table() {
    // Static, and made before the table, because the --inject row keeps only a pointer into this
    // string.
    static const std::string kInjectHelp =
        "a set-up step of the chip never completes: " + ChipFaults::names() + "; repeatable";
    static const std::vector<OptionSpec> kOptions = {
        {"--elf", "FILE", "the firmware image (default: firmware.elf beside the program, else build/target/firmware.elf)",
         [](RunOptions& o, const std::string& v, std::string& e) { return set_file(o.elf, "--elf", v, e); }},
        {"--run", "DURATION", "simulated time to run (default 1s; 0 runs nothing)",
         [](RunOptions& o, const std::string& v, std::string& e) {
             // Records that the length was asked for, even when it equals the default:
             // merge_scenario then leaves it alone, and check_times does not call it the default.
             o.run_given = true;
             return set_duration(o.run, "--run", v, e);
         }},
        {"--mic", "SIGNAL", "the source on the input labelled Mic (PA4, ADC channel 4)",
         [](RunOptions& o, const std::string& v, std::string& e) { return set_source(o, 4, "--mic", v, e); }},
        {"--wave", "SIGNAL", "the source on the input labelled Wave (PA0, ADC channel 0)",
         [](RunOptions& o, const std::string& v, std::string& e) { return set_source(o, 0, "--wave", v, e); }},
        {"--press", "BUTTON@TIME[:HOLD]", "press OK, L, R, U or D at TIME for HOLD (default 600ms); repeatable",
         [](RunOptions& o, const std::string& v, std::string& e) {
             std::string why;
             auto press = parse_press(v, why);
             if (!press) {
                 e = "--press: " + why;
                 return false;
             }
             // Nothing is compared with the run's length here, since --run may come later on the
             // command line or from the scenario; check_times does it once everything is known.
             o.presses.push_back(*press);
             return true;
         }},
        {"--bounce", "DURATION", "contact bounce on every press and release (at most 100ms)",
         [](RunOptions& o, const std::string& v, std::string& e) {
             if (!set_duration(o.bounce, "--bounce", v, e)) return false;
             if (o.bounce > kMaxBounce) {
                 e = "--bounce " + v + ": at most 100ms";
                 return false;
             }
             return true;
         }},
        {"--shot", "TIME:FILE", "the glass at TIME as FILE.png, FILE.pbm, or - for the terminal; repeatable",
         [](RunOptions& o, const std::string& v, std::string& e) {
             // The first colon splits, so a file name may contain others: "2s:a:b.png" is the time
             // 2s and the file "a:b.png".
             const size_t colon = v.find(':');
             if (colon == std::string::npos) {
                 e = "--shot " + v + ": expected TIME:FILE.png, TIME:FILE.pbm or TIME:-";
                 return false;
             }
             std::string why;
             const auto at = parse_duration(v.substr(0, colon), why);
             if (!at) {
                 e = "--shot " + v + ": bad time '" + v.substr(0, colon) + "': " + why;
                 return false;
             }
             const std::string path = v.substr(colon + 1);
             const auto format = format_of(path);
             if (!format) {
                 e = "--shot " + v + ": file must end in .png or .pbm, or be - for the terminal";
                 return false;
             }
             // The empty origin marks a shot from the command line. check_times looks at the
             // origin's line number to choose between naming "--shot" and naming a place in the
             // scenario.
             o.shots.push_back({*at, path, *format, {}});
             return true;
         }},
        {"--png", "FILE", "the glass at the end of the run as a PNG (- for standard output)",
         [](RunOptions& o, const std::string& v, std::string& e) {
             return set_picture(o.png, "--png", ShotFormat::Png, v, e);
         }},
        {"--pbm", "FILE", "the glass at the end of the run as a PBM, the exact 128 x 64 pixels (- for standard output)",
         [](RunOptions& o, const std::string& v, std::string& e) {
             return set_picture(o.pbm, "--pbm", ShotFormat::Pbm, v, e);
         }},
        {"--png-scale", "N", "PNG pixels per glass pixel, 1 to 16 (default 4)",
         [](RunOptions& o, const std::string& v, std::string& e) {
             const auto n = parse_number(v);
             // The range is tested before the cast, so the conversion to int cannot overflow. The
             // last comparison refuses fractions: 4.5 becomes 4, which differs.
             if (!n || *n < 1 || *n > 16 || *n != static_cast<int>(*n)) {
                 e = "--png-scale " + v + ": a whole number from 1 to 16";
                 return false;
             }
             o.png_scale = static_cast<int>(*n);
             return true;
         }},
        {"--term", nullptr, "the glass at the end of the run in the terminal",
         [](RunOptions& o, const std::string&, std::string&) { return o.term = true; }},
        {"--term-style", "STYLE", "blocks (130 columns) or braille (66 columns); default: braille on narrower terminals",
         [](RunOptions& o, const std::string& v, std::string& e) {
             if (v != "blocks" && v != "braille") {
                 e = "--term-style " + v + ": blocks or braille";
                 return false;
             }
             o.term_style = v == "blocks" ? TermStyle::Blocks : TermStyle::Braille;
             return true;
         }},
        {"--vcd", "FILE", "trace of the lines and inputs (value change dump; - for standard output)",
         [](RunOptions& o, const std::string& v, std::string& e) { return set_file(o.vcd, "--vcd", v, e); }},
        {"--vcd-from", "TIME", "with --vcd: trace from TIME on (the levels at TIME first)",
         [](RunOptions& o, const std::string& v, std::string& e) {
             return set_duration(o.vcd_window.from, "--vcd-from", v, e);
         }},
        {"--vcd-to", "TIME", "with --vcd: trace up to TIME",
         [](RunOptions& o, const std::string& v, std::string& e) {
             // emplace makes the optional hold a value for set_duration to fill. Being set is
             // distinct from being 0, so "--vcd-to 0" reaches the window check in prepare_run and
             // is refused there.
             return set_duration(o.vcd_window.to.emplace(), "--vcd-to", v, e);
         }},
        {"--vcd-pins", "WIRE,...", "with --vcd: trace only these wires (PA15_SCK, PA1_PWM, PB0_OK, ...)",
         [](RunOptions& o, const std::string& v, std::string& e) { return set_vcd_wires(o.vcd_window, v, e); }},
        {"--gtkw", nullptr, "with --vcd: a GTKWave save file beside the trace (FILE.gtkw), its wires grouped by part",
         [](RunOptions& o, const std::string&, std::string&) { return o.gtkw = true; }},
        {"--stats", "FILE", "JSON summary of the run (- for standard output)",
         [](RunOptions& o, const std::string& v, std::string& e) { return set_file(o.stats, "--stats", v, e); }},
        {"--inject", "FAULT", kInjectHelp.c_str(),
         [](RunOptions& o, const std::string& v, std::string& e) {
             if (o.faults.set(v)) return true;
             e = "--inject " + v + ": no such fault (valid: " + ChipFaults::names() + ")";
             return false;
         }},
        {"--core", "CORE", "the CPU core: builtin (the default, our own) or unicorn (the reference engine)",
         [](RunOptions& o, const std::string& v, std::string& e) {
             // Names are compared through core_name, so the spelling accepted here is the one that
             // function gives for each core.
             if (v == core_name(CoreKind::Builtin)) o.core = CoreKind::Builtin;
             else if (v == core_name(CoreKind::Unicorn)) o.core = CoreKind::Unicorn;
             else e = "--core " + v + ": no such core (valid: builtin, unicorn)";
             // Success is read from the message itself, so `e` has to be empty when this row is
             // applied.
             return e.empty();
         }},
        {"--lockstep", nullptr, "check the builtin core against the Unicorn engine, instruction by instruction (slow); exit 4 at the first difference",
         [](RunOptions& o, const std::string&, std::string&) { return o.lockstep = true; }},
        {"--profile", "FILE", "profile of the run by function, in the callgrind format (- for standard output)",
         [](RunOptions& o, const std::string& v, std::string& e) { return set_file(o.profile, "--profile", v, e); }},
        {"--script", "FILE", "run a scenario file (- for standard input; a folder: its .scenario files); repeatable; "
                             "exit 3 when an expectation fails",
         [](RunOptions& o, const std::string& v, std::string& e) {
             // A temporary slot lets set_file do its check for an empty name, while the option
             // itself collects a list. Folders are still plain names at this point; expand_folders
             // opens them later.
             std::optional<std::string> file;
             if (!set_file(file, "--script", v, e)) return false;
             o.scripts.push_back(*file);
             return true;
         }},
        {"--junit", "FILE", "with --script: a JUnit XML report, a test case per expectation",
         [](RunOptions& o, const std::string& v, std::string& e) { return set_file(o.junit, "--junit", v, e); }},
        {"--update", nullptr, "with --script: write the expected pictures from the run instead of comparing",
         [](RunOptions& o, const std::string&, std::string&) { return o.update = true; }},
        {"--live", nullptr, "the glass in the terminal, paced to real time, driven by keys (q quits); with --script, the scenario played and its expectations shown as they pass or fail",
         [](RunOptions& o, const std::string&, std::string&) { return o.live = true; }},
        {"--speed", "X|max", "with --live, or --stlink while a probe runs the core: X times real time (default 1), max unpaced",
         [](RunOptions& o, const std::string& v, std::string& e) {
             if (v == "max") {
                 // An empty speed means unpaced, which no factor could express.
                 o.speed = std::nullopt;
                 return true;
             }
             const auto x = parse_number(v);
             if (!x || *x <= 0 || *x > 1000) {
                 e = "--speed " + v + ": a factor above 0 and up to 1000, or max";
                 return false;
             }
             o.speed = *x;
             return true;
         }},
        {"--gdb", "PORT", "the gdb remote stub on 127.0.0.1:PORT (0: a free port); the image waits for gdb",
         [](RunOptions& o, const std::string& v, std::string& e) {
             // At most five digits are let through, so stoul can neither throw nor overflow: the
             // largest value it sees is 99999. The port limit is then tested before the value is
             // narrowed to 16 bits, so 65536 is refused and does not become 0.
             const bool digits = !v.empty() && v.size() <= 5 &&
                                 std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; });
             if (!digits || std::stoul(v) > 65535) {
                 e = "--gdb " + v + ": not a TCP port (0 to 65535)";
                 return false;
             }
             o.gdb_port = static_cast<uint16_t>(std::stoul(v));
             return true;
         }},
        {"--gdb-nowait", nullptr, "with --gdb: run at once and let gdb attach later",
         [](RunOptions& o, const std::string&, std::string&) { return o.gdb_nowait = true; }},
        {"--stlink", "[ADDR:]PORT", "a virtual ST-Link for openocd on ADDR:PORT (ADDR default 127.0.0.1; PORT 0 takes a "
                                     "free one); the image waits for a probe",
         [](RunOptions& o, const std::string& v, std::string& e) {
             // The assignment and the verdict are one expression: a failed parse leaves the option
             // empty, and has_value turns that into false.
             return (o.stlink = parse_serve_address(v, e, "--stlink")).has_value();
         }},
        {"--stlink-nowait", nullptr, "with --stlink: run at once and let a probe attach later",
         [](RunOptions& o, const std::string&, std::string&) { return o.stlink_nowait = true; }},
        {"--erased", nullptr, "start with the flash erased, for a debugger to program (the ELF still gives the symbols)",
         [](RunOptions& o, const std::string&, std::string&) { return o.erased = true; }},
        {"--serve", "[ADDR:]PORT", "instead of a run: the front panel in a browser at http://ADDR:PORT/ (ADDR default "
                                    "127.0.0.1; PORT 0 takes a free one), live until interrupted",
         [](RunOptions& o, const std::string& v, std::string& e) { return (o.serve = parse_serve_address(v, e)).has_value(); }},
        {"--version", nullptr, "print the version and exit",
         [](RunOptions& o, const std::string&, std::string&) { return o.version = true; }},
        {"--help", nullptr, "print this help and exit",
         [](RunOptions& o, const std::string&, std::string&) { return o.help = true; }},
    };
    return kOptions;
}

// The short forms map to the long rows, so the name recorded in `given` is the table's own and
// later tests need to know just one spelling. Nullptr means an unknown option.
const OptionSpec* find_option(const std::string& name) {
    if (name == "-h") return find_option("--help");
    if (name == "-V") return find_option("--version");
    for (const OptionSpec& spec : options_table()) {
        if (name == spec.name) return &spec;
    }
    return nullptr;
}

// Everything named by a time must fall inside the run.
bool check_times(const RunOptions& o, std::string& error) {
    // The limit is worded once for all the messages. "The default" is added when neither the
    // command line nor a scenario set the length, which tells the user why a time of 2s is too
    // late in a run that nobody shortened.
    const std::string end = format_duration(o.run) + (o.run_given ? "" : ", the default");
    // Returns true when there is a problem, the reverse of the functions around it. The end itself
    // is allowed: in a run of 1s a shot at 1s passes and one at 1001ms fails.
    const auto after = [&](Picos at, const SourceLine& origin, const std::string& what) {
        if (at <= o.run) return false;
        error = (origin.line > 0 ? origin.where() + ": " : std::string()) + what + " at " + format_duration(at) +
                " is after the end of the run (" + end + ")";
        return true;
    };
    for (const Shot& shot : o.shots) {
        if (after(shot.at, shot.origin, shot.origin.line > 0 ? "shot" : "--shot")) return false;
    }
    for (const Press& press : o.presses) {
        // Unlike a shot, a press exactly at the end is refused, as no simulated time is left after
        // it. Presses from a scenario already passed the same test in merge_scenario, where their
        // line was still known, so a failure here comes from --press.
        if (press.at >= o.run) {
            error = "--press " + press.button + "@" + format_duration(press.at) + " is " +
                    (press.at == o.run ? "at" : "after") + " the end of the run (" + end + ")";
            return false;
        }
    }
    for (const Expectation& x : o.expectations) {
        if (after(x.at, x.origin, "expect")) return false;
    }
    for (const SourceChange& change : o.input_changes) {
        if (after(change.at, change.origin, change.channel == 4 ? "mic" : "wave")) return false;
    }
    return true;
}

// Options that change nothing without another one are refused, naming it.
// (The trace's window is checked after a scenario has had its say.)
bool check_needs(const RunOptions& o, std::string& error) {
    // Shots count by format, since a PNG shot gives --png-scale something to act on and a terminal
    // shot does the same for --term-style.
    const bool png_shot = std::any_of(o.shots.begin(), o.shots.end(), [](const Shot& s) { return s.format == ShotFormat::Png; });
    const bool terminal_shot =
        std::any_of(o.shots.begin(), o.shots.end(), [](const Shot& s) { return s.format == ShotFormat::Terminal; });
    const struct {
        const char* option;
        bool met;
        const char* needs;
    } kNeeds[] = {
        {"--gdb-nowait", o.gdb_port.has_value(), "--gdb PORT"},
        {"--stlink-nowait", o.stlink.has_value(), "--stlink [ADDR:]PORT"},
        {"--update", !o.scripts.empty(), "--script"},
        {"--junit", !o.scripts.empty(), "--script"},
        {"--speed", o.live || o.stlink, "--live or --stlink (a run without them goes as fast as it can)"},
        // (Checked after a scenario's shots have joined the command line's.)
        {"--term-style", o.term || o.live || terminal_shot, "--term, --live or --shot TIME:- (or a scenario's shot -)"},
        {"--png-scale", o.png || o.live || png_shot || !o.scripts.empty(), "--png, --shot TIME:FILE.png, --script or --live"},
    };
    // Only options that were really given are refused. The first unmet row in table order supplies
    // the message.
    for (const auto& need : kNeeds) {
        if (need.met || !o.was_given(need.option)) continue;
        error = std::string(need.option) + " needs " + need.needs;
        return false;
    }
    return true;
}

// Every folder among the scenario files stands for its .scenario files, in
// name order.
bool expand_folders(std::vector<std::string>& files, std::string& error) {
    // Built separately and swapped in at the end, so on failure the caller's list is unchanged.
    // Plain files and folders keep their places: "b.scenario" followed by a folder holding
    // "a.scenario" still runs b first.
    std::vector<std::string> expanded;
    for (const std::string& file : files) {
        std::error_code ec;
        // "-" is tested first, so a folder of that name cannot take the place of standard input. A
        // path that does not exist is not a directory either and passes through, to be reported
        // when it is loaded.
        if (file == "-" || !std::filesystem::is_directory(file, ec)) {
            expanded.push_back(file);
            continue;
        }
        std::vector<std::string> found;
        for (const auto& entry : std::filesystem::directory_iterator(file, ec))
            if (entry.path().extension() == ".scenario" && !entry.is_directory()) found.push_back(entry.path().string());
        // A folder that cannot be opened gives an empty loop with `ec` set, so this test must
        // precede the one for an empty folder, or the real reason would be lost.
        if (ec) {
            error = "--script " + file + ": " + ec.message();
            return false;
        }
        if (found.empty()) {
            error = "--script " + file + ": no .scenario file in this folder";
            return false;
        }
        // Directory iteration has no defined order; sorting makes the runs come in the same order
        // on every machine.
        std::sort(found.begin(), found.end());
        expanded.insert(expanded.end(), found.begin(), found.end());
    }
    files = std::move(expanded);
    return true;
}

// Declared ahead because parse_arguments and add_scenario call it from outside the unnamed
// namespace, before its body.
bool prepare_run(RunOptions& options, std::string& error);

}  // namespace

std::string usage_text() {
    std::string text = "usage: scope-sim [OPTION]...   (--option VALUE or --option=VALUE)\n";
    // The first pass finds the widest left column and the second pads each row to it. "--press
    // BUTTON@TIME[:HOLD]" sets it at 26 characters, so "--elf FILE" gets 16 blanks.
    size_t width = 0;
    for (const OptionSpec& spec : options_table()) {
        width = std::max(width, std::string(spec.name).size() + (spec.value ? 1 + std::string(spec.value).size() : 0));
    }
    for (const OptionSpec& spec : options_table()) {
        std::string left = std::string(spec.name) + (spec.value ? std::string(" ") + spec.value : "");
        left.resize(width, ' ');
        text += "  " + left + "  " + spec.help + "\n";
    }
    text +=
        "DURATION, TIME: 250ms, 2s, 1500us, 10ns or 0\n"
        "SIGNAL: dc:V | sine:HZ:AMPL[:OFFSET] | square:HZ:AMPL[:OFFSET] | triangle:HZ:AMPL[:OFFSET]\n"
        "        | noise:AMPL:SEED[:OFFSET] | wav:FILE | loopback[:CUTOFF_HZ]   (OFFSET default 1.65)\n"
        "exit status: 0 run completed (also when the firmware halted itself), 1 the machine stopped on a fault,\n"
        "             2 bad arguments or files, 3 an expectation of the scenario failed\n";
    return text;
}

// Swaps the suffix for .gtkw, counting a dot only within the last part of the path:
// "out/trace.vcd" gives "out/trace.gtkw", but "run.v1/trace" gives "run.v1/trace.gtkw". In
// "out/.vcd" the dot directly follows the slash and begins the name, so nothing is cut and the
// result is "out/.vcd.gtkw".
std::string gtkw_path(const std::string& vcd) {
    const size_t slash = vcd.rfind('/');
    const size_t dot = vcd.rfind('.');
    const bool suffix = dot != std::string::npos && (slash == std::string::npos || dot > slash + 1);
    return (suffix ? vcd.substr(0, dot) : vcd) + ".gtkw";
}

std::string version_text() { return std::string("scope-sim ") + SCOPE_SIM_VERSION + "\n"; }

// A bare port keeps the host that ServeAddress starts with. `option` only words the message, so
// --stlink and --serve can share the parser.
std::optional<ServeAddress> parse_serve_address(const std::string& text, std::string& error, const std::string& option) {
    ServeAddress address;
    std::string port_text = text;
    // Brackets keep the colons of an IPv6 address apart from the one before the port: "[::1]:0"
    // gives host "::1" and port 0. The brackets themselves are dropped from the host.
    if (!text.empty() && text[0] == '[') {
        const size_t close = text.find("]:");
        if (close == std::string::npos) {
            error = option + " " + text + ": expected [ADDR:]PORT";
            return std::nullopt;
        }
        address.host = text.substr(1, close - 1);
        port_text = text.substr(close + 2);
    } else if (const size_t colon = text.rfind(':'); colon != std::string::npos) {
        // The last colon splits here, so everything before it is the host. ":8080" leaves the host
        // empty, which is refused below and does not fall back to the default.
        address.host = text.substr(0, colon);
        port_text = text.substr(colon + 1);
    }
    const auto port = parse_number(port_text);
    // The range tests stand before the cast to int. The search for anything but digits holds the
    // port to its plain form, whatever else parse_number may accept as a number.
    if (address.host.empty() || !port || *port < 0 || *port > 65535 || *port != static_cast<int>(*port) ||
        port_text.find_first_not_of("0123456789") != std::string::npos) {
        error = option + " " + text + ": expected [ADDR:]PORT with a port from 0 to 65535";
        return std::nullopt;
    }
    address.port = static_cast<int>(*port);
    return address;
}

std::optional<RunOptions> parse_arguments(const std::vector<std::string>& args, std::string& error) {
    RunOptions options;
    options.arguments = args;
    for (size_t i = 0; i < args.size(); ++i) {
        std::string name = args[i];
        std::optional<std::string> value;
        const size_t equals = name.find('=');
        // The first "=" splits, so a value may contain more of them: "--png=a=b.png" names the
        // file "a=b.png". An empty value after "=" still counts as given, which is how "--term="
        // comes to be refused.
        if (name.rfind("--", 0) == 0 && equals != std::string::npos) {
            value = name.substr(equals + 1);
            name.erase(equals);
        }
        const OptionSpec* spec = find_option(name);
        if (!spec) {
            error = "unknown argument '" + args[i] + "' (see --help)";
            return std::nullopt;
        }
        if (!spec->value && value) {
            error = "option " + name + " takes no value";
            return std::nullopt;
        }
        if (spec->value && !value) {
            if (i + 1 >= args.size()) {
                error = "option " + name + " needs a value (" + spec->value + ")";
                return std::nullopt;
            }
            // The next argument is taken as it stands, even if it looks like an option, and the
            // index moves past it.
            value = args[++i];
        }
        if (!spec->apply(options, value.value_or(""), error)) return std::nullopt;
        // Recorded only once the value was accepted, under the table's name; the later checks ask
        // which options the user typed, and a default value alone could not tell them.
        options.given.push_back(spec->name);
    }
    // Returned before the checks on combinations, so help and version work beside an otherwise
    // incomplete command line. The arguments still had to be valid one by one.
    if (options.help || options.version) return options;
    if (options.gdb_port && (options.live || options.serve)) {
        error = std::string("--gdb and ") + (options.live ? "--live" : "--serve") + " do not go together";
        return std::nullopt;
    }
    if (options.stlink && (options.live || options.serve)) {
        error = std::string("--stlink and ") + (options.live ? "--live" : "--serve") + " do not go together";
        return std::nullopt;
    }
    // Only the command line's shots are in the list at this point, as a scenario's are merged
    // later; those do not trip this test.
    if (options.live && !options.shots.empty()) {
        error = "--live runs until q: it takes no --shot (s saves a PNG)";
        return std::nullopt;
    }
    if (options.live && (options.scripts.size() > 1 || options.junit)) {
        error = std::string("--live plays one scenario: ") +
                (options.junit ? "--junit is for a batch run" : "give one --script FILE");
        return std::nullopt;
    }
    if (options.live && !options.scripts.empty() && options.scripts[0] == kStandardStream) {
        error = "--live reads its keys from the standard input: --script - does not go with it";
        return std::nullopt;
    }
    if (options.serve) {
        // The board is driven from the page: a run's length, outputs and timetable do not apply.
        for (const char* option : {"--run", "--shot", "--png", "--pbm", "--png-scale", "--term", "--term-style", "--vcd",
                                   "--vcd-from", "--vcd-to", "--vcd-pins", "--gtkw", "--stats", "--profile", "--script",
                                   "--update", "--junit", "--live", "--speed"}) {
            if (!options.was_given(option)) continue;
            error = std::string("--serve runs until stopped: ") + option +
                    " does not apply (the page saves the glass and the summary)";
            return std::nullopt;
        }
    }
    // Must come before the count, since one folder can stand for several files, and one with a
    // single scenario file is handled just like that file.
    if (!expand_folders(options.scripts, error)) return std::nullopt;
    if (options.scripts.size() > 1) {
        // Each scenario runs on a board of its own: the command line's own
        // outputs would be written again by each.
        for (const char* option : {"--shot", "--png", "--pbm", "--term", "--vcd", "--gtkw", "--stats", "--profile"}) {
            if (!options.was_given(option)) continue;
            error = std::string("with several scenarios ") + option +
                    " would be written by each: give it in the scenario files (0 stats FILE, 0 vcd FILE, TIME shot FILE)";
            return std::nullopt;
        }
        if (options.was_given("--script") && std::count(options.scripts.begin(), options.scripts.end(), "-")) {
            error = "--script -: the standard input is one scenario, not one of several";
            return std::nullopt;
        }
        // The scenarios are not opened here and `script` stays unset. Of the later checks only the
        // needs between options are made now; the times and the trace window depend on each file
        // and wait for add_scenario.
        if (!check_needs(options, error)) return std::nullopt;
        return options;
    }
    // Without a scenario `script` stays empty, and prepare_run then only checks the command line.
    if (options.scripts.size() == 1) options.script = options.scripts[0];
    if (!prepare_run(options, error)) return std::nullopt;
    return options;
}

// Merging appends presses, shots and input changes, so each file needs its own copy of the parsed
// options; a second call on the same object would keep the first scenario's. `scripts` is cut to
// this one file to match.
bool add_scenario(RunOptions& options, const std::string& file, std::string& error) {
    options.scripts = {file};
    options.script = file;
    return prepare_run(options, error);
}

namespace {

// A scenario file read and merged into the command line's options, and the
// whole checked.
bool prepare_run(RunOptions& options, std::string& error) {
    if (options.script) {
        auto scenario = load_scenario(*options.script, error);
        if (!scenario || !merge_scenario(options, std::move(*scenario), error)) return false;
    }
    // After the merge, so that a scenario's terminal shot can satisfy --term-style.
    if (!check_needs(options, error)) return false;
    // A served board has no end, so there is no length to hold times against, and the trace
    // options were refused in parse_arguments.
    if (options.serve) return true;
    // Stable, so shots at the same time keep their order: the command line's first, then the
    // scenario's as they were merged.
    std::stable_sort(options.shots.begin(), options.shots.end(),
                     [](const Shot& a, const Shot& b) { return a.at < b.at; });
    if (!check_times(options, error)) return false;
    const VcdOptions& window = options.vcd_window;
    // Checked after the merge because the scenario may be what names the trace file. A start of 0
    // is the whole trace and needs no --vcd.
    if (!options.vcd && (window.from > 0 || window.to || !window.wires.empty() || options.gtkw)) {
        error = "--vcd-from, --vcd-to, --vcd-pins and --gtkw need --vcd FILE (in a scenario: 0 vcd FILE)";
        return false;
    }
    if (options.gtkw && options.vcd == kStandardStream) {
        error = "--gtkw writes its file beside the trace: not with --vcd - (standard output)";
        return false;
    }
    // Equal times are refused too: from 2s to 2s would leave a window with no length.
    if (window.to && *window.to <= window.from) {
        error = "--vcd-to " + format_duration(*window.to) + " is not after --vcd-from " + format_duration(window.from);
        return false;
    }
    return true;
}

}  // namespace

// Single values from the command line win and the scenario fills the gaps; presses, shots and
// later input changes are joined. The scenario is taken by value, so its parts can be moved out.
// On failure `o` may be partly merged and should not be used.
bool merge_scenario(RunOptions& o, Scenario scenario, std::string& error) {
    // This goes first, because the presses below are held against the final length. With --run 2s
    // and a scenario of 5s, a press at 3s is refused.
    if (scenario.run && !o.run_given) {
        o.run = *scenario.run;
        o.run_given = true;
    }
    if (scenario.bounce && o.bounce == 0) o.bounce = *scenario.bounce;
    if (scenario.vcd && !o.vcd) o.vcd = scenario.vcd;
    if (scenario.stats && !o.stats) o.stats = scenario.stats;
    // A source at time 0 fills the spec of its input, so if a second one for that input follows at
    // 0, it finds the spec set and is passed over.
    for (SourceChange& change : scenario.sources) {
        const bool mic = change.channel == 4;
        if (change.at == 0) {
            // A source at time 0 is the run's source, unless the command line set one.
            if (mic ? !o.mic_spec.empty() : !o.wave_spec.empty()) continue;
            (mic ? o.mic : o.wave) = std::move(change.source);
            (mic ? o.mic_spec : o.wave_spec) = change.spec;
        } else {
            // Later changes are kept even when the command line chose the starting source: --mic
            // decides what the run begins with, and a change at 1s still takes over then.
            o.input_changes.push_back(std::move(change));
        }
    }
    // Puts the changes in time order; those at the same moment stay in the order they were listed.
    std::stable_sort(o.input_changes.begin(), o.input_changes.end(),
                     [](const SourceChange& a, const SourceChange& b) { return a.at < b.at; });
    for (ScenarioPress& p : scenario.presses) {
        // Tested here because only the bare press is stored below and its place in the file is
        // dropped; check_times could no longer name the line.
        if (p.press.at >= o.run) {
            error = p.origin.where() + ": press " + p.press.button + " at " + format_duration(p.press.at) + " is " +
                    (p.press.at == o.run ? "at" : "after") + " the end of the run (" + format_duration(o.run) + ")";
            return false;
        }
        o.presses.push_back(p.press);
    }
    for (ScenarioShot& shot : scenario.shots) {
        const auto format = format_of(shot.path);
        if (!format) {
            error = shot.origin.where() + ": shot " + shot.path + ": file must end in .png or .pbm, or be -";
            return false;
        }
        // The origin travels with the shot, so a time past the end can still be reported by its
        // line in the scenario.
        o.shots.push_back({shot.at, shot.path, *format, shot.origin});
    }
    // Replaces the list where the others are extended: no option in the table adds an expectation.
    // They are then put in time order, with ties left as written.
    o.expectations = std::move(scenario.expectations);
    std::stable_sort(o.expectations.begin(), o.expectations.end(),
                     [](const Expectation& a, const Expectation& b) { return a.at < b.at; });
    return true;
}

}  // namespace sim
