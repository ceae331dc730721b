// The generator output on PA1 of the real image: the period, the samples the
// timer handler writes into TIM2 CCR2, which of them the pin shows, and how
// the output holds while a button waits.
#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <string>
#include <vector>

#include "board_fixture.h"

namespace {

using sim::kPicosPerMs;
using sim::kPicosPerUs;
using sim::Picos;

constexpr uint32_t kCcr2 = 0x4000'0038u;   // TIM2 CCR2
constexpr int kTimerException = 16 + 15;  // the TIM2 interrupt
constexpr Picos kPeriod = 264 * kPicosPerUs;
constexpr Picos kCount = 1'031'250;  // one timer count: 66 cycles of 64 MHz
constexpr int kConfiguredDuty = 180;  // the compare value before the first step
// The first period still counts at the set-up prescaler (639): the generator's
// rate is written while the timer stands, and a prescaler is taken at an update.
// Its rising edge comes when the output is enabled, a few cycles before the
// counter starts.
constexpr Picos kSetupCount = 640 * 15'625;  // 640 cycles of 64 MHz
constexpr Picos kSetupPeriod = 256 * kSetupCount;
constexpr Picos kEnableToCount = 1 * kPicosPerUs;  // at most

int sine_entry(int k) { return static_cast<int>(std::floor(128.0 + 127.0 * std::sin(2.0 * M_PI * k / 128.0))); }

// PA1 edges, and the CCR2 writes of the timer handler.
class Recorder : public sim::PinObserver, public sim::RegisterObserver {
public:
    void pin_changed(sim::Pin pin, bool level, Picos when) override {
        if (pin != sim::kPwmPin) return;
        if (level) rises.push_back(when);
        else if (!rises.empty() && (falls.empty() || falls.back() < rises.back())) falls.push_back(when);
    }
    void register_written(const sim::RegisterWrite& write) override {
        if (write.exception == kTimerException) writes.push_back(write);
    }

    struct Period {
        Picos start, high;  // rising edge, time high
    };
    // Whole periods: from one rising edge to the next.
    std::vector<Period> periods() const {
        std::vector<Period> out;
        for (size_t i = 0; i + 1 < rises.size() && i < falls.size(); ++i) out.push_back({rises[i], falls[i] - rises[i]});
        return out;
    }

    std::vector<Picos> rises, falls;
    std::vector<sim::RegisterWrite> writes;
};

class Generator : public simtest::BoardTest {
protected:
    void SetUp() override {
        simtest::BoardTest::SetUp();
        if (!machine_) return;
        machine_->add_observer(&rec_);
        machine_->add_register_observer(kCcr2, &rec_);
    }

    // Checks the period, the written sequence and what the pin shows of it;
    // returns the indices of the writes the pin cannot show.
    std::vector<size_t> check_output() {
        const auto periods = rec_.periods();
        const auto& writes = rec_.writes;
        EXPECT_GT(periods.size(), 900u);
        EXPECT_GT(writes.size(), 500u);  // capture cycles hold off about half the steps

        std::set<Picos> duties = {kConfiguredDuty * kCount};
        for (int k = 0; k < 128; ++k) duties.insert(static_cast<Picos>(sine_entry(k)) * kCount);
        const Picos setup_high = periods.at(0).high, setup_length = periods.at(1).start - periods[0].start;
        EXPECT_TRUE(setup_high >= kConfiguredDuty * kSetupCount && setup_high - kConfiguredDuty * kSetupCount < kEnableToCount)
            << "the set-up period is high for " << setup_high << " ps";
        EXPECT_TRUE(setup_length >= kSetupPeriod && setup_length - kSetupPeriod < kEnableToCount)
            << "the set-up period lasts " << setup_length << " ps";
        for (size_t i = 1; i < periods.size(); ++i) {
            const bool regular = i == 1 || periods[i].start - periods[i - 1].start == kPeriod;
            if (!regular || !duties.count(periods[i].high)) {
                ADD_FAILURE() << "period " << i << " at " << periods[i].start << " ps: "
                              << (regular ? "" : "not 264 us after the previous one; ") << "high for " << periods[i].high
                              << " ps";
                break;
            }
        }

        // Each step writes the next entry of the sine row, from entry 0 on.
        for (size_t i = 0; i < writes.size(); ++i) {
            if (static_cast<int>(writes[i].value) != sine_entry(static_cast<int>(i % 128))) {
                ADD_FAILURE() << "write " << i << " at " << writes[i].when << " ps is " << writes[i].value << ", not entry "
                              << i % 128 << " of the sine row";
                break;
            }
        }
        EXPECT_EQ(probe()->stats().generator_steps, writes.size());

        // CCR2 is preloaded: a write is taken at the next update, which is the
        // next rising edge (a write at the edge itself comes after it).
        // A sample overwritten in the preload before that update never reaches the pin.
        std::vector<size_t> lost, shown;
        size_t r = 0;
        for (size_t i = 0; i < writes.size(); ++i) {
            while (r < rec_.rises.size() && rec_.rises[r] <= writes[i].when) ++r;
            if (r + 1 >= rec_.rises.size()) break;  // its period is not complete
            if (i + 1 < writes.size() && writes[i + 1].when < rec_.rises[r]) lost.push_back(i);
            else shown.push_back(i);
        }

        // The pin shows the configured value, then each of `shown` in order,
        // each from the update after its write for at least one period.
        size_t next = 0, current = SIZE_MAX;
        for (size_t j = 1; j < periods.size(); ++j) {
            if (next < shown.size() && writes[shown[next]].when < periods[j].start) {
                current = shown[next++];
                EXPECT_TRUE(next == shown.size() || writes[shown[next]].when >= periods[j].start)
                    << "write " << shown[next] << " is taken with write " << current;
            }
            const Picos expected = (current == SIZE_MAX ? kConfiguredDuty : writes[current].value) * kCount;
            if (periods[j].high != expected) {
                ADD_FAILURE() << "period " << j << " at " << periods[j].start << " ps is high for "
                              << periods[j].high / kCount
                              << " counts; expected " << expected / kCount << " (write " << current << ")";
                break;
            }
        }
        EXPECT_EQ(next, shown.size()) << "samples written but never shown";
        return lost;
    }

    Recorder rec_;
};

TEST_F(Generator, StepsThroughTheSineRowAndThePinShowsWhatThePreloadKeeps) {
    run_until(300 * kPicosPerMs);
    const auto lost = check_output();
    RecordProperty("overwritten_in_preload", static_cast<int>(lost.size()));
}

TEST_F(Generator, HoldsItsDutyWhileAButtonWaitsAndSkipsNoSample) {
    press("R@100ms");
    run_until(700 * kPicosPerMs);
    const auto lost = check_output();
    RecordProperty("overwritten_in_preload", static_cast<int>(lost.size()));

    // The wait: no step, one duty throughout.
    const auto& writes = rec_.writes;
    for (const auto& w : writes) {
        EXPECT_FALSE(w.when > 101 * kPicosPerMs && w.when < 499 * kPicosPerMs) << "a step at " << w.when << " ps";
    }
    std::set<Picos> held;
    for (const auto& p : rec_.periods()) {
        if (p.start > 101 * kPicosPerMs && p.start < 499 * kPicosPerMs) held.insert(p.high);
    }
    EXPECT_EQ(held.size(), 1u);

    const auto stats = probe()->stats();
    EXPECT_GE(stats.longest_generator_gap, 400 * kPicosPerMs);
    EXPECT_LT(stats.longest_generator_gap, 450 * kPicosPerMs) << "the wait, plus at most the rest of a capture cycle";
}

}  // namespace
