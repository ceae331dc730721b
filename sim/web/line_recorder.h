// The last seconds of the board's lines, kept for the front panel's plots,
// logic view and trace downloads: every change of the wired pins, every ADC
// sample of the two inputs, and the bytes of the panel link as its clock
// takes them in. Kept compactly (about two bytes an edge) in chunks, the
// oldest dropped once the kept ones pass a budget of bytes, so memory stays
// bounded however long the board runs.
//
// The board's thread records and, from time to time, hands the chunk it
// writes over (publish()); a handed-over chunk never changes, so any thread
// may read the recording up to there without holding up the board.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "devices/analog_sources.h"
#include "machine.h"

namespace sim::web {

// The recorded signals: the board's wired pins in wiring-table order, then
// the two analog inputs (kWave, kMic), then the link's bytes.
inline constexpr uint8_t kPinSignals = 10;
inline constexpr uint8_t kWaveSignal = 10, kMicSignal = 11, kLinkByte = 12;

struct LineEvent {
    Picos when = 0;
    uint8_t signal = 0;
    bool level = false;  // a pin's new level; for a link byte: D/C high (data)
    uint8_t byte = 0;    // a link byte
    float volts = 0;     // an input's sample
};

// One stretch of the recording: the state at its start, then its events.
struct LineChunk {
    Picos start = 0;       // the state below holds at this time
    Picos last = 0;        // the time of the last event (start if none)
    uint16_t levels = 0;   // pin levels at start, a bit per pin signal
    uint16_t known = 0;    // pins whose level is known at start (driven or pulled)
    std::array<float, 2> volts{};      // Wave, Mic: the last sample before start
    std::array<bool, 2> sampled{};     // whether there was one
    std::vector<uint8_t> bytes;        // the events, encoded

    // Calls `f(const LineEvent&)` for each event, in time order.
    template <class F>
    void for_each(F&& f) const;
};

// The recording as handed over: chunks oldest first, without gaps.
struct LineRecording {
    std::vector<std::shared_ptr<const LineChunk>> chunks;
    Picos begin() const { return chunks.empty() ? 0 : chunks.front()->start; }
    Picos end = 0;  // recorded up to this time (the board's time at the last hand-over)
};

class LineRecorder : public PinObserver, public InputObserver {
public:
    explicit LineRecorder(size_t budget_bytes = size_t{48} << 20);

    bool watches(Pin pin) const override;
    void pin_changed(Pin pin, bool level, Picos when) override;
    void input_sampled(int channel, Picos when, double volts) override;

    // The board's thread: hands what was recorded up to `now` over to the readers.
    void publish(Picos now);
    // Any thread: the recording as last handed over.
    LineRecording recording() const;

private:
    void add(uint8_t tag, Picos when);
    void start_chunk(Picos when);

    const size_t budget_;
    // The board thread's own state.
    std::shared_ptr<LineChunk> current_;
    Picos previous_ = 0;  // the time of the last event written
    uint16_t levels_ = 0, known_ = 0;
    std::array<float, 2> volts_{};
    std::array<bool, 2> sampled_{};
    // The link's bytes as the panel takes them: a bit on each rising clock
    // edge, MSB first, counted from its reset.
    uint8_t shift_ = 0;
    int bits_ = 0;

    mutable std::mutex mutex_;
    std::deque<std::shared_ptr<const LineChunk>> kept_;
    size_t kept_bytes_ = 0;
    Picos end_ = 0;
};

// ----------------------------------------------------------------- encoding
// An event is a tag byte (signal in the low four bits, the level in bit 4,
// bit 5 set when the delay since the event before is a whole number of
// 64 MHz cycles and so written in cycles), the delay as a LEB128 number,
// then four bytes of volts (little-endian float) for a sample or one byte
// for a link byte.
namespace line_encoding {
inline constexpr Picos kCycle = 15625;  // one 64 MHz cycle
inline constexpr uint8_t kLevelBit = 0x10, kCyclesBit = 0x20;
}  // namespace line_encoding

template <class F>
void LineChunk::for_each(F&& f) const {
    using namespace line_encoding;
    Picos when = start;
    size_t at = 0;
    const size_t size = bytes.size();
    while (at < size) {
        const uint8_t tag = bytes[at++];
        uint64_t delay = 0;
        for (int shift = 0; at < size; shift += 7) {
            const uint8_t b = bytes[at++];
            delay |= static_cast<uint64_t>(b & 0x7F) << shift;
            if (!(b & 0x80)) break;
        }
        when += (tag & kCyclesBit) ? delay * kCycle : delay;
        LineEvent e;
        e.when = when;
        e.signal = tag & 0x0F;
        e.level = (tag & kLevelBit) != 0;
        if (e.signal == kWaveSignal || e.signal == kMicSignal) {
            if (size - at < 4) return;
            uint32_t raw = 0;
            for (int i = 0; i < 4; ++i) raw |= static_cast<uint32_t>(bytes[at++]) << (8 * i);
            static_assert(sizeof(float) == sizeof(uint32_t));
            __builtin_memcpy(&e.volts, &raw, sizeof raw);
        } else if (e.signal == kLinkByte) {
            if (at >= size) return;
            e.byte = bytes[at++];
        }
        f(e);
    }
}

}  // namespace sim::web
