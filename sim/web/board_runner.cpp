/*
 * Other threads reach the board through a queue of closures: the setters post one, and run_once
 * executes them on the board's thread before it advances simulated time by one slice. What those
 * threads read back are copies of the last frame and status, kept under mutex_; that mutex also
 * guards the queue, the stop flag and the listener pointer. Pause, step, speed and fault state
 * carry no lock, because after start() only the board's thread touches them. Two small observers
 * hang on the board's pins and turn edges into the duty list and the button names that go out with
 * each status.
 */
#include "web/board_runner.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <chrono>
#include <deque>
#include <exception>
#include <future>
#include <iterator>
#include <utility>

#include "board/wiring.h"
#include "devices/quantities.h"
#include "output/summary_json.h"

namespace sim::web {
namespace {

using namespace std::chrono_literals;

constexpr Picos kSlice = 2 * kPicosPerMs;        // longest slice of simulated time between looks at the queue
// Shorter than kSlice because the end of a capture cycle is noticed between slices only: a step
// overshoots that end by about one such slice at most.
constexpr Picos kStepSlice = 250 * kPicosPerUs;  // while running to the end of one capture cycle
constexpr auto kFrameInterval = 16ms;            // glass looked at no more often than this (wall)
constexpr auto kStatusInterval = 100ms;          // status sent this often while running (wall)
constexpr auto kMaxLag = 250ms;                  // further behind the wall clock: give up catching up

}  // namespace

// The duty of each PWM period on the generator pin, from its edges: a period
// runs from one rising edge to the next, its duty is the high part of it.
class BoardRunner::DutyMeter : public PinObserver {
public:
    bool watches(Pin pin) const override { return pin == wiring::kGeneratorOut; }
    void pin_changed(Pin pin, bool level, Picos when) override {
        if (!(pin == wiring::kGeneratorOut)) return;
        if (level) {
            // A period needs a rise, a fall after it and then a later rise. The first edges seen
            // may lack one of these, and a zero length would divide by zero.
            if (have_rise_ && fell_ > rose_ && when > rose_) {
                const double duty = static_cast<double>(fell_ - rose_) / static_cast<double>(when - rose_);
                // The duty is scaled to 0..255 and rounded by the added half. High for 25 us of a
                // 100 us period gives 0.25 * 255 + 0.5 = 64.25, stored as 64.
                periods_.push_back({rose_, static_cast<uint8_t>(std::clamp(duty * 255.0 + 0.5, 0.0, 255.0))});
                while (!periods_.empty() && periods_.front().start + kPicosPerSecond < when) periods_.pop_front();
            }
            rose_ = when;
            have_rise_ = true;
        } else {
            fell_ = when;
        }
    }

    // Filters by time again, since old periods are dropped from the deque only when a new one is
    // added. A pin that stays at one level completes no period, so its list runs empty after a
    // second.
    std::vector<uint8_t> last_second(Picos now) const {
        std::vector<uint8_t> duty;
        for (const Period& p : periods_) {
            if (p.start + kPicosPerSecond >= now) duty.push_back(p.duty);
        }
        return duty;
    }

private:
    struct Period {
        Picos start;
        uint8_t duty;
    };
    std::deque<Period> periods_;
    Picos rose_ = 0, fell_ = 0;
    bool have_rise_ = false;
};

// Which buttons hold their line low, as the board's lines are: a press has
// taken effect once its line went low.
class BoardRunner::ButtonLines : public PinObserver {
public:
    bool watches(Pin pin) const override {
        for (const wiring::PinWire& w : wiring::kPins) {
            if (w.role == wiring::Role::Button && w.pin == pin) return true;
        }
        return false;
    }
    void pin_changed(Pin pin, bool level, Picos) override {
        // The whole table is walked without stopping at the first match, so down_ shares its
        // indices with wiring::kPins.
        for (size_t i = 0; i < std::size(wiring::kPins); ++i) {
            if (wiring::kPins[i].role != wiring::Role::Button || !(wiring::kPins[i].pin == pin)) continue;
            // The line is active low, so a stored "down" equal to the new level means the state
            // flips: down (true) with the line going high (true) is a release. An edge that
            // confirms the known state raises no change.
            changed_ = changed_ || down_[i] == level;
            down_[i] = !level;
        }
    }
    std::string down() const {
        std::string names;
        for (size_t i = 0; i < std::size(wiring::kPins); ++i) {
            if (down_[i]) names.append(names.empty() ? "" : " ").append(wiring::kPins[i].button);
        }
        return names;
    }
    // Reading clears the flag, so one change leads to one early status.
    bool take_changed() { return std::exchange(changed_, false); }

private:
    std::array<bool, std::size(wiring::kPins)> down_{};
    bool changed_ = false;
};

BoardRunner::BoardRunner(std::unique_ptr<Board> board, std::string mic, std::string wave)
    : board_(std::move(board)),
      duty_(std::make_unique<DutyMeter>()),
      buttons_(std::make_unique<ButtonLines>()),
      lines_(std::make_unique<LineRecorder>()),
      mic_(std::move(mic)),
      wave_(std::move(wave)) {
    board_->add_observer(duty_.get());
    board_->add_observer(buttons_.get());
    board_->add_observer(lines_.get());
    board_->add_input_observer(lines_.get());
    // Gives readers a valid glass before the thread runs, and publish_frame something to compare
    // its first look with.
    frame_.glass = board_->panel().glass();
    status_.mic = mic_;
    status_.wave = wave_;
}

// The thread uses the members through `this`, so it must be joined before they are destroyed.
BoardRunner::~BoardRunner() { stop(); }

void BoardRunner::start() {
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
}

// May be called repeatedly, or without start(). It must not be called on the board's own thread,
// which cannot join itself. stopping_ is not cleared again, so a runner is good for one start.
void BoardRunner::stop() {
    {
        std::lock_guard lock(mutex_);
        // Set under the lock so that a thread between testing its wait condition and going to
        // sleep cannot miss the wake-up.
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void BoardRunner::set_listener(LiveListener* listener) {
    std::lock_guard lock(mutex_);
    listener_ = listener;
}

Frame BoardRunner::frame() const {
    std::lock_guard lock(mutex_);
    return frame_;
}

LiveStatus BoardRunner::status() const {
    std::lock_guard lock(mutex_);
    return status_;
}

void BoardRunner::post(std::function<void()> command) {
    {
        std::lock_guard lock(mutex_);
        commands_.push_back(std::move(command));
    }
    wake_.notify_all();
}

void BoardRunner::set_input(int channel, SignalSource source, const std::string& spec) {
    // std::function needs a callable that can be copied; holding the source by shared pointer
    // meets that even if the source can only be moved.
    auto shared = std::make_shared<SignalSource>(std::move(source));
    post([this, channel, shared, spec] {
        board_->set_input(channel, std::move(*shared));
        (channel == 4 ? mic_ : wave_) = spec;
    });
}

// An unknown button name is ignored. Both edges are given from the same reading of the board's
// clock, so the hold is simulated time and does not depend on when the next command runs.
void BoardRunner::press(const std::string& button, Picos hold) {
    const auto pin = button_pin(button);
    if (!pin) return;
    post([this, pin = *pin, hold] {
        board_->drive_button(pin, true, board_->now());
        board_->drive_button(pin, false, board_->now() + hold);
    });
}

void BoardRunner::drive_button(const std::string& button, bool down) {
    const auto pin = button_pin(button);
    if (!pin) return;
    post([this, pin = *pin, down] { board_->drive_button(pin, down, board_->now()); });
}

void BoardRunner::pause() {
    post([this] {
        paused_ = true;
        stepping_ = false;
    });
}

void BoardRunner::resume() {
    post([this] {
        paused_ = false;
        stepping_ = false;
        // Without this the wall time spent paused would count as simulated time owed.
        reanchor();
    });
}

void BoardRunner::set_speed(double factor) {
    post([this, factor] {
        speed_ = factor;
        // A factor of 0 or less gives a pacer without a pace. The new pacer has no starting point
        // yet, hence the reanchor.
        pacer_ = Pacer(factor > 0 ? std::optional<double>(factor) : std::nullopt);
        reanchor();
    });
}

// Pausing as well as stepping makes the board stand still once the step ends. If no capture cycle
// completes, the step goes on until pause() or resume() clears it.
void BoardRunner::single_cycle() {
    post([this] {
        paused_ = true;
        stepping_ = true;
        step_from_ = capture_cycles(board_->probe().stats());
    });
}

std::string BoardRunner::summary_json() {
    // Shared between caller and command, so that a command run after the caller gave up still has
    // a promise to fill.
    auto done = std::make_shared<std::promise<std::string>>();
    auto result = done->get_future();
    post([this, done] {
        RunSummary summary;
        summary.simulated = board_->now();
        summary.wall_seconds = std::chrono::duration<double>(Clock::now() - started_).count();
        summary.stats = board_->machine().stats();
        summary.probe = board_->probe().stats();
        summary.presses = board_->presses().records(board_->now());
        summary.press_count = board_->presses().count();
        if (!halted_in_.empty()) {
            summary.halted_in = halted_in_;
            summary.halted_when = halted_when_;
        }
        summary.fault = fault_;
        summary.fault_message = fault_message_;
        done->set_value(sim::summary_json(summary, board_->panel()));
    });
    // An empty string means the board's thread did not answer in time. Calling this from that
    // thread would wait for itself.
    if (result.wait_for(5s) != std::future_status::ready) return "";
    return result.get();
}

// Pacing starts again from here (after a pause or a change of speed), and so
// does the measure of the pace kept.
void BoardRunner::reanchor() {
    pace_wall_ = Clock::now();
    pace_sim_ = board_->now();
    pacer_.start(pace_sim_, pace_wall_);
}

// Returns the total over all views and, as a side effect, updates view_. Counts are compared by
// position in the list; a view added since the last call starts from 0 and so shows as grown. If
// several grew, the last in the list wins.
uint64_t BoardRunner::capture_cycles(const ProbeStats& stats) {
    uint64_t total = 0;
    view_counts_.resize(stats.capture_cycles_by_view.size());
    for (size_t i = 0; i < stats.capture_cycles_by_view.size(); ++i) {
        const auto& [view, handler] = stats.capture_cycles_by_view[i];
        // The view of the newest capture cycle: the one whose count grew.
        if (handler.cycles.count() > view_counts_[i]) view_ = view;
        view_counts_[i] = handler.cycles.count();
        total += handler.cycles.count();
    }
    return total;
}

void BoardRunner::publish_frame(bool force) {
    const auto now = Clock::now();
    if (!force && now - last_frame_check_ < kFrameInterval) return;
    last_frame_check_ = now;
    const Glass glass = board_->panel().glass();
    LiveListener* listener;
    Frame frame;
    {
        std::lock_guard lock(mutex_);
        // Holds for a forced look too: force skips the interval, not the comparison, so sequence
        // counts changes of the glass.
        if (glass == frame_.glass) return;
        frame_.glass = glass;
        frame_.at = board_->now();
        ++frame_.sequence;
        frame = frame_;
        listener = listener_;
    }
    // Called after the lock is released, so a listener may call frame() or status() without
    // deadlock.
    if (listener) listener->frame_changed(frame);
}

LineRecording BoardRunner::recording() const { return lines_->recording(); }

void BoardRunner::publish_status() {
    const auto wall = Clock::now();
    lines_->publish(board_->now());
    last_status_ = wall;
    // The pace is measured over windows of at least a second: 0.5 s simulated in 1 s of wall time
    // gives 0.5. Between windows the previous value is sent.
    if (wall - pace_wall_ >= 1s) {
        actual_speed_ = static_cast<double>(board_->now() - pace_sim_) / kPicosPerSecond /
                        std::chrono::duration<double>(wall - pace_wall_).count();
        pace_sim_ = board_->now();
        pace_wall_ = wall;
    }
    LiveStatus s;
    s.now = board_->now();
    s.speed = speed_;
    s.actual_speed = paused_ ? 0 : actual_speed_;
    s.paused = paused_;
    s.capture_cycles = capture_cycles(board_->probe().stats());
    s.view = view_;
    s.mic = mic_;
    s.wave = wave_;
    s.timing_faults = board_->panel().issue_count(IssueKind::Timing);
    s.buttons = buttons_->down();
    s.fault = fault_;
    s.fault_message = fault_message_;
    s.halted_in = halted_in_;
    s.halted_at = halted_when_;
    s.duty = duty_->last_second(s.now);
    LiveListener* listener;
    {
        std::lock_guard lock(mutex_);
        status_ = s;
        listener = listener_;
    }
    if (listener) listener->status_changed(s);
}

void BoardRunner::run() {
    // Nothing may end this thread but stop(): whatever throws (a command, a
    // writer, the board) stops the board as a fault, and the thread goes on
    // taking commands and answering the pages.
    const auto stop_on = [this](const char* what) {
        fault_ = true;
        fault_message_ = std::string("the board's thread stopped: ") + what;
    };
    bool changed = false;  // a command ran since the status was last sent
    bool started = false;
    for (;;) {
        try {
            if (!started) {
                reanchor();
                publish_status();
                started = true;
            }
            if (!run_once(changed)) return;
        } catch (const std::exception& e) {
            stop_on(e.what());
            changed = true;
            // Keeps an error that repeats on every pass from spinning the thread.
            std::this_thread::sleep_for(10ms);
        } catch (...) {
            stop_on("unknown exception");
            changed = true;
            std::this_thread::sleep_for(10ms);
        }
    }
}

bool BoardRunner::run_once(bool& changed) {
    std::vector<std::function<void()>> commands;
    {
        std::lock_guard lock(mutex_);
        if (stopping_) return false;
        // Taking the whole queue at once lets commands run without the lock, so others can post
        // meanwhile. Commands still queued when stopping are dropped.
        commands.swap(commands_);
    }
    changed = changed || !commands.empty();
    for (auto& command : commands) command();

    // A fault outweighs resume and step: nothing clears fault_, so simulated time stands still
    // from then on while commands are still served.
    const bool running = !fault_ && (!paused_ || stepping_);
    if (!running) {
        publish_frame(true);
        if (changed) publish_status();
        changed = false;
        std::unique_lock lock(mutex_);
        // The condition is checked under the lock, so a command posted since the swap is seen at
        // once. The timeout brings another look at the glass.
        wake_.wait_for(lock, 200ms, [&] { return stopping_ || !commands_.empty(); });
        return true;
    }

    // How far simulated time may go now.
    const Picos now = board_->now();
    // A step is not paced; it runs slice after slice as fast as the board can.
    Picos target = now + kStepSlice;
    if (!stepping_) {
        const auto wall = Clock::now();
        target = pacer_.allowed(now, kSlice, wall);
        if (pacer_.paced()) {
            const Picos due = pacer_.allowed(now, kMaxDuration, wall);  // the pace, not held to one slice
            if (due < now + kPicosPerMs) {
                // Ahead of the wall clock: wait until a millisecond of simulated time is due.
                publish_frame(false);
                if (changed || wall - last_status_ >= kStatusInterval) publish_status();
                changed = false;
                // The missing simulated time turned into wall time: with 0.25 ms due at speed 0.5,
                // 0.75 ms is missing, which takes 1.5 ms. The 20 ms cap below keeps frames and
                // status coming at very low speeds.
                const auto wait = std::chrono::duration<double>(static_cast<double>(now + kPicosPerMs - due) /
                                                                kPicosPerSecond / *pacer_.speed());
                std::unique_lock lock(mutex_);
                wake_.wait_for(lock, std::min<std::chrono::duration<double>>(wait, 20ms),
                               [&] { return stopping_ || !commands_.empty(); });
                return true;
            }
            // Behind by more than kMaxLag: the board cannot keep this pace; go
            // on from here rather than sprint to catch up later.
            if (due - now > static_cast<Picos>(*pacer_.speed() * std::chrono::duration<double>(kMaxLag).count() *
                                               kPicosPerSecond)) {
                // The limit grows with speed: at speed 2, 250 ms of wall time is 500 ms simulated.
                // The target already chosen still holds for this slice.
                pacer_.start(now, wall);
            }
        }
    }

    RunResult result;
    try {
        result = board_->run_until(target);
    } catch (const std::exception& e) {
        result = {StopReason::Fault, e.what()};
    }
    // Only the first halt is kept. Where no function name is found, the address in hex stands in
    // for it.
    if (result.halted && halted_in_.empty()) {
        // Not a fault: the image stopped itself (its error handler); the chip runs on.
        char address[16];
        std::snprintf(address, sizeof address, "0x%08X", result.halted->address);
        halted_in_ = board_->machine().function_at(result.halted->address).value_or(address);
        halted_when_ = result.halted->when;
        changed = true;
    }
    if (result.reason == StopReason::Fault) {
        fault_ = true;
        fault_message_ = result.message;
        changed = true;
    }
    if (buttons_->take_changed()) changed = true;  // a press taking effect is sent at once
    // The call also refreshes view_, so the status sent below names the view of the cycle just
    // finished.
    if (stepping_ && capture_cycles(board_->probe().stats()) > step_from_) {
        stepping_ = false;
        changed = true;
    }
    publish_frame(false);
    if (changed || Clock::now() - last_status_ >= kStatusInterval) publish_status();
    changed = false;
    return true;
}

}  // namespace sim::web
