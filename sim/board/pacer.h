// Pacing a board to the wall clock: how far simulated time may run by a given
// moment, at `speed` times real time (nullopt: unpaced, as fast as it goes).
// Used by live mode in the terminal and by the browser front panel.
#pragma once

#include <chrono>
#include <optional>

#include "machine.h"

namespace sim {

class Pacer {
public:
    using Clock = std::chrono::steady_clock;

    explicit Pacer(std::optional<double> speed) : speed_(speed) {}

    // Starts (or restarts, after a pause) the pacing: `simulated` is now.
    void start(Picos simulated, Clock::time_point wall = Clock::now()) {
        simulated_start_ = simulated;
        wall_start_ = wall;
    }

    bool paced() const { return speed_.has_value(); }
    std::optional<double> speed() const { return speed_; }

    // The simulated time the board may have reached at `wall`; for an unpaced
    // pacer, `simulated` plus `step` (how much to run before looking again).
    Picos allowed(Picos simulated, Picos step, Clock::time_point wall = Clock::now()) const {
        if (!speed_) return simulated + step;
        const double seconds = std::chrono::duration<double>(wall - wall_start_).count();
        const double picos = seconds * *speed_ * static_cast<double>(kPicosPerSecond);
        const Picos target = simulated_start_ + static_cast<Picos>(picos > 0 ? picos : 0);
        // At most one step at a time, so a slow board still looks at its keys.
        return target > simulated + step ? simulated + step : target;
    }

private:
    std::optional<double> speed_;
    Picos simulated_start_ = 0;
    Clock::time_point wall_start_{};
};

}  // namespace sim
