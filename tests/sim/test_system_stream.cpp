// The panel's byte stream over a walk through every view, against a record
// taken from a known-good image: a change that only makes the firmware faster
// must leave every byte (value and D/C level, in order) as it was.
//
// The inputs are constant, so what is drawn does not depend on when a block
// was sampled. How often a steady picture is repeated does depend on the
// firmware's speed, and so does what a button's change catches half-drawn;
// the stream is therefore cut into refreshes (each starting with the page 0
// command), runs of identical refreshes count once, and each segment of the
// walk is taken from a point where the change has settled: the sweep from
// 50 ms after the change (two capture cycles at most), the roll view and the
// spectrum from the blank full refresh with which they start over after the
// press. A new volt range in the roll view is the exception: the trace scrolls
// from the old rows to the new ones, and how many old points remain when the
// view redraws depends on where the change caught the capture cycle, so only
// the settled trace counts (the next redraws show all of it).
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "board_fixture.h"

namespace {

using sim::kPicosPerMs;
using sim::LinkByte;
using sim::Picos;

using Refresh = std::vector<LinkByte>;

bool same_bytes(const Refresh& a, const Refresh& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (a[i].value != b[i].value || a[i].data != b[i].data) return false;
    }
    return true;
}

bool blank_full_refresh(const Refresh& r) {
    if (r.size() != 8 * (3 + 128)) return false;
    for (const LinkByte& b : r) {
        if (b.data && b.value != 0) return false;
    }
    return true;
}

std::vector<Refresh> split_refreshes(const std::vector<LinkByte>& log) {
    std::vector<Refresh> out;
    for (const LinkByte& b : log) {
        if (out.empty() || (!b.data && b.value == 0xB0)) out.emplace_back();
        out.back().push_back(b);
    }
    if (!out.empty()) out.pop_back();  // the run may have ended inside it
    return out;
}

// 64-bit FNV-1a over the distinct consecutive refreshes: each byte with its D/C level.
struct Digest {
    uint64_t hash = 1469598103934665603ull;
    int refreshes = 0;
    size_t bytes = 0;
    void add(const Refresh& r) {
        for (const LinkByte& b : r) {
            for (uint8_t octet : {static_cast<uint8_t>(b.data ? 1 : 0), b.value}) {
                hash = (hash ^ octet) * 1099511628211ull;
            }
        }
        ++refreshes;
        bytes += r.size();
    }
};

enum class Start { Settled, BlankRefresh };

struct Segment {
    const char* name;
    const char* button;  // the press that opens the segment (nullptr for the first)
    int at_ms;           // when it is pressed
    Start start;
    int settle_ms;       // Settled: taken from this long after the change
    uint64_t hash;       // recorded from the reference image
    int refreshes;
};

constexpr Picos ms(int v) { return static_cast<Picos>(v) * kPicosPerMs; }

// The L, R, U and D buttons change their setting 400 ms after the press, OK
// after 200 ms; meanwhile the views stand still. Each segment then runs long
// enough to settle: the roll view's trace fills in (111 points), the others
// draw a few pictures.
const Segment kWalk[] = {
    {"sweep, range 8", nullptr, 0, Start::Settled, 50, 0x1d1ee924ace4338full, 1},
    {"sweep, range 6", "R", 150, Start::Settled, 50, 0xf48411c83093cd1cull, 1},
    {"roll", "D", 650, Start::BlankRefresh, 0, 0x58c3a158e6d5b00bull, 114},
    {"roll, range 4", "R", 1300, Start::Settled, 200, 0xd4367b6b86539983ull, 1},
    {"roll, time base 83", "L", 1950, Start::BlankRefresh, 0, 0x76bca4a196bc9318ull, 4},
    {"roll, waveform Squ", "U", 2450, Start::BlankRefresh, 0, 0xd7ecb473c55a930bull, 4},
    {"sweep again", "D", 2950, Start::Settled, 50, 0x6ddbf6027f400717ull, 1},
    {"spectrum", "OK", 3450, Start::BlankRefresh, 0, 0x7a9c802ad2e57653ull, 3},
    {"sweep after spectrum", "OK", 3750, Start::Settled, 50, 0x6ddbf6027f400717ull, 1},
};
constexpr int kEndMs = 4050;

int wait_ms(const Segment& s) { return std::string(s.button) == "OK" ? 200 : 400; }

Picos change_of(const Segment& s) { return s.button == nullptr ? 0 : ms(s.at_ms + wait_ms(s)); }

using PanelStream = simtest::BoardTest;

TEST_F(PanelStream, WalkThroughTheViewsSendsTheRecordedBytes) {
    mic("dc:1.3");
    wave("dc:0.9");
    for (const Segment& s : kWalk) {
        if (s.button != nullptr) {
            // Held a little past the wait, so the next press of the same button is a new edge.
            press(std::string(s.button) + "@" + std::to_string(s.at_ms) + "ms:" + std::to_string(wait_ms(s) + 50) + "ms");
        }
    }
    run_until(ms(kEndMs));

    const std::vector<Refresh> refreshes = split_refreshes(panel().log());
    const bool record = std::getenv("SCOPE_SIM_UPDATE_GOLDEN") != nullptr;
    for (size_t k = 0; k < std::size(kWalk); ++k) {
        const Segment& s = kWalk[k];
        // A segment ends where the next one's setting changes.
        const Picos end = k + 1 < std::size(kWalk) ? change_of(kWalk[k + 1]) - ms(1) : ms(kEndMs);
        const Picos from = s.start == Start::Settled ? change_of(s) + ms(s.settle_ms) : ms(s.at_ms);
        Digest digest;
        const Refresh* last = nullptr;
        bool started = false;
        for (const Refresh& r : refreshes) {
            if (r.front().when < from || r.back().when >= end) continue;
            if (!started && s.start == Start::BlankRefresh && !blank_full_refresh(r)) continue;
            started = true;
            if (last == nullptr || !same_bytes(*last, r)) digest.add(r);
            last = &r;
        }
        if (record) {
            std::printf("    hash 0x%016llxull, refreshes %d (%s, %zu bytes)\n",
                        static_cast<unsigned long long>(digest.hash), digest.refreshes, s.name, digest.bytes);
            continue;
        }
        EXPECT_EQ(digest.refreshes, s.refreshes) << s.name;
        EXPECT_EQ(digest.hash, s.hash) << s.name;
    }
}

}  // namespace
