// scope-sim: runs the instrument's firmware image on the virtual board.
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "app/error_line.h"
#include "app/live.h"
#include "app/run_options.h"
#include "app/scenario_runs.h"
#include "app/session.h"
#include "app/stop_signal.h"
#include "output/fd_output.h"
#include "web/serve.h"

namespace {

// firmware.elf next to the program if there is one, else the image of the
// project's chip build, relative to the working directory. When neither is
// there, the message names both places.
std::optional<std::string> default_elf(std::string& error) {
    std::error_code ec;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    const std::filesystem::path beside = ec ? std::filesystem::path() : self.parent_path() / "firmware.elf";
    if (!beside.empty() && std::filesystem::exists(beside, ec)) return beside.string();
    const std::string project = "build/target/firmware.elf";
    if (std::filesystem::exists(project, ec)) return project;
    const std::filesystem::path here = std::filesystem::current_path(ec);
    error = "no image: --elf not given, and no " + (beside.empty() ? std::string() : beside.string() + " or ") +
            project + " in " + (ec ? std::string("the working directory") : here.string()) +
            " (make firmware builds it)";
    return std::nullopt;
}

// The standard output through a buffer that keeps the reason a write failed,
// for as long as main runs.
class StandardOutput {
public:
    StandardOutput() : previous_(std::cout.rdbuf(&buffer_)) {}
    ~StandardOutput() {
        std::cout.flush();
        std::cout.rdbuf(previous_);
    }
    StandardOutput(const StandardOutput&) = delete;
    StandardOutput& operator=(const StandardOutput&) = delete;

private:
    sim::FdOutputBuffer buffer_{STDOUT_FILENO};
    std::streambuf* previous_;
};

// Text for the standard output; the status: 0, or 2 with the reason it could not be written.
int print(const std::string& text) {
    if (std::cout << text << std::flush) return 0;
    std::cerr << "scope-sim: cannot write to standard output: " << sim::write_error(std::cout) << "\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    // A closed pipe on the output is a failed write to report, not the end
    // of the program (install_stop_handlers keeps it so).
    std::signal(SIGPIPE, SIG_IGN);
    const StandardOutput standard_output;
    try {
        const std::vector<std::string> args(argv + 1, argv + argc);
        std::string error;
        auto options = sim::parse_arguments(args, error);
        if (!options) {
            std::cerr << "scope-sim: " << sim::printable(error) << "\n";
            return 2;
        }
        if (options->help) return print(sim::usage_text());
        if (options->version) return print(sim::version_text());
        sim::install_stop_handlers();
        if (!options->elf && !(options->elf = default_elf(error))) {
            std::cerr << "scope-sim: " << sim::printable(error) << "\n";
            return 2;
        }
        sim::set_default_core(options->core);
        const std::string elf = *options->elf;
        if (options->serve) return sim::web::serve_front_panel(*options, elf, std::cout, std::cerr);
        if (options->live) {
            if (!sim::live_terminal_ready(error)) {
                std::cerr << "scope-sim: " << error << "\n";
                return 2;
            }
            auto board = sim::Board::load(elf, error);
            if (!board) {
                std::cerr << "scope-sim: " << error << "\n";
                return 2;
            }
            return sim::run_live(*options, *board, elf);
        }
        // Terminal pictures go to stdout: fit them to its width.
        options->term_style = sim::term_style_for(options->term_style, STDOUT_FILENO);
        // Progress only where someone watches it.
        const bool progress = isatty(STDERR_FILENO) != 0;
        if (options->scripts.size() > 1 || options->junit) {
            return sim::run_scenarios(*options, elf, std::cout, std::cerr, progress);
        }
        return sim::run_session(*options, elf, std::cout, std::cerr, progress);
    } catch (const std::exception& e) {
        std::cerr << "scope-sim: " << sim::printable(e.what()) << "\n";
        return 2;
    }
}
