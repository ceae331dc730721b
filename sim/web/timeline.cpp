/*
 * Answers questions about a window of recorded line events: a column-by-column summary as JSON, a
 * measurement of one wire, and a VCD export. All three go through scan(), which walks the
 * recording's chunks, hands over the state of the lines at the window's start once, then passes on
 * the events inside the window. The caller's lambdas build up their own result from those two
 * callbacks and finish it after the scan. The recording is only read, and each function stops at
 * its end, since nothing is known of the lines after it.
 */
#include "web/timeline.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iterator>

#include "board/wiring.h"
#include "output/vcd_writer.h"

namespace sim::web {
namespace {

using nlohmann::json;

// The state of the lines at one time.
struct LineState {
    // One bit per pin signal, bit i for signal i. A bit in levels means something only when the
    // same bit in known is set. The two arrays hold the inputs, index 0 for kWaveSignal and index
    // 1 for kMicSignal.
    uint16_t levels = 0, known = 0;
    std::array<float, 2> volts{};
    std::array<bool, 2> sampled{};

    // Brings the state past one event. A link byte changes no level or voltage, so it falls
    // through both branches.
    void apply(const LineEvent& e) {
        if (e.signal < kPinSignals) {
            const uint16_t bit = static_cast<uint16_t>(1u << e.signal);
            levels = static_cast<uint16_t>(e.level ? levels | bit : levels & ~bit);
            known |= bit;
        } else if (e.signal == kWaveSignal || e.signal == kMicSignal) {
            volts[e.signal - kWaveSignal] = e.volts;
            sampled[e.signal - kWaveSignal] = true;
        }
    }
};

// The state at `from`, then every event in [from, to) in time order.
template <class State, class Event>
void scan(const LineRecording& recording, Picos from, Picos to, State&& at_start, Event&& event) {
    // Chunks are expected in order of start. Each carries the state at its own start, so the scan
    // can begin at the chunk that covers `from` instead of replaying the whole recording.
    const auto& chunks = recording.chunks;
    // The last chunk that starts at or before `from` (or the first).
    size_t first = 0;
    while (first + 1 < chunks.size() && chunks[first + 1]->start <= from) ++first;
    LineState state;
    // Makes sure at_start runs exactly once and before any event, as the callers set their initial
    // levels there.
    bool started = false;
    for (size_t i = first; i < chunks.size(); ++i) {
        const LineChunk& chunk = *chunks[i];
        if (chunk.start >= to) break;
        // Only the first chunk's stored state is loaded; from there on the events themselves carry
        // the changes.
        if (i == first) {
            state.levels = chunk.levels;
            state.known = chunk.known;
            state.volts = chunk.volts;
            state.sampled = chunk.sampled;
        }
        chunk.for_each([&](const LineEvent& e) {
            if (e.when >= to) return;
            // Events before the window only move the state forward. One exactly at `from` is not
            // folded in: it reaches the caller as an event, and at_start sees the level before it.
            if (e.when < from) {
                state.apply(e);
                return;
            }
            if (!started) {
                at_start(state);
                started = true;
            }
            event(e);
        });
    }
    // No event fell in the window, or there are no chunks at all: the caller still gets the state,
    // with everything unknown in the latter case.
    if (!started) at_start(state);
}

std::string hex_byte(const LineEvent& e) {
    char text[8];
    std::snprintf(text, sizeof text, "%c:%02X", e.level ? 'd' : 'c', e.byte);
    return text;
}

// The index in wiring::kPins is also the signal number in the events, so the result can be
// compared with LineEvent::signal directly; -1 when no pin has that name.
int signal_of_wire(const std::string& wire) {
    for (size_t i = 0; i < std::size(wiring::kPins); ++i) {
        if (wire == wiring::kPins[i].wire) return static_cast<int>(i);
    }
    return -1;
}

}  // namespace

std::string timeline_json(const LineRecording& recording, Picos from, Picos to, int columns) {
    columns = std::clamp(columns, 1, kMaxColumns);
    // An empty or reversed window becomes one picosecond long, which keeps the division by span in
    // column_of valid.
    if (to <= from) to = from + 1;
    const double span = static_cast<double>(to - from);
    // With a window of 0 to 1000 and 10 columns, time 250 gives 2.5 and so column 2. The clamp
    // keeps a time at or past `to` in the last column.
    const auto column_of = [&](Picos when) {
        return std::clamp(static_cast<int>(static_cast<double>(when - from) / span * columns), 0, columns - 1);
    };

    struct PinTrack {
        std::string levels;   // a char per column
        int filled = 0;       // columns up to here have their flags
        uint8_t flags_now = 0;
        std::vector<uint8_t> flags;  // bit 0 low seen, bit 1 high seen, by column
        std::vector<std::pair<Picos, bool>> edges;
        bool too_many = false;
        int initial = -1;
        int level = -1;
    };
    std::array<PinTrack, kPinSignals> pins;
    for (PinTrack& p : pins) p.flags.assign(static_cast<size_t>(columns), 0);
    struct InputTrack {
        std::vector<float> low, high;
        std::vector<bool> seen;
        int filled = 0;
        bool have = false;
        float last = 0;
    };
    std::array<InputTrack, 2> inputs;
    for (InputTrack& in : inputs) {
        in.low.assign(static_cast<size_t>(columns), 0);
        in.high.assign(static_cast<size_t>(columns), 0);
        in.seen.assign(static_cast<size_t>(columns), false);
    }
    struct ByteColumn {
        int count = 0;
        std::string text;
    };
    std::vector<ByteColumn> bytes(static_cast<size_t>(columns));

    // Columns before `column` take the level held since the last event.
    const auto fill_pin = [&](PinTrack& p, int column) {
        for (; p.filled < column; ++p.filled) p.flags[static_cast<size_t>(p.filled)] |= p.flags_now;
    };
    const auto fill_input = [&](InputTrack& in, int column) {
        for (; in.filled < column; ++in.filled) {
            // A column with samples of its own keeps their minimum and maximum; only an empty one
            // takes the last voltage. Before the first sample there is nothing to hold, so the
            // column stays unseen and becomes null.
            if (!in.have || in.seen[static_cast<size_t>(in.filled)]) continue;
            in.low[static_cast<size_t>(in.filled)] = in.high[static_cast<size_t>(in.filled)] = in.last;
            in.seen[static_cast<size_t>(in.filled)] = true;
        }
    };
    scan(
        recording, from, to,
        [&](const LineState& s) {
            for (size_t i = 0; i < pins.size(); ++i) {
                // A pin not yet known keeps flags 0 and initial -1, which come out as '?' and
                // null.
                if (s.known >> i & 1) {
                    pins[i].level = pins[i].initial = s.levels >> i & 1;
                    pins[i].flags_now = static_cast<uint8_t>(pins[i].level ? 2 : 1);
                }
            }
            for (size_t i = 0; i < inputs.size(); ++i) {
                inputs[i].have = s.sampled[i];
                inputs[i].last = s.volts[i];
            }
        },
        [&](const LineEvent& e) {
            const int column = column_of(e.when);
            if (e.signal < kPinSignals) {
                PinTrack& p = pins[e.signal];
                fill_pin(p, column);
                // The event's column gets the level held up to the edge and then the new one. A
                // pin going from low to high there collects 1 and 2, so 3, shown as 'x'; fill_pin
                // must have run first, while flags_now is still the old level.
                p.flags[static_cast<size_t>(column)] |= p.flags_now;
                p.level = e.level;
                p.flags_now = static_cast<uint8_t>(e.level ? 2 : 1);
                p.flags[static_cast<size_t>(column)] |= p.flags_now;
                // Past kExactEdges the list stops growing and is dropped as a whole in the output,
                // since a partial one would look complete.
                if (p.edges.size() < kExactEdges) {
                    p.edges.emplace_back(e.when - from, e.level);
                } else {
                    p.too_many = true;
                }
            } else if (e.signal == kWaveSignal || e.signal == kMicSignal) {
                InputTrack& in = inputs[e.signal - kWaveSignal];
                fill_input(in, column);
                const size_t c = static_cast<size_t>(column);
                if (!in.seen[c]) {
                    in.low[c] = in.high[c] = e.volts;
                    in.seen[c] = true;
                } else {
                    in.low[c] = std::min(in.low[c], e.volts);
                    in.high[c] = std::max(in.high[c], e.volts);
                }
                in.have = true;
                in.last = e.volts;
            } else if (e.signal == kLinkByte) {
                ByteColumn& b = bytes[static_cast<size_t>(column)];
                // The count goes on past eight bytes while the text stops there, so the page can
                // tell that more were sent.
                if (++b.count <= 8) b.text += (b.text.empty() ? "" : " ") + hex_byte(e);
            }
        });
    // Up to the recording's end only: the future is not known.
    const int known_columns = recording.end >= to ? columns : recording.end <= from ? 0 : column_of(recording.end) + 1;

    json out{{"from", from}, {"to", to}, {"begin", recording.begin()}, {"end", recording.end}, {"columns", columns}};
    json pin_list = json::array();
    for (size_t i = 0; i < pins.size(); ++i) {
        PinTrack& p = pins[i];
        // Carries the last level on from the final edge to the end of what is known; without it
        // the trace would break off at that edge.
        fill_pin(p, known_columns);
        std::string levels(static_cast<size_t>(columns), '?');
        for (int c = 0; c < known_columns; ++c) {
            const uint8_t f = p.flags[static_cast<size_t>(c)];
            levels[static_cast<size_t>(c)] = f == 3 ? 'x' : f == 2 ? '1' : f == 1 ? '0' : '?';
        }
        json edges = nullptr;
        if (!p.too_many) {
            edges = json::array();
            for (const auto& [at, level] : p.edges) edges.push_back({at, level ? 1 : 0});
        }
        pin_list.push_back({{"name", wiring::kPins[i].wire},
                            {"part", wiring::part_of(wiring::kPins[i].role)},
                            {"levels", levels},
                            {"initial", p.initial < 0 ? json(nullptr) : json(p.initial)},
                            {"edges", edges}});
    }
    out["pins"] = pin_list;
    json input_list = json::array();
    for (size_t i = 0; i < inputs.size(); ++i) {
        InputTrack& in = inputs[i];
        fill_input(in, known_columns);
        json low = json::array(), high = json::array();
        for (int c = 0; c < columns; ++c) {
            const size_t k = static_cast<size_t>(c);
            const bool seen = c < known_columns && in.seen[k];
            // Volts go out as whole millivolts, so 1.65 becomes 1650.
            low.push_back(seen ? json(std::lround(in.low[k] * 1000.0f)) : json(nullptr));
            high.push_back(seen ? json(std::lround(in.high[k] * 1000.0f)) : json(nullptr));
        }
        const wiring::AnalogWire& wire = wiring::kInputs[i];
        input_list.push_back({{"name", wire.wire}, {"label", wire.label}, {"min", low}, {"max", high}});
    }
    out["inputs"] = input_list;
    json byte_list = json::array();
    for (int c = 0; c < columns; ++c) {
        const ByteColumn& b = bytes[static_cast<size_t>(c)];
        if (b.count > 0) byte_list.push_back({c, b.count, b.text});
    }
    out["bytes"] = byte_list;
    return out.dump();
}

// Adds up the high time edge by edge, and notes its running total at the first and the last rise
// so that the duty can be taken over whole periods.
std::optional<std::string> measure_json(const LineRecording& recording, const std::string& wire, Picos from, Picos to) {
    const int signal = signal_of_wire(wire);
    if (signal < 0) return std::nullopt;
    if (to < from) std::swap(from, to);
    // The inner max keeps `to` from falling below `from` when the recording ends before the
    // window, so to - since below cannot go negative.
    to = std::min(to, std::max(from, recording.end));  // the future is not known
    int level = -1;
    Picos since = from, high = 0, first_rise = 0, last_rise = 0, high_at_first = 0, high_at_last = 0;
    uint64_t rises = 0, falls = 0;
    scan(
        recording, from, to, [&](const LineState& s) { level = (s.known >> signal & 1) ? (s.levels >> signal & 1) : -1; },
        [&](const LineEvent& e) {
            if (e.signal != signal) return;
            if (level == 1) high += e.when - since;
            // A repeated high is not a rise, but a first high after an unknown level is. A fall
            // counts only from a known high.
            if (e.level && level != 1) {
                if (rises++ == 0) {
                    first_rise = e.when;
                    high_at_first = high;
                }
                last_rise = e.when;
                high_at_last = high;
            }
            if (!e.level && level == 1) ++falls;
            level = e.level;
            since = e.when;
        });
    if (level == 1) high += to - since;
    json out{{"wire", wire}, {"from", from}, {"to", to}, {"rises", rises}, {"falls", falls}, {"high_ps", high},
             {"level_at_end", level < 0 ? json(nullptr) : json(level)}};
    if (rises >= 2) {
        // Over the whole periods between the first and the last rising edge.
        const Picos periods = last_rise - first_rise;
        // Rises at 100, 300 and 500 with falls at 150 and 350 make two periods in 400, so 200
        // each; the high time between the outer rises is 100, a duty of 0.25.
        out["period_ps"] = static_cast<double>(periods) / static_cast<double>(rises - 1);
        out["duty"] = static_cast<double>(high_at_last - high_at_first) / static_cast<double>(periods);
        out["first_rise"] = first_rise;
        out["last_rise"] = last_rise;
    } else {
        out["period_ps"] = nullptr;
        // Without a whole period the duty is the high share of the window, or null when the window
        // is empty.
        out["duty"] = to > from ? json(static_cast<double>(high) / static_cast<double>(to - from)) : json(nullptr);
    }
    return out.dump();
}

bool write_recording_vcd(const LineRecording& recording, Picos from, Picos to, const std::string& path,
                         std::string& error) {
    VcdOptions options;
    options.from = from;
    options.to = to;
    auto writer = VcdWriter::open(path, error, options);
    if (!writer) return false;
    const auto pin_of = [](uint8_t signal) { return wiring::kPins[signal].pin; };
    const auto channel_of = [](uint8_t signal) { return wiring::kInputs[signal - kWaveSignal].channel; };
    scan(
        recording, from, to,
        [&](const LineState& s) {
            // The levels at the window's start, as changes just before it.
            const Picos before = from > 0 ? from - 1 : 0;
            // Unknown pins and unsampled inputs are not reported. With `from` at 0 there is no
            // earlier time, so the state is given at 0 itself.
            for (uint8_t i = 0; i < kPinSignals; ++i) {
                if (s.known >> i & 1) writer->pin_changed(pin_of(i), (s.levels >> i & 1) != 0, before);
            }
            for (uint8_t i = 0; i < 2; ++i) {
                if (s.sampled[i]) writer->input_sampled(channel_of(static_cast<uint8_t>(kWaveSignal + i)), before, s.volts[i]);
            }
        },
        [&](const LineEvent& e) {
            if (e.signal < kPinSignals) writer->pin_changed(pin_of(e.signal), e.level, e.when);
            else if (e.signal == kWaveSignal || e.signal == kMicSignal) writer->input_sampled(channel_of(e.signal), e.when, e.volts);
        });
    // The file ends where the recording does if that comes before `to`, but never before `from`.
    return writer->finish(std::min(to, std::max(from, recording.end)), error);
}

}  // namespace sim::web
