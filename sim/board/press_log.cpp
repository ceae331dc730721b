#include "board/press_log.h"

#include <algorithm>

#include "board/wiring.h"
#include "devices/quantities.h"
#include "exceptions.h"
#include "exti.h"

namespace sim {
namespace {

constexpr uint32_t kFpr1 = Exti::kBase + Exti::FPR1;
// The handlers of the button lines' interrupts.
constexpr int kExtiExceptions[] = {exc::irq(Exti::kIrq01), exc::irq(Exti::kIrq23), exc::irq(Exti::kIrq415)};
// The settings the buttons step (the time base, the volt range, the
// generator's waveform, the input of the sweep and roll views, the mode).
constexpr const char* kSettings[] = {"T_interval_Now_Count", "T_interval_Now_Count0", "V_interval_Now_Count", "pwm_a",
                                     "Channal", "Mode"};
static_assert(std::size(kSettings) <= 8);
// A press taken up later than this after its edge waited for something.
constexpr Picos kPrompt = kPicosPerMs;

bool is_exti(int exception) { return std::find(std::begin(kExtiExceptions), std::end(kExtiExceptions), exception) != std::end(kExtiExceptions); }

// The button on EXTI line `line` (its pin number), or null.
const wiring::PinWire* button_on_line(int line) {
    for (const wiring::PinWire& w : wiring::kPins)
        if (w.role == wiring::Role::Button && w.pin.number == line) return &w;
    return nullptr;
}

}  // namespace

PressLog::PressLog(Machine& machine) : machine_(machine), channal_(machine.symbol_address("Channal")) {
    for (const char* name : kSettings) setting_addresses_.push_back(machine.symbol_address(name));
    for (const wiring::PinWire& w : wiring::kPins)
        if (w.role == wiring::Role::Button) line_low_[static_cast<size_t>(w.pin.number)] = !w.board_pull_up;
    machine.add_observer(this);
    machine.add_register_observer(kFpr1, this);
    machine.add_exception_observer(this);
}

void PressLog::pressed(const std::string& button, Picos at, std::optional<Picos> hold) {
    PressRecord r;
    r.button = button;
    r.at = at;
    r.held = hold;
    // In time order: scheduled presses come in any order.
    auto it = std::upper_bound(presses_.begin(), presses_.end(), at,
                               [](Picos t, const PressRecord& p) { return t < p.at; });
    const size_t index = static_cast<size_t>(it - presses_.begin());
    presses_.insert(it, r);
    taken_.insert(taken_.begin() + static_cast<std::ptrdiff_t>(index), false);
    if (open_ && open_->press != kNone && open_->press >= index) ++open_->press;
    if (last_ && last_->press != kNone && last_->press >= index) ++last_->press;
    ++count_;
    if (presses_.size() > kMaxKept) {
        // The oldest go; a handling still pointing at one forgets it.
        presses_.erase(presses_.begin());
        taken_.erase(taken_.begin());
        for (auto* h : {&open_, &last_})
            if (*h) (*h)->press = (*h)->press == kNone || (*h)->press == 0 ? kNone : (*h)->press - 1;
    }
}

void PressLog::released(const std::string& button, Picos when) {
    for (auto it = presses_.rbegin(); it != presses_.rend(); ++it) {
        if (it->button == button && !it->held) {
            it->held = when > it->at ? when - it->at : 0;
            return;
        }
    }
}

bool PressLog::watches(Pin pin) const {
    const int index = wiring::pin_index(pin);
    return index >= 0 && wiring::kPins[index].role == wiring::Role::Button;
}

void PressLog::pin_changed(Pin pin, bool level, Picos when) {
    const int index = wiring::pin_index(pin);
    if (index < 0 || wiring::kPins[index].role != wiring::Role::Button) return;
    const bool was_low = line_low_[static_cast<size_t>(pin.number)];
    line_low_[static_cast<size_t>(pin.number)] = !level;
    if (level || was_low) return;
    // A press's first edge: a line whose interrupt is not set up yet (the
    // firmware arms the lines during start-up) does not latch it.
    const auto latest = latest_press(pin.number, when);
    if (!latest || taken_[*latest] || presses_[*latest].at + kPrompt < when || !presses_[*latest].why.empty()) return;
    const uint32_t mask = 1u << pin.number;
    const bool armed = (machine_.peek_register(Exti::kBase + Exti::IMR1).value_or(0) & mask) &&
                       (machine_.peek_register(Exti::kBase + Exti::FTSR1).value_or(0) & mask);
    if (!armed) {
        taken_[*latest] = true;
        presses_[*latest].why = "pressed before the firmware had set up the button's interrupt (during start-up)";
    }
}

std::array<int, 8> PressLog::settings() const {
    std::array<int, 8> values{};
    for (size_t i = 0; i < setting_addresses_.size(); ++i) {
        if (!setting_addresses_[i]) continue;
        const std::vector<uint8_t> byte = machine_.read_memory(*setting_addresses_[i], 1);
        values[i] = byte.empty() ? -1 : byte[0];
    }
    return values;
}

// The latest press of the line's button down at or before `at` that no
// handling has taken up yet.
std::optional<size_t> PressLog::latest_press(int line, Picos at) const {
    const wiring::PinWire* wire = button_on_line(line);
    if (!wire) return std::nullopt;
    for (size_t i = presses_.size(); i-- > 0;) {
        if (presses_[i].button == wire->button && presses_[i].at <= at) return i;
    }
    return std::nullopt;
}

void PressLog::register_written(const RegisterWrite& write) {
    if (write.address != kFpr1 || !is_exti(write.exception)) return;
    // The handler clears a line's flag right before it handles the line.
    for (int line = 0; line < 16; ++line)
        if ((write.value >> line) & 1u) begin(line, write.when);
}

void PressLog::exception_returned(const ExceptionEvent& event) {
    if (is_exti(event.exception)) end(event.when);
}

void PressLog::begin(int line, Picos when) {
    end(when);
    Handling h;
    h.line = line;
    h.began = when;
    h.settings = settings();
    h.press = kNone;
    if (const auto latest = latest_press(line, when)) {
        h.press = *latest;
        if (!taken_[*latest]) {
            taken_[*latest] = true;
            h.first = true;
            presses_[*latest].handled = when;
            // Earlier presses of the button that were never taken up had
            // their edge pending with this one's: one handling for both.
            for (size_t i = *latest; i-- > 0;) {
                PressRecord& p = presses_[i];
                if (taken_[i] || p.button != presses_[*latest].button) continue;
                taken_[i] = true;
                p.why = "taken up with the press at " + readable_duration(presses_[*latest].at) +
                        " (its edge was still pending when that one came)";
            }
        } else {
            ++presses_[*latest].later_handlings;
        }
    }
    open_ = h;
}

void PressLog::end(Picos when) {
    if (!open_) return;
    const Handling h = *open_;
    open_.reset();
    last_ = h;
    last_end_ = when;
    if (h.press == kNone) return;
    PressRecord& p = presses_[h.press];
    const bool changed = settings() != h.settings;
    if (changed) {
        p.acted = true;
        p.why.clear();
    }
    if (!h.first || p.acted) return;
    p.reread = when;
    if (line_low_[static_cast<size_t>(h.line)]) {
        const auto channal = channal_ ? machine_.read_memory(*channal_, 1) : std::vector<uint8_t>();
        p.why = p.button == "OK" && !channal.empty() && channal[0] == 1
                    ? "OK does nothing in the roll view"
                    : "held through the re-read, but the firmware changed no setting";
        return;
    }
    std::string why = "released before the firmware re-read the line at " + readable_duration(when);
    if (h.began - p.at > kPrompt) {
        why += " (taken up " + readable_duration(h.began - p.at) + " after the press: the button handler was busy before)";
    }
    p.why = why;
}

std::vector<PressRecord> PressLog::records(Picos now) const {
    std::vector<PressRecord> out(presses_.begin(), presses_.end());
    for (size_t i = 0; i < out.size(); ++i) {
        PressRecord& p = out[i];
        if (p.acted || !p.why.empty()) continue;
        if (open_ && open_->press == i && open_->first) {
            p.why = "its handling is still under way";
        } else if (!taken_[i]) {
            p.why = now > p.at ? "the firmware never took it up (no handling of its line began after it)"
                               : "not pressed yet";
        }
    }
    return out;
}

}  // namespace sim
