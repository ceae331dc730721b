// Points, lines, characters, strings and numbers in the drawing buffer.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "hal_double.h"
#include "oled.h"
#include "oledfont.h"

namespace {

using Pixel = std::pair<int, int>;  // (x, y)
using Picture = std::array<std::array<u8, OLED_PAGES>, OLED_COLUMNS>;

// Picture has the layout of OLED_GRAM, column first and then page, so one memcpy carries the whole
// buffer, margin columns included.
Picture snapshot() {
    Picture p;
    std::memcpy(p.data(), OLED_GRAM, sizeof OLED_GRAM);
    return p;
}

void restore(const Picture& p) { std::memcpy(OLED_GRAM, p.data(), sizeof OLED_GRAM); }

// A byte holds eight rows of one column with the top row in bit 0. Row 10, for example, is bit 2
// of page 1, and row 63 is bit 7 of page 7.
bool lit(int x, int y) { return (OLED_GRAM[x][y / 8] >> (y % 8)) & 1; }

// Level false collects the dark pixels, which lets a test on a fully lit buffer see what was
// cleared.
std::set<Pixel> pixels_with(bool level) {
    std::set<Pixel> out;
    for (int x = 0; x < OLED_COLUMNS; x++) {
        for (int y = 0; y < 64; y++) {
            if (lit(x, y) == level) out.insert({x, y});
        }
    }
    return out;
}

// Sentinel picture: every byte different from its neighbours.
void fill_sentinel() {
    for (int n = 0; n < OLED_COLUMNS; n++) {
        // n * 8 + p numbers the bytes in memory order and the XOR keeps them distinct, so values
        // repeat only after 256 bytes, that is 32 columns. The first column starts 0xA5, 0xA4 and
        // the second starts 0xAD.
        for (int p = 0; p < OLED_PAGES; p++) OLED_GRAM[n][p] = static_cast<u8>(0xA5 ^ (n * 8 + p));
    }
}

class OledDraw : public ::testing::Test {
protected:
    void SetUp() override {
        hal_double::reset();
        std::memset(OLED_GRAM, 0, sizeof OLED_GRAM);
        std::memset(OLED_GRAM_P, 0, sizeof OLED_GRAM_P);
        std::memset(BACK_GRAM, 0, sizeof BACK_GRAM);
    }
    // Runs after each test of this fixture, so a drawing call that writes to a pin fails whichever
    // test made it.
    void TearDown() override { EXPECT_TRUE(hal_double::pin_writes().empty()) << "drawing must not touch the link"; }
};

// ---------------------------------------------------------------- points

TEST_F(OledDraw, PointSetsAndClearsOnlyItsBit) {
    // Row 63 is bit 7 of page 7, so lighting it turns 0x55 into 0xD5. Row 62 is bit 6, which 0x55
    // already has set; reading t = 7 as "clear" would leave 0x15 instead.
    OLED_GRAM[5][7] = 0x55;
    OLED_DrawPoint(5, 63, 1);
    EXPECT_EQ(OLED_GRAM[5][7], 0xD5);
    OLED_DrawPoint(5, 63, 0);
    EXPECT_EQ(OLED_GRAM[5][7], 0x55);
    OLED_DrawPoint(5, 62, 7);  // any non-zero t lights
    EXPECT_EQ(OLED_GRAM[5][7], 0x55 | 0x40);
}

TEST_F(OledDraw, EveryPointMapsToOneBitOfItsColumnAndPage) {
    for (int x = 0; x < OLED_COLUMNS; x++) {
        for (int y = 0; y < 64; y++) {
            OLED_DrawPoint(static_cast<u8>(x), static_cast<u8>(y), 1);
            ASSERT_EQ(pixels_with(true), (std::set<Pixel>{{x, y}})) << x << "," << y;
            // This looks at the raw byte without going through lit(), so the bit order is checked
            // independently of the helper. The clear that follows gives the next point a blank
            // buffer.
            ASSERT_EQ(OLED_GRAM[x][y / 8], 1u << (y % 8));
            OLED_DrawPoint(static_cast<u8>(x), static_cast<u8>(y), 0);
        }
    }
    EXPECT_TRUE(pixels_with(true).empty());
}

// Points off the buffer are dropped; the buffers around stay as they were
// (and AddressSanitizer would stop a write past the end of OLED_GRAM).
TEST_F(OledDraw, PointsOffTheBufferAreIgnored) {
    fill_sentinel();
    std::memset(OLED_GRAM_P, 0x3C, sizeof OLED_GRAM_P);
    std::memset(BACK_GRAM, 0xC3, sizeof BACK_GRAM);
    const Picture before = snapshot();

    // (0,64) would be page 8 of column 0, which in memory is page 0 of column 1. That is still
    // inside OLED_GRAM, so only the picture comparison can notice it, while (143,64) is the first
    // byte past the end.
    const std::vector<Pixel> outside = {{144, 0}, {144, 63}, {0, 64}, {143, 64}, {200, 10}, {10, 200}, {255, 255}};
    for (const auto& [x, y] : outside) {
        // Both levels are tried because a stray write that happens to match the bit already there
        // would go unnoticed.
        OLED_DrawPoint(static_cast<u8>(x), static_cast<u8>(y), 1);
        OLED_DrawPoint(static_cast<u8>(x), static_cast<u8>(y), 0);
    }

    EXPECT_EQ(snapshot(), before);
    for (int n = 0; n < OLED_COLUMNS; n++) {
        for (int p = 0; p < OLED_PAGES; p++) {
            EXPECT_EQ(OLED_GRAM_P[n][p], 0x3C);
            EXPECT_EQ(BACK_GRAM[n][p], 0xC3);
        }
    }
}

// ---------------------------------------------------------------- lines

struct LineCase {
    // A non-zero flag asks for a dotted line. The drawing mode is not part of the case, as each
    // one is run in both modes.
    u8 x1, y1, x2, y2, flag;
    std::set<Pixel> expected;
};

std::set<Pixel> row_run(int y, std::vector<int> xs) {
    std::set<Pixel> out;
    for (int x : xs) out.insert({x, y});
    return out;
}

// Gives the dotted pattern along one axis, with last included. The first two steps of a line both
// sit on the start pixel and every second step is drawn, so the gaps begin one pixel later: from 8
// the run is 8, 9, 11, 13 and so on.
std::vector<int> dotted_from(int start, int last) {
    std::vector<int> out = {start};
    for (int v = start + 1; v <= last; v += 2) out.push_back(v);
    return out;
}

std::vector<int> range(int from, int to) {
    std::vector<int> out;
    for (int v = from; v <= to; v++) out.push_back(v);
    return out;
}

// A line of length d takes d + 1 steps, and the first step does not move, so the last one lands
// one short of the end point. From (0,0) to (3,0) the steps fall on x = 0, 0, 1, 2. When start and
// end coincide there is a single step, which also lights the point in a dotted line.
std::vector<LineCase> line_cases() {
    std::set<Pixel> dotted_column;
    // The line runs from row 8 to row 63, which is 55 long. Its last drawn step is 54, and that
    // one stands on row 8 + 53 = 61.
    for (int y : dotted_from(8, 61)) dotted_column.insert({0, y});
    std::set<Pixel> descending_column;
    // The line goes up from row 10 to row 2 and leaves out row 2. The set does not record
    // direction, so the rows can be listed in rising order.
    for (int y = 3; y <= 10; y++) descending_column.insert({0, y});
    return {
        {0, 0, 3, 0, 0, row_run(0, {0, 1, 2})},
        {0, 0, 127, 0, 0, row_run(0, range(0, 126))},
        {0, 0, 110, 0, 1, row_run(0, dotted_from(0, 109))},
        {0, 8, 0, 63, 1, dotted_column},
        {5, 5, 0, 5, 0, row_run(5, {5, 4, 3, 2, 1})},
        {0, 0, 4, 2, 0, {{0, 0}, {1, 0}, {2, 1}, {3, 1}}},
        {0, 3, 3, 0, 0, {{0, 3}, {1, 2}, {2, 1}}},
        {0, 10, 0, 2, 0, descending_column},
        {5, 5, 5, 5, 1, {{5, 5}}},
        {5, 5, 5, 5, 0, {{5, 5}}},
        {0, 0, 1, 0, 1, {{0, 0}}},
        // Running off the buffer keeps only the inside pixels.
        {140, 2, 150, 2, 0, row_run(2, {140, 141, 142, 143})},
        {9, 60, 9, 70, 0, {{9, 60}, {9, 61}, {9, 62}, {9, 63}}},
    };
}

TEST_F(OledDraw, LineStepsFromStartAndStopsBeforeTheEnd) {
    for (const LineCase& c : line_cases()) {
        // The unary plus turns a u8 into an int, since a stream would otherwise print it as a
        // character.
        SCOPED_TRACE(testing::Message() << "(" << +c.x1 << "," << +c.y1 << ")-(" << +c.x2 << "," << +c.y2
                                        << ") flag " << +c.flag);
        std::memset(OLED_GRAM, 0x00, sizeof OLED_GRAM);
        OLED_DrawLine(c.x1, c.y1, c.x2, c.y2, 1, c.flag);
        EXPECT_EQ(pixels_with(true), c.expected);

        // The same line in paper on a lit buffer must clear the same pixels. Together the two
        // passes show that no other pixel changes, whichever level it had.
        std::memset(OLED_GRAM, 0xFF, sizeof OLED_GRAM);
        OLED_DrawLine(c.x1, c.y1, c.x2, c.y2, 0, c.flag);
        EXPECT_EQ(pixels_with(false), c.expected);
    }
}

TEST_F(OledDraw, DottedFrameLinesHaveTheirPixelCounts) {
    OLED_DrawLine(0, 0, 110, 0, 1, 1);
    // Steps 0 to 110 hold 56 even ones, and below steps 0 to 55 hold 28. Each even step lights a
    // new pixel.
    EXPECT_EQ(pixels_with(true).size(), 56u);
    std::memset(OLED_GRAM, 0, sizeof OLED_GRAM);
    OLED_DrawLine(0, 8, 0, 63, 1, 1);
    EXPECT_EQ(pixels_with(true).size(), 28u);
}

// ---------------------------------------------------------------- characters

TEST_F(OledDraw, CharacterBytesInBothVideoModes) {
    // The buffer starts fully lit so that the dark background of the cell has to be written too,
    // not just the ink.
    std::memset(OLED_GRAM, 0xFF, sizeof OLED_GRAM);
    OLED_ShowChar(0, 0, '0', 8, 1);
    EXPECT_EQ((std::vector<u8>{OLED_GRAM[0][0], OLED_GRAM[1][0], OLED_GRAM[2][0], OLED_GRAM[3][0],
                               OLED_GRAM[4][0], OLED_GRAM[5][0]}),
              (std::vector<u8>{0x00, 0x3E, 0x51, 0x49, 0x45, 0x3E}));
    EXPECT_EQ(OLED_GRAM[6][0], 0xFF);
    EXPECT_EQ(OLED_GRAM[0][1], 0xFF);

    std::memset(OLED_GRAM, 0x00, sizeof OLED_GRAM);
    OLED_ShowChar(0, 0, '0', 8, 0);
    // Mode 0 swaps ink and paper, so each byte is the complement of the one above: 0x3E becomes
    // 0xC1 and 0x51 becomes 0xAE.
    EXPECT_EQ((std::vector<u8>{OLED_GRAM[0][0], OLED_GRAM[1][0], OLED_GRAM[2][0], OLED_GRAM[3][0],
                               OLED_GRAM[4][0], OLED_GRAM[5][0]}),
              (std::vector<u8>{0xFF, 0xC1, 0xAE, 0xB6, 0xBA, 0xC1}));
    EXPECT_EQ(OLED_GRAM[6][0], 0x00);
    EXPECT_EQ(OLED_GRAM[0][1], 0x00);
}

TEST_F(OledDraw, CellOffThePageGridSpansTwoPages) {
    const std::array<u8, 6> zero = {0x00, 0x3E, 0x51, 0x49, 0x45, 0x3E};

    OLED_ShowChar(0, 4, '0', 8, 1);
    // Four rows down, 0x3E becomes 0x3E0: the low eight bits 0xE0 go to page 0 and the remaining
    // 0x03 to page 1.
    EXPECT_EQ(OLED_GRAM[1][0], 0xE0);
    EXPECT_EQ(OLED_GRAM[1][1], 0x03);
    for (int c = 0; c < 6; c++) {
        EXPECT_EQ(OLED_GRAM[c][0], static_cast<u8>(zero[c] << 4)) << c;
        EXPECT_EQ(OLED_GRAM[c][1], zero[c] >> 4) << c;
    }

    // Rows 0-3 and 12-15 keep what they held.
    std::memset(OLED_GRAM, 0xFF, sizeof OLED_GRAM);
    OLED_ShowChar(0, 4, '0', 8, 1);
    for (int c = 0; c < 6; c++) {
        // The mask 0x0F stands for rows 0-3 above the cell, and 0xF0 below for rows 12-15 under
        // it. Both must survive while the eight rows between them are overwritten.
        EXPECT_EQ(OLED_GRAM[c][0], static_cast<u8>(0x0F | (zero[c] << 4))) << c;
        EXPECT_EQ(OLED_GRAM[c][1], 0xF0 | (zero[c] >> 4)) << c;
    }
    EXPECT_EQ(OLED_GRAM[6][0], 0xFF);
}

TEST_F(OledDraw, LargerFontsRunBandByBand) {
    std::memset(OLED_GRAM, 0xFF, sizeof OLED_GRAM);
    OLED_ShowChar(0, 0, 'A', 12, 1);
    // A glyph is stored one band of eight rows at a time, left to right. Size 12 has two bands of
    // six bytes, so it paints sixteen rows and not twelve.
    const std::vector<u8> a_top = {0x00, 0xE0, 0x9C, 0xF0, 0x80, 0x00};
    const std::vector<u8> a_low = {0x02, 0x03, 0x00, 0x00, 0x03, 0x02};
    for (int c = 0; c < 6; c++) {
        EXPECT_EQ(OLED_GRAM[c][0], a_top[c]) << c;
        EXPECT_EQ(OLED_GRAM[c][1], a_low[c]) << c;
    }
    EXPECT_EQ(OLED_GRAM[6][0], 0xFF);
    EXPECT_EQ(OLED_GRAM[0][2], 0xFF);

    std::memset(OLED_GRAM, 0x00, sizeof OLED_GRAM);
    OLED_ShowChar(0, 0, '0', 16, 1);
    const std::vector<u8> zero_top = {0x00, 0xE0, 0x10, 0x08, 0x08, 0x10, 0xE0, 0x00};
    const std::vector<u8> zero_low = {0x00, 0x0F, 0x10, 0x20, 0x20, 0x10, 0x0F, 0x00};
    for (int c = 0; c < 8; c++) {
        EXPECT_EQ(OLED_GRAM[c][0], zero_top[c]) << c;
        EXPECT_EQ(OLED_GRAM[c][1], zero_low[c]) << c;
    }
}

// Every glyph of every font paints exactly its cell, ink and background, at
// positions on and off the page grid and across the buffer's edges.
struct FontCase {
    // size1 is the value passed to the drawing call, while width and height are the cell really
    // painted. Height follows from bytes / width * 8, so size 24 gives 36 / 12 = 3 bands, or 24
    // rows. Glyphs are counted from code 0x20.
    u8 size1;
    int width, height, glyphs;
    const u8* table;
    int bytes;
};

// Each table is passed as a pointer to its first byte and indexed as one flat run, which relies on
// the glyphs lying back to back.
const std::vector<FontCase>& font_cases() {
    static const std::vector<FontCase> cases = {
        {8, 6, 8, 92, asc2_0806[0].data(), 6},
        {12, 6, 16, 95, asc2_1206[0].data(), 12},
        {16, 8, 16, 95, asc2_1608[0].data(), 16},
        {24, 12, 24, 95, asc2_2412[0].data(), 36},
    };
    return cases;
}

TEST_F(OledDraw, CharacterPaintsExactlyItsCell) {
    // The corners cover a cell on the page grid, one off it, one where size 24 crosses only the
    // bottom edge (41 + 24 = 65), and one where every font crosses the right and the bottom edge
    // (140 + 6 = 146).
    const std::vector<Pixel> corners = {{0, 0}, {3, 5}, {130, 41}, {140, 60}};
    for (const FontCase& f : font_cases()) {
        for (const auto& [x0, y0] : corners) {
            for (int code = 0x20; code < 0x20 + f.glyphs; code++) {
                for (u8 mode : {u8{0}, u8{1}}) {
                    fill_sentinel();
                    const Picture before = snapshot();
                    OLED_ShowChar(static_cast<u8>(x0), static_cast<u8>(y0), static_cast<u8>(code), f.size1, mode);
                    const u8* glyph = f.table + (code - 0x20) * f.bytes;
                    // Mismatches are counted so that one assertion covers the 9216 pixels of a
                    // picture.
                    int wrong = 0;
                    for (int x = 0; x < OLED_COLUMNS; x++) {
                        for (int y = 0; y < 64; y++) {
                            const int cx = x - x0, cy = y - y0;
                            // The old level is the expectation by default, and only a pixel inside
                            // the cell replaces it. Cell pixels beyond the buffer are not visited,
                            // so clipping needs no extra case.
                            bool want = (before[x][y / 8] >> (y % 8)) & 1;
                            if (cx >= 0 && cx < f.width && cy >= 0 && cy < f.height) {
                                // Selects the byte by band and column, then the bit by row. At
                                // size 16, column 3 and row 10 give byte 1 * 8 + 3 = 11, bit 2.
                                const bool ink = (glyph[(cy / 8) * f.width + cx] >> (cy % 8)) & 1;
                                want = mode ? ink : !ink;
                            }
                            wrong += lit(x, y) != want;
                        }
                    }
                    ASSERT_EQ(wrong, 0) << "size " << +f.size1 << " code 0x" << std::hex << code << std::dec
                                        << " at (" << x0 << "," << y0 << ") mode " << +mode;
                }
            }
        }
    }
}

TEST_F(OledDraw, UnknownFontSizeDrawsNothing) {
    for (u8 size1 : {u8{0}, u8{1}, u8{7}, u8{10}, u8{32}, u8{255}}) {
        fill_sentinel();
        const Picture before = snapshot();
        OLED_ShowChar(0, 0, '0', size1, 1);
        OLED_ShowChar(10, 20, 'W', size1, 0);
        EXPECT_EQ(snapshot(), before) << "size " << +size1;
    }
}

TEST_F(OledDraw, CodeWithoutGlyphDrawsNothing) {
    // The size 8 table has 92 glyphs and ends at code 0x7B, so 0x7C to 0x7E are refused there but
    // drawn in the other fonts.
    const std::vector<std::pair<u8, std::vector<u8>>> cases = {
        {8, {0x00, 0x1F, 0x7C, 0x7D, 0x7E, 0x7F, 0x80, 0xFF}},
        {12, {0x00, 0x1F, 0x7F, 0x80, 0xFF}},
        {16, {0x00, 0x1F, 0x7F, 0x80, 0xFF}},
        {24, {0x00, 0x1F, 0x7F, 0x80, 0xFF}},
    };
    for (const auto& [size1, codes] : cases) {
        for (u8 code : codes) {
            fill_sentinel();
            const Picture before = snapshot();
            OLED_ShowChar(0, 0, code, size1, 1);
            OLED_ShowChar(0, 0, code, size1, 0);
            EXPECT_EQ(snapshot(), before) << "size " << +size1 << " code 0x" << std::hex << +code;
        }
    }
}

// ---------------------------------------------------------------- strings

Picture drawn_chars(const std::vector<std::pair<int, u8>>& chars, u8 y, u8 size1, u8 mode) {
    // Draws on the picture as it stands and then puts it back, so the caller can run the call
    // under test from the same start.
    const Picture saved = snapshot();
    for (const auto& [x, c] : chars) OLED_ShowChar(static_cast<u8>(x), y, c, size1, mode);
    const Picture result = snapshot();
    restore(saved);
    return result;
}

TEST_F(OledDraw, StringAdvancesByTheFontsWidth) {
    const std::vector<std::pair<u8, int>> advances = {{8, 6}, {12, 6}, {16, 8}, {24, 12}};
    for (const auto& [size1, advance] : advances) {
        for (u8 mode : {u8{0}, u8{1}}) {
            fill_sentinel();
            // This has to come before OLED_ShowString, because it draws on the current picture. At
            // size 24 the characters start at 2, 14 and 26.
            const Picture expected = drawn_chars({{2, 'A'}, {2 + advance, 'b'}, {2 + 2 * advance, '7'}}, 3, size1, mode);
            OLED_ShowString(2, 3, reinterpret_cast<const u8*>("Ab7"), size1, mode);
            EXPECT_EQ(snapshot(), expected) << "size " << +size1 << " mode " << +mode;
        }
    }
}

TEST_F(OledDraw, StringEndsAtTheFirstNonPrintableByte) {
    // The literals are split because B is a hex digit and would otherwise be read as part of the
    // escape.
    for (const char* text : {"A\nB", "A\x7F" "B", "A\x80" "B", "A\x1F" "B"}) {
        fill_sentinel();
        const Picture expected = drawn_chars({{0, 'A'}}, 0, 8, 0);
        OLED_ShowString(0, 0, reinterpret_cast<const u8*>(text), 8, 0);
        EXPECT_EQ(snapshot(), expected);
    }
    fill_sentinel();
    const Picture before = snapshot();
    OLED_ShowString(0, 0, reinterpret_cast<const u8*>(""), 8, 1);
    EXPECT_EQ(snapshot(), before);
}

// ---------------------------------------------------------------- numbers

struct NumCase {
    // digits is the text expected on the buffer and step the distance between characters. A len
    // below the number's length drops leading digits, as 1234 with 2 gives 34, and a len of zero
    // draws nothing.
    u32 num;
    u8 len, size1;
    std::string digits;
    int step;
};

TEST_F(OledDraw, NumberShowsItsLastDigitsWithLeadingZeros) {
    const std::vector<NumCase> cases = {
        {5, 3, 8, "005", 6},
        {1234, 2, 8, "34", 6},
        {7, 2, 16, "07", 8},
        {7, 2, 12, "07", 6},
        {42, 3, 24, "042", 12},
        {123, 0, 8, "", 6},
        {4294967295u, 10, 8, "4294967295", 6},
        {0, 1, 8, "0", 6},
        // Beyond ten places a u32 has only zeros.
        {4294967295u, 12, 8, "004294967295", 6},
        {1000000000u, 11, 8, "01000000000", 6},
        {4294967295u, 40, 8, std::string(30, '0') + "4294967295", 6},
        {123456789u, 255, 8, std::string(245, '0') + "0123456789", 6},
    };
    for (const NumCase& c : cases) {
        for (u8 mode : {u8{0}, u8{1}}) {
            fill_sentinel();
            std::vector<std::pair<int, u8>> chars;
            for (size_t i = 0; i < c.digits.size(); i++) {
                // The column wraps as a u8: at step 6 the character with index 42 lands on (5 +
                // 252) mod 256 = 1 and paints over earlier ones. The drawing order therefore
                // matters for the 255-digit case.
                chars.push_back({static_cast<u8>(5 + c.step * i), static_cast<u8>(c.digits[i])});
            }
            const Picture expected = drawn_chars(chars, 9, c.size1, mode);
            OLED_ShowNum(5, 9, c.num, c.len, c.size1, mode);
            EXPECT_EQ(snapshot(), expected) << c.num << " len " << +c.len << " size " << +c.size1;
        }
    }
}

TEST(OledPow, PowersWrapLikeU32) {
    // Results are taken modulo 2^32, so 10^10 gives 10000000000 - 2 * 4294967296 = 1410065408 and
    // 2^32 gives 0. An exponent of zero gives 1, even for base 0.
    const std::vector<std::tuple<u8, u8, u32>> cases = {
        {10, 0, 1u}, {0, 0, 1u}, {10, 1, 10u}, {10, 9, 1000000000u}, {2, 31, 0x80000000u},
        {2, 32, 0u}, {10, 10, 1410065408u}, {3, 5, 243u}, {255, 4, 4228250625u},
    };
    for (const auto& [m, n, want] : cases) EXPECT_EQ(OLED_Pow(m, n), want) << +m << "^" << +n;
}

// The plain forms: every step of every line and every pixel of a cell
// through OLED_DrawPoint.
void reference_line(u8 x1, u8 y1, u8 x2, u8 y2, u8 mode, u8 flag) {
    int delta_x = x2 - x1, delta_y = y2 - y1;
    int uRow = x1, uCol = y1, xerr = 0, yerr = 0;
    const int incx = delta_x > 0 ? 1 : delta_x == 0 ? 0 : -1;
    const int incy = delta_y > 0 ? 1 : delta_y == 0 ? 0 : -1;
    delta_x = delta_x < 0 ? -delta_x : delta_x;
    delta_y = delta_y < 0 ? -delta_y : delta_y;
    const int distance = delta_x > delta_y ? delta_x : delta_y;
    // Flips on every step, drawn or not, so dots are spaced by steps. In a diagonal line they are
    // therefore not spaced by distance.
    u8 control = 1;
    for (int t = 0; t <= distance; t++) {
        if (flag == 0 || control) OLED_DrawPoint(static_cast<u8>(uRow), static_cast<u8>(uCol), mode);
        control = control ? 0 : 1;
        xerr += delta_x;
        yerr += delta_y;
        // The comparison is strict. On the longer axis the first step only brings the sum up to
        // distance, and the position moves from the second step on. With >= the line would reach
        // its end point.
        if (xerr > distance) {
            xerr -= distance;
            uRow += incx;
        }
        if (yerr > distance) {
            yerr -= distance;
            uCol += incy;
        }
    }
}

void reference_char(u8 x, u8 y, u8 chr, u8 size1, u8 mode) {
    const u8 x0 = x;
    u8 y0 = y;
    // A code below 0x20 wraps to a high index, 0x1F to 255 for instance, so the single upper bound
    // in find rejects both sides.
    const u8 index = static_cast<u8>(chr - 0x20);
    const u8* glyph = nullptr;
    size_t size2 = 0;
    // Generic because the tables have different glyph lengths and so different types. It leaves
    // glyph null when the index is out of range.
    auto find = [&](const auto& table) {
        if (index < table.size()) {
            glyph = table[index].data();
            size2 = table[index].size();
        }
    };
    switch (size1) {
        case 8: find(asc2_0806); break;
        case 12: find(asc2_1206); break;
        case 16: find(asc2_1608); break;
        case 24: find(asc2_2412); break;
        default: break;
    }
    if (glyph == nullptr) return;
    for (size_t i = 0; i < size2; i++) {
        u8 temp = glyph[i];
        for (u8 m = 0; m < 8; m++) {
            OLED_DrawPoint(x, y, (temp & 0x01) ? (mode ? 1 : 0) : (mode ? 0 : 1));
            temp = static_cast<u8>(temp >> 1);
            // y is a u8 and wraps from 255 to 0, so a cell that starts near 250 continues at the
            // top of the buffer.
            y++;
        }
        x++;
        // For sizes 12, 16 and 24 the width is half the size, and a full band sends x back and
        // moves down eight rows. Size 8 is left out because its single band is six wide, and half
        // of 8 would break it after four columns.
        if (size1 != 8 && static_cast<u8>(x - x0) == size1 / 2) {
            x = x0;
            y0 = static_cast<u8>(y0 + 8);
        }
        y = y0;
    }
}

// Each primitive and its plain form on the same random picture.
template <typename Fast, typename Plain>
void expect_same_picture(std::mt19937& rng, Fast fast, Plain plain, const std::string& what) {
    // Both forms start from the same random picture, so untouched pixels are compared as well. A
    // failing ASSERT here returns from this helper only; the caller's loop goes on.
    Picture start;
    for (auto& column : start) {
        for (u8& b : column) b = static_cast<u8>(rng());
    }
    restore(start);
    plain();
    const Picture expected = snapshot();
    restore(start);
    fast();
    ASSERT_EQ(snapshot(), expected) << what;
}

// Random end points, mostly along a row or a column (the frames' lines), some
// off the buffer and some diagonal, both directions, solid and dotted, ink and paper.
TEST_F(OledDraw, LinesOnRandomInputsSetThePixelsOfThePlainForm) {
    // The fixed seed repeats the same cases on every run, so a failure can be reproduced.
    std::mt19937 rng(11);
    for (int k = 0; k < 3000; ++k) {
        // About one coordinate in four comes from the full range 0-255, and the rest stay inside
        // the limit.
        auto coordinate = [&](int limit) { return static_cast<u8>(rng() % 4 == 0 ? rng() % 256 : rng() % limit); };
        const u8 x1 = coordinate(OLED_COLUMNS), y1 = coordinate(64);
        u8 x2 = coordinate(OLED_COLUMNS), y2 = coordinate(64);
        if (k % 3 == 0) y2 = y1;
        if (k % 3 == 1) x2 = x1;
        const u8 mode = static_cast<u8>(rng() % 2), flag = static_cast<u8>(rng() % 2);
        expect_same_picture(
            rng, [&] { OLED_DrawLine(x1, y1, x2, y2, mode, flag); }, [&] { reference_line(x1, y1, x2, y2, mode, flag); },
            "line (" + std::to_string(x1) + "," + std::to_string(y1) + ")-(" + std::to_string(x2) + "," +
                std::to_string(y2) + ") mode " + std::to_string(mode) + " dotted " + std::to_string(flag));
    }
}

// Every font at random positions: on and off the page grid, over the right
// and bottom edges, and starting above row 248 (the row counter wraps).
TEST_F(OledDraw, CharactersOnRandomInputsSetThePixelsOfThePlainForm) {
    std::mt19937 rng(12);
    // Size 10 has no font, so for those rounds both forms must leave the picture alone.
    const u8 sizes[] = {8, 12, 16, 24, 10};
    for (int k = 0; k < 3000; ++k) {
        const u8 x = static_cast<u8>(rng() % 5 == 0 ? rng() % 256 : rng() % OLED_COLUMNS);
        const u8 y = static_cast<u8>(rng() % 5 == 0 ? 240 + rng() % 16 : rng() % 72);
        // Codes run from 0x18 to 0x83, which takes in some on either side of the glyph tables.
        const u8 chr = static_cast<u8>(0x18 + rng() % 0x6C);
        const u8 size = sizes[rng() % 5];
        const u8 mode = static_cast<u8>(rng() % 2);
        expect_same_picture(
            rng, [&] { OLED_ShowChar(x, y, chr, size, mode); }, [&] { reference_char(x, y, chr, size, mode); },
            "char " + std::to_string(chr) + " size " + std::to_string(size) + " at (" + std::to_string(x) + "," +
                std::to_string(y) + ") mode " + std::to_string(mode));
    }
}

}  // namespace
