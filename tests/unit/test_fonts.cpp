// Properties every glyph of the four fonts keeps: the cell rules the screens
// rely on, and that the derived sizes stay as distinct as the design.
#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "oledfont.h"

namespace {

template <typename Font>
std::vector<int> codes_without_ink(const Font& font) {
    std::vector<int> out;
    for (size_t g = 1; g < font.size(); g++) {
        bool ink = false;
        for (uint8_t b : font[g]) ink = ink || b != 0;
        if (!ink) out.push_back(static_cast<int>(g) + 0x20);
    }
    return out;
}

template <typename Font>
std::vector<int> duplicated_codes(const Font& font) {
    std::vector<int> out;
    std::set<typename Font::value_type> seen;
    for (size_t g = 0; g < font.size(); g++) {
        if (!seen.insert(font[g]).second) out.push_back(static_cast<int>(g) + 0x20);
    }
    return out;
}

TEST(Fonts, SmallFontKeepsColumnZeroForTheGapBetweenCharacters) {
    std::vector<int> inked;
    for (size_t g = 0; g < asc2_0806.size(); g++) {
        if (asc2_0806[g][0] != 0) inked.push_back(static_cast<int>(g) + 0x20);
    }
    EXPECT_EQ(inked, std::vector<int>{0x7B});
}

TEST(Fonts, SmallFontBottomRowIsForDescendersOnly) {
    std::vector<int> reaching;
    for (size_t g = 0; g < asc2_0806.size(); g++) {
        bool bottom = false;
        for (uint8_t b : asc2_0806[g]) bottom = bottom || (b & 0x80);
        if (bottom) reaching.push_back(static_cast<int>(g) + 0x20);
    }
    EXPECT_EQ(reaching, (std::vector<int>{',', 'g', 'j', 'p', 'q', 'y'}));
}

TEST(Fonts, TwelveRowFontLeavesTheBottomFourRowsBlank) {
    std::vector<int> spilling;
    for (size_t g = 0; g < asc2_1206.size(); g++) {
        bool spill = false;
        for (size_t c = 6; c < 12; c++) spill = spill || (asc2_1206[g][c] & 0xF0);
        if (spill) spilling.push_back(static_cast<int>(g) + 0x20);
    }
    EXPECT_TRUE(spilling.empty()) << spilling.size() << " glyphs, first 0x" << std::hex
                                  << (spilling.empty() ? 0 : spilling[0]);
}

TEST(Fonts, EveryPrintableGlyphHasInkAndIsUnique) {
    EXPECT_TRUE(codes_without_ink(asc2_0806).empty());
    EXPECT_TRUE(codes_without_ink(asc2_1206).empty());
    EXPECT_TRUE(codes_without_ink(asc2_1608).empty());
    EXPECT_TRUE(codes_without_ink(asc2_2412).empty());
    EXPECT_TRUE(duplicated_codes(asc2_0806).empty());
    EXPECT_TRUE(duplicated_codes(asc2_1206).empty());
    EXPECT_TRUE(duplicated_codes(asc2_1608).empty());
    EXPECT_TRUE(duplicated_codes(asc2_2412).empty());
}

// The larger fonts are made for their cells: the outer columns stay clear so
// characters in a string do not touch (the 12-row 'A' is the exception the
// screens have always had).
TEST(Fonts, LargerFontsLeaveAGapColumn) {
    std::vector<int> touching;
    for (size_t g = 0; g < 95; g++) {
        if (g == 'A' - 0x20) continue;
        bool ink = asc2_1206[g][0] || asc2_1206[g][6];
        ink = ink || asc2_1608[g][0] || asc2_1608[g][8] || asc2_1608[g][7] || asc2_1608[g][15];
        for (int band = 0; band < 3; band++) ink = ink || asc2_2412[g][band * 12] || asc2_2412[g][band * 12 + 11];
        if (ink) touching.push_back(static_cast<int>(g) + 0x20);
    }
    EXPECT_TRUE(touching.empty()) << touching.size() << " glyphs";
}

}  // namespace
