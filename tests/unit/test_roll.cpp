// Roll view: the row of an averaged point for each volt range, the averaging
// groups a block is cut into, the history shift, and the redraw step.
#include <random>
#include <string>

#include "generator.h"
#include "views_fixture.h"

namespace {

using views_test::Image;
using views_test::lit;

class RollView : public views_test::ViewsFixture {
protected:
    void SetUp() override {
        ViewsFixture::SetUp();
        Channal = 1;
    }
    static void fill_first_input(uint16_t value) {
        for (int s = 0; s < ADC_BLOCK_ENTRIES / 2; ++s) {
            ADC_Data[2 * s] = value;
        }
    }
    static void fill_second_input(uint16_t value) {
        for (int s = 0; s < ADC_BLOCK_ENTRIES / 2; ++s) {
            ADC_Data[2 * s + 1] = value;
        }
    }
};

struct RowCase {
    uint8_t v_index;  // V_interval 8, 6, 4, 10
    uint16_t counts;  // every first-input entry of the block
    uint8_t row;
};

// 50 at 0 V for every range; 255 only for results of -1 and below. 2184 counts
// at V = 8 gives 27 with the single-precision offset and tenths; computing it
// all in double, or all in single precision, would give 28.
const RowCase kRows[] = {
    {0, 0, 50},    {1, 0, 50},    {2, 0, 50}, {3, 0, 50},
    {0, 1, 49},    {0, 4095, 8},  {1, 4095, 255},
    {2, 2500, 0},  {2, 4095, 255}, {3, 4095, 17},
    {0, 2184, 27}, {1, 2048, 22},
};

TEST_F(RollView, AveragedPointRowAtTheBoundariesOfEachRange) {
    for (const RowCase& c : kRows) {
        SCOPED_TRACE("V " + std::to_string(V_interval[c.v_index]) + ", counts " + std::to_string(c.counts));
        views_test::reset_views();
        Channal = 1;
        V_interval_Now_Count = c.v_index;
        fill_first_input(c.counts);
        fill_second_input(1234);  // the other input must not count
        std::memset(Volt_Mask, 99, sizeof Volt_Mask);

        Roll_Step();

        EXPECT_EQ(Volt_Mask[110], c.row);
        EXPECT_EQ(Volt_Mask[111], c.row);  // the entry slot keeps a copy of the newest
    }
}

struct GroupCase {
    uint8_t t_index;
    int points;  // new points per block
};

// Group starts 0, 2 count, 4 count, ... below 500. For counts 8, 16, 33 and 62
// the last group is cut short by the end of the block.
const GroupCase kGroups[] = {{0, 32}, {1, 16}, {2, 8}, {3, 5}, {4, 2}, {5, 1}};

TEST_F(RollView, BlockGivesOnePointPerGroupAndShiftsTheHistoryLeft) {
    for (const GroupCase& c : kGroups) {
        SCOPED_TRACE("time base " + std::to_string(T_interval[c.t_index]));
        views_test::reset_views();
        Channal = 1;
        T_interval_Now_Count = c.t_index;
        for (int n = 0; n < 112; ++n) {
            Volt_Mask[n] = static_cast<uint8_t>(100 + n);  // distinct old values
        }
        Volt_Mask[112] = 7;
        Volt_Mask[143] = 7;
        fill_first_input(0);

        Roll_Step();

        for (int n = 0; n <= 110 - c.points; ++n) {
            ASSERT_EQ(Volt_Mask[n], 100 + n + c.points) << "entry " << n;
        }
        for (int n = 111 - c.points; n <= 111; ++n) {
            ASSERT_EQ(Volt_Mask[n], 50) << "entry " << n;
        }
        EXPECT_EQ(Volt_Mask[112], 7);
        EXPECT_EQ(Volt_Mask[143], 7);
    }
}

TEST_F(RollView, LastGroupCutShortByTheBlockIsAveragedOverTheEntriesPresent) {
    // Count 8: the 32nd group starts at entry 496 and has only 496 and 498.
    fill_first_input(0);
    ADC_Data[496] = 4095;
    ADC_Data[498] = 4095;
    Roll_Step();
    EXPECT_EQ(Volt_Mask[110], 8);  // full scale at V = 8
    EXPECT_EQ(Volt_Mask[109], 50);

    // Count 62: the 5th group starts at 496 as well.
    T_interval_Now_Count = 3;
    fill_first_input(2048);
    ADC_Data[496] = 0;
    ADC_Data[498] = 0;
    Roll_Step();
    EXPECT_EQ(Volt_Mask[110], 50);
    EXPECT_EQ(Volt_Mask[109], 29);  // 2048 counts at V = 8
}

TEST_F(RollView, EveryPointRecomposesThePlotAndSendsOnlyTheChange) {
    // Background: the bare roll frame, already on the panel.
    Draw_Plot();
    OLED_Refresh_Part();
    const Image background = views_test::gram();
    std::memset(Volt_Mask, 50, sizeof Volt_Mask);  // no points
    T_interval_Now_Count = 5;                       // one group per block
    fill_first_input(2500);                         // row 24, off the dotted right edge

    const size_t mark = hal_double::pin_writes().size();
    Roll_Step();

    // Column 110 gains the pixel (110, 24) in page 3: eight page commands and
    // one changed byte with its two column commands.
    const auto link = hal_double::decode_link(mark);
    ASSERT_EQ(link.size(), 11u);
    EXPECT_EQ(link[3], (hal_double::LinkByte{false, 0xB3}));
    EXPECT_EQ(link[4], (hal_double::LinkByte{false, 0x0E}));
    EXPECT_EQ(link[5], (hal_double::LinkByte{false, 0x16}));
    EXPECT_EQ(link[6], (hal_double::LinkByte{true, static_cast<uint8_t>(background[110][3] | 0x01)}));
}

TEST_F(RollView, RedrawPaintsFrameAndLabelsAndSavesTheBareFrame) {
    flag_refresh = 1;
    V_interval_Now_Count = 3;   // 10: 5.0 / 2.5 / 0.0
    T_interval_Now_Count = 4;   // 625: 0.6m
    pwm_a = 3;                  // "Tri"
    Roll_Redraw();

    EXPECT_EQ(flag_refresh, 0);
    const Image panel = views_test::panel_from_link();
    EXPECT_TRUE(views_test::same_visible(panel, views_test::gram()));
    EXPECT_EQ(views_test::range_label_mismatch(panel, 0, "5.0"), "");
    EXPECT_EQ(views_test::range_label_mismatch(panel, 22, "2.5"), "");
    EXPECT_EQ(views_test::range_label_mismatch(panel, 44, "0.0"), "");
    EXPECT_EQ(views_test::text_mismatch(panel, 0, 56, "0.6m", 0), "");
    EXPECT_EQ(views_test::text_mismatch(panel, 62, 56, "Tri", 0), "");
    EXPECT_EQ(views_test::text_mismatch(panel, 80, 56, "Wave", 0), "");

    // The background is the dotted frame (0, 0)-(110, 50) and nothing else.
    for (int x = 0; x <= 110; ++x) {
        for (int r = 0; r < 56; ++r) {
            const bool on_frame = x == 0 || x == 110 || r == 0 || r == 50;
            const bool bit = ((BACK_GRAM[x][r / 8] >> (r % 8)) & 1) != 0;
            if (!on_frame) {
                ASSERT_FALSE(bit) << x << "," << r;
            }
            ASSERT_EQ(bit, lit(panel, x, r)) << x << "," << r;
        }
    }
    EXPECT_TRUE(lit(panel, 0, 0) && lit(panel, 1, 0) && !lit(panel, 2, 0) && lit(panel, 3, 0));
    EXPECT_TRUE(lit(panel, 0, 50) && lit(panel, 110, 1) && lit(panel, 110, 49) && !lit(panel, 110, 50));
}

TEST_F(RollView, RedrawOpensWithABlankPanel) {
    std::memset(OLED_GRAM, 0xFF, sizeof OLED_GRAM);
    std::memset(OLED_GRAM_P, 0xFF, sizeof OLED_GRAM_P);
    flag_refresh = 1;
    Roll_Redraw();
    const auto link = hal_double::decode_link();
    ASSERT_GE(link.size(), 1048u);
    for (int p = 0; p < 8; ++p) {
        EXPECT_EQ(link[131 * p], (hal_double::LinkByte{false, static_cast<uint8_t>(0xB0 + p)}));
        for (int x = 0; x < 128; ++x) {
            ASSERT_EQ(link[131 * p + 3 + x], (hal_double::LinkByte{true, 0}));
        }
    }
}

TEST_F(RollView, RequestArrivingWhileTheRedrawDrawsIsKeptForTheNextCycle) {
    // A button press lands in the middle of the redraw's panel traffic; its new
    // setting may miss the labels already painted, so it needs its own redraw.
    flag_refresh = 1;
    int writes = 0;
    hal_double::on_pin_write([&](const hal_double::PinWrite&) {
        if (++writes == 5000) {
            flag_refresh = 1;
        }
    });
    Roll_Redraw();
    hal_double::on_pin_write(nullptr);
    ASSERT_GT(writes, 5000);
    EXPECT_EQ(flag_refresh, 1);

    // Without a new request the next redraw step clears it for good.
    Roll_Redraw();
    EXPECT_EQ(flag_refresh, 0);
}

TEST_F(RollView, RollStepReadsTheTimeBaseAfreshForEveryEntry) {
    // A press that moves from count 8 to count 250 just after the first point:
    // the next group start is i = 500, past the block, so one point only.
    T_interval_Now_Count = 0;
    fill_first_input(0);
    std::memset(Volt_Mask, 7, sizeof Volt_Mask);
    int writes = 0;
    hal_double::on_pin_write([&](const hal_double::PinWrite&) {
        if (++writes == 1) {
            T_interval_Now_Count = 5;
        }
    });
    Roll_Step();
    hal_double::on_pin_write(nullptr);
    EXPECT_EQ(Volt_Mask[110], 50);
    EXPECT_EQ(Volt_Mask[109], 7);
}

// The step in its plain form: every entry tested against the settings, the
// scale factor divided out for every point, the history moved a byte at a time.
void reference_roll_step() {
    for (uint16_t i = 0; i < ADC_BLOCK_ENTRIES; ++i) {
        const uint16_t count = static_cast<uint16_t>(T_interval[T_interval_Now_Count] / 5);
        const uint32_t n = i + 1u;
        if (n % 2 != Channal || n % (2u * count) != Channal) continue;
        uint32_t Sum = 0;
        uint16_t present = 0;
        for (uint32_t e = i; present < count && e < ADC_BLOCK_ENTRIES; e += 2) {
            Sum += ADC_Data[e];
            ++present;
        }
        const float VoltC = (static_cast<float>(Sum) * U2V) / static_cast<float>(present);
        const uint8_t V = V_interval[V_interval_Now_Count];
        const float top = static_cast<float>(5 * V + V_Start) - VoltC * 10.0f;
        const int16_t temp1 = static_cast<int16_t>(static_cast<double>(top) * (10.0 / static_cast<double>(V)));
        Volt_Mask[111] = temp1 < 0 ? 255 : static_cast<uint8_t>(temp1);
        for (int k = 0; k <= 110; ++k) Volt_Mask[k] = Volt_Mask[k + 1];
        Add_MASK(Volt_Mask);
    }
}

// The float form the row is defined by.
uint8_t plain_row(uint32_t Sum, uint16_t present) {
    const float VoltC = (static_cast<float>(Sum) * U2V) / static_cast<float>(present);
    const uint8_t V = V_interval[V_interval_Now_Count];
    const float top = static_cast<float>(5 * V + V_Start) - VoltC * 10.0f;
    const int16_t temp1 = static_cast<int16_t>(static_cast<double>(top) * (10.0 / static_cast<double>(V)));
    return temp1 < 0 ? 255 : static_cast<uint8_t>(temp1);
}

// The row from integer arithmetic against the float form: every sum of the
// full groups of the four shorter time bases at every range, random sums of
// every other group size (a cut-short last group, the two longest time
// bases), and another offset or volts per count, which take the float form.
TEST_F(RollView, RowOfASumIsTheFloatFormsForEverySumAndGroupSize) {
    std::mt19937 rng(21);
    for (uint8_t range = 0; range < kVoltRanges; ++range) {
        V_interval_Now_Count = range;
        for (const uint16_t count : {8, 16, 33, 62}) {
            for (uint32_t sum = 0; sum <= 4095u * count; ++sum) {
                ASSERT_EQ(Roll_Row_Of_Sum(sum, count), plain_row(sum, count))
                    << "range " << int{range} << ", " << count << " counts, sum " << sum;
            }
        }
        for (uint16_t present = 1; present <= ADC_BLOCK_ENTRIES / 2; ++present) {
            for (int i = 0; i < 2000; ++i) {
                const uint32_t sum = i < 2 ? i * 4095u * present : static_cast<uint32_t>(rng() % (4095u * present + 1));
                ASSERT_EQ(Roll_Row_Of_Sum(sum, present), plain_row(sum, present))
                    << "range " << int{range} << ", " << present << " counts, sum " << sum;
            }
        }
    }
    for (int setting = 0; setting < 2; ++setting) {
        views_test::reset_views();
        V_interval_Now_Count = 1;
        if (setting == 0) V_Start = 7;
        if (setting == 1) U2V = 0.001f;
        for (int i = 0; i < 20000; ++i) {
            const uint16_t present = static_cast<uint16_t>(rng() % 250 + 1);
            const uint32_t sum = static_cast<uint32_t>(rng() % (4095u * present + 1));
            ASSERT_EQ(Roll_Row_Of_Sum(sum, present), plain_row(sum, present)) << "setting " << setting << ", sum " << sum;
        }
    }
}

// Random blocks at every time base and range, with either input selected:
// the history, the buffers and the link bytes of the plain form.
TEST_F(RollView, RandomBlocksGiveTheHistoryPictureAndBytesOfThePlainForm) {
    std::mt19937 rng(9);
    for (int round = 0; round < 48; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const int span = round % 3 == 0 ? 4096 : static_cast<int>(rng() % 300) + 1;
        const int base = static_cast<int>(rng() % (4097 - span));
        for (auto& entry : ADC_Data) entry = static_cast<uint16_t>(base + static_cast<int>(rng() % span));
        uint8_t history[VOLT_MASK_ENTRIES];
        for (auto& v : history) v = static_cast<uint8_t>(rng() % 4 == 0 ? rng() : rng() % 52);
        struct Run {
            std::vector<uint8_t> history;
            Image gram, shadow;
            std::vector<hal_double::LinkByte> link;
        } runs[2];
        for (int form = 0; form < 2; ++form) {
            views_test::reset_views();
            T_interval_Now_Count = static_cast<uint8_t>(round % 6);
            V_interval_Now_Count = static_cast<uint8_t>((round / 6) % 4);
            Channal = static_cast<uint8_t>(round % 5 == 4 ? 0 : 1);
            std::mt19937 picture(static_cast<uint32_t>(round));
            for (int x = 0; x < OLED_COLUMNS; ++x) {
                for (int p = 0; p < OLED_PAGES; ++p) BACK_GRAM[x][p] = static_cast<uint8_t>(picture() & picture());
            }
            std::memcpy(Volt_Mask, history, sizeof history);
            if (form == 0) {
                reference_roll_step();
            } else {
                Roll_Step();
            }
            Image shadow{};
            for (int x = 0; x < OLED_COLUMNS; ++x) {
                for (int p = 0; p < OLED_PAGES; ++p) shadow[x][p] = OLED_GRAM_P[x][p];
            }
            runs[form] = {std::vector<uint8_t>(Volt_Mask, Volt_Mask + VOLT_MASK_ENTRIES), views_test::gram(), shadow,
                          hal_double::decode_link()};
        }
        ASSERT_EQ(runs[1].history, runs[0].history);
        ASSERT_EQ(runs[1].gram, runs[0].gram);
        ASSERT_EQ(runs[1].shadow, runs[0].shadow);
        ASSERT_EQ(runs[1].link, runs[0].link);
    }
}

}  // namespace
