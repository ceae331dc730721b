// Sweep view: where each point lands for each volt range, what the readout
// covers, and when the panel is updated.
#include <functional>
#include <random>

#include "views_fixture.h"

namespace {

using views_test::Image;
using views_test::lit;
using views_test::text_mismatch;

class SweepView : public views_test::ViewsFixture {
protected:
    // The second input's entries (odd indexes) from a rule on the sample number.
    static void fill_second_input(const std::function<uint16_t(int)>& sample) {
        for (int s = 0; s < ADC_BLOCK_ENTRIES / 2; ++s) {
            ADC_Data[2 * s + 1] = sample(s);
        }
    }
    static void fill_first_input(uint16_t value) {
        for (int s = 0; s < ADC_BLOCK_ENTRIES / 2; ++s) {
            ADC_Data[2 * s] = value;
        }
    }
};

struct RowCase {
    uint8_t v_index;  // V_interval 8, 6, 4, 10
    uint16_t counts;
    int row;
};

// 55 rows stand for V / 2 volts above row 63; heights above 54 are clamped to
// 55 (row 8). 2048 counts at V = 6 is h = 30.2, at V = 10 h = 18.2.
const RowCase kRows[] = {
    {0, 0, 63}, {1, 0, 63}, {2, 0, 63}, {3, 0, 63},
    {0, 4095, 18}, {1, 4095, 8}, {2, 4095, 8}, {3, 4095, 27},
    {0, 2048, 41}, {1, 2048, 33}, {2, 2048, 18}, {3, 2048, 45},
};

TEST_F(SweepView, ConstantBlockDrawsOneRowAcrossAllColumnsAndReadsZero) {
    for (const RowCase& c : kRows) {
        SCOPED_TRACE("V index " + std::to_string(c.v_index) + ", counts " + std::to_string(c.counts));
        views_test::reset_views();
        V_interval_Now_Count = c.v_index;
        fill_second_input([&](int) { return c.counts; });
        fill_first_input(4095);  // the other input must not show

        Sweep_View();

        // One block completes a sweep at the fastest time base; the panel got
        // it with one full refresh and the buffer is empty for the next one.
        const Image panel = views_test::panel_from_link();
        EXPECT_EQ(views_test::page0_commands(), 1);
        EXPECT_EQ(y, 0);
        for (int x = 0; x < OLED_VISIBLE_COLUMNS; ++x) {
            for (int p = 0; p < OLED_PAGES; ++p) {
                ASSERT_EQ(OLED_GRAM[x][p], 0) << x << "," << p;
            }
        }
        for (int x = 0; x <= 110; ++x) {
            EXPECT_TRUE(lit(panel, x, c.row)) << "column " << x;
        }
        // Inside the frame nothing but the trace.
        for (int x = 1; x < 110; ++x) {
            for (int r = 9; r < 63; ++r) {
                if (r != c.row) {
                    ASSERT_FALSE(lit(panel, x, r)) << x << "," << r;
                }
            }
        }
        EXPECT_EQ(text_mismatch(panel, 25, 0, "Vpp 0.0V", 0), "");
        EXPECT_EQ(text_mismatch(panel, 80, 0, "Mic", 0), "");
    }
}

TEST_F(SweepView, RangeLabelsFollowTheVoltRange) {
    const char* const kLabels[4][3] = {
        {"4.0", "2.0", "0.0"}, {"3.0", "1.5", "0.0"}, {"2.0", "1.0", "0.0"}, {"5.0", "2.5", "0.0"}};
    for (uint8_t v = 0; v < 4; ++v) {
        views_test::reset_views();
        V_interval_Now_Count = v;
        Sweep_View();
        const Image panel = views_test::panel_from_link();
        const uint8_t rows[3] = {8, 32, 56};
        for (int k = 0; k < 3; ++k) {
            EXPECT_EQ(views_test::range_label_mismatch(panel, rows[k], kLabels[v][k]), "")
                << "range " << int(V_interval[v]);
        }
    }
}

struct ReadoutCase {
    const char* name;
    uint16_t even_point;  // value of points 0, 2, 4, ... of the sweep
    uint16_t odd_point;   // value of points 1, 3, 5, ...
    const char* readout;
};

// Tenths are truncated: 2048 counts is 16.50 tenths and counts as 16.
const ReadoutCase kReadouts[] = {
    {"zero", 0, 0, "Vpp 0.0V"},
    {"full scale", 4095, 4095, "Vpp 0.0V"},
    {"mid scale", 2048, 2048, "Vpp 0.0V"},
    {"zero and mid scale", 0, 2048, "Vpp 1.6V"},
    {"zero and full scale", 4095, 0, "Vpp 3.3V"},
    {"0.81 V and 1.21 V", 1000, 1500, "Vpp 0.4V"},
};

TEST_F(SweepView, ReadoutIsTruncatedPeakToPeakOfThePoints) {
    for (const ReadoutCase& c : kReadouts) {
        SCOPED_TRACE(c.name);
        views_test::reset_views();
        fill_second_input([&](int s) { return (s % 2 == 0) ? c.even_point : c.odd_point; });
        Sweep_View();
        EXPECT_EQ(text_mismatch(views_test::panel_from_link(), 25, 0, c.readout, 0), "");
    }
}

TEST_F(SweepView, DecimationPicksEveryCountHalfthSampleOfTheSecondInput) {
    // Time base 2 (count 4): entries 3, 7, 11, ... i.e. every second sample.
    T_interval_Now_Count0 = 1;
    fill_second_input([](int s) { return static_cast<uint16_t>(s % 2 == 1 ? 4095 : 0); });
    Sweep_View();
    const Image panel = views_test::panel_from_link();
    for (int x = 1; x < 110; ++x) {
        EXPECT_TRUE(lit(panel, x, 18)) << x;
    }
}

TEST_F(SweepView, SlowestTimeBaseSpansFourBlocksAndReadsTheLastEighteenPoints) {
    T_interval_Now_Count0 = 3;  // count 16: 31 points per block
    const int kUsedEntries[4] = {31, 31, 31, 18};
    const int kColumnAfter[4] = {31, 62, 93, 0};
    for (int block = 0; block < 4; ++block) {
        SCOPED_TRACE("block " + std::to_string(block));
        if (block < 3) {
            // Wide swing that the readout must not see.
            fill_second_input([](int s) { return static_cast<uint16_t>(s % 16 == 7 ? 4095 : 0); });
        } else {
            fill_second_input([](int s) {
                const int point = s / 8;  // samples 7, 15, ... are points 0, 1, ...
                if (point >= 18) return uint16_t{4095};  // past the completion: unread
                return static_cast<uint16_t>(point % 2 == 0 ? 1000 : 1500);
            });
        }
        const size_t mark = hal_double::pin_writes().size();
        Sweep_View();
        EXPECT_EQ(y, kColumnAfter[block]);
        if (block < 3) {
            EXPECT_TRUE(hal_double::decode_link(mark).empty()) << "no refresh before the sweep completes";
            // The points so far are in the drawing buffer.
            const int first = block * 31;
            for (int p = 0; p < kUsedEntries[block]; ++p) {
                EXPECT_TRUE(lit(first + p, p % 2 == 0 ? 18 : 63)) << "point " << first + p;
            }
        }
    }
    const Image panel = views_test::panel_from_link();
    EXPECT_EQ(views_test::page0_commands(), 1);
    EXPECT_EQ(text_mismatch(panel, 25, 0, "Vpp 0.4V", 0), "");
    // Columns 93..110 hold the 18 points of the last block, 1000 and 1500
    // counts in turn (rows 52 and 47), and none of its unread 4095 entries.
    for (int p = 0; p < 18; ++p) {
        EXPECT_TRUE(lit(panel, 93 + p, p % 2 == 0 ? 52 : 47)) << "column " << 93 + p;
        EXPECT_FALSE(lit(panel, 93 + p, 18)) << "column " << 93 + p;
    }
    EXPECT_TRUE(lit(panel, 0, 18));
    EXPECT_TRUE(lit(panel, 92, 18));
    EXPECT_TRUE(lit(panel, 61, 63));
}

TEST_F(SweepView, NextSweepStartsAtColumnZeroWithTheNextBlock) {
    fill_second_input([](int s) { return static_cast<uint16_t>(s < 111 ? 0 : 4095); });
    Sweep_View();
    ASSERT_EQ(y, 0);
    // The entries after the completing one were not used.
    const Image panel = views_test::panel_from_link();
    for (int x = 0; x <= 110; ++x) {
        ASSERT_TRUE(lit(panel, x, 63));
        ASSERT_FALSE(lit(panel, x, 18));
    }
    fill_second_input([](int) { return uint16_t{4095}; });
    T_interval_Now_Count0 = 3;  // 31 points, no completion
    Sweep_View();
    EXPECT_EQ(y, 31);
    EXPECT_TRUE(lit(0, 18));
    EXPECT_TRUE(lit(30, 18));
    EXPECT_FALSE(lit(31, 18));
}

// The view in its plain form: every entry tested against the setting, each
// point's height and tenths in single precision, every pixel through
// OLED_DrawPoint.
void reference_sweep_view() {
    const uint16_t count = static_cast<uint16_t>(2 * T_interval0[T_interval_Now_Count0]);
    uint8_t max = 0;
    uint8_t min = 33;
    for (uint16_t i = 0; i < ADC_BLOCK_ENTRIES; ++i) {
        const uint16_t n = static_cast<uint16_t>(i + 1);
        if (n % 2 != Channal || n % count != Channal) continue;
        const float VoltC = static_cast<float>(ADC_Data[i]) * U2V;
        const float t = VoltC * 10.0f;
        if (t > max) max = static_cast<uint8_t>(t);
        if (t < min) min = static_cast<uint8_t>(t);
        const uint8_t V = V_interval[V_interval_Now_Count];
        int16_t h = static_cast<int16_t>((VoltC * 55.0f) / static_cast<float>(V / 2));
        if (h > 54) h = 55;
        OLED_DrawPoint(static_cast<u8>(y), static_cast<u8>(63 - h), 1);
        y = static_cast<uint16_t>(y + 1);
        if (y > 110) {
            y = 0;
            Draw_Plot_CH0();
            Show_Vpp(static_cast<u8>(max - min));
            Show_Menu_C(Channal);
            Show_Volt_Range(V_interval[V_interval_Now_Count], Channal);
            OLED_Refresh();
            OLED_Clear();
            break;
        }
    }
}

TEST(SweepHeight, EveryCountAtEveryRangeAsSinglePrecisionGivesIt) {
    for (uint8_t r = 0; r < 4; ++r) {
        for (int c = 0; c < 4096; ++c) {
            const float VoltC = static_cast<float>(c) * U2V;
            int16_t h = static_cast<int16_t>((VoltC * 55.0f) / static_cast<float>(V_interval[r] / 2));
            if (h > 54) h = 55;
            ASSERT_EQ(Sweep_Height(static_cast<uint16_t>(c), r), h) << "range " << int(V_interval[r]) << ", " << c << " counts";
        }
    }
}

// Random blocks at every time base and range, from random start columns:
// the drawing buffer, the column, the link bytes and the buffers after all
// agree with the plain form's, block after block.
TEST_F(SweepView, RandomBlocksDrawAndSendWhatThePlainFormDoes) {
    std::mt19937 rng(20261219);
    for (int round = 0; round < 48; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const uint8_t time_base = static_cast<uint8_t>(round % 4);
        const uint8_t range = static_cast<uint8_t>((round / 4) % 4);
        const uint16_t start = static_cast<uint16_t>(rng() % 111);
        // Narrow or full swings, so both small and large readouts occur.
        const int span = round % 3 == 0 ? 4096 : static_cast<int>(rng() % 600) + 1;
        const int base = static_cast<int>(rng() % (4097 - span));
        for (int block = 0; block < 3; ++block) {
            for (auto& entry : ADC_Data) entry = static_cast<uint16_t>(base + static_cast<int>(rng() % span));
            struct Run {
                Image gram;
                uint16_t column;
                std::vector<hal_double::LinkByte> link;
            } runs[2];
            uint8_t gram[OLED_COLUMNS][OLED_PAGES];
            uint8_t shadow[OLED_COLUMNS][OLED_PAGES];
            std::memcpy(gram, OLED_GRAM, sizeof gram);
            std::memcpy(shadow, OLED_GRAM_P, sizeof shadow);
            const uint16_t column = block == 0 ? start : y;
            for (int form = 0; form < 2; ++form) {
                std::memcpy(OLED_GRAM, gram, sizeof gram);
                std::memcpy(OLED_GRAM_P, shadow, sizeof shadow);
                hal_double::clear_pin_writes();
                y = column;
                T_interval_Now_Count0 = time_base;
                V_interval_Now_Count = range;
                if (form == 0) {
                    reference_sweep_view();
                } else {
                    Sweep_View();
                }
                runs[form] = {views_test::gram(), y, hal_double::decode_link()};
            }
            ASSERT_EQ(runs[1].gram, runs[0].gram) << "block " << block;
            ASSERT_EQ(runs[1].column, runs[0].column) << "block " << block;
            ASSERT_EQ(runs[1].link, runs[0].link) << "block " << block;
        }
    }
}

}  // namespace
