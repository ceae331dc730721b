// Drawing and text primitives on the drawing buffer OLED_GRAM; nothing here
// touches the panel. Lines along a row or a column and the cells of text are
// written a byte at a time, with the pixels OLED_DrawPoint would set.
#include <cstddef>

#include "oled.h"
#include "oledfont.h"

namespace {

constexpr u8 kRows = OLED_PAGES * 8;
constexpr u8 kMaxDigits = 10;  // decimal digits of the largest u32

}  // namespace

// Points off the buffer are dropped, so lines and text that run over an edge
// lose only their outside pixels.
void OLED_DrawPoint(u8 x, u8 y, u8 t) {
    if (x >= OLED_COLUMNS || y >= kRows) {
        return;
    }
    const u8 page = y / 8;
    const u8 mask = static_cast<u8>(1u << (y % 8));
    if (t) {
        OLED_GRAM[x][page] |= mask;
    } else {
        OLED_GRAM[x][page] &= static_cast<u8>(~mask);
    }
}

// Steps from the start towards the end, one point per step along the longer
// axis. The error terms move only when strictly past `distance`, so the start
// point is plotted twice and the end point never: (0,0)-(3,0) lights x 0..2.
// Dotted lines plot on every other step, beginning with the first.
namespace {

// Pixel (x, y) in or out, off-buffer points dropped.
inline void set_pixel(int x, int y, u8 t) {
    if (x >= OLED_COLUMNS || y >= kRows) {
        return;
    }
    u8& byte = OLED_GRAM[x][y / 8];
    const u8 mask = static_cast<u8>(1u << (y % 8));
    byte = static_cast<u8>(t ? byte | mask : byte & ~mask);
}

// Columns lo..hi (as far as the buffer goes) of row y in or out.
void fill_row(int lo, int hi, int y, u8 t) {
    if (y >= kRows) {
        return;
    }
    if (hi >= OLED_COLUMNS) {
        hi = OLED_COLUMNS - 1;
    }
    const u8 mask = static_cast<u8>(1u << (y % 8));
    u8* byte = &OLED_GRAM[0][y / 8] + lo * OLED_PAGES;
    for (int x = lo; x <= hi; x++, byte += OLED_PAGES) {
        *byte = static_cast<u8>(t ? *byte | mask : *byte & ~mask);
    }
}

// Rows lo..hi (as far as the buffer goes) of column x in or out, a page at a time.
void fill_column(int x, int lo, int hi, u8 t) {
    if (x >= OLED_COLUMNS || lo >= kRows) {
        return;
    }
    if (hi >= kRows) {
        hi = kRows - 1;
    }
    u8* column = OLED_GRAM[x];
    for (int page = lo / 8; page <= hi / 8; page++) {
        const int first = page == lo / 8 ? lo % 8 : 0;
        const int end = page == hi / 8 ? hi % 8 : 7;
        const u8 mask = static_cast<u8>((0xFFu << first) & (0xFFu >> (7 - end)));
        column[page] = static_cast<u8>(t ? column[page] | mask : column[page] & ~mask);
    }
}

// A line along one axis from `from` over `distance` steps of `step`: the
// stepping below plots the start at step 0 and step 1, then one point further
// on each step, so the points are start + max(t - 1, 0) for t = 0..distance
// (every point for a solid line, even t only for a dotted one).
template <typename Plot>
void straight_line(int distance, bool dotted, Plot plot) {
    plot(0);
    for (int t = dotted ? 2 : 1; t <= distance; t += dotted ? 2 : 1) {
        plot(t - 1);
    }
}

}  // namespace

void OLED_DrawLine(u8 x1, u8 y1, u8 x2, u8 y2, u8 mode, u8 flag) {
    if (y1 == y2 || x1 == x2) {
        const bool along_row = y1 == y2;
        const int from = along_row ? x1 : y1;
        const int to = along_row ? x2 : y2;
        const int inc = to > from ? 1 : -1;
        const int distance = to > from ? to - from : from - to;
        if (flag == 0) {
            // Solid: every point from the start up to the one before the end
            // (the start alone for a single point), a run without gaps.
            const int last = from + inc * (distance > 0 ? distance - 1 : 0);
            const int lo = from < last ? from : last;
            const int hi = from < last ? last : from;
            if (along_row) {
                fill_row(lo, hi, y1, mode);
            } else {
                fill_column(x1, lo, hi, mode);
            }
            return;
        }
        if (along_row) {
            if (y1 >= kRows) {
                return;  // every point is off the buffer
            }
            u8* row = &OLED_GRAM[0][y1 / 8];
            const u8 mask = static_cast<u8>(1u << (y1 % 8));
            straight_line(distance, flag != 0, [&](int k) {
                const int x = from + inc * k;
                if (x < OLED_COLUMNS) {
                    u8& byte = row[x * OLED_PAGES];
                    byte = static_cast<u8>(mode ? byte | mask : byte & ~mask);
                }
            });
        } else {
            if (x1 >= OLED_COLUMNS) {
                return;
            }
            u8* column = OLED_GRAM[x1];
            straight_line(distance, flag != 0, [&](int k) {
                const int y = from + inc * k;
                if (y < kRows) {
                    const u8 mask = static_cast<u8>(1u << (y % 8));
                    column[y / 8] = static_cast<u8>(mode ? column[y / 8] | mask : column[y / 8] & ~mask);
                }
            });
        }
        return;
    }
    int delta_x = x2 - x1;
    int delta_y = y2 - y1;
    int uRow = x1;
    int uCol = y1;
    int xerr = 0;
    int yerr = 0;
    int incx;
    int incy;
    int distance;
    u8 control = 1;

    if (delta_x > 0) {
        incx = 1;
    } else if (delta_x == 0) {
        incx = 0;
    } else {
        incx = -1;
        delta_x = -delta_x;
    }
    if (delta_y > 0) {
        incy = 1;
    } else if (delta_y == 0) {
        incy = 0;
    } else {
        incy = -1;
        delta_y = -delta_y;
    }
    distance = delta_x > delta_y ? delta_x : delta_y;

    for (u16 t = 0; t <= distance; t++) {
        if (flag == 0 || control) {
            OLED_DrawPoint(static_cast<u8>(uRow), static_cast<u8>(uCol), mode);
        }
        control = control ? 0 : 1;
        xerr += delta_x;
        yerr += delta_y;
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

namespace {
// Eight pixels of column x from row y down, bit 0 at row y, ink and paper
// alike, as eight OLED_DrawPoint calls with y counting on as a u8 would set
// them. Rows at or past 64 are dropped; a start above 248 wraps to the top.
void put_column_byte(u8 x, u8 y, u8 bits) {
    if (x >= OLED_COLUMNS) {
        return;
    }
    if (y >= kRows) {
        for (u8 m = 0; m < 8; m++, y++) {
            set_pixel(x, y, static_cast<u8>((bits >> m) & 1u));
        }
        return;
    }
    u8* column = OLED_GRAM[x];
    const int page = y / 8;
    const int shift = y % 8;
    const u8 low_mask = static_cast<u8>(0xFFu << shift);
    column[page] = static_cast<u8>((column[page] & ~low_mask) | (bits << shift));
    if (shift != 0 && page + 1 < OLED_PAGES) {
        const u8 high_mask = static_cast<u8>(0xFFu >> (8 - shift));
        column[page + 1] = static_cast<u8>((column[page + 1] & ~high_mask) | (bits >> (8 - shift)));
    }
}

// The glyph of table entry `index`, if the table has one.
template <typename Table>
void find_glyph(const Table& table, u8 index, const u8*& glyph, std::size_t& size) {
    if (index < table.size()) {
        glyph = table[index].data();
        size = table[index].size();
    }
}
}  // namespace

// Paints the whole cell, ink and background. A code with no glyph in the
// chosen font, or a font size that does not exist, paints nothing.
void OLED_ShowChar(u8 x, u8 y, u8 chr, u8 size1, u8 mode) {
    const u8 x0 = x;
    u8 y0 = y;
    const u8 chr1 = static_cast<u8>(chr - 0x20);
    const u8* glyph = nullptr;
    std::size_t size2 = 0;
    switch (size1) {
        case 8: find_glyph(asc2_0806, chr1, glyph, size2); break;
        case 12: find_glyph(asc2_1206, chr1, glyph, size2); break;
        case 16: find_glyph(asc2_1608, chr1, glyph, size2); break;
        case 24: find_glyph(asc2_2412, chr1, glyph, size2); break;
        default: break;
    }
    if (glyph == nullptr) {
        return;
    }
    const u8 invert = mode ? 0x00 : 0xFF;
    if (size1 == 8 && y % 8 == 0 && y < kRows && x <= OLED_COLUMNS - size2) {
        // A 6 x 8 cell on the page grid, all on the buffer: one byte per column.
        for (std::size_t i = 0; i < size2; i++) {
            OLED_GRAM[x + i][y / 8] = static_cast<u8>(glyph[i] ^ invert);
        }
        return;
    }
    for (std::size_t i = 0; i < size2; i++) {
        put_column_byte(x, y, static_cast<u8>(glyph[i] ^ invert));
        x++;
        // Bands of 8 rows, left to right; the 6 x 8 font has a single band.
        if (size1 != 8 && static_cast<u8>(x - x0) == size1 / 2) {
            x = x0;
            y0 = static_cast<u8>(y0 + 8);
        }
        y = y0;
    }
}

void OLED_ShowString(u8 x, u8 y, const u8* chr, u8 size1, u8 mode) {
    const u8 advance = size1 == 8 ? 6 : size1 / 2;
    while (*chr >= 0x20 && *chr <= 0x7E) {
        OLED_ShowChar(x, y, *chr, size1, mode);
        x = static_cast<u8>(x + advance);
        chr++;
    }
}

u32 OLED_Pow(u8 m, u8 n) {
    u32 result = 1;
    while (n--) {
        result *= m;
    }
    return result;
}

// Fixed width, most significant digit first, leading zeros shown. Positions
// above the tenth digit show '0': a u32 has no digits there, and 10 to the
// power 10 or more does not fit a u32 (from 10^32 on it wraps to 0).
void OLED_ShowNum(u8 x, u8 y, u32 num, u8 len, u8 size1, u8 mode) {
    const u8 step = static_cast<u8>(size1 / 2 + (size1 == 8 ? 2 : 0));
    for (u8 t = 0; t < len; t++) {
        const u8 place = static_cast<u8>(len - t - 1);
        const u8 digit = place < kMaxDigits ? static_cast<u8>((num / OLED_Pow(10, place)) % 10) : 0;
        OLED_ShowChar(static_cast<u8>(x + step * t), y, static_cast<u8>('0' + digit), size1, mode);
    }
}
