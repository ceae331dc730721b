#include "app/session.h"

#include <chrono>
#include <exception>
#include <fstream>

#include "board/probe.h"
#include "board/wiring.h"
#include "debug/gdb_server.h"
#include "debug_target.h"
#include "output/glass_image.h"
#include "devices/panel.h"
#include "devices/quantities.h"
#include "output/summary_json.h"
#include "output/vcd_writer.h"

namespace sim {
namespace {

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
    std::unique_ptr<Board> board = Board::load(elf, error);
    if (!board) {
        err << "scope-sim: " << error << "\n";
        return 2;
    }
    return run_board(options, *board, out, err);
}

int run_board(const RunOptions& options, Board& board, std::ostream& out, std::ostream& err) {
    std::string error;
    Machine* machine = &board.machine();
    Panel& panel = board.panel();
    if (options.mic) board.set_input(wiring::channel_of("mic"), *options.mic);
    if (options.wave) board.set_input(wiring::channel_of("wave"), *options.wave);
    std::unique_ptr<VcdWriter> vcd;
    if (options.vcd) {
        vcd = VcdWriter::open(*options.vcd, error);
        if (!vcd) {
            err << "scope-sim: " << error << "\n";
            return 2;
        }
        board.add_observer(vcd.get());
    }
    board.press(options.presses, options.bounce);

    int status = 0;
    RunSummary summary;
    std::string fault_shown;  // the last fault line printed, so a fault gdb was shown is not printed twice
    const auto report_fault = [&](const std::string& message) {
        err << "scope-sim: machine stopped at " << format_duration(machine->now()) << ": " << message << "\n"
            << std::flush;
        fault_shown = message;
    };
    std::unique_ptr<gdb::GdbServer> debugger;
    if (options.gdb_port) {
        auto* target = dynamic_cast<DebugTarget*>(machine);
        if (!target) {
            err << "scope-sim: --gdb: this machine offers no debug access\n";
            return 2;
        }
        gdb::ServerOptions server;
        server.port = *options.gdb_port;
        server.wait_for_client = !options.gdb_nowait;
        server.memory_map = gdb::chip_memory_map();
        server.now = [machine] { return machine->now(); };
        server.on_fault = [&](const Halt& halt) { report_fault(halt.message); };
        debugger = gdb::GdbServer::listen(*target, std::move(server), error);
        if (!debugger) {
            err << "scope-sim: " << error << "\n";
            return 2;
        }
        err << "scope-sim: gdb: listening on 127.0.0.1:" << debugger->port()
            << (options.gdb_nowait ? "\n" : "; the image waits at the reset vector for gdb to attach\n") << std::flush;
    }
    const auto wall_start = std::chrono::steady_clock::now();
    const auto run_to = [&](Picos until) {
        if (debugger && debugger->killed()) return false;
        RunResult result;
        try {
            result = debugger ? debugger->run_until(until) : machine->run_until(until);
        } catch (const std::exception& e) {
            // The machine is meant to report faults as a result; anything it
            // throws instead still stops the run as a fault.
            result = {StopReason::Fault, e.what()};
        }
        if (result.reason == StopReason::Fault) {
            if (result.message != fault_shown) report_fault(result.message);
            summary.fault = true;
            summary.fault_message = result.message;
            return false;
        }
        // gdb ended the run (kill): the outputs are written as at its end.
        return !(debugger && debugger->killed());
    };

    bool running = true;
    for (const Shot& shot : options.shots) {
        if (!(running = run_to(shot.at))) break;
        if (!write_glass(panel.glass(), shot.format, shot.path, shot.at, out, error)) {
            err << "scope-sim: " << error << "\n";
            status = 2;
        }
    }
    if (running) running = run_to(options.run);
    if (debugger) debugger->finish();
    summary.wall_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
    summary.simulated = machine->now();
    summary.stats = machine->stats();
    summary.probe = board.probe().stats();
    panel.finish(machine->now());

    // The outputs of the end of the run are written also after a fault: the
    // glass and the summary show where it stopped.
    const Glass glass = panel.glass();
    if (options.png && !write_png(glass, *options.png, error)) {
        err << "scope-sim: " << error << "\n";
        status = 2;
    }
    if (options.pbm && !write_pbm(glass, *options.pbm, error)) {
        err << "scope-sim: " << error << "\n";
        status = 2;
    }
    if (options.term) out << terminal_text(glass) << std::flush;
    if (vcd && !vcd->finish(machine->now(), error)) {
        err << "scope-sim: " << error << "\n";
        status = 2;
    }
    if (options.stats) {
        std::ofstream file(*options.stats);
        if (file) file << summary_json(summary, panel);
        if (!file) {
            err << "scope-sim: cannot write '" << *options.stats << "'\n";
            status = 2;
        }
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
    if (summary.fault) return 1;
    return status;
}

}  // namespace sim
