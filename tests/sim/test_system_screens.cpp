// The real image on the virtual board: what the glass shows for known inputs,
// and the buttons walking through the views.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "board_fixture.h"

namespace {

using sim::Glass;
using sim::kPicosPerMs;

// ADC counts for a voltage, as the chip's converter gives them.
int counts(double volts) {
    const double c = std::floor(volts / 3.3 * 4096.0);
    return static_cast<int>(std::clamp(c, 0.0, 4095.0));
}

// The sweep view's row for a constant input at volt range V (top = V / 2 volts).
int sweep_row(double volts, int range) {
    const float u2v = static_cast<float>(3.3 / 4095.0);
    const float v = static_cast<float>(counts(volts)) * u2v;
    int h = static_cast<int16_t>((v * 55.0f) / static_cast<float>(range / 2));
    if (h > 54) h = 55;
    return 63 - h;
}

using SweepScreen = simtest::BoardTest;

TEST_F(SweepScreen, ConstantInputsDrawAFlatTraceAtTheirRow) {
    // One image load per level would repeat start-up; levels take turns on
    // the same board instead, each held for a few sweeps.
    const double levels[] = {1.0, 0.0, 0.5, 2.0, 3.0, 3.3, 4.0, 0.0001};
    double level = levels[0];
    machine_->set_analog_input(4, [&level](sim::Picos) { return level; });
    sim::Picos t = 100 * kPicosPerMs;
    for (double v : levels) {
        level = v;
        t += 40 * kPicosPerMs;  // several 5.4 ms blocks: the shown sweep is all at the new level
        run_until(t);
        const Glass glass = panel().glass();
        const int row = sweep_row(v, 8);
        for (int x = 0; x <= 110; ++x) EXPECT_TRUE(glass[row][x]) << v << " V: column " << x << " row " << row;
        for (int y = 9; y <= 62; ++y) {
            for (int x = 1; x <= 109; ++x) {
                if (y != row) {
                    ASSERT_FALSE(glass[y][x]) << v << " V: stray pixel at " << x << "," << y;
                }
            }
        }
    }
}

TEST_F(SweepScreen, FirstScreenMatchesItsGolden) {
    // "Vpp 0.0V", "Mic", range labels 4.0 2.0 0.0, the dotted frame and a
    // flat trace at 1 V.
    mic("dc:1.0");
    run_until(150 * kPicosPerMs);
    EXPECT_EQ(setting("Mode"), 0);
    EXPECT_EQ(setting("Channal"), 0);
    expect_golden("sweep_dc1");
}

TEST_F(SweepScreen, PeakToPeakReadoutOfASquareWave) {
    // 0.65 V .. 2.65 V: tenths 6 and 26 after truncation, "Vpp 2.0V".
    // Only the label row is compared: where the edges of the trace fall
    // depends on the sampling phase.
    mic("square:1000:1.0");
    run_until(150 * kPicosPerMs);
    Glass label_row{};
    for (int y = 0; y < 8; ++y) label_row[y].fill(true);
    expect_golden("sweep_square2", &label_row);
}

// Walks through the views with the buttons, each press with its 200 or
// 400 ms wait; the labels are checked against golden screens.
using Walk = simtest::BoardTest;

TEST_F(Walk, RangeRollViewTimeBaseAndWaveform) {
    mic("dc:1.0");
    wave("dc:1.0");
    press("R@200ms");  // volt range 6: 3.0 / 1.5 / 0.0
    run_until(750 * kPicosPerMs);
    EXPECT_EQ(setting("V_interval_Now_Count"), 1);
    expect_golden("sweep_range6");

    press("D@900ms");  // roll view of "Wave", 42us, "Sin"
    run_until(1450 * kPicosPerMs);
    EXPECT_EQ(setting("Channal"), 1);
    EXPECT_EQ(setting("Mode"), 0);
    expect_golden("roll_range6");

    press("L@1500ms");  // time base 83us
    press("U@2000ms");  // waveform "Squ"
    run_until(2550 * kPicosPerMs);
    EXPECT_EQ(setting("T_interval_Now_Count"), 1);
    EXPECT_EQ(setting("T_interval_Now_Count0"), 1);
    EXPECT_EQ(setting("pwm_a"), 1);
    expect_golden("roll_83us_squ");
}

TEST_F(Walk, SpectrumOnlyFromTheSweepView) {
    mic("dc:1.0");
    wave("dc:1.0");
    press("D@100ms");
    run_until(550 * kPicosPerMs);
    ASSERT_EQ(setting("Channal"), 1);
    press("OK@600ms");  // ignored while the roll view is shown
    run_until(900 * kPicosPerMs);
    EXPECT_EQ(setting("Mode"), 0);

    press("D@900ms");  // back to the sweep view, then OK for the spectrum
    press("OK@1400ms");
    run_until(1800 * kPicosPerMs);
    EXPECT_EQ(setting("Channal"), 0);
    EXPECT_EQ(setting("Mode"), 1);
    EXPECT_EQ(setting("FlagFFT"), 1);
    // A constant input leaves bins 2..15 empty; compare frame and axis labels only.
    Glass labels{};
    for (int y = 0; y < 64; ++y) {
        for (int x = 0; x < 128; ++x) labels[y][x] = !(y >= 1 && y <= 55 && x >= 1 && x <= 126) || (y < 8 && x >= 103);
    }
    expect_golden("spectrum_frame", &labels);
}

// A tone at the centre of bin b gives the tallest bar at column 8b - 2.
class SpectrumTone : public simtest::BoardTest, public ::testing::WithParamInterface<int> {};

TEST_P(SpectrumTone, TallestBarAtItsBin) {
    const int bin = GetParam();
    const double rate = 16e6 / 173.0 / 2.0;  // samples per second of one input
    mic("sine:" + std::to_string(bin * rate / 32.0) + ":1.0");
    press("OK@100ms");
    run_until(450 * kPicosPerMs);
    ASSERT_EQ(setting("Mode"), 1);
    ASSERT_EQ(setting("FlagFFT"), 1);
    const Glass glass = panel().glass();
    int tallest = 0, tallest_column = -1;
    for (int b = 2; b <= 15; ++b) {
        const int x = 8 * b - 2;
        int height = 0;
        while (height <= 50 && glass[50 - height][x]) ++height;
        EXPECT_GE(height, 1) << "every bar has its baseline pixel, bin " << b;
        if (height > tallest) {
            tallest = height;
            tallest_column = x;
        }
    }
    EXPECT_EQ(tallest_column, 8 * bin - 2);
    EXPECT_TRUE(tallest == 48 || tallest == 49) << tallest;
    // Nothing else in the bar area.
    for (int y = 2; y <= 50; ++y) {
        for (int x = 1; x <= 126; ++x) {
            const bool bar_column = x >= 14 && x <= 118 && (x + 2) % 8 == 0;
            const bool unit_label = y < 8 && x >= 103;
            if (!bar_column && !unit_label) {
                ASSERT_FALSE(glass[y][x]) << x << "," << y;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Bins, SpectrumTone, ::testing::Values(3, 8, 13),
                         [](const auto& info) { return "Bin" + std::to_string(info.param); });

// OK's wait holds the capture cycle off while the circular transfer runs on,
// so the completion that follows finds the block partly written again; the
// spectrum must come from a whole block wherever the transfer stood. A tone on
// the centre of bin 3 gives its one bar and nothing leaks into the others.
// The presses, 5.1 ms apart while the sweep view runs, leave the transfer
// standing at entries all over the block, four of them inside the 64 entries
// the transform reads (where a seam would show).
class SpectrumAfterAPress : public simtest::BoardTest, public ::testing::WithParamInterface<int> {};

TEST_P(SpectrumAfterAPress, ComesFromAWholeBlock) {
    const double rate = 16e6 / 173.0 / 2.0;
    mic("sine:" + std::to_string(3 * rate / 32.0) + ":1.0");
    const int at_us = 311'200 + 5'100 * GetParam();
    press("OK@" + std::to_string(at_us) + "us:250ms");
    run_until(static_cast<sim::Picos>(at_us + 260'000) * 1'000'000);
    ASSERT_EQ(setting("FlagFFT"), 1);
    const Glass glass = panel().glass();
    for (int b = 2; b <= 15; ++b) {
        const int x = 8 * b - 2;
        int height = 0;
        while (height <= 50 && glass[50 - height][x]) ++height;
        if (b == 3) {
            EXPECT_GE(height, 48);
        } else {
            EXPECT_LE(height, 8) << "bin " << b;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(PressTimes, SpectrumAfterAPress, ::testing::Range(0, 12),
                         [](const auto& info) { return "At" + std::to_string(311'200 + 5'100 * info.param) + "us"; });

}  // namespace
