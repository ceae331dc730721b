// The four fonts of the text primitives.
//
// Glyph format: one byte per column of one band of eight pixel rows, least
// significant bit at the top; a glyph's bytes run band by band from the top,
// left to right within a band. Tables are indexed by character code - 0x20.
//
//   table      glyphs  codes      bytes  cell (w x h)  ink box in the cell
//   asc2_0806  92      0x20-0x7B  6      6 x 8         columns 1-5, rows 0-7
//   asc2_1206  95      0x20-0x7E  12     6 x 16        columns 1-5, rows 0-11
//   asc2_1608  95      0x20-0x7E  16     8 x 16        columns 1-6, rows 2-15
//   asc2_2412  95      0x20-0x7E  36     12 x 24       columns 1-10, rows 0-23
//
// All four come from one hand-drawn design of 5 x 8 pixels per character
// (below). The small font is that design as it stands; the larger ones are
// the same design scaled into their cells when this header is compiled, so
// a change to a character shows in every size. A few glyphs are then put in
// place over the derived ones:
//   - 6 x 8 code 0x5C is a checker pattern and code 0x7B two lines across the
//     whole cell (rows 2 and 4, the one glyph with ink in column 0). They are
//     picture elements, not characters, and exist only in the 6 x 8 font; the
//     larger fonts keep '\' and '{'.
//   - 12-row 'A' and 16-row '0' have hand-set shapes of their own.
//
// The fonts are constant tables in flash; every property the text code
// relies on is checked here at compile time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace oledfont {

inline constexpr int kFirstCode = 0x20;
inline constexpr int kBaseGlyphs = 95;  // 0x20-0x7E
inline constexpr int kBaseWidth = 5;
inline constexpr int kBaseHeight = 8;   // row 7: descenders of , g j p q y only
inline constexpr int kPerBlock = 16;

// The base design: sixteen characters side by side per block, '#' ink,
// '.' background, one space between characters.
inline constexpr const char* kArt[6][kBaseHeight] = {
    {   // 0x20-0x2F: sp ! " # $ % & ' ( ) * + , - . /
        "..... ..#.. .#.#. .#.#. ..#.. ##... .##.. ..#.. ...#. .#... ..... ..... ..... ..... ..... .....",
        "..... ..#.. .#.#. .#.#. .#### ##..# #..#. ..#.. ..#.. ..#.. ..#.. ..#.. ..... ..... ..... ....#",
        "..... ..#.. .#.#. ##### #.#.. ...#. #.#.. .#... .#... ...#. #.#.# ..#.. ..... ..... ..... ...#.",
        "..... ..#.. ..... .#.#. .###. ..#.. .#... ..... .#... ...#. .###. ##### ..... ##### ..... ..#..",
        "..... ..#.. ..... ##### ..#.# .#... #.#.# ..... .#... ...#. #.#.# ..#.. .##.. ..... ..... .#...",
        "..... ..... ..... .#.#. ####. #..## #..#. ..... ..#.. ..#.. ..#.. ..#.. .##.. ..... .##.. #....",
        "..... ..#.. ..... .#.#. ..#.. ...## .##.# ..... ...#. .#... ..... ..... ..#.. ..... .##.. .....",
        "..... ..... ..... ..... ..... ..... ..... ..... ..... ..... ..... ..... .#... ..... ..... .....",
    },
    {   // 0x30-0x3F: 0 1 2 3 4 5 6 7 8 9 : ; < = > ?
        ".###. ..#.. .###. ##### ...#. ##### ..##. ##### .###. .###. ..... ..... ...#. ..... .#... .###.",
        "#...# .##.. #...# ...#. ..##. #.... .#... ....# #...# #...# .##.. .##.. ..#.. ..... ..#.. #...#",
        "#..## ..#.. ....# ..#.. .#.#. ####. #.... ...#. #...# #...# .##.. .##.. .#... ##### ...#. ....#",
        "#.#.# ..#.. ...#. ...#. #..#. ....# ####. ..#.. .###. .#### ..... ..... #.... ..... ....# ...#.",
        "##..# ..#.. ..#.. ....# ##### ....# #...# .#... #...# ....# .##.. .##.. .#... ##### ...#. ..#..",
        "#...# ..#.. .#... #...# ...#. #...# #...# .#... #...# ...#. .##.. ..#.. ..#.. ..... ..#.. .....",
        ".###. .###. ##### .###. ...#. .###. .###. .#... .###. .##.. ..... .#... ...#. ..... .#... ..#..",
        "..... ..... ..... ..... ..... ..... ..... ..... ..... ..... ..... ..... ..... ..... ..... .....",
    },
    {   // 0x40-0x4F: @ A B C D E F G H I J K L M N O
        ".###. ..#.. ####. .###. ###.. ##### ##### .###. #...# .###. ..### #...# #.... #...# #...# .###.",
        "#...# .#.#. #...# #...# #..#. #.... #.... #...# #...# ..#.. ...#. #..#. #.... ##.## #...# #...#",
        "....# #...# #...# #.... #...# #.... #.... #.... #...# ..#.. ...#. #.#.. #.... #.#.# ##..# #...#",
        ".##.# #...# ####. #.... #...# ####. ####. #.### ##### ..#.. ...#. ##... #.... #.#.# #.#.# #...#",
        "#.#.# ##### #...# #.... #...# #.... #.... #...# #...# ..#.. ...#. #.#.. #.... #...# #..## #...#",
        "#.#.# #...# #...# #...# #..#. #.... #.... #...# #...# ..#.. #..#. #..#. #.... #...# #...# #...#",
        ".###. #...# ####. .###. ###.. ##### #.... .#### #...# .###. .##.. #...# ##### #...# #...# .###.",
        "..... ..... ..... ..... ..... ..... ..... ..... ..... ..... ..... ..... ..... ..... ..... .....",
    },
    {   // 0x50-0x5F: P Q R S T U V W X Y Z [ \ ] ^ _
        "####. .###. ####. .#### ##### #...# #...# #...# #...# #...# ##### .###. ..... .###. ..#.. .....",
        "#...# #...# #...# #.... ..#.. #...# #...# #...# #...# #...# ....# .#... #.... ...#. .#.#. .....",
        "#...# #...# #...# #.... ..#.. #...# #...# #...# .#.#. .#.#. ...#. .#... .#... ...#. #...# .....",
        "####. #...# ####. .###. ..#.. #...# #...# #.#.# ..#.. ..#.. ..#.. .#... ..#.. ...#. ..... .....",
        "#.... #.#.# #.#.. ....# ..#.. #...# #...# #.#.# .#.#. ..#.. .#... .#... ...#. ...#. ..... .....",
        "#.... #..#. #..#. ....# ..#.. #...# .#.#. #.#.# #...# ..#.. #.... .#... ....# ...#. ..... .....",
        "#.... .##.# #...# ####. ..#.. .###. ..#.. .#.#. #...# ..#.. ##### .###. ..... .###. ..... #####",
        "..... ..... ..... ..... ..... ..... ..... ..... ..... ..... ..... ..... ..... ..... ..... .....",
    },
    {   // 0x60-0x6F: ` a b c d e f g h i j k l m n o
        ".#... ..... #.... ..... ....# ..... ..##. ..... #.... ..#.. ...#. #.... .##.. ..... ..... .....",
        "..#.. ..... #.... ..... ....# ..... .#..# ..... #.... ..... ..... #.... ..#.. ..... ..... .....",
        "...#. .###. #.##. .###. .##.# .###. .#... .#### #.##. .##.. ..##. #..#. ..#.. ##.#. #.##. .###.",
        "..... ....# ##..# #.... #..## #...# ###.. #...# ##..# ..#.. ...#. #.#.. ..#.. #.#.# ##..# #...#",
        "..... .#### #...# #.... #...# ##### .#... #...# #...# ..#.. ...#. ##... ..#.. #.#.# #...# #...#",
        "..... #...# #...# #...# #...# #.... .#... .#### #...# ..#.. ...#. #.#.. ..#.. #...# #...# #...#",
        "..... .#### ####. .###. .#### .###. .#... ....# #...# .###. #..#. #..#. .###. #...# #...# .###.",
        "..... ..... ..... ..... ..... ..... ..... .###. ..... ..... .##.. ..... ..... ..... ..... .....",
    },
    {   // 0x70-0x7E: p q r s t u v w x y z { | } ~
        "..... ..... ..... ..... .#... ..... ..... ..... ..... ..... ..... ...#. ..#.. .#... .....",
        "..... ..... ..... ..... .#... ..... ..... ..... ..... ..... ..... ..#.. ..#.. ..#.. .....",
        "####. .#### #.##. .#### ###.. #...# #...# #...# #...# #...# ##### ..#.. ..#.. ..#.. .#...",
        "#...# #...# ##..# #.... .#... #...# #...# #...# .#.#. #...# ...#. .#... ..#.. ...#. #.#.#",
        "#...# #...# #.... .###. .#... #...# #...# #.#.# ..#.. #...# ..#.. ..#.. ..#.. ..#.. ...#.",
        "####. .#### #.... ....# .#..# #..## .#.#. #.#.# .#.#. .#### .#... ..#.. ..#.. ..#.. .....",
        "#.... ....# #.... ####. ..##. .##.# ..#.. .#.#. #...# ....# ##### ...#. ..#.. .#... .....",
        "#.... ....# ..... ..... ..... ..... ..... ..... ..... .###. ..... ..... ..... ..... .....",
    },
};

constexpr char art_pixel(int glyph, int column, int row) {
    return kArt[glyph / kPerBlock][row][(glyph % kPerBlock) * (kBaseWidth + 1) + column];
}

constexpr int art_length(const char* line) {
    int n = 0;
    while (line[n] != '\0') {
        ++n;
    }
    return n;
}

// Every line holds its block's characters and nothing else.
constexpr bool art_well_formed() {
    for (int block = 0; block < 6; ++block) {
        const int glyphs = block < 5 ? kPerBlock : kBaseGlyphs - 5 * kPerBlock;
        for (int row = 0; row < kBaseHeight; ++row) {
            const char* line = kArt[block][row];
            if (art_length(line) != glyphs * (kBaseWidth + 1) - 1) {
                return false;
            }
            for (int i = 0; line[i] != '\0'; ++i) {
                const bool gap = i % (kBaseWidth + 1) == kBaseWidth;
                if (gap ? line[i] != ' ' : (line[i] != '#' && line[i] != '.')) {
                    return false;
                }
            }
        }
    }
    return true;
}
static_assert(art_well_formed(), "font art: wrong line length or stray character");

// Column `column` (0-4) of base glyph `glyph`, bit r = row r.
constexpr uint8_t base_column(int glyph, int column) {
    uint8_t bits = 0;
    for (int row = 0; row < kBaseHeight; ++row) {
        if (art_pixel(glyph, column, row) == '#') {
            bits = static_cast<uint8_t>(bits | (1u << row));
        }
    }
    return bits;
}

template <std::size_t Glyphs, std::size_t Bytes>
using Font = std::array<std::array<uint8_t, Bytes>, Glyphs>;

// The base design scaled into columns x0..x0+w-1 and rows y0..y0+h-1 of a
// cell `Width` columns wide and `Bands` x 8 rows high; the rest of the cell
// is background. Each cell pixel takes the base pixel under its centre, so
// an enlarged glyph repeats whole rows and columns of the design and never
// drops one.
template <std::size_t Glyphs, int Width, int Bands>
constexpr Font<Glyphs, Width * Bands> scaled(int x0, int w, int y0, int h) {
    Font<Glyphs, Width * Bands> font{};
    for (std::size_t glyph = 0; glyph < Glyphs; ++glyph) {
        for (int x = x0; x < x0 + w; ++x) {
            const uint8_t source = base_column(static_cast<int>(glyph), (2 * (x - x0) + 1) * kBaseWidth / (2 * w));
            for (int y = y0; y < y0 + h; ++y) {
                const int row = (2 * (y - y0) + 1) * kBaseHeight / (2 * h);
                if ((source >> row) & 1u) {
                    uint8_t& byte = font[glyph][static_cast<std::size_t>((y / 8) * Width + x)];
                    byte = static_cast<uint8_t>(byte | (1u << (y % 8)));
                }
            }
        }
    }
    return font;
}

constexpr std::size_t index_of(char code) { return static_cast<std::size_t>(code - kFirstCode); }

template <std::size_t Bytes>
constexpr bool all_zero(const std::array<uint8_t, Bytes>& glyph) {
    for (uint8_t b : glyph) {
        if (b != 0) {
            return false;
        }
    }
    return true;
}

}  // namespace oledfont

// size1 8: 6 x 8 cells, codes 0x20-0x7B.
inline constexpr oledfont::Font<92, 6> asc2_0806 = [] {
    auto font = oledfont::scaled<92, 6, 1>(1, 5, 0, 8);
    font[oledfont::index_of('\\')] = {0x00, 0x55, 0x2A, 0x55, 0x2A, 0x55};
    font[oledfont::index_of('{')] = {0x14, 0x14, 0x14, 0x14, 0x14, 0x14};
    return font;
}();

// size1 12: 6 x 16 cells, shapes in rows 0-11.
inline constexpr oledfont::Font<95, 12> asc2_1206 = [] {
    auto font = oledfont::scaled<95, 6, 2>(1, 5, 0, 12);
    font[oledfont::index_of('A')] = {0x00, 0xE0, 0x9C, 0xF0, 0x80, 0x00,   // top band
                                     0x02, 0x03, 0x00, 0x00, 0x03, 0x02};  // lower band
    return font;
}();

// size1 16: 8 x 16 cells.
inline constexpr oledfont::Font<95, 16> asc2_1608 = [] {
    auto font = oledfont::scaled<95, 8, 2>(1, 6, 2, 14);
    font[oledfont::index_of('0')] = {0x00, 0xE0, 0x10, 0x08, 0x08, 0x10, 0xE0, 0x00,   // top band
                                     0x00, 0x0F, 0x10, 0x20, 0x20, 0x10, 0x0F, 0x00};  // lower band
    return font;
}();

// size1 24: 12 x 24 cells.
inline constexpr oledfont::Font<95, 36> asc2_2412 = oledfont::scaled<95, 12, 3>(1, 10, 0, 24);

static_assert(sizeof asc2_0806 == 92 * 6 && sizeof asc2_1206 == 95 * 12 && sizeof asc2_1608 == 95 * 16 &&
              sizeof asc2_2412 == 95 * 36);
static_assert(sizeof asc2_0806 + sizeof asc2_1206 + sizeof asc2_1608 + sizeof asc2_2412 == 6632);

// The glyphs whose exact bytes the screens depend on.
static_assert(asc2_0806[oledfont::index_of('0')] == std::array<uint8_t, 6>{0x00, 0x3E, 0x51, 0x49, 0x45, 0x3E},
              "6 x 8 '0' is the slashed zero");
static_assert(asc2_0806[oledfont::index_of('\\')] == std::array<uint8_t, 6>{0x00, 0x55, 0x2A, 0x55, 0x2A, 0x55});
static_assert(asc2_0806[oledfont::index_of('{')] == std::array<uint8_t, 6>{0x14, 0x14, 0x14, 0x14, 0x14, 0x14});
static_assert(asc2_1206[oledfont::index_of('A')] ==
              std::array<uint8_t, 12>{0x00, 0xE0, 0x9C, 0xF0, 0x80, 0x00, 0x02, 0x03, 0x00, 0x00, 0x03, 0x02});
static_assert(asc2_1608[oledfont::index_of('0')] == std::array<uint8_t, 16>{0x00, 0xE0, 0x10, 0x08, 0x08, 0x10,
                                                                             0xE0, 0x00, 0x00, 0x0F, 0x10, 0x20,
                                                                             0x20, 0x10, 0x0F, 0x00});
static_assert(oledfont::all_zero(asc2_0806[0]) && oledfont::all_zero(asc2_1206[0]) &&
              oledfont::all_zero(asc2_1608[0]) && oledfont::all_zero(asc2_2412[0]),
              "space is blank in every font");
