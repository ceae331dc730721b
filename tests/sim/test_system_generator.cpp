// The generator output on PA1 of the real image: period, duty sequence,
// and how it holds while a button waits.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "board_fixture.h"

namespace {

using sim::kPicosPerMs;
using sim::kPicosPerUs;
using sim::Picos;

// Rising and falling edges of PA1.
class PwmRecorder : public sim::PinObserver {
public:
    void pin_changed(sim::Pin pin, bool level, Picos when) override {
        if (pin == sim::kPwmPin) edges.push_back({level, when});
    }
    struct Edge {
        bool level;
        Picos when;
    };
    std::vector<Edge> edges;

    struct Period {
        Picos start, high;  // rising edge, time high
    };
    // Whole periods: from one rising edge to the next.
    std::vector<Period> periods() const {
        std::vector<Period> out;
        for (size_t i = 0; i + 2 < edges.size(); ++i) {
            if (!edges[i].level) continue;
            if (edges[i + 1].level || !edges[i + 2].level) continue;
            out.push_back({edges[i].when, edges[i + 1].when - edges[i].when});
        }
        return out;
    }
};

int sine_entry(int k) { return static_cast<int>(std::floor(128.0 + 127.0 * std::sin(2.0 * M_PI * k / 128.0))); }

constexpr Picos kPeriod = 264 * kPicosPerUs;
constexpr Picos kCount = 1'031'250;  // one timer count: 66 cycles of 64 MHz

class Generator : public simtest::BoardTest {
protected:
    void SetUp() override {
        simtest::BoardTest::SetUp();
        if (machine_) machine_->add_observer(&pwm_);
    }

    struct Skip {
        Picos at;    // start of the period that shows the later sample
        int entry;   // the sample that never reached the output
    };

    // Follows the duties, period by period, through the sine row: each
    // period repeats the previous sample (the generator was held off) or
    // shows the next one. A step of two entries is a skipped sample; it is
    // accepted only right after a held period, and returned. Any other
    // sequence fails the test.
    std::vector<Skip> follow_sine_row(const std::vector<PwmRecorder::Period>& periods, size_t first) {
        EXPECT_EQ(periods[first].high, 128 * kCount) << "the first sample is entry 0";
        // Fewest skips that explain the sequence so far, by table position
        // (the row repeats values, so several positions may fit).
        std::map<int, std::vector<Skip>> paths = {{0, {}}};
        for (size_t i = first + 1; i < periods.size(); ++i) {
            EXPECT_EQ(periods[i].high % kCount, 0u) << i;
            const int duty = static_cast<int>(periods[i].high / kCount);
            const bool after_hold = periods[i - 1].high == (i >= 2 ? periods[i - 2].high : 0);
            std::map<int, std::vector<Skip>> next;
            const auto offer = [&](int position, std::vector<Skip> path) {
                auto it = next.find(position);
                if (it == next.end() || path.size() < it->second.size()) next[position] = std::move(path);
            };
            for (const auto& [p, path] : paths) {
                for (int step = 0; step <= 2; ++step) {
                    const int q = (p + step) % 128;
                    if (sine_entry(q) != duty) continue;
                    if (step < 2) {
                        offer(q, path);
                    } else if (after_hold) {
                        auto longer = path;
                        longer.push_back({periods[i].start, (p + 1) % 128});
                        offer(q, std::move(longer));
                    }
                }
            }
            if (next.empty()) {
                ADD_FAILURE() << "period " << i << " at " << periods[i].start << " ps has duty " << duty
                              << ", which does not follow entry " << paths.begin()->first;
                return {};
            }
            paths = std::move(next);
        }
        std::vector<Skip> fewest = paths.begin()->second;
        for (const auto& [p, path] : paths) {
            if (path.size() < fewest.size()) fewest = path;
        }
        return fewest;
    }

    PwmRecorder pwm_;
};

TEST_F(Generator, PeriodAndDutyFollowTheSineRow) {
    run_until(300 * kPicosPerMs);
    const auto periods = pwm_.periods();
    ASSERT_GT(periods.size(), 900u);
    for (size_t i = 1; i < periods.size(); ++i) {
        ASSERT_EQ(periods[i].start - periods[i - 1].start, kPeriod) << "period " << i;
    }
    // Before the first step the channel runs at its configured compare value.
    size_t first = 0;
    while (first < periods.size() && periods[first].high == 180 * kCount) ++first;
    ASSERT_LT(first, periods.size());
    follow_sine_row(periods, first);
    // Every step wrote the compare register once; held periods wrote nothing.
    EXPECT_LE(machine_->stats().generator_steps, periods.size());
}

TEST_F(Generator, HoldsItsDutyWhileAButtonWaitsAndSkipsNoSample) {
    press("R@100ms");
    run_until(700 * kPicosPerMs);
    const auto periods = pwm_.periods();
    for (size_t i = 1; i < periods.size(); ++i) {
        ASSERT_EQ(periods[i].start - periods[i - 1].start, kPeriod) << "period " << i;
    }
    // Inside the 400 ms wait every period has the same duty.
    std::set<Picos> held;
    for (const auto& p : periods) {
        if (p.start > 101 * kPicosPerMs && p.start < 499 * kPicosPerMs) held.insert(p.high);
    }
    EXPECT_EQ(held.size(), 1u);
    size_t first = 0;
    while (first < periods.size() && periods[first].high == 180 * kCount) ++first;
    ASSERT_LT(first, periods.size());
    // A held-off step runs as soon as the hold-off ends. When that is before
    // the compare point of the running period, the compare event of the same
    // period runs the next step too, and the preloaded compare register
    // takes only the later value: the delayed sample never reaches the pin.
    const std::vector<Skip> skips = follow_sine_row(periods, first);
    std::string listed;
    for (const Skip& skip : skips) {
        listed += "entry " + std::to_string(skip.entry) + " before the period at " + std::to_string(skip.at / 1000) + " ns\n";
    }
    EXPECT_TRUE(skips.empty()) << skips.size() << " samples never reached the output:\n" << listed;
    const auto stats = machine_->stats();
    EXPECT_GE(stats.longest_generator_gap, 400 * kPicosPerMs);
    EXPECT_LT(stats.longest_generator_gap, 450 * kPicosPerMs) << "the wait, plus at most the rest of a capture cycle";
}

}  // namespace
