// The views' painters: label texts and places, frames, and the roll view's
// composer that rebuilds the plot from the saved background.
#include <random>
#include <string>

#include "views_fixture.h"

namespace {

using views_test::Image;
using views_test::lit;
using views_test::text_mismatch;

// Calls the painters directly and compares a snapshot of the display buffer OLED_GRAM with
// expected text and pixels. Text checks return a description of the mismatch, so an empty string
// is a match. A pixel row r lives in page r / 8, bit r % 8, so text placed at row 56 is read back
// from page 7. The last two tests follow a picture further: background BACK_GRAM plus points into
// OLED_GRAM, then into the shadow OLED_GRAM_P and the link bytes that the panel image is decoded
// from.
class Painters : public views_test::ViewsFixture {};

struct MenuTCase {
    uint16_t num;
    const char* text;
};

// Milliseconds are truncated to one decimal: 166 shows 0.1m, not 0.2m.
const MenuTCase kMenuT[] = {{42, "42us"}, {83, "83us"}, {166, "0.1m"}, {312, "0.3m"}, {625, "0.6m"}, {1250, "1.2m"}};

TEST_F(Painters, TimeBaseLabelForEveryTableValue) {
    for (const MenuTCase& c : kMenuT) {
        // The painter is called once per case on the same buffer, so clearing it keeps an earlier
        // label from affecting this case's blank checks.
        std::memset(OLED_GRAM, 0, sizeof OLED_GRAM);
        Show_Menu_T(c.num);
        const Image image = views_test::gram();
        EXPECT_EQ(text_mismatch(image, 0, 56, c.text, 0), "") << c.num;
        // Four cells and nothing else.
        for (int x = 24; x < OLED_COLUMNS; ++x) {
            // A cell is six columns wide, so four characters from column 0 end at column 23.
            EXPECT_EQ(image[x][7], 0) << c.num << " column " << x;
        }
        for (int x = 0; x < 24; ++x) {
            for (int p = 0; p < 7; ++p) {
                ASSERT_EQ(image[x][p], 0);
            }
        }
    }
}

TEST_F(Painters, PeakToPeakReadoutIsOneInverseBarOfEightCells) {
    // The argument counts tenths of a volt: 16 reads 1.6V.
    const std::pair<uint8_t, const char*> cases[] = {{0, "Vpp 0.0V"}, {16, "Vpp 1.6V"}, {33, "Vpp 3.3V"}};
    for (const auto& [num, text] : cases) {
        std::memset(OLED_GRAM, 0, sizeof OLED_GRAM);
        Show_Vpp(num);
        const Image image = views_test::gram();
        EXPECT_EQ(text_mismatch(image, 25, 0, text, 0), "");
        // Eight six-column cells starting at 25 cover columns 25 to 72, so 24 and 73 are the
        // nearest columns that must stay dark.
        EXPECT_EQ(image[24][0], 0);
        EXPECT_EQ(image[73][0], 0);
        EXPECT_EQ(image[25][0], 0xFF);  // the blank first column of an inverse cell
    }
}

TEST_F(Painters, InputLabelIsWaveAtTheBottomForTheRollViewElseMicOnTop) {
    Show_Menu_C(1);
    Image image = views_test::gram();
    EXPECT_EQ(text_mismatch(image, 80, 56, "Wave", 0), "");
    // "Wave" fills columns 80 to 103, so 104 is the first one past it. Page 0 is checked too,
    // because the other label goes there.
    EXPECT_EQ(image[104][7], 0);
    EXPECT_EQ(image[80][0], 0);

    // Values on both sides of 1 must take the "Mic" branch, so the test cannot pass with a plain
    // zero/nonzero choice.
    for (uint8_t other : {uint8_t{0}, uint8_t{2}}) {
        std::memset(OLED_GRAM, 0, sizeof OLED_GRAM);
        Show_Menu_C(other);
        image = views_test::gram();
        EXPECT_EQ(text_mismatch(image, 80, 0, "Mic", 0), "");
        EXPECT_EQ(image[98][0], 0);
        EXPECT_EQ(image[80][7], 0);
    }
}

TEST_F(Painters, WaveformNameShowsExactlyThreeCharacters) {
    // No terminator after the three letters: nothing beyond them is read.
    const char unterminated[3] = {'S', 'q', 'u'};
    // The expected name sits at index 1 behind a different one, so picking the wrong entry shows
    // up as "Xyz".
    const char* const names[2] = {"Xyz", unterminated};
    Show_Signal_Name(1, names);
    const Image image = views_test::gram();
    EXPECT_EQ(text_mismatch(image, 62, 56, "Squ", 0), "");
    // Three cells from column 62 end at 79; a fourth character would light up column 80 onwards.
    EXPECT_EQ(image[61][7], 0);
    EXPECT_EQ(image[80][7], 0);
}

TEST_F(Painters, RangeLabelsInTheRollLayout) {
    // Each string packs three labels of three characters, top to bottom. The top one is half the
    // argument and the middle one half of that: 6 gives 3.0, 1.5 and 0.0.
    const std::pair<uint8_t, const char*> cases[] = {{8, "4.02.00.0"}, {6, "3.01.50.0"}, {4, "2.01.00.0"}, {10, "5.02.50.0"}};
    for (const auto& [num, labels] : cases) {
        std::memset(OLED_GRAM, 0, sizeof OLED_GRAM);
        Show_Volt_Range(num, 1);
        const Image image = views_test::gram();
        const std::string l = labels;
        EXPECT_EQ(views_test::range_label_mismatch(image, 0, l.substr(0, 3)), "");
        EXPECT_EQ(views_test::range_label_mismatch(image, 22, l.substr(3, 3)), "");
        EXPECT_EQ(views_test::range_label_mismatch(image, 44, l.substr(6, 3)), "");
        // Columns 0 to 110 hold the roll plot, so the labels must stay to the right of it.
        for (int x = 0; x < 111; ++x) {
            for (int p = 0; p < 8; ++p) {
                ASSERT_EQ(image[x][p], 0);
            }
        }
    }
}

TEST_F(Painters, SweepFrameIsDottedAndSavedAsBackground) {
    // The filler marks bytes that the save must not touch: page 7 and the first column past the
    // plot are expected to keep it.
    std::memset(BACK_GRAM, 0xAA, sizeof BACK_GRAM);
    Draw_Plot_CH0();
    const Image image = views_test::gram();
    EXPECT_TRUE(lit(image, 0, 8) && lit(image, 1, 8) && !lit(image, 2, 8) && lit(image, 109, 8));
    // The horizontal probes fit a pattern of two lit pixels and one dark: 109 = 3 * 36 + 1 is lit,
    // 110 = 3 * 36 + 2 is dark.
    EXPECT_TRUE(lit(image, 0, 63) && lit(image, 109, 63) && !lit(image, 110, 63));
    EXPECT_TRUE(lit(image, 0, 9) && !lit(image, 0, 10) && lit(image, 0, 61) && !lit(image, 0, 62));
    EXPECT_TRUE(lit(image, 110, 8) && lit(image, 110, 61));
    for (int x = 0; x < PLOT_COLUMNS; ++x) {
        for (int p = 0; p < PLOT_PAGES; ++p) {
            ASSERT_EQ(BACK_GRAM[x][p], OLED_GRAM[x][p]) << x << "," << p;
        }
        EXPECT_EQ(BACK_GRAM[x][7], 0xAA);  // page 7 is not part of the background
    }
    EXPECT_EQ(BACK_GRAM[PLOT_COLUMNS][0], 0xAA);
}

TEST_F(Painters, SpectrumFrameIsSolidWithItsAxisLabels) {
    Draw_Plot_FFT();
    const Image image = views_test::gram();
    for (int x = 6; x < 127; ++x) {
        // Labels interrupt the bottom edge: "0" takes columns 0 to 5, "11.6" takes 52 to 75 and
        // "23.1" takes 104 to 127.
        if (x < 52 || (x > 75 && x < 104)) {
            ASSERT_TRUE(lit(image, x, 56)) << x;  // bottom edge between the labels
        }
    }
    for (int r = 8; r < 56; ++r) {
        ASSERT_TRUE(lit(image, 0, r) && lit(image, 127, r)) << r;
    }
    // The top edge is checked only up to column 102, since "/KHz" starts at 103 in the same page.
    for (int x = 1; x < 103; ++x) {
        ASSERT_TRUE(lit(image, x, 0)) << x;
    }
    EXPECT_EQ(text_mismatch(image, 103, 0, "/KHz", 0), "");
    EXPECT_EQ(text_mismatch(image, 0, 56, "0", 0), "");
    EXPECT_EQ(text_mismatch(image, 52, 56, "11.6", 0), "");
    EXPECT_EQ(text_mismatch(image, 104, 56, "23.1", 0), "");
    for (int x = 1; x < 127; ++x) {
        for (int r = 9; r < 56; ++r) {
            ASSERT_FALSE(lit(image, x, r)) << x << "," << r;
        }
    }
}

TEST_F(Painters, AddMaskRebuildsEveryPlotByteFromTheBackground) {
    for (int x = 0; x < OLED_COLUMNS; ++x) {
        for (int p = 0; p < OLED_PAGES; ++p) {
            // The product is formed before the XOR, so page 2, column 5 gets 0x33 ^ 5 = 0x36.
            // Bytes differ between pages of a column and between neighbouring columns, which
            // exposes a background byte copied from the wrong place.
            BACK_GRAM[x][p] = static_cast<uint8_t>(0x11 * (p + 1) ^ x);
            OLED_GRAM[x][p] = 0xFF;  // whatever the column showed before
        }
    }
    // Rows 0..49 show a point, 50 and more only the background.
    const uint8_t values[] = {0, 7, 8, 23, 48, 49, 50, 51, 55, 56, 200, 255};
    uint8_t mask[VOLT_MASK_ENTRIES];
    for (int n = 0; n < VOLT_MASK_ENTRIES; ++n) {
        // The list repeats along the columns and covers page borders (7 and 8) as well as the last
        // visible row and the first hidden one (49 and 50).
        mask[n] = values[n % std::size(values)];
    }
    Add_MASK(mask);

    for (int n = 0; n < PLOT_COLUMNS; ++n) {
        const int v = mask[n];
        for (int r = 0; r < 8 * PLOT_PAGES; ++r) {
            const bool background = ((BACK_GRAM[n][r / 8] >> (r % 8)) & 1) != 0;
            // A point is ORed onto the background and never clears it. Value 23 adds bit 7 of page
            // 2; value 200 adds nothing.
            ASSERT_EQ(lit(n, r), background || (v < PLOT_ROWS && r == v)) << "column " << n << " value " << v << " row " << r;
        }
        ASSERT_EQ(OLED_GRAM[n][7], 0xFF) << "labels row untouched";
    }
    for (int n = PLOT_COLUMNS; n < OLED_COLUMNS; ++n) {
        ASSERT_EQ(OLED_GRAM[n][0], 0xFF);
    }
    // Pushed with the partial refresh: the shadow now equals the buffer.
    for (int n = 0; n < OLED_VISIBLE_COLUMNS; ++n) {
        for (int p = 0; p < OLED_PAGES; ++p) {
            ASSERT_EQ(OLED_GRAM_P[n][p], OLED_GRAM[n][p]);
        }
    }
    EXPECT_TRUE(views_test::same_visible(views_test::panel_from_link(), views_test::gram()));
}

// Random histories over random backgrounds and pictures: the buffer, the
// shadow and the link bytes of the plain form, a byte at a time.
TEST_F(Painters, AddMaskOnRandomInputsComposesAndSendsWhatThePlainFormDoes) {
    // The fixed seed makes a failing round repeatable.
    std::mt19937 rng(5);
    for (int round = 0; round < 40; ++round) {
        uint8_t mask[VOLT_MASK_ENTRIES];
        // About a third of the entries may be any byte; the rest stay in 0 to 51, close around the
        // limit between drawn and hidden points.
        for (auto& v : mask) v = static_cast<uint8_t>(rng() % 3 == 0 ? rng() : rng() % 52);
        for (int x = 0; x < OLED_COLUMNS; ++x) {
            for (int p = 0; p < OLED_PAGES; ++p) {
                BACK_GRAM[x][p] = static_cast<uint8_t>(rng());
                OLED_GRAM[x][p] = static_cast<uint8_t>(rng());
                // About half of the shadow bytes are copied from the buffer and the rest drawn at
                // random, so the refresh meets both matching and stale bytes.
                OLED_GRAM_P[x][p] = static_cast<uint8_t>(rng() % 2 ? OLED_GRAM[x][p] : rng());
            }
        }
        // Starting from the current buffer keeps page 7 and the columns beyond the plot as they
        // are; only plot bytes are replaced below.
        Image expected = views_test::gram();
        for (int n = 0; n < PLOT_COLUMNS; ++n) {
            for (int m = 0; m < PLOT_PAGES; ++m) {
                uint8_t byte = BACK_GRAM[n][m];
                // The row limit is needed besides the page match: 51 / 8 is 6, a real plot page,
                // yet 51 must not be drawn.
                if (mask[n] / 8 == m && mask[n] < PLOT_ROWS) byte = static_cast<uint8_t>(byte | (1u << (mask[n] % 8)));
                expected[n][m] = byte;
            }
        }
        // Copied before the call because Add_MASK updates the shadow. A partial refresh sends only
        // differences, so the decoded panel has to start from this older picture.
        const Image shadow_before = [] {
            Image i{};
            for (int x = 0; x < OLED_COLUMNS; ++x) {
                for (int p = 0; p < OLED_PAGES; ++p) i[x][p] = OLED_GRAM_P[x][p];
            }
            return i;
        }();
        // Drops the writes of earlier rounds, which would otherwise be replayed onto this round's
        // starting panel.
        hal_double::clear_pin_writes();
        Add_MASK(mask);
        ASSERT_EQ(views_test::gram(), expected) << "round " << round;
        // The panel had the old shadow; it now shows the new picture.
        EXPECT_TRUE(views_test::same_visible(views_test::panel_from_link(0, shadow_before), expected)) << "round " << round;
    }
}

}  // namespace
