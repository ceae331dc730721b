// Shared set-up of the measurement-view tests: a clean double, blank frame
// buffers, settings at their power-up values, and ways to look at what the
// panel ends up showing.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "capture.h"
#include "hal_double.h"
#include "power_up.h"
#include "main.h"
#include "oled.h"
#include "settings.h"

namespace views_test {

using Image = std::array<std::array<uint8_t, OLED_PAGES>, OLED_COLUMNS>;

inline void reset_settings() { test_support::power_up_settings(); }

inline void reset_views() {
    hal_double::reset();
    std::memset(OLED_GRAM, 0, sizeof OLED_GRAM);
    std::memset(OLED_GRAM_P, 0, sizeof OLED_GRAM_P);
    std::memset(BACK_GRAM, 0, sizeof BACK_GRAM);
    std::memset(ADC_Data, 0, sizeof ADC_Data);
    std::memset(Volt_Mask, 0, sizeof Volt_Mask);
    y = 0;
    reset_settings();
}

inline Image gram() {
    Image image{};
    for (int x = 0; x < OLED_COLUMNS; ++x) {
        for (int p = 0; p < OLED_PAGES; ++p) {
            image[x][p] = OLED_GRAM[x][p];
        }
    }
    return image;
}

inline bool lit(const Image& image, int x, int row) { return ((image[x][row / 8] >> (row % 8)) & 1) != 0; }
inline bool lit(int x, int row) { return ((OLED_GRAM[x][row / 8] >> (row % 8)) & 1) != 0; }

// The panel's display RAM as the controller builds it from link bytes in page
// addressing mode, starting from `start`.
inline Image panel_from_bytes(const std::vector<hal_double::LinkByte>& bytes, Image start = {}) {
    Image ram = start;
    int page = 0;
    int column = 0;
    for (const hal_double::LinkByte& b : bytes) {
        if (b.data) {
            if (column < 128) {
                ram[column][page] = b.value;
            }
            ++column;
        } else if (b.value >= 0xB0 && b.value <= 0xB7) {
            page = b.value - 0xB0;
        } else if (b.value <= 0x0F) {
            column = (column & 0xF0) | b.value;
        } else if (b.value >= 0x10 && b.value <= 0x1F) {
            column = (column & 0x0F) | ((b.value - 0x10) << 4);
        }
    }
    return ram;
}

inline Image panel_from_link(size_t from = 0, Image start = {}) {
    return panel_from_bytes(hal_double::decode_link(from), start);
}

// Visible columns of two images agree.
inline bool same_visible(const Image& a, const Image& b) {
    for (int x = 0; x < OLED_VISIBLE_COLUMNS; ++x) {
        if (a[x] != b[x]) {
            return false;
        }
    }
    return true;
}

// Number of times the full-screen or partial refresh set page 0.
inline int page0_commands() {
    int n = 0;
    for (const hal_double::LinkByte& b : hal_double::decode_link()) {
        n += (!b.data && b.value == 0xB0) ? 1 : 0;
    }
    return n;
}

// Paints an expected picture with `draw` on a blank buffer and compares the
// rectangle x0..x1, r0..r1 (inclusive) of `image` with it pixel by pixel.
// Empty when they agree, else the first differing pixel. Leaves OLED_GRAM as
// it found it.
template <typename Draw>
std::string region_mismatch(const Image& image, int x0, int x1, int r0, int r1, Draw draw) {
    uint8_t saved[OLED_COLUMNS][OLED_PAGES];
    std::memcpy(saved, OLED_GRAM, sizeof saved);
    std::memset(OLED_GRAM, 0, sizeof OLED_GRAM);
    draw();
    const Image expected = gram();
    std::memcpy(OLED_GRAM, saved, sizeof saved);
    for (int cx = x0; cx <= x1; ++cx) {
        for (int r = r0; r <= r1; ++r) {
            if (lit(image, cx, r) != lit(expected, cx, r)) {
                return "differs at pixel (" + std::to_string(cx) + ", " + std::to_string(r) + ")";
            }
        }
    }
    return "";
}

// The cells of `text` painted one by one with OLED_ShowChar at (x, row).
inline std::string text_mismatch(const Image& image, uint8_t x, uint8_t row, const std::string& text, uint8_t mode) {
    const int width = 6 * static_cast<int>(text.size());
    std::string m = region_mismatch(image, x, x + width - 1, row, row + 7, [&] {
        for (size_t i = 0; i < text.size(); ++i) {
            OLED_ShowChar(static_cast<uint8_t>(x + 6 * i), row, static_cast<uint8_t>(text[i]), 8, mode);
        }
    });
    return m.empty() ? m : "\"" + text + "\" " + m;
}

// A range label "d.d" at the right margin: the second digit's cell starts at
// x 121 and covers the blank right-hand columns of the point's cell.
inline std::string range_label_mismatch(const Image& image, uint8_t row, const std::string& label) {
    std::string m = region_mismatch(image, 111, 126, row, row + 7, [&] {
        OLED_ShowChar(111, row, static_cast<uint8_t>(label[0]), 8, 1);
        OLED_ShowChar(117, row, '.', 8, 1);
        OLED_ShowChar(121, row, static_cast<uint8_t>(label[2]), 8, 1);
    });
    return m.empty() ? m : "label " + label + " " + m;
}

class ViewsFixture : public ::testing::Test {
protected:
    void SetUp() override { reset_views(); }
    void TearDown() override { reset_settings(); }
};

}  // namespace views_test
