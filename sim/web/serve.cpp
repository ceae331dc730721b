#include "web/serve.h"

#include <signal.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "board/board.h"
#include "web/board_runner.h"
#include "web/server.h"

namespace sim::web {

int serve_front_panel(const RunOptions& options, const std::string& elf, std::ostream& out, std::ostream& err) {
    std::string error;
    auto board = Board::load(elf, error);
    if (!board) {
        err << "scope-sim: " << error << "\n";
        return 2;
    }
    board->machine().set_chip_faults(options.faults);
    if (options.mic) board->set_input(4, *options.mic);
    if (options.wave) board->set_input(0, *options.wave);
    board->press(options.presses, options.bounce);

    // SIGINT, SIGTERM and SIGHUP go to one thread that waits for them, so
    // every other thread (the board's, the server's) runs undisturbed.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    BoardRunner runner(std::move(board), options.mic_spec, options.wave_spec);
    FrontPanelServer server(runner);
    int port = 0;
    if (!server.bind(*options.serve, port, error)) {
        err << "scope-sim: " << error << "\n";
        return 2;
    }
    // A wildcard address is not one a browser can open: the page is named by
    // this machine's loopback address.
    const std::string& bound = options.serve->host;
    const bool everywhere = bound == "0.0.0.0" || bound == "::";
    const std::string host = bound == "0.0.0.0" ? "127.0.0.1"
                             : bound == "::"     ? "[::1]"
                             : bound.find(':') != std::string::npos ? "[" + bound + "]"
                                                                    : bound;
    const std::string url = "http://" + host + ":" + std::to_string(port) + "/";
    if (everywhere) {
        err << "scope-sim: warning: --serve " << options.serve->host
            << " listens on every network interface: anyone who can reach this machine can watch the board "
               "(only the page with the token below, or the first to open, controls it)\n";
    }
    out << "front panel: " << url << (everywhere ? " (listening on every address of this machine)" : "") << "\n"
        << "control from any page: " << url << "#token=" << server.owner_token() << "\n"
        << std::flush;

    runner.start();
    std::atomic<bool> served{false};
    std::atomic<int> signal_number{0};
    std::thread waiter([&] {
        const timespec tick{0, 200'000'000};
        while (!served) {
            if (signal_number == 0) {
                const int caught = sigtimedwait(&stop_signals, nullptr, &tick);
                if (caught > 0) signal_number = caught;
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            // Again until serve() has returned: a signal may come before it listens.
            if (signal_number != 0) server.stop();
        }
    });
    server.serve();
    served = true;
    waiter.join();
    runner.stop();
    // As a batch run stopped by a signal: 128 + its number.
    if (signal_number != 0) return 128 + signal_number;
    return runner.status().fault ? 1 : 0;
}

}  // namespace sim::web
