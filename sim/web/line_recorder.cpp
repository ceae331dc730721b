/*
 * Turns pin changes and input samples into a compact byte stream and keeps the recent part of it.
 * The board's thread appends events to the current chunk without a lock; publish() closes that
 * chunk, moves it to the shared list under the mutex and trims the oldest. Readers copy the list's
 * pointers, so a chunk they hold outlives its removal. Each chunk begins with the line state, so
 * it can be decoded without those before it.
 */
#include "web/line_recorder.h"

#include <cstring>
#include <iterator>

#include "board/wiring.h"

namespace sim::web {
namespace {

using namespace line_encoding;

// A chunk is handed over when it holds this much, or when the board's
// thread publishes.
constexpr size_t kChunkBytes = 64u << 10;

// A pin's table index is its signal number, so an eleventh pin would collide with kWaveSignal.
static_assert(std::size(wiring::kPins) == kPinSignals, "a signal per wired pin");

int pin_signal(Pin pin) {
    for (size_t i = 0; i < std::size(wiring::kPins); ++i) {
        if (wiring::kPins[i].pin == pin) return static_cast<int>(i);
    }
    return -1;
}

constexpr int signal_of(wiring::Role role) {
    for (size_t i = 0; i < std::size(wiring::kPins); ++i) {
        if (wiring::kPins[i].role == role) return static_cast<int>(i);
    }
    return -1;
}
constexpr int kClock = signal_of(wiring::Role::PanelClock);
constexpr int kData = signal_of(wiring::Role::PanelData);
constexpr int kDc = signal_of(wiring::Role::PanelDc);
constexpr int kReset = signal_of(wiring::Role::PanelReset);

}  // namespace

LineRecorder::LineRecorder(size_t budget_bytes) : budget_(budget_bytes) {
    // The board's pull-ups hold the button lines high from the start.
    for (size_t i = 0; i < std::size(wiring::kPins); ++i) {
        if (wiring::kPins[i].board_pull_up) {
            levels_ |= static_cast<uint16_t>(1u << i);
            known_ |= static_cast<uint16_t>(1u << i);
        }
    }
    start_chunk(0);
}

bool LineRecorder::watches(Pin pin) const { return pin_signal(pin) >= 0; }

void LineRecorder::start_chunk(Picos when) {
    current_ = std::make_shared<LineChunk>();
    current_->start = current_->last = when;
    current_->levels = levels_;
    current_->known = known_;
    current_->volts = volts_;
    current_->sampled = sampled_;
    // The size is checked before an event is written, so a chunk can run past kChunkBytes by one
    // event; the longest, a sample with a ten-byte delay, takes 15 bytes.
    current_->bytes.reserve(kChunkBytes + 16);
    previous_ = when;
}

void LineRecorder::add(uint8_t tag, Picos when) {
    if (when < previous_) when = previous_;  // never back in time
    const Picos delay = when - previous_;
    uint64_t value = delay;
    // 31250 ps is two cycles: written as 2 it takes one byte, where the picoseconds would take
    // three.
    if (delay % kCycle == 0) {
        value = delay / kCycle;
        tag |= kCyclesBit;
    }
    std::vector<uint8_t>& out = current_->bytes;
    out.push_back(tag);
    // Seven bits at a time, lowest first: 300 becomes 0xAC 0x02. A zero delay still writes one
    // byte.
    do {
        const uint8_t low = value & 0x7F;
        value >>= 7;
        out.push_back(static_cast<uint8_t>(low | (value ? 0x80 : 0)));
    } while (value);
    previous_ = when;
    current_->last = when;
}

void LineRecorder::pin_changed(Pin pin, bool level, Picos when) {
    const int signal = pin_signal(pin);
    if (signal < 0) return;
    const uint16_t bit = static_cast<uint16_t>(1u << signal);
    const bool was = (levels_ & bit) != 0;
    // A pin not yet known has its first report kept, even if it matches the zero in levels_.
    if ((known_ & bit) && was == level) return;  // no edge
    levels_ = static_cast<uint16_t>(level ? levels_ | bit : levels_ & ~bit);
    known_ |= bit;
    if (current_->bytes.size() >= kChunkBytes) publish(when);
    add(static_cast<uint8_t>(signal | (level ? kLevelBit : 0)), when);

    // The link: RES low starts the bit count again; each rising clock edge
    // takes a bit of SDIN; the eighth makes a byte, command or data by D/C.
    if (signal == kReset && !level) bits_ = 0;
    if (signal == kClock && level) {
        // Eight shifts push out the older bits, so a reset needs to clear only the count.
        shift_ = static_cast<uint8_t>(shift_ << 1 | ((levels_ >> kData) & 1));
        if (++bits_ == 8) {
            bits_ = 0;
            // The link byte shares the time of its eighth clock edge, so its delay is 0; its value
            // must follow directly, where for_each() reads it.
            add(static_cast<uint8_t>(kLinkByte | ((levels_ >> kDc) & 1 ? kLevelBit : 0)), when);
            current_->bytes.push_back(shift_);
        }
    }
}

void LineRecorder::input_sampled(int channel, Picos when, double volts) {
    const int index = channel == 0 ? 0 : channel == 4 ? 1 : -1;
    if (index < 0) return;
    const float v = static_cast<float>(volts);
    volts_[index] = v;
    sampled_[index] = true;
    if (current_->bytes.size() >= kChunkBytes) publish(when);
    add(index == 0 ? kWaveSignal : kMicSignal, when);
    uint32_t raw = 0;
    std::memcpy(&raw, &v, sizeof raw);
    // 1.0 is 0x3F800000 and goes out as 00 00 80 3F, whatever the host's byte order.
    for (int i = 0; i < 4; ++i) current_->bytes.push_back(static_cast<uint8_t>(raw >> (8 * i)));
}

void LineRecorder::publish(Picos now) {
    if (now < previous_) now = previous_;
    std::shared_ptr<const LineChunk> done;
    if (!current_->bytes.empty()) {
        current_->bytes.shrink_to_fit();
        done = std::move(current_);
        start_chunk(now);
    } else {
        // Nothing new: the chunk being written starts here instead.
        current_->start = current_->last = previous_ = now;
        current_->levels = levels_;
        current_->known = known_;
        current_->volts = volts_;
        current_->sampled = sampled_;
    }
    std::lock_guard lock(mutex_);
    // Moves on even without a new chunk, so readers can tell quiet lines from time not yet
    // recorded.
    end_ = now;
    if (!done) return;
    kept_bytes_ += done->bytes.size() + sizeof(LineChunk);
    kept_.push_back(std::move(done));
    // The newest chunk stays even when it alone is over the budget.
    while (kept_.size() > 1 && kept_bytes_ > budget_) {
        kept_bytes_ -= kept_.front()->bytes.size() + sizeof(LineChunk);
        kept_.pop_front();
    }
}

LineRecording LineRecorder::recording() const {
    std::lock_guard lock(mutex_);
    LineRecording r;
    r.chunks.assign(kept_.begin(), kept_.end());
    r.end = end_;
    return r;
}

}  // namespace sim::web
