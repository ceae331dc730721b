#include "app/live.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string_view>
#include <thread>

#include "app/keys.h"
#include "app/error_line.h"
#include "app/scenario_runs.h"
#include "app/stop_signal.h"
#include "app/session.h"
#include "board/pacer.h"
#include "board/wiring.h"
#include "devices/quantities.h"
#include "output/glass_image.h"
#include "output/text.h"

namespace sim {
namespace {

// The terminal as it was, for every way out: normal return, exceptions (the
// guard's destructor), and every signal that ends the program (restored from
// the handler, see stop_signal.h).
termios g_saved{};
volatile sig_atomic_t g_saved_valid = 0;
constexpr char kRestoreText[] = "\033[?25h\033[0m\n";

void restore_terminal() {
    if (!g_saved_valid) return;
    tcsetattr(STDIN_FILENO, TCSANOW, &g_saved);
    const ssize_t ignored = write(STDOUT_FILENO, kRestoreText, sizeof kRestoreText - 1);
    (void)ignored;
    g_saved_valid = 0;
}

class RawTerminal {
public:
    RawTerminal() {
        if (tcgetattr(STDIN_FILENO, &g_saved) != 0) return;
        termios raw = g_saved;
        // Keys one by one, no echo, Ctrl-C as a key; output processing stays on.
        raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO | ISIG | IEXTEN));
        raw.c_iflag &= static_cast<tcflag_t>(~(IXON | ICRNL));
        raw.c_cc[VMIN] = 0;
        raw.c_cc[VTIME] = 0;
        g_saved_valid = 1;
        install_stop_handlers();
        set_fatal_cleanup(restore_terminal);
        tcsetattr(STDIN_FILENO, TCSANOW, &raw);
        std::fputs("\033[?25l\033[2J", stdout);  // hide the cursor, clear the screen
        std::fflush(stdout);
    }
    ~RawTerminal() {
        std::fflush(stdout);
        restore_terminal();
        set_fatal_cleanup(nullptr);
    }
    RawTerminal(const RawTerminal&) = delete;
    RawTerminal& operator=(const RawTerminal&) = delete;
};

// The view the firmware shows, from its settings in RAM.
std::string current_view(const Board& board) {
    const auto byte = [&](const char* name) -> int {
        const auto address = board.machine().symbol_address(name);
        if (!address) return -1;
        const auto bytes = board.machine().read_memory(*address, 1);
        return bytes.empty() ? -1 : bytes[0];
    };
    const int mode = byte("Mode"), channel = byte("Channal");
    if (mode < 0 || channel < 0) return "?";
    if (mode == 1) return "spectrum";
    return channel == 1 ? "roll" : "sweep";
}

// The terminal's size, followed: SIGWINCH sets the flag, the loop measures.
volatile sig_atomic_t g_resized = 1;
void on_resize(int) { g_resized = 1; }

// The forms of the glass, and what each needs of the terminal: the frame and
// two lines below it (the status and the keys).
constexpr int kBrailleColumns = 66, kBrailleRows = 18 + 2;
constexpr int kBlocksColumns = kBlocksFrameColumns, kBlocksRows = 34 + 2;

// `text` in at most `columns` columns (a character a column), cut with "…".
std::string fit(const std::string& text, int columns) {
    size_t chars = 0, at = 0, cut = 0;
    while (at < text.size()) {
        const size_t n = std::max<size_t>(1, utf8_length_at(text, at));
        if (++chars == static_cast<size_t>(std::max(columns, 1))) cut = at;
        at += n;
    }
    if (chars <= static_cast<size_t>(std::max(columns, 1))) return text;
    return text.substr(0, cut) + "…";
}

std::string speed_text(std::optional<double> speed) {
    if (!speed) return "max";
    char text[32];
    std::snprintf(text, sizeof text, "%gx", *speed);
    return text;
}

}  // namespace

bool live_terminal_ready(std::string& error) {
    if (!isatty(STDIN_FILENO)) {
        error = "--live needs a terminal to read keys from (its input is not a terminal)";
        return false;
    }
    if (!isatty(STDOUT_FILENO)) {
        error = "--live needs a terminal to draw on (its output is not a terminal)";
        return false;
    }
    return true;
}

int run_live(const RunOptions& options, Board& board, const std::string& image) {
    std::ostringstream pictures;  // --term at the end goes to the real output after the terminal is back
    // The session's messages: each shown on the key line as it comes, and
    // all of them on stderr once the terminal is back.
    std::ostringstream log;
    size_t log_shown = 0;
    Session session(options, board, pictures, log);
    session.set_image(image);
    std::vector<CaseResult> expectations;  // a scenario's, as they are checked
    session.record_cases(&expectations);
    size_t expectations_shown = 0;
    Timetable timetable(options);
    if (!session.start()) {
        std::cerr << log.str() << std::flush;
        return 2;
    }

    TermStyle style = TermStyle::Braille;
    int columns = 80;
    bool too_small = false;
    std::string size_note;  // why the style asked for is not the one shown
    struct sigaction resize {};
    resize.sa_handler = on_resize;
    sigemptyset(&resize.sa_mask);
    struct sigaction before_resize {};
    sigaction(SIGWINCH, &resize, &before_resize);
    g_resized = 1;
    const Picos live_bounce = options.bounce > 0 ? options.bounce : 5 * kPicosPerMs;
    bool bounce = options.bounce > 0;
    std::string message;  // the last thing a key did, on the status line
    Pacer pacer(options.speed);
    {
        RawTerminal terminal;
        pacer.start(board.now());
        std::string pending;
        std::optional<Glass> shown;
        auto last_status = Pacer::Clock::now() - std::chrono::seconds(1);
        auto window_wall = Pacer::Clock::now();
        Picos window_sim = board.now();
        double measured = 0;
        bool quit = false;
        while (!quit && !session.stopped_by_signal()) {
            // Keys.
            pollfd fd{STDIN_FILENO, POLLIN, 0};
            if (poll(&fd, 1, pacer.paced() ? 10 : 0) > 0) {
                char buffer[64];
                const ssize_t n = read(STDIN_FILENO, buffer, sizeof buffer);
                if (n > 0) pending.append(buffer, static_cast<size_t>(n));
            }
            while (!pending.empty()) {
                size_t used = 0;
                const auto action = key_action(pending, used);
                if (used == 0) break;
                pending.erase(0, used);
                if (!action) continue;
                switch (action->kind) {
                    case KeyAction::Kind::Button: {
                        const wiring::PinWire* wire = wiring::button(action->button);
                        if (!wire) break;
                        board.press({Press{action->button, wire->pin, board.now(), kDefaultHold}},
                                    bounce ? live_bounce : 0);
                        message = std::string("pressed ") + action->button;
                        break;
                    }
                    case KeyAction::Kind::ToggleBounce:
                        bounce = !bounce;
                        message = bounce ? "bounce " + format_duration(live_bounce) : "bounce off";
                        break;
                    case KeyAction::Kind::SavePng: {
                        const std::string file = "scope-sim-" + std::to_string(board.now() / kPicosPerMs) + "ms.png";
                        std::string why;
                        message = write_png(board.panel().glass(), file, why, options.png_scale) ? "saved " + file : why;
                        break;
                    }
                    case KeyAction::Kind::Quit: quit = true; break;
                }
            }
            if (quit) break;

            // Run as far as the clock allows, stopping at the scenario's next step.
            Picos target = pacer.allowed(board.now(), 20 * kPicosPerMs);
            if (options.run_given && target > options.run) target = options.run;
            if (const auto step = timetable.next(); step && *step < target) target = *step;
            if (target > board.now() && !session.advance(target)) break;
            while (timetable.next() && *timetable.next() <= board.now()) timetable.apply_next(session);
            const bool ended = options.run_given && board.now() >= options.run;
            // The news since the last look: the session's newest line, then
            // the scenario's expectations as they are checked.
            if (static_cast<size_t>(log.tellp()) > log_shown) {
                const std::string text = log.str();
                const std::string_view fresh = std::string_view(text).substr(log_shown);
                const std::string_view last = fresh.substr(0, fresh.size() - (fresh.back() == '\n'));
                message = std::string(last.substr(last.rfind('\n') == std::string_view::npos ? 0 : last.rfind('\n') + 1));
                if (message.rfind("scope-sim: ", 0) == 0) message.erase(0, 11);
                log_shown = text.size();
            }
            for (; expectations_shown < expectations.size(); ++expectations_shown) {
                const CaseResult& x = expectations[expectations_shown];
                message = x.outcome == CaseResult::Outcome::Passed ? "held: " + x.name : "FAILED: " + x.message;
            }

            // The terminal's size: at the start and after every change. The
            // form asked for if it fits, else the compact one, else a line.
            if (g_resized) {
                g_resized = 0;
                winsize w{};
                const bool known = ioctl(STDOUT_FILENO, TIOCGWINSZ, &w) == 0 && w.ws_col > 0;
                columns = known ? w.ws_col : 80;
                const int rows = known ? w.ws_row : 24;
                const bool blocks_fit = columns >= kBlocksColumns && rows >= kBlocksRows;
                const bool braille_fits = columns >= kBrailleColumns && rows >= kBrailleRows;
                const TermStyle asked = options.term_style.value_or(blocks_fit ? TermStyle::Blocks : TermStyle::Braille);
                style = asked == TermStyle::Blocks && !blocks_fit ? TermStyle::Braille : asked;
                size_note = asked == TermStyle::Blocks && !blocks_fit && options.term_style
                                ? "blocks need " + std::to_string(kBlocksColumns) + " x " + std::to_string(kBlocksRows) +
                                      ": braille shown"
                                : "";
                too_small = !braille_fits;
                if (too_small) {
                    size_note = std::to_string(columns) + " x " + std::to_string(rows) + " is too small: live needs " +
                                std::to_string(kBrailleColumns) + " x " + std::to_string(kBrailleRows);
                }
                std::fputs("\033[2J", stdout);
                shown.reset();
            }

            // Draw: the glass when it changed, the status line a few times a second.
            const auto now = Pacer::Clock::now();
            const Glass glass = board.panel().glass();
            const bool status_due = now - last_status >= std::chrono::milliseconds(200) || ended;
            if (!shown || *shown != glass || status_due) {
                const double window = std::chrono::duration<double>(now - window_wall).count();
                if (window >= 0.5) {
                    measured = static_cast<double>(board.now() - window_sim) * 1e-12 / window;
                    window_wall = now;
                    window_sim = board.now();
                }
                char time_text[32];
                std::snprintf(time_text, sizeof time_text, "%.2fs", static_cast<double>(board.now()) * 1e-12);
                char measured_text[32];
                std::snprintf(measured_text, sizeof measured_text, "%.2fx", measured);
                const std::string status = std::string("t ") + time_text + " " + measured_text + " (" +
                                           speed_text(options.speed) + ") view " + current_view(board) + " Mic " +
                                           (options.mic_spec.empty() ? "0 V" : echo(options.mic_spec, 40)) + " Wave " +
                                           (options.wave_spec.empty() ? "0 V" : echo(options.wave_spec, 40)) +
                                           " bounce " + (bounce ? format_duration(live_bounce) : "off");
                const std::string note = message.empty() ? size_note : message;
                // The keys and the last news; the news alone where both do not fit.
                std::string keys = note.empty() ? kKeyHelp : kKeyHelp + std::string("  | ") + note;
                if (!note.empty() && fit(keys, columns - 1) != keys) keys = note;
                // Every line fits the terminal: a line that wraps scrolls the picture.
                std::string text = too_small ? "\033[H" + fit("scope-sim: " + size_note, columns - 1) + "\033[K\033[J"
                                             : "\033[H" + terminal_text(glass, style) + fit(status, columns - 1) +
                                                   "\033[K\n" + fit(keys, columns - 1) +
                                                   "\033[K\n";
                std::fwrite(text.data(), 1, text.size(), stdout);
                if (std::fflush(stdout) != 0) {
                    // The terminal went away (a closed pipe, a hung-up line): end as at q.
                    session.output_failed(std::string("cannot write to the terminal: ") + std::strerror(errno));
                    break;
                }
                shown = glass;
                last_status = now;
            }
            if (ended) break;
        }
    }
    sigaction(SIGWINCH, &before_resize, nullptr);
    const int status = session.finish();
    std::cerr << log.str();
    if (options.script) {
        const size_t unchecked = options.expectations.size() - std::min(options.expectations.size(), expectations.size());
        std::cerr << "scope-sim: " << printable(*options.script) << ": " << expectations_outcome(expectations)
                  << (unchecked > 0 ? ", " + std::to_string(unchecked) + " not reached" : "") << "\n";
    }
    std::cerr << std::flush;
    std::cout << pictures.str() << std::flush;
    return status;
}

}  // namespace sim
