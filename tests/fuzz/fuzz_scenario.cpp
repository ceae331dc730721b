// Scenario files on arbitrary text: the parser (one-line errors that name
// the file and line, bounded however long the file), and the run of what it
// takes on a stand-in machine: source changes, presses, shots, every kind of
// expectation, the summary and the trace, written into a folder of the
// fuzzer's own. A run ends with one of the documented statuses and its
// messages are one escaped line each.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "app/run_options.h"
#include "app/session.h"
#include "board/board.h"
#include "scripted_machine.h"

namespace {

const std::string& folder() {
    static const std::string made = [] {
        char name[] = "/tmp/fuzz_scenario_XXXXXX";
        if (!::mkdtemp(name)) __builtin_trap();
        return std::string(name);
    }();
    return made;
}

// A path the run may write or read: in the fuzzer's folder, or the terminal.
bool ours(const std::string& path) {
    if (path == "-") return true;
    return path.rfind(folder() + "/", 0) == 0 && path.find("/..") == std::string::npos;
}

bool all_ours(const sim::RunOptions& o) {
    for (const sim::Shot& shot : o.shots)
        if (!ours(shot.path)) return false;
    for (const sim::Expectation& x : o.expectations)
        if (x.kind != sim::Expectation::Kind::Stats && !ours(x.path)) return false;
    for (const auto* path : {&o.vcd, &o.stats})
        if (*path && !ours(**path)) return false;
    for (const std::string* spec : {&o.mic_spec, &o.wave_spec})
        if (spec->rfind("wav:", 0) == 0 && !ours(spec->substr(4))) return false;
    for (const sim::SourceChange& change : o.input_changes)
        if (change.spec.rfind("wav:", 0) == 0 && !ours(change.spec.substr(4))) return false;
    return true;
}

// (A message may name a file of the scenario in full, escaped: a line of
// the file is at most kMaxLineBytes, each byte at most four when escaped.)
void check_messages(const std::string& text) {
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("scope-sim: ", 0) != 0 || line.size() > 4 * sim::kMaxLineBytes + 1000) __builtin_trap();
        for (const char c : line)
            if (static_cast<unsigned char>(c) < 0x20) __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string file = folder() + "/s.scenario";
    for (const auto& entry : std::filesystem::directory_iterator(folder())) std::filesystem::remove_all(entry.path());
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));

    std::string error;
    const auto options = sim::parse_arguments({"--script", file}, error);
    if (!options) {
        if (error.empty() || error.find('\n') != std::string::npos || error.size() > 9000) __builtin_trap();
        return 0;
    }
    // Runs of five simulated seconds at most, in the fuzzer's folder only.
    if (options->run > 5 * sim::kPicosPerSecond || !all_ours(*options)) return 0;
    auto machine = std::make_unique<simtest::ScriptedMachine>(std::vector<simtest::PinEvent>{});
    if (size % 3 == 0) machine->fault_at = options->run / 2;
    sim::Board board(std::move(machine));
    std::ostringstream out, err;
    const int status = sim::run_board(*options, board, out, err);
    if (status < 0 || status > 3) __builtin_trap();
    check_messages(err.str());
    return 0;
}
