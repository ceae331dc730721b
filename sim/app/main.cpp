// scope-sim: runs the instrument's firmware image on the virtual board.
#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "app/error_line.h"
#include "app/live.h"
#include "app/run_options.h"
#include "app/session.h"
#include "app/stop_signal.h"
#include "web/serve.h"

namespace {

// firmware.elf next to the program if there is one, else the image of the
// project's chip build, relative to the working directory.
std::string default_elf() {
    std::error_code ec;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec) {
        const std::filesystem::path beside = self.parent_path() / "firmware.elf";
        if (std::filesystem::exists(beside, ec)) return beside.string();
    }
    return "build/target/firmware.elf";
}

}  // namespace

int main(int argc, char** argv) {
    try {
        const std::vector<std::string> args(argv + 1, argv + argc);
        std::string error;
        auto options = sim::parse_arguments(args, error);
        if (!options) {
            std::cerr << "scope-sim: " << sim::printable(error) << "\n";
            return 2;
        }
        if (options->help) {
            std::cout << sim::usage_text() << std::flush;
            return std::cout ? 0 : 2;
        }
        if (options->version) {
            std::cout << sim::version_text();
            return 0;
        }
        sim::set_default_core(options->core);
        const std::string elf = options->elf.value_or(default_elf());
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
        sim::install_stop_handlers();
        return sim::run_session(*options, elf, std::cout, std::cerr, progress);
    } catch (const std::exception& e) {
        std::cerr << "scope-sim: " << sim::printable(e.what()) << "\n";
        return 2;
    }
}
