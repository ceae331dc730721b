#include "app/session.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>

#include "app/error_line.h"
#include "app/run_files.h"
#include "app/stop_signal.h"
#include "board/probe.h"
#include "output/atomic_file.h"
#include "board/wiring.h"
#include "output/glass_image.h"
#include "devices/panel.h"
#include "devices/quantities.h"
#include "output/summary_json.h"
#include "output/vcd_writer.h"

namespace sim {
namespace {

// Simulated time between two looks at a stop request.
constexpr Picos kSlice = 5 * kPicosPerMs;
// A trace expected to be larger than this is announced before the run.
constexpr double kVcdSizeToMention = 2e9;

bool write_glass(const Glass& glass, ShotFormat format, const std::string& path, Picos at, std::ostream& out,
                 std::string& error) {
    switch (format) {
        case ShotFormat::Png: return write_png(glass, path, error);
        case ShotFormat::Pbm: return write_pbm(glass, path, error);
        case ShotFormat::Terminal:
            out << "t = " << format_duration(at) << "\n" << terminal_text(glass) << std::flush;
            return true;
    }
    return false;
}

}  // namespace

int run_session(const RunOptions& options, const std::string& elf, std::ostream& out, std::ostream& err) {
    std::string error;
    // Every file is checked before anything runs.
    if (!check_run_files(options, elf, error)) {
        err << "scope-sim: " << printable(error) << "\n";
        return 2;
    }
    std::unique_ptr<Board> board = Board::load(elf, error);
    if (!board) {
        err << "scope-sim: " << printable(error) << "\n";
        return 2;
    }
    return run_board(options, *board, out, err);
}

int run_board(const RunOptions& options, Board& board, std::ostream& out, std::ostream& err) {
    std::string error;
    bool error_reported = false;
    // Only the first problem is reported: one line.
    const auto report = [&](const std::string& text) {
        if (error_reported) return;
        err << "scope-sim: " << printable(text) << "\n";
        error_reported = true;
    };
    if (!check_run_files(options, "", error)) {
        report(error);
        return 2;
    }
    Machine* machine = &board.machine();
    Panel& panel = board.panel();
    if (options.mic) board.set_input(wiring::channel_of("mic"), *options.mic);
    if (options.wave) board.set_input(wiring::channel_of("wave"), *options.wave);
    std::unique_ptr<VcdWriter> vcd;
    if (options.vcd) {
        vcd = VcdWriter::open(*options.vcd, error, options.vcd_window);
        if (!vcd) {
            report(error);
            return 2;
        }
        const Picos vcd_end = std::min(options.run, options.vcd_window.to.value_or(options.run));
        const double seconds = vcd_end > options.vcd_window.from
                                   ? static_cast<double>(vcd_end - options.vcd_window.from) * 1e-12 : 0.0;
        const double bytes = VcdWriter::expected_bytes(options.vcd_window, seconds);
        if (bytes > kVcdSizeToMention) {
            char line[200];
            std::snprintf(line, sizeof line,
                          "scope-sim: the VCD will take about %.1f GB (--vcd-from, --vcd-to and --vcd-pins limit it)\n",
                          bytes * 1e-9);
            err << line;
        }
        board.add_observer(vcd.get());
    }
    board.press(options.presses, options.bounce);

    int status = 0;
    RunSummary summary;
    const auto wall_start = std::chrono::steady_clock::now();
    // The run goes in slices, so a signal or a failed trace stops it soon.
    const auto run_to = [&](Picos until) {
        while (machine->now() < until) {
            if (const int signal = stop_signal()) {
                summary.interrupted = stop_signal_name(signal);
                status = 128 + signal;
                err << "scope-sim: stopped by " << summary.interrupted << " at " << format_duration(machine->now())
                    << "\n";
                return false;
            }
            if (vcd && vcd->failed()) {
                report(vcd->failure() + "; the run stops at " + format_duration(machine->now()));
                status = 2;
                return false;
            }
            RunResult result;
            try {
                result = machine->run_until(std::min(until, machine->now() + kSlice));
            } catch (const std::exception& e) {
                // The machine is meant to report faults as a result; anything it
                // throws instead still stops the run as a fault.
                result = {StopReason::Fault, e.what()};
            }
            if (result.reason == StopReason::Fault) {
                err << "scope-sim: machine stopped at " << format_duration(machine->now()) << ": " << result.message
                    << "\n";
                summary.fault = true;
                summary.fault_message = result.message;
                return false;
            }
        }
        return true;
    };

    bool running = true;
    for (const Shot& shot : options.shots) {
        if (!(running = run_to(shot.at))) break;
        if (!write_glass(panel.glass(), shot.format, shot.path, shot.at, out, error)) {
            report(error);
            status = 2;
        }
    }
    if (running) running = run_to(options.run);
    summary.wall_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
    summary.simulated = machine->now();
    summary.stats = machine->stats();
    summary.probe = board.probe().stats();
    panel.finish(machine->now());

    // The outputs of the end of the run are written also after a fault or a
    // signal: the glass and the summary show where it stopped.
    const auto failed = [&](bool ok) {
        if (!ok) {
            report(error);
            if (status == 0) status = 2;
        }
    };
    const Glass glass = panel.glass();
    if (options.png) failed(write_png(glass, *options.png, error));
    if (options.pbm) failed(write_pbm(glass, *options.pbm, error));
    if (options.term) out << terminal_text(glass);
    if (vcd) failed(vcd->finish(machine->now(), error));
    if (options.stats) failed(write_file_atomically(*options.stats, summary_json(summary, panel), error));
    out.flush();
    if (!out) {
        error = std::string("cannot write to standard output: ") + std::strerror(errno ? errno : EIO);
        failed(false);
    }

    const uint64_t problems = panel.issue_count(IssueKind::Timing) + panel.issue_count(IssueKind::Framing) +
                              panel.issue_count(IssueKind::Protocol);
    if (problems > 0) {
        err << "scope-sim: panel: " << panel.issue_count(IssueKind::Timing) << " timing faults, "
            << panel.issue_count(IssueKind::Framing) << " framing warnings, "
            << panel.issue_count(IssueKind::Protocol) << " protocol warnings\n";
        int shown = 0;
        for (const PanelIssue& issue : panel.issues()) {
            if (issue.kind == IssueKind::Note) continue;
            if (++shown > 5) break;
            err << "scope-sim: panel " << issue_kind_name(issue.kind) << " at " << format_duration(issue.when) << ": "
                << issue.text << "\n";
        }
    }
    if (!summary.interrupted.empty()) return status;
    if (summary.fault) return 1;
    return status;
}

}  // namespace sim
