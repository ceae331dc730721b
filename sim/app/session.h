// One run of the virtual board as the command line (and a scenario file) asks
// for it: load the image, attach the signals, the buttons and the trace, run
// to each timed step (screenshots, expectations, source changes) and to the
// end, and write the outputs.
#pragma once

#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <ostream>
#include <vector>

#include "app/run_options.h"
#include "board/board.h"
#include "board/pacer.h"
#include "debug/gdb_server.h"
#include "debug/stlink_server.h"
#include "output/junit.h"
#include "output/summary_json.h"
#include "output/vcd_writer.h"
#include "profile/call_profiler.h"

namespace sim {

// Exit status: 0 the run completed (and every expectation held), 1 the
// machine stopped on a fault, 2 the image or an output file could not be read
// or written, 3 an expectation failed.
// `out` gets terminal pictures, `err` one-line errors and the panel's issues.
// `cases`: where the run's result and each expectation's go (for a report).
int run_session(const RunOptions& options, const std::string& elf, std::ostream& out, std::ostream& err,
                bool progress = false, std::vector<CaseResult>* cases = nullptr);

// The same on a board that is already assembled. `image`: the ELF's path for
// the summary; `progress`: show progress on `err` (a terminal).
int run_board(const RunOptions& options, Board& board, std::ostream& out, std::ostream& err,
              const std::string& image = "", bool progress = false, std::vector<CaseResult>* cases = nullptr);

// The pieces of a run, for the batch run above and for live use: start()
// wires the options into the board, advance() runs to a time, finish()
// writes the end-of-run outputs and returns the exit status.
class Session {
public:
    Session(const RunOptions& options, Board& board, std::ostream& out, std::ostream& err);

    bool start();                 // false: a file is refused or an output could not be opened (status 2)
    bool advance(Picos until);    // false: the machine stopped on a fault, a signal or a failed trace, or gdb ended the run
    // A stop signal came (stop_signal.h): noted for the summary and the exit status.
    bool stopped_by_signal();
    int finish();

    // Progress on `err` (simulated time, speed, time left), redrawn in place.
    void show_progress(bool on) { progress_ = on; }
    // For the summary's inputs.
    void set_image(const std::string& elf) {
        image_ = elf;
        image_sha256_ = elf.empty() ? "" : file_sha256(elf);
    }

    // The summary as of now.
    RunSummary summary() const;
    Board& board() { return board_; }
    bool faulted() const { return fault_; }
    TermStyle term_style() const { return options_.term_style.value_or(TermStyle::Blocks); }

    // Steps of the run, checks of a scenario.
    void take_shot(const Shot& shot);
    void check(const Expectation& expectation);
    // An expectation the run ended before (a fault, a signal): an error.
    void not_reached(const Expectation& expectation);
    int failed_expectations() const { return failed_; }
    // Each expectation's outcome, in the order they were checked, go to `cases`.
    void record_cases(std::vector<CaseResult>* cases) { cases_ = cases; }
    // The first error reported (for a report of a run that did not go on).
    const std::string& first_error() const { return first_error_; }
    void error(const std::string& message);
    // A file that could not be written: status 2, only the first reported.
    void output_failed(const std::string& message);

private:
    void print_progress(Picos now, Picos end, bool last);
    void record(const Expectation& x, CaseResult::Outcome outcome, const std::string& message);
    bool start_debugger();
    bool start_probe();
    void wait_for_first_client();
    RunResult run_debugged(Picos until);
    void report_fault(const std::string& message);

    const RunOptions& options_;
    Board& board_;
    std::ostream& out_;
    std::ostream& err_;
    std::unique_ptr<VcdWriter> vcd_;
    std::unique_ptr<CallProfiler> profiler_;  // with --profile: written by finish()
    std::string image_, image_sha256_;
    int status_ = 0;
    int failed_ = 0;
    bool fault_ = false;
    std::string fault_message_;
    bool output_failed_ = false;
    int stop_signal_ = 0;  // SIGINT, SIGTERM or SIGHUP stopped the run (-1: a failed trace)
    std::string fault_shown_;  // the last fault line printed (gdb's stops print theirs at once)
    std::unique_ptr<gdb::GdbServer> debugger_;  // --gdb
    std::unique_ptr<stlink::StlinkServer> probe_;  // --stlink
    Pacer pacer_;  // while a probe runs the core
    std::vector<CaseResult>* cases_ = nullptr;
    std::string first_error_;
    std::optional<std::string> halted_in_;  // the image halted itself (see RunResult::halted)
    Picos halted_when_ = 0;
    bool progress_ = false;
    bool progress_shown_ = false;
    std::chrono::steady_clock::time_point wall_start_;
};

// The timed steps of a run (source changes, shots, expectations) in time
// order; at one time, a scenario's steps in file order, then the command
// line's. The batch run and live mode apply them as the run reaches them.
class Timetable {
public:
    explicit Timetable(const RunOptions& options);
    // When the next step is due; nullopt when every step has been applied.
    std::optional<Picos> next() const;
    // Applies the next step (the session's board at its time).
    void apply_next(Session& session);

private:
    enum class Kind { Source, Shot, Expectation };
    struct Step {
        Picos at;
        int line;
        Kind kind;
        size_t index;
    };
    const RunOptions& options_;
    std::vector<Step> steps_;
    size_t done_ = 0;
};

// The exit status of an expectation that failed.
inline constexpr int kExitExpectationFailed = 3;

}  // namespace sim
