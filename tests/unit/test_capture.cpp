// The capture cycle: acquisition halted around the work, the view chosen by
// the settings, and the handling of the spectrum's one-shot flag.
#include <vector>

#include "views_fixture.h"

namespace {

class CaptureCycle : public views_test::ViewsFixture {
protected:
    void SetUp() override {
        ViewsFixture::SetUp();
        hadc1.Instance = ADC1;
    }
};

struct DispatchRow {
    uint8_t mode, channal, refresh, fft;
    bool redraw, roll, sweep, spectrum;
    uint8_t refresh_after, fft_after;
};

const DispatchRow kDispatch[] = {
    // Mode Ch  refresh FFT   redraw roll   sweep  spectrum  refresh' FFT'
    {0, 1, 1, 0, true, true, false, false, 0, 0},
    {0, 1, 1, 1, true, true, false, false, 0, 0},
    {0, 1, 0, 0, false, true, false, false, 0, 0},
    {0, 1, 0, 1, false, true, false, false, 0, 0},
    {0, 0, 0, 0, false, false, true, false, 0, 0},
    {0, 0, 1, 1, false, false, true, false, 1, 0},  // request stays pending for the roll view
    {1, 0, 0, 0, false, false, false, true, 0, 1},
    {1, 1, 1, 0, false, false, false, true, 1, 1},
    {1, 0, 0, 1, false, false, false, false, 0, 1},  // the spectrum stands
    {1, 1, 1, 1, false, false, false, false, 1, 1},
};

TEST_F(CaptureCycle, SettingsSelectTheViewAndAcquisitionRestartsEveryTime) {
    constexpr uint8_t kOldRow = 7;
    for (const DispatchRow& r : kDispatch) {
        SCOPED_TRACE("Mode " + std::to_string(r.mode) + " Channal " + std::to_string(r.channal) + " flag_refresh " +
                     std::to_string(r.refresh) + " FlagFFT " + std::to_string(r.fft));
        views_test::reset_views();
        hadc1.Instance = ADC1;
        Mode = r.mode;
        Channal = r.channal;
        flag_refresh = r.refresh;
        FlagFFT = r.fft;
        T_interval_Now_Count0 = 3;  // a sweep step leaves y at 31 without completing
        std::memset(Volt_Mask, kOldRow, sizeof Volt_Mask);  // a roll step shifts in row 50 (0 V)

        HAL_ADC_ConvCpltCallback(&hadc1);

        EXPECT_EQ(hal_double::call_names(), (std::vector<std::string>{"HAL_ADC_Stop_DMA", "HAL_ADC_Start_DMA"}));
        EXPECT_EQ(hal_double::recorded().adc_dma_buffer, ADC_Data);
        EXPECT_EQ(hal_double::recorded().adc_dma_length, 500u);

        // Each view leaves its own mark: the redraw saves the roll frame as
        // background, the roll step shifts a point in, the sweep advances its
        // column, the spectrum draws its solid right edge at column 127.
        EXPECT_EQ((BACK_GRAM[0][0] & 1) != 0 && (BACK_GRAM[1][6] & 0x04) != 0, r.redraw);
        EXPECT_EQ(Volt_Mask[110] == 50, r.roll);
        EXPECT_EQ(y == 31, r.sweep);
        EXPECT_EQ(OLED_GRAM[127][3] == 0xFF, r.spectrum);
        if (!r.redraw && !r.roll && !r.sweep && !r.spectrum) {
            EXPECT_TRUE(hal_double::decode_link().empty());
        }
        EXPECT_EQ(flag_refresh, r.refresh_after);
        EXPECT_EQ(FlagFFT, r.fft_after);
    }
}

TEST_F(CaptureCycle, RedrawRunsBeforeTheRollStepSoTheTraceShowsOnTheNewScreen) {
    Channal = 1;
    flag_refresh = 1;
    std::memset(Volt_Mask, 20, sizeof Volt_Mask);
    for (int s = 0; s < ADC_BLOCK_ENTRIES / 2; ++s) {
        ADC_Data[2 * s] = 0;  // 0 V: new points lie on the bottom frame line
    }
    HAL_ADC_ConvCpltCallback(&hadc1);

    // 32 groups at the fastest time base: the old history in columns 0..78.
    const views_test::Image panel = views_test::panel_from_link();
    for (int x = 0; x <= 78; ++x) {
        EXPECT_TRUE(views_test::lit(panel, x, 20)) << x;
    }
    for (int x = 79; x < 110; ++x) {
        EXPECT_FALSE(views_test::lit(panel, x, 20)) << x;
    }
    EXPECT_EQ(views_test::text_mismatch(panel, 80, 56, "Wave", 0), "");
}

TEST_F(CaptureCycle, PendingRedrawFromTheSweepViewIsTakenWhenTheRollViewIsEntered) {
    flag_refresh = 1;
    HAL_ADC_ConvCpltCallback(&hadc1);
    EXPECT_EQ(flag_refresh, 1);

    Channal = 1;
    const size_t mark = hal_double::pin_writes().size();
    HAL_ADC_ConvCpltCallback(&hadc1);
    EXPECT_EQ(flag_refresh, 0);
    // The redraw opens with a blank full refresh: 8 x (3 commands + 128 zeros).
    const auto link = hal_double::decode_link(mark);
    ASSERT_GE(link.size(), 1048u);
    EXPECT_EQ(link[0], (hal_double::LinkByte{false, 0xB0}));
    for (int i = 3; i < 131; ++i) {
        EXPECT_EQ(link[i], (hal_double::LinkByte{true, 0x00}));
    }
}

// A completion taken late finds the circular transfer already into the next
// block (CNDTR below the block's length): that block is only restarted, in
// every view; the next one, taken on time (CNDTR reloaded), is drawn.
TEST_F(CaptureCycle, ABlockTheTransferRanOnIntoIsNotDrawn) {
    struct View {
        const char* name;
        uint8_t mode, channal;
    };
    constexpr View kViews[] = {{"sweep", 0, 0}, {"roll", 0, 1}, {"spectrum", 1, 0}};
    for (const View& v : kViews) {
        for (const uint32_t left : {uint32_t{ADC_BLOCK_ENTRIES - 1}, 468u, 1u}) {
            SCOPED_TRACE(std::string(v.name) + ", " + std::to_string(left) + " transfers left");
            views_test::reset_views();
            hadc1.Instance = ADC1;
            hdma_adc1.Instance = DMA1_Channel1;
            hadc1.DMA_Handle = &hdma_adc1;
            Mode = v.mode;
            Channal = v.channal;
            T_interval_Now_Count0 = 3;
            std::memset(Volt_Mask, 7, sizeof Volt_Mask);

            DMA1_Channel1->CNDTR = left;
            HAL_ADC_ConvCpltCallback(&hadc1);
            EXPECT_EQ(hal_double::call_names(), (std::vector<std::string>{"HAL_ADC_Stop_DMA", "HAL_ADC_Start_DMA"}));
            EXPECT_TRUE(hal_double::decode_link().empty());
            EXPECT_EQ(y, 0);
            EXPECT_EQ(Volt_Mask[110], 7);
            EXPECT_EQ(FlagFFT, 0);

            DMA1_Channel1->CNDTR = ADC_BLOCK_ENTRIES;
            HAL_ADC_ConvCpltCallback(&hadc1);
            // The view's own mark, as in the dispatch table above.
            EXPECT_TRUE(v.mode == 1 ? FlagFFT == 1 : v.channal == 1 ? Volt_Mask[110] == 50 : y == 31);
        }
    }
    hadc1.DMA_Handle = nullptr;
    hdma_adc1.Instance = nullptr;
}

}  // namespace
