/*
 * Drives one run of a virtual board from its options to its exit status. run_session() checks the
 * files and loads the image, and run_board() steps a Session over that board: start() wires in
 * inputs, observers and debug servers, Timetable names the next due time, advance() simulates up
 * to it, and the step is applied before the next is asked for. Faults, stop signals, a failed
 * trace and failed expectations are kept as state in the Session rather than returned at once, and
 * finish() writes the outputs and turns that state into a status. Hence finish() comes last, after
 * a run cut short too.
 */
#include "app/session.h"
#include "lockstep.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <climits>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <sstream>

#include <poll.h>

#include "app/error_line.h"
#include "app/run_files.h"
#include "app/stop_signal.h"
#include "board/probe.h"
#include "output/atomic_file.h"
#include "output/fd_output.h"
#include "board/wiring.h"
#include "debug_target.h"
#include "devices/panel.h"
#include "devices/quantities.h"
#include "output/glass_image.h"

namespace sim {
namespace {

// The case of a run in a report: the scenario's name, or the command line's.
std::string run_case_name(const RunOptions& options) { return options.script.value_or("scope-sim") + ": run"; }

// Simulated time between two looks at a stop request (a signal, a failed trace).
constexpr Picos kSlice = 5 * kPicosPerMs;
// A trace expected to be larger than this is announced before the run.
constexpr double kVcdSizeToMention = 2e9;

// "N pixels differ (first: 3,4 lit, 5,4 dark, ...)", the state the glass has.
std::string difference_text(const Bitmap& actual, const Bitmap& expected, int x0, int y0) {
    // Both bitmaps must have the same size, since one pair of coordinates indexes both; check()
    // compares the sizes before it calls this. x0 and y0 shift a region's pixels to glass
    // coordinates: with a region at 10,20, a difference at 3,4 inside it is listed as 13,24.
    int count = 0;
    std::string first;
    for (int y = 0; y < actual.height; ++y) {
        for (int x = 0; x < actual.width; ++x) {
            if (actual.at(x, y) == expected.at(x, y)) continue;
            // Counting goes on past five so that the total is right while the list stays short:
            // seven differences give "7 pixels differ" with five positions and ", ...".
            if (++count <= 5) {
                first += (first.empty() ? "" : ", ") + std::to_string(x0 + x) + "," + std::to_string(y0 + y) +
                         (actual.at(x, y) ? " lit" : " dark");
            }
        }
    }
    return std::to_string(count) + (count == 1 ? " pixel differs" : " pixels differ") + " (first x,y on the glass: " +
           first + (count > 5 ? ", ..." : "") + ")";
}

// "3 pixels changed", or the sizes when they differ.
std::string changed_text(const Bitmap& before, const Bitmap& after) {
    // The loop below indexes both bit arrays with one counter, so pictures of unequal size have to
    // leave here.
    if (before.width != after.width || before.height != after.height) {
        return "was " + std::to_string(before.width) + " x " + std::to_string(before.height);
    }
    size_t changed = 0;
    for (size_t i = 0; i < after.bits.size(); ++i) changed += before.bits[i] != after.bits[i];
    return std::to_string(changed) + (changed == 1 ? " pixel changed" : " pixels changed");
}

}  // namespace

Session::Session(const RunOptions& options, Board& board, std::ostream& out, std::ostream& err)
    : options_(options), board_(board), out_(out), err_(err), pacer_(options.speed) {}

// Adds to the report list if there is one; without a list the outcome still shows on the error
// stream and in the counters, which the callers handle themselves.
void Session::record(const Expectation& x, CaseResult::Outcome outcome, const std::string& message) {
    if (!cases_) return;
    cases_->push_back({x.origin.where() + ": at " + format_duration(x.at) + ": " + expectation_text(x), x.origin.line,
                       outcome, message});
}

// failed_ is not raised here. run_board() calls this after a fault, and finish() then returns 1
// before it looks at failed expectations.
void Session::not_reached(const Expectation& x) {
    const std::string message = x.origin.where() + ": at " + format_duration(x.at) + ": not reached";
    error(message);
    record(x, CaseResult::Outcome::Error, message);
}

void Session::error(const std::string& message) {
    if (first_error_.empty()) first_error_ = message;
    // A progress line has no newline, so the cursor still stands on it. Return to column one and
    // erase to the end of the line, or the message would be glued to the old progress text.
    if (progress_shown_) {
        err_ << "\r\033[K";
        progress_shown_ = false;
    }
    err_ << "scope-sim: " << printable(message) << "\n";
}

// Later failures are not printed but still leave status 2. A trace that failed during the run and
// fails again in finish() is thus reported once.
void Session::output_failed(const std::string& message) {
    if (!output_failed_) error(message);
    output_failed_ = true;
    if (status_ == 0) status_ = 2;
}

// Leaves at the first refusal, possibly with some options already applied to the board.
// run_board() then returns status 2 without calling finish(), so no end-of-run outputs are
// written.
bool Session::start() {
    std::string why;
    // Every file is checked before anything runs.
    if (!check_run_files(options_, "", why)) {
        output_failed(why);
        return false;
    }
    board_.machine().set_chip_faults(options_.faults);
    if (options_.mic) board_.set_input(wiring::channel_of("mic"), *options_.mic);
    if (options_.wave) board_.set_input(wiring::channel_of("wave"), *options_.wave);
    if (options_.vcd) {
        vcd_ = VcdWriter::open(*options_.vcd, why, options_.vcd_window);
        if (!vcd_) {
            output_failed(why);
            return false;
        }
        const VcdOptions& window = options_.vcd_window;
        // The traced time is the window clipped to the run: a 10 s run with a window from 2 s to 5
        // s counts 3 s, and with no upper end 8 s. A window that begins at or after the end counts
        // as 0 rather than as a negative time.
        const Picos end = std::min(options_.run, window.to.value_or(options_.run));
        const double bytes =
            VcdWriter::expected_bytes(window, end > window.from ? static_cast<double>(end - window.from) * 1e-12 : 0.0);
        if (bytes > kVcdSizeToMention) {
            char line[160];
            std::snprintf(line, sizeof line,
                          "the VCD will take about %.1f GB (--vcd-from, --vcd-to and --vcd-pins limit it)", bytes * 1e-9);
            error(line);
        }
        board_.add_observer(vcd_.get());
        board_.add_input_observer(vcd_.get());
    }
    if (options_.profile) {
        // Every cycle of the run by function, from the image's symbols.
        profiler_ = image_.empty() ? nullptr : CallProfiler::for_image(image_, board_.machine(), why);
        if (!profiler_) {
            error(image_.empty() ? "--profile: the image's file is not known here" : why);
            return false;
        }
        board_.machine().add_cost_observer(profiler_.get());
        board_.machine().add_exception_observer(profiler_.get());
    }
    board_.press(options_.presses, options_.bounce);
    if (options_.erased) board_.machine().erase_flash();
    if (options_.gdb_port && !start_debugger()) return false;
    if (options_.stlink && !start_probe()) return false;
    wait_for_first_client();
    // Taken last, so that opening files and waiting in wait_for_first_client() do not count as run
    // time in the speed, the time left or the summary.
    wall_start_ = std::chrono::steady_clock::now();
    return true;
}

bool Session::start_debugger() {
    auto* target = dynamic_cast<DebugTarget*>(&board_.machine());
    if (!target) {
        error("--gdb: this machine offers no debug access");
        return false;
    }
    gdb::ServerOptions server;
    server.port = *options_.gdb_port;
    server.wait_for_client = !options_.gdb_nowait;
    server.memory_map = gdb::chip_memory_map();
    // The callbacks here hold `this`, so the Session must stay at its address for as long as the
    // server may call them.
    server.now = [this] { return board_.now(); };
    // A step or a continue onto the same fault again stops gdb again, but
    // the line on stderr is not repeated.
    server.on_fault = [this](const gdb::TargetHalt& halt) {
        if (halt.message != fault_shown_) report_fault(halt.message);
    };
    server.stop_requested = [] { return stop_signal() != 0; };
    server.on_note = [this](const std::string& note) { error(note); };
    std::string why;
    debugger_ = gdb::GdbServer::listen(*target, std::move(server), why);
    if (!debugger_) {
        error(why);
        return false;
    }
    err_ << "scope-sim: gdb: listening on 127.0.0.1:" << debugger_->port()
         << (options_.gdb_nowait ? "\n" : "; the image waits at the reset vector for gdb to attach\n") << std::flush;
    return true;
}

bool Session::start_probe() {
    auto* target = board_.machine().debug_target();
    if (!target) {
        error("--stlink: this machine offers no debug access");
        return false;
    }
    stlink::StlinkOptions server;
    server.host = options_.stlink->host;
    server.port = static_cast<uint16_t>(options_.stlink->port);
    server.wait_for_probe = !options_.stlink_nowait;
    // The server gets the board's clock, its free run and the pacer as callbacks, so a probe
    // client moves the same simulated time that advance() reads. These also hold `this`.
    server.now = [this] { return board_.now(); };
    server.run_free = [this](Picos until) { return board_.run_until(until); };
    server.pace_start = [this](Picos now) { pacer_.start(now); };
    server.pace = [this](Picos now, Picos step) { return pacer_.allowed(now, step); };
    server.on_fault = [this](const std::string& message) { report_fault(message); };
    server.on_note = [this](const std::string& message) { error(message); };
    server.stop_requested = [] { return stop_signal() != 0; };
    std::string why;
    probe_ = stlink::StlinkServer::listen(*target, std::move(server), why);
    if (!probe_) {
        error(why);
        return false;
    }
    // An IPv6 address contains colons itself, so it is put in brackets to keep the port apart:
    // "::1" is shown as "[::1]:" and the port.
    const std::string host = options_.stlink->host.find(':') != std::string::npos ? "[" + options_.stlink->host + "]"
                                                                                  : options_.stlink->host;
    err_ << "scope-sim: stlink: listening on " << host << ":" << probe_->port()
         << (options_.stlink_nowait ? "\n" : "; the image waits at the reset vector for a probe\n") << std::flush;
    return true;
}

void Session::wait_for_first_client() {
    // With both debuggers waiting, the first to come holds the image; the
    // other's client waits until that one leaves.
    if (!debugger_ || !probe_ || options_.gdb_nowait || options_.stlink_nowait) return;
    pollfd fds[2] = {{debugger_->listen_fd(), POLLIN, 0}, {probe_->listen_fd(), POLLIN, 0}};
    // poll() returns 0 on its 100 ms timeout and -1 when a signal interrupts it; both lead to the
    // stop check and another wait. The timeout bounds the delay if a signal arrives just before
    // poll() begins.
    while (::poll(fds, 2, 100) <= 0)
        if (stop_signal()) return;  // the run stops at its first look
    // The server whose client did not come first must stop waiting, or it would go on holding the
    // image. If both sockets are ready at once, gdb wins.
    if (fds[0].revents) probe_->stop_waiting();
    else debugger_->stop_waiting();
}

RunResult Session::run_debugged(Picos until) {
    // One debugger at a time in control: the probe while it is attached,
    // knocks or is waited for.
    if (probe_ && (!debugger_ || probe_->attached() || probe_->knocking() || probe_->waiting())) return probe_->run_until(until);
    if (debugger_) return debugger_->run_until(until);
    return board_.run_until(until);
}

// Remembers the text it printed. gdb's fault callback and advance() compare against it, so a fault
// already shown while a debugger was in control is not printed again when the run ends on it.
void Session::report_fault(const std::string& message) {
    error("machine stopped at " + readable_duration(board_.now()) + ": " + message);
    err_ << std::flush;
    fault_shown_ = message;
}

// Returns true once the slices have reached `until`. The causes that end a run stay set, so a
// further call returns false at once without moving the board.
bool Session::advance(Picos until) {
    if (fault_ || stop_signal_ || (debugger_ && debugger_->killed())) return false;
    // The run goes in slices: a stop request is seen soon, and the progress
    // line can be redrawn.
    Picos next = board_.now();
    do {
        // Looked at before the slice as well as after it, so that a signal that came while waiting
        // for a client stops the run before the image executes anything.
        if (stopped_by_signal()) return false;
        if (vcd_ && vcd_->failed()) {
            output_failed(vcd_->failure() + "; the run stops at " + readable_duration(board_.now()));
            // A value below zero blocks further advances but is not taken for a signal: the
            // summary names none, and finish() does not add it to 128. The status 2 comes from
            // output_failed().
            stop_signal_ = -1;  // no further advance
            return false;
        }
        // The next slice starts from the later of the last target and the board's clock, as a run
        // may end past its target or short of it. Without progress, going from 0 to 12 ms takes
        // slices to 5, 10 and 12 ms; with progress the step is 100 ms, so stop requests are looked
        // at less often in simulated time.
        next = std::min(until, std::max(next, board_.now()) + (progress_ ? 100 * kPicosPerMs : kSlice));
        RunResult result;
        try {
            result = run_debugged(next);
        } catch (const std::exception& e) {
            // The machine is meant to report faults as a result; anything it
            // throws instead still stops the run as a fault.
            result = {StopReason::Fault, e.what()};
        }
        // The first halt is the one that is kept and printed; later slices may report it again.
        // The run goes on to its end, and the halt does not change the exit status.
        if (result.halted && !halted_in_) {
            // Not a fault: the image stopped itself, as its error handler does.
            const auto name = board_.machine().function_at(result.halted->address);
            char address[16];
            std::snprintf(address, sizeof address, "0x%08X", result.halted->address);
            halted_in_ = name ? *name : std::string(address);
            halted_when_ = result.halted->when;
            error("firmware halted in " + *halted_in_ + " at " + readable_duration(halted_when_));
        }
        if (result.reason == StopReason::Fault) {
            fault_ = true;
            fault_message_ = result.message;
            if (result.message != fault_shown_) report_fault(result.message);
            return false;
        }
        // gdb ended the run (kill): the outputs are written as at its end.
        if (debugger_ && debugger_->killed()) return false;
        // (A wait for gdb cut short by a signal returns before `next`.)
        if (stopped_by_signal()) return false;
        if (progress_) print_progress(board_.now(), options_.run, false);
    } while (next < until);
    return true;
}

// Takes the signal over into the Session once and prints its line then; later calls return true
// from the first test without a second message.
bool Session::stopped_by_signal() {
    if (stop_signal_ > 0) return true;
    const int signal = stop_signal();
    if (signal == 0) return false;
    stop_signal_ = signal;
    error(std::string("stopped by ") + stop_signal_name(signal) + " at " + readable_duration(board_.now()));
    return true;
}

void Session::print_progress(Picos now, Picos end, bool last) {
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start_).count();
    // Picoseconds to seconds. At t = 2 s of 10 s after 4 s of wall time the speed is 0.5x, and the
    // 8 s still to simulate are shown as 16 s left.
    const double simulated = static_cast<double>(now) * 1e-12;
    if (last || wall < 0.5) return;  // short runs print nothing
    const double speed = wall > 0 ? simulated / wall : 0;
    const double left = speed > 0 ? static_cast<double>(end - std::min(now, end)) * 1e-12 / speed : 0;
    char line[128];
    std::snprintf(line, sizeof line, "\r\033[Kscope-sim: t = %.2fs of %.2fs, %.2fx real time, %.0fs left", simulated,
                  static_cast<double>(end) * 1e-12, speed, left);
    err_ << line << std::flush;
    progress_shown_ = true;
}

// Changes nothing, so it can be called in the middle of a run: check() takes one for each stats
// expectation, and run_board() takes one before start() for the names of its fields.
RunSummary Session::summary() const {
    RunSummary summary;
    summary.inputs.image = image_;
    summary.inputs.image_sha256 = image_sha256_;
    summary.inputs.arguments = options_.arguments;
    summary.inputs.script = options_.script.value_or("");
    summary.wall_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start_).count();
    summary.simulated = board_.now();
    summary.stats = board_.machine().stats();
    summary.probe = board_.probe().stats();
    summary.presses = board_.presses().records(board_.now());
    summary.press_count = board_.presses().count();
    summary.fault = fault_;
    summary.fault_message = fault_message_;
    summary.halted_in = halted_in_;
    summary.halted_when = halted_when_;
    if (stop_signal_ > 0) summary.interrupted = stop_signal_name(stop_signal_);
    return summary;
}

// A picture that cannot be written does not stop the run; it shows in the exit status through
// output_failed().
void Session::take_shot(const Shot& shot) {
    std::string why;
    const Glass glass = board_.panel().glass();
    bool ok = true;
    switch (shot.format) {
        case ShotFormat::Png: ok = write_png(glass, shot.path, why, options_.png_scale); break;
        case ShotFormat::Pbm: ok = write_pbm(glass, shot.path, why); break;
        case ShotFormat::Terminal:
            out_ << "t = " << format_duration(shot.at) << "\n" << terminal_text(glass, term_style()) << std::flush;
            break;
    }
    if (!ok) output_failed(why);
}

void Session::check(const Expectation& x) {
    const std::string where = x.origin.where() + ": at " + format_duration(x.at) + ": ";
    bool held = true;
    // Counts, prints and records a failure together. `held` keeps the stats branch from adding a
    // second, passed case for the same expectation.
    const auto failed = [&](const std::string& what) {
        ++failed_;
        held = false;
        error(where + what);
        record(x, CaseResult::Outcome::Failed, where + what);
    };
    // Comes before the update branch, so stats are compared with --update as well; there is no
    // file to rewrite for them. The value is looked up in the same JSON text that --stats writes,
    // so names and number formats agree with that file.
    if (x.kind == Expectation::Kind::Stats) {
        const std::string json = summary_json(summary(), board_.panel());
        const auto actual = json_field(json, x.stats.name);
        if (!actual) {
            failed("expect stats " + x.stats.name + ": not in the summary of this run");
        } else if (!stats_check_holds(x.stats, *actual)) {
            failed("expect stats " + x.stats.name + " " + compare_op_text(x.stats.op) + " " + x.stats.value +
                   ": it is " + *actual);
        }
        if (held) record(x, CaseResult::Outcome::Passed, "");
        return;
    }
    const Glass glass = board_.panel().glass();
    const bool region = x.kind == Expectation::Kind::Region;
    const Bitmap actual = region ? glass_region(glass, x.x, x.y, x.width, x.height)
                                 : glass_region(glass, 0, 0, kGlassWidth, kGlassHeight);
    std::string why;
    if (options_.update) {
        // An expected picture equal to the glass is left as it is (its time
        // stamp too); any other is written, saying how much changed.
        const auto before = read_pbm_bitmap(x.path, why);
        const std::string name = std::filesystem::path(x.path).filename().string();
        std::string report = name + ": unchanged";
        // A picture that cannot be read, missing or damaged, is treated as new and written.
        // Otherwise any difference in size or pixels causes a rewrite.
        if (!before || *before != actual) {
            if (!write_pbm(actual, x.path, why)) {
                error(x.origin.where() + ": " + why);
                record(x, CaseResult::Outcome::Error, x.origin.where() + ": " + why);
                status_ = 2;
                return;
            }
            report = name + ": written (" + (!before ? std::string("new") : changed_text(*before, actual)) + ")";
        }
        error(x.origin.where() + ": " + report);
        record(x, CaseResult::Outcome::Passed, "");
        return;
    }
    const char* what = region ? "expect region" : "expect glass";
    std::string problem;
    const auto expected = read_pbm_bitmap(x.path, why);
    if (!expected) {
        // The three problems are tested in this order because each needs the one before it ruled
        // out: a file that was read, then equal sizes, then a comparison pixel by pixel.
        problem = why + " (--update writes it)";
    } else if (expected->width != actual.width || expected->height != actual.height) {
        problem = x.path + " is " + std::to_string(expected->width) + " x " + std::to_string(expected->height) +
                  ", the " + (region ? "region " : "glass ") + std::to_string(actual.width) + " x " +
                  std::to_string(actual.height);
    } else if (*expected != actual) {
        problem = x.path + ": " + difference_text(actual, *expected, region ? x.x : 0, region ? x.y : 0);
    }
    if (problem.empty()) {
        record(x, CaseResult::Outcome::Passed, "");
        return;
    }
    // The actual picture beside the expected one, to look at or to take over.
    const std::string stem = actual_stem(x.path);
    std::string written = "; actual: " + stem + ".pbm, " + stem + ".png";
    // The .pbm holds what was compared, so for a region just that part, and can replace the
    // expected file; the .png shows the whole glass. If the first write fails the second is not
    // tried, and the reason takes the place of the file names.
    if (!write_pbm(actual, stem + ".pbm", why) || !write_png(glass, stem + ".png", why, options_.png_scale)) {
        written = "; " + why;
    }
    failed(std::string(what) + " " + problem + written);
}

// Ends the debug servers and the panel first, then takes the glass once, so that the PNG, PBM and
// terminal pictures show the same state. One failed output does not keep the others from being
// written.
int Session::finish() {
    if (debugger_) debugger_->finish();
    if (probe_) probe_->finish();
    const Board& board = board_;
    Panel& panel = board_.panel();
    panel.finish(board.now());
    if (progress_shown_) {
        err_ << "\r\033[K" << std::flush;
        progress_shown_ = false;
    }
    progress_ = false;

    // The outputs of the end of the run are written also after a fault or a
    // signal: the glass and the summary show where it stopped.
    std::string why;
    const auto written = [&](bool ok) {
        if (!ok) output_failed(why);
    };
    const Glass glass = panel.glass();
    if (options_.png) written(write_png(glass, *options_.png, why, options_.png_scale));
    if (options_.pbm) written(write_pbm(glass, *options_.pbm, why));
    if (options_.term) out_ << terminal_text(glass, term_style());
    if (vcd_) written(vcd_->finish(board.now(), why));
    if (vcd_ && options_.gtkw) {
        const std::string name = std::filesystem::path(*options_.vcd).filename().string();
        written(write_file_atomically(gtkw_path(*options_.vcd), VcdWriter::gtkw_text(name, options_.vcd_window), why));
    }
    if (profiler_) {
        std::ostringstream profile;
        profiler_->write_callgrind(profile, image_);
        written(write_file_atomically(*options_.profile, profile.str(), why));
    }
    if (options_.stats) written(write_file_atomically(*options_.stats, summary_json(summary(), panel), why));
    // Cleared so that an errno left by an earlier call cannot be mistaken for the cause of a
    // failed flush. A stream keeps its failed state, so this test also catches writes to it that
    // failed during the run.
    errno = 0;
    if (!out_.flush()) {
        why = "cannot write to standard output: " + write_error(out_);
        written(false);
    }

    // Notes are left out of the total and of the list below. Panel issues are information here:
    // they do not change the exit status.
    const uint64_t problems = panel.issue_count(IssueKind::Timing) + panel.issue_count(IssueKind::Framing) +
                              panel.issue_count(IssueKind::Protocol);
    if (problems > 0) {
        err_ << "scope-sim: panel: " << panel.issue_count(IssueKind::Timing) << " timing faults, "
             << panel.issue_count(IssueKind::Framing) << " framing warnings, "
             << panel.issue_count(IssueKind::Protocol) << " protocol warnings\n";
        int shown = 0;
        for (const PanelIssue& issue : panel.issues()) {
            if (issue.kind == IssueKind::Note) continue;
            if (++shown > 5) break;
            err_ << "scope-sim: panel " << issue_kind_name(issue.kind) << " at " << readable_duration(issue.when)
                 << ": " << issue.text << "\n";
        }
    }
    // The strongest cause decides: a signal, then a fault, then failed expectations, then an
    // output error. SIGINT, number 2, gives 130 even if an expectation had failed before it.
    if (stop_signal_ > 0) return 128 + stop_signal_;
    if (fault_) return 1;
    if (failed_ > 0) return kExitExpectationFailed;
    return status_;
}

Timetable::Timetable(const RunOptions& options) : options_(options) {
    const auto line_of = [](const SourceLine& origin) { return origin.line > 0 ? origin.line : INT_MAX; };
    for (size_t i = 0; i < options.input_changes.size(); ++i) {
        steps_.push_back({options.input_changes[i].at, line_of(options.input_changes[i].origin), Kind::Source, i});
    }
    for (size_t i = 0; i < options.shots.size(); ++i) {
        steps_.push_back({options.shots[i].at, line_of(options.shots[i].origin), Kind::Shot, i});
    }
    for (size_t i = 0; i < options.expectations.size(); ++i) {
        steps_.push_back({options.expectations[i].at, line_of(options.expectations[i].origin), Kind::Expectation, i});
    }
    // Stable, so steps equal in time and line keep the order they were added in: source changes,
    // shots, expectations. The steps hold indexes into the options, which must therefore outlive
    // the timetable unchanged.
    std::stable_sort(steps_.begin(), steps_.end(),
                     [](const Step& a, const Step& b) { return a.at != b.at ? a.at < b.at : a.line < b.line; });
}

std::optional<Picos> Timetable::next() const {
    if (done_ == steps_.size()) return std::nullopt;
    return steps_[done_].at;
}

// Does not look at the clock. The caller must have advanced the session to the time next() gave,
// or a picture would be taken or checked at the wrong moment.
void Timetable::apply_next(Session& session) {
    if (done_ == steps_.size()) return;
    const Step& step = steps_[done_++];
    switch (step.kind) {
        case Kind::Source: {
            const SourceChange& change = options_.input_changes[step.index];
            session.board().set_input(change.channel, change.source);
            break;
        }
        case Kind::Shot: session.take_shot(options_.shots[step.index]); break;
        case Kind::Expectation: session.check(options_.expectations[step.index]); break;
    }
}

int run_session(const RunOptions& options, const std::string& elf, std::ostream& out, std::ostream& err,
                bool progress, std::vector<CaseResult>* cases) {
    std::string error;
    std::unique_ptr<Board> board;
    // Every file is checked before anything runs.
    if (!check_run_files(options, elf, error) || !(board = Board::load(elf, error))) {
        err << "scope-sim: " << printable(error) << "\n";
        if (cases) cases->push_back({run_case_name(options), 0, CaseResult::Outcome::Error, error});
        return 2;
    }
    // Declared after the board and so destroyed before it, as it is attached to the board's core.
    std::unique_ptr<LockstepChecker> lockstep;
    if (options.lockstep) {
        auto* core = dynamic_cast<M0Core*>(&board->machine());
        if (core == nullptr) error = "--lockstep checks the builtin core (not --core unicorn)";
        else lockstep = LockstepChecker::attach(*core, error);
        if (!lockstep) {
            err << "scope-sim: " << error << "\n";
            return 2;
        }
    }
    const int status = run_board(options, *board, out, err, elf, progress, cases);
    if (lockstep) {
        if (lockstep->difference()) {
            err << "scope-sim: " << *lockstep->difference() << "\n";
            // A difference outranks the run's own result: 4 is returned even where run_board()
            // gave 0 or 1.
            return 4;
        }
        err << "scope-sim: lockstep: " << lockstep->blocks() << " blocks, " << lockstep->instructions()
            << " instructions, no difference\n";
    }
    return status;
}

int run_board(const RunOptions& options, Board& board, std::ostream& out, std::ostream& err,
              const std::string& image, bool progress, std::vector<CaseResult>* cases) {
    // The run itself is a case of its own, first: an error when it did not go on.
    std::vector<CaseResult> expectations;
    // Each return below goes through this, so the run's own case precedes the expectations
    // collected so far. Status 3 still counts the run as passed, since it went to its end and the
    // failures have their own cases; 1, 2 and 130 make it an error.
    const auto report = [&](int status, const std::string& why) {
        if (!cases) return status;
        const bool ended = status != 2 && status != 1 && status < 128;
        cases->push_back({run_case_name(options), 0, ended ? CaseResult::Outcome::Passed : CaseResult::Outcome::Error,
                          ended ? "" : why});
        cases->insert(cases->end(), expectations.begin(), expectations.end());
        return status;
    };
    Session session(options, board, out, err);
    session.record_cases(&expectations);
    session.set_image(image);
    session.show_progress(progress);
    // A stats expectation must name a field of the summary: checked against
    // the summary's shape (with the fields of a stopped run) before anything runs.
    RunSummary shape = session.summary();
    shape.fault = true;
    shape.halted_in = "";
    const std::string fields = summary_json(shape, board.panel());
    for (const Expectation& x : options.expectations) {
        if (x.kind == Expectation::Kind::Stats && !json_field(fields, x.stats.name)) {
            session.error(x.origin.where() + ": expect stats " + x.stats.name +
                          ": not a field of the summary (a number, true, false or null)");
            return report(2, session.first_error());
        }
    }
    if (!session.start()) return report(2, session.first_error());

    Timetable timetable(options);
    bool running = true;
    while (const auto at = timetable.next()) {
        // A step is applied only if the run reached its time; after a fault or a signal the
        // remaining steps are dropped.
        if (!(running = session.advance(*at))) break;
        timetable.apply_next(session);
    }
    // From the last step to the end of the run. The result needs no test, as finish() reads the
    // cause of a stop from the session's state.
    if (running) session.advance(options.run);
    if (session.faulted()) {
        // Expectations the run never reached count as failed.
        for (const Expectation& x : options.expectations) {
            // With a fault at 30 ms, an expectation at 20 ms already has its outcome and one at 50
            // ms is reported here.
            if (x.at > board.now()) session.not_reached(x);
        }
    }
    const int status = session.finish();
    return report(status, session.first_error());
}

}  // namespace sim
