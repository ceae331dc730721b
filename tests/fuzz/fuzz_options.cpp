// The command-line parser, the signal parser and durations on arbitrary
// text: one-line errors, sources that can be evaluated at any time, and
// durations that read back as written.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "devices/analog_sources.h"
#include "devices/quantities.h"
#include "app/run_options.h"

namespace {

void check_error(const std::string& error) {
    if (error.empty() || error.find('\n') != std::string::npos) __builtin_trap();
}

void evaluate(const sim::SignalSource& source) {
    for (sim::Picos t : {sim::Picos{0}, sim::Picos{1}, sim::Picos{123456789}, 86'400 * sim::kPicosPerSecond, ~sim::Picos{0}})
        (void)source.input(t);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    // WAV sources and scenario files are read by the parser: the WAV reader
    // has its own target, and a scenario named /dev/stdin would wait forever.
    if (text.find("wav:") != std::string::npos || text.find("script") != std::string::npos) return 0;
    std::vector<std::string> args;
    for (size_t start = 0;;) {
        const size_t end = text.find('\n', start);
        args.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    std::string error;
    const auto options = sim::parse_arguments(args, error);
    if (!options) check_error(error);
    else if (options->mic) evaluate(*options->mic);

    for (const std::string& arg : args) {
        error.clear();
        if (const auto source = sim::parse_signal(arg, error)) evaluate(*source);
        else check_error(error);
        if (const auto t = sim::parse_duration(arg)) {
            if (sim::parse_duration(sim::format_duration(*t)) != t) __builtin_trap();
        }
    }
    return 0;
}
