// The generator output on PA1 of the real image: period, duty sequence,
// and how it holds while a button waits.
#include <gtest/gtest.h>

#include <cmath>
#include <set>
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

    // Checks that the duties, period by period, are the sine row played in
    // order, each sample held one or more periods, none skipped.
    void expect_sine_sequence(const std::vector<PwmRecorder::Period>& periods, size_t first) {
        std::set<int> positions = {0};
        ASSERT_EQ(periods[first].high, 128 * kCount) << "the first sample is entry 0";
        for (size_t i = first + 1; i < periods.size(); ++i) {
            ASSERT_EQ(periods[i].high % kCount, 0u) << i;
            const int duty = static_cast<int>(periods[i].high / kCount);
            std::set<int> next;
            for (int p : positions) {
                if (sine_entry(p) == duty) next.insert(p);
                if (sine_entry((p + 1) % 128) == duty) next.insert((p + 1) % 128);
            }
            ASSERT_FALSE(next.empty()) << "period " << i << " at " << periods[i].start << " ps has duty " << duty
                                       << ", which does not follow entry " << *positions.begin();
            positions = next;
        }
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
    expect_sine_sequence(periods, first);
    const auto stats = machine_->stats();
    EXPECT_GT(stats.generator_steps, periods.size() - first - 5);
    EXPECT_LE(stats.generator_steps, periods.size() + 5);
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
    expect_sine_sequence(periods, first);
    const auto stats = machine_->stats();
    EXPECT_GE(stats.longest_generator_gap, 400 * kPicosPerMs);
    EXPECT_LT(stats.longest_generator_gap, 450 * kPicosPerMs) << "the wait, plus at most the rest of a capture cycle";
}

}  // namespace
