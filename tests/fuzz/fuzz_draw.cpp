// The firmware's drawing and text primitives on the host double, with any
// arguments. Each call may change only the pixels of its own cell or line:
// every other pixel of the drawing buffer, and all of the two other frame
// buffers, are sentinels checked after each call. (Coordinates are u8 on the
// chip too, so a cell that runs past x = 255 wraps to the left edge: the
// allowed area wraps the same way.)
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <bitset>
#include <cstring>
#include <vector>

#include "oled.h"

namespace {

constexpr int kRows = OLED_PAGES * 8;
constexpr u8 kSentinelP = 0xA5, kSentinelBack = 0x5A;

// The pixels a call may touch: a set of columns times a set of rows (u8
// coordinates, as the primitives compute them).
struct Area {
    std::bitset<256> columns, rows;
    void span(std::bitset<256>& set, int from, int count) {
        for (int i = 0; i < count; ++i) set.set(static_cast<u8>(from + i));
    }
};

// Cell of one character: width and bands of 8 rows per font size.
int cell_width(u8 size) { return size == 8 ? 6 : size / 2; }
int cell_rows(u8 size) { return 8 * ((size + 7) / 8); }

void check_frames_untouched() {
    for (int x = 0; x < OLED_COLUMNS; ++x)
        for (int p = 0; p < OLED_PAGES; ++p)
            if (OLED_GRAM_P[x][p] != kSentinelP || BACK_GRAM[x][p] != kSentinelBack) __builtin_trap();
}

void check_outside_unchanged(const u8 (&before)[OLED_COLUMNS][OLED_PAGES], const Area& area) {
    for (int x = 0; x < OLED_COLUMNS; ++x)
        for (int y = 0; y < kRows; ++y) {
            if (area.columns[x] && area.rows[y]) continue;
            const u8 mask = static_cast<u8>(1u << (y % 8));
            if ((before[x][y / 8] ^ OLED_GRAM[x][y / 8]) & mask) __builtin_trap();
        }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    std::memset(OLED_GRAM_P, kSentinelP, sizeof OLED_GRAM_P);
    std::memset(BACK_GRAM, kSentinelBack, sizeof BACK_GRAM);
    for (auto& column : OLED_GRAM)
        for (u8& byte : column) byte = in.ConsumeIntegral<u8>();

    const u8 sizes[] = {8, 12, 16, 24};
    while (in.remaining_bytes() > 0) {
        u8 before[OLED_COLUMNS][OLED_PAGES];
        std::memcpy(before, OLED_GRAM, sizeof before);
        Area area;
        const u8 x = in.ConsumeIntegral<u8>(), y = in.ConsumeIntegral<u8>(), mode = in.ConsumeIntegral<u8>();
        // Mostly the sizes that exist, sometimes any.
        const u8 font = in.ConsumeBool() ? sizes[in.ConsumeIntegralInRange(0, 3)] : in.ConsumeIntegral<u8>();
        switch (in.ConsumeIntegralInRange(0, 5)) {
            case 0:
                OLED_DrawPoint(x, y, mode);
                area.span(area.columns, x, 1);
                area.span(area.rows, y, 1);
                break;
            case 1: {
                const u8 x2 = in.ConsumeIntegral<u8>(), y2 = in.ConsumeIntegral<u8>(), flag = in.ConsumeIntegral<u8>();
                OLED_DrawLine(x, y, x2, y2, mode, flag);
                area.span(area.columns, std::min(x, x2), std::abs(x2 - x) + 1);
                area.span(area.rows, std::min(y, y2), std::abs(y2 - y) + 1);
                break;
            }
            case 2: {
                const u8 chr = in.ConsumeIntegral<u8>();
                OLED_ShowChar(x, y, chr, font, mode);
                area.span(area.columns, x, cell_width(font));
                area.span(area.rows, y, cell_rows(font));
                break;
            }
            case 3: {
                std::vector<u8> text = in.ConsumeBytes<u8>(in.ConsumeIntegralInRange(0, 40));
                text.push_back(0);
                OLED_ShowString(x, y, text.data(), font, mode);
                const int advance = font == 8 ? 6 : font / 2;
                for (size_t i = 0; i + 1 < text.size(); ++i) area.span(area.columns, x + advance * static_cast<int>(i), cell_width(font));
                area.span(area.rows, y, cell_rows(font));
                break;
            }
            case 4: {
                const u32 num = in.ConsumeIntegral<u32>();
                const u8 len = in.ConsumeIntegralInRange<u8>(0, 40);
                OLED_ShowNum(x, y, num, len, font, mode);
                const int step = font / 2 + (font == 8 ? 2 : 0);
                for (int t = 0; t < len; ++t) area.span(area.columns, x + step * t, cell_width(font));
                area.span(area.rows, y, cell_rows(font));
                break;
            }
            default:
                // Clears the visible columns of the drawing buffer and of the
                // panel's shadow, not the off-screen margin.
                OLED_Clear();
                area.span(area.columns, 0, OLED_VISIBLE_COLUMNS);
                area.rows.set();
                for (int x = 0; x < OLED_COLUMNS; ++x)
                    for (int p = 0; p < OLED_PAGES; ++p) {
                        const bool visible = x < OLED_VISIBLE_COLUMNS;
                        if (visible && (OLED_GRAM[x][p] != 0 || OLED_GRAM_P[x][p] != 0)) __builtin_trap();
                        if (!visible && OLED_GRAM_P[x][p] != kSentinelP) __builtin_trap();
                        OLED_GRAM_P[x][p] = kSentinelP;
                    }
                break;
        }
        check_outside_unchanged(before, area);
        check_frames_untouched();
    }
    return 0;
}
