// Spectrum view: bar heights and places for pure tones, the input it reads,
// the constant-input case, and the one-shot per entry into the view.
#include <cmath>
#include <functional>

#include "views_fixture.h"

namespace {

using views_test::Image;
using views_test::lit;

class SpectrumView : public views_test::ViewsFixture {
protected:
    void SetUp() override {
        ViewsFixture::SetUp();
        hadc1.Instance = ADC1;
        Mode = 1;
    }

    // Second-input samples 0..31 (entries 1, 3, ... 63) from a rule.
    static void fill_samples(const std::function<double(int)>& sample) {
        for (int t = 0; t < 32; ++t) {
            ADC_Data[2 * t + 1] = static_cast<uint16_t>(std::lround(sample(t)));
        }
    }
    static std::function<double(int)> tone(int bin, double amplitude = 1500.0, double offset = 2048.0) {
        return [=](int t) { return offset + amplitude * std::cos(2 * M_PI * bin * t / 32.0); };
    }

    // The frame and labels alone, as the pass draws them before the bars.
    static Image frame_only() {
        uint8_t saved[OLED_COLUMNS][OLED_PAGES];
        std::memcpy(saved, OLED_GRAM, sizeof saved);
        std::memset(OLED_GRAM, 0, sizeof OLED_GRAM);
        Draw_Plot_FFT();
        const Image frame = views_test::gram();
        std::memcpy(OLED_GRAM, saved, sizeof saved);
        return frame;
    }

    // Top row of the unbroken run of lit pixels that stands on row 50.
    static int bar_top(const Image& image, int x) {
        int top = 50;
        while (top > 0 && lit(image, x, top - 1)) {
            --top;
        }
        return top;
    }

    // Every pixel the bars added lies in a bar column, rows 2..50.
    static void expect_bars_inside_their_area(const Image& image, const Image& frame) {
        for (int x = 0; x < OLED_COLUMNS; ++x) {
            for (int r = 0; r < 64; ++r) {
                const bool added = lit(image, x, r) && !lit(frame, x, r);
                const bool bar_column = x >= 14 && x <= 118 && (x + 2) % 8 == 0;
                if (added) {
                    ASSERT_TRUE(bar_column && r >= 2 && r <= 50) << "pixel (" << x << ", " << r << ")";
                }
                ASSERT_FALSE(!lit(image, x, r) && lit(frame, x, r)) << "frame pixel lost at " << x << "," << r;
            }
        }
    }
};

TEST_F(SpectrumView, PureToneGivesTheTallestBarAtItsColumnAndLowBarsElsewhere) {
    for (int b = 2; b <= 15; ++b) {
        SCOPED_TRACE("bin " + std::to_string(b));
        views_test::reset_views();
        hadc1.Instance = ADC1;
        Mode = 1;
        fill_samples(tone(b));

        HAL_ADC_ConvCpltCallback(&hadc1);

        const Image image = views_test::gram();
        const Image frame = frame_only();
        EXPECT_TRUE(views_test::same_visible(views_test::panel_from_link(), image)) << "final refresh";
        expect_bars_inside_their_area(image, frame);
        for (int i = 2; i <= 15; ++i) {
            const int x = 8 * i - 2;
            const int top = bar_top(image, x);
            if (i == b) {
                // up = 48 or 47: rows 2 or 3 up to 50, and row 1 untouched.
                EXPECT_LE(top, 3);
                EXPECT_EQ(lit(image, x, 1), lit(frame, x, 1));
            } else {
                EXPECT_GE(top, 49) << "bar of bin " << i;
            }
        }
    }
}

TEST_F(SpectrumView, DcAndBinOneTakeNoPartInTheScale) {
    // A large offset and a strong bin-1 tone beside a weak bin-4 tone: bin 4
    // still gets the full height.
    fill_samples([](int t) { return 3000.0 + 900.0 * std::cos(2 * M_PI * t / 32.0) + 40.0 * std::cos(2 * M_PI * 4 * t / 32.0); });
    HAL_ADC_ConvCpltCallback(&hadc1);
    const Image image = views_test::gram();
    EXPECT_LE(bar_top(image, 30), 3);
    expect_bars_inside_their_area(image, frame_only());
}

TEST_F(SpectrumView, ConstantInputDrawsEveryBarAsItsBaselinePixel) {
    fill_samples([](int) { return 1234.0; });
    HAL_ADC_ConvCpltCallback(&hadc1);

    const Image image = views_test::gram();
    const Image frame = frame_only();
    for (int i = 2; i <= 15; ++i) {
        const int x = 8 * i - 2;
        EXPECT_TRUE(lit(image, x, 50)) << "bin " << i;
        for (int r = 2; r < 50; ++r) {
            EXPECT_EQ(lit(image, x, r), lit(frame, x, r)) << "bin " << i << " row " << r;
        }
    }
    expect_bars_inside_their_area(image, frame);
    // The rest of the pass as usual: the bars were sent and the picture stands.
    EXPECT_TRUE(views_test::same_visible(views_test::panel_from_link(), image));
    EXPECT_EQ(FlagFFT, 1);
}

TEST_F(SpectrumView, ReadsTheFirst32SamplesOfTheSecondInputWithChannelZero) {
    fill_samples(tone(9));
    for (int e = 0; e < ADC_BLOCK_ENTRIES; ++e) {
        if (e % 2 == 0 || e > 63) {
            ADC_Data[e] = static_cast<uint16_t>((e * 37) % 4096);  // must not count
        }
    }
    for (int n = 0; n < 32; ++n) {
        Volt_Mask[n] = static_cast<uint8_t>(25 + 20 * std::cos(2 * M_PI * 5 * n / 32.0));
    }
    HAL_ADC_ConvCpltCallback(&hadc1);
    const Image image = views_test::gram();
    EXPECT_LE(bar_top(image, 70), 3);
    EXPECT_GE(bar_top(image, 38), 49);
}

TEST_F(SpectrumView, ChannelOneAnalysesTheOldest32EntriesOfTheTraceHistory) {
    Channal = 1;
    fill_samples(tone(9));
    for (int n = 0; n < VOLT_MASK_ENTRIES; ++n) {
        Volt_Mask[n] = n < 32 ? static_cast<uint8_t>(std::lround(25 + 20 * std::cos(2 * M_PI * 5 * n / 32.0)))
                              : static_cast<uint8_t>((n * 91) % 256);  // must not count
    }
    HAL_ADC_ConvCpltCallback(&hadc1);
    const Image image = views_test::gram();
    EXPECT_LE(bar_top(image, 38), 3);
    EXPECT_GE(bar_top(image, 70), 49);
    EXPECT_EQ(Channal, 1);
}

TEST_F(SpectrumView, FrameReachesThePanelBeforeTheBarsAndTheBarsWithOneFinalRefresh) {
    fill_samples(tone(6));
    HAL_ADC_ConvCpltCallback(&hadc1);
    // Blank full refresh, partial refresh of the frame, full refresh with bars.
    EXPECT_EQ(views_test::page0_commands(), 3);
    const auto link = hal_double::decode_link();
    ASSERT_GT(link.size(), 2 * 1048u);
    const Image frame = frame_only();
    // The last 1048 bytes are the full picture; what came before leaves the
    // panel showing the frame alone.
    const Image before_bars = views_test::panel_from_bytes({link.begin(), link.end() - 1048});
    EXPECT_TRUE(views_test::same_visible(before_bars, frame));
    EXPECT_TRUE(views_test::same_visible(views_test::panel_from_link(), views_test::gram()));
}

TEST_F(SpectrumView, OneSpectrumPerEntryIntoTheView) {
    fill_samples(tone(3));
    HAL_ADC_ConvCpltCallback(&hadc1);
    EXPECT_EQ(FlagFFT, 1);
    const Image first = views_test::gram();

    // Later blocks in the view draw nothing, whatever they hold; a change of
    // channel does not redraw either.
    fill_samples(tone(12));
    size_t mark = hal_double::pin_writes().size();
    HAL_ADC_ConvCpltCallback(&hadc1);
    Channal = 1;
    HAL_ADC_ConvCpltCallback(&hadc1);
    EXPECT_TRUE(hal_double::decode_link(mark).empty());
    EXPECT_TRUE(views_test::same_visible(views_test::gram(), first));
    Channal = 0;

    // Leaving the view clears the flag; coming back draws the new block.
    Mode = 0;
    HAL_ADC_ConvCpltCallback(&hadc1);
    EXPECT_EQ(FlagFFT, 0);
    Mode = 1;
    mark = hal_double::pin_writes().size();
    HAL_ADC_ConvCpltCallback(&hadc1);
    EXPECT_FALSE(hal_double::decode_link(mark).empty());
    EXPECT_EQ(FlagFFT, 1);
    EXPECT_LE(bar_top(views_test::gram(), 8 * 12 - 2), 3);
}

}  // namespace
