// What became of each press of a button. The log knows the presses the
// board was asked for (scheduled, or a button held down and let go live)
// and watches the firmware take them up from outside: a handling of a
// button's line begins where the handler clears the line's pending flag
// (EXTI FPR1) and ends at the next such write or the handler's return,
// where the firmware has re-read the line. A press was acted on when a
// handling of it changed one of the settings the buttons step; else the
// log says why not (released before the re-read, never taken up, taken up
// with a later press, nothing to change in that view).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "machine.h"

namespace sim {

struct PressRecord {
    std::string button;
    Picos at = 0;
    std::optional<Picos> held;       // unset: still down
    std::optional<Picos> handled;    // when the firmware took it up (its first handling began)
    std::optional<Picos> reread;     // when that handling ended, the line re-read
    bool acted = false;
    std::string why;                 // not acted on: why (empty while it may still be)
    int later_handlings = 0;         // further handlings of its line from its own bounce or release
};

class PressLog : public PinObserver, public RegisterObserver, public ExceptionObserver {
public:
    // Attaches itself to `machine`, which must outlive it.
    explicit PressLog(Machine& machine);

    // A press asked for: down at `at` for `hold` (nullopt: until released()).
    void pressed(const std::string& button, Picos at, std::optional<Picos> hold);
    void released(const std::string& button, Picos when);

    // Every press so far, in time order, as of `now` (oldest kept: kMaxKept).
    std::vector<PressRecord> records(Picos now) const;
    uint64_t count() const { return count_; }
    static constexpr size_t kMaxKept = 1000;

    void pin_changed(Pin pin, bool level, Picos when) override;
    bool watches(Pin pin) const override;  // the button lines
    void register_written(const RegisterWrite& write) override;
    void exception_returned(const ExceptionEvent& event) override;

private:
    struct Handling {
        int line = -1;  // EXTI line (the button's pin number)
        size_t press = 0;  // into presses_, or kNone
        Picos began = 0;
        std::array<int, 8> settings{};
        bool first = false;  // the press's first handling
    };
    static constexpr size_t kNone = ~size_t{0};

    void begin(int line, Picos when);
    void end(Picos when);
    std::array<int, 8> settings() const;
    std::optional<size_t> latest_press(int line, Picos at) const;

    Machine& machine_;
    std::vector<std::optional<uint32_t>> setting_addresses_;
    std::optional<uint32_t> channal_;
    std::vector<PressRecord> presses_;
    uint64_t count_ = 0;
    std::vector<bool> taken_;          // by press: a handling has begun for it
    std::array<bool, 16> line_low_{};  // the button lines' levels, by pin number
    std::optional<Handling> open_;
    // The last handling that ended (to tell a press that waited for it).
    std::optional<Handling> last_;
    Picos last_end_ = 0;
};

}  // namespace sim
