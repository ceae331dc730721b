// Pictures of the glass: PNG as the module looks, PBM with the exact pixels,
// and the terminal with Unicode half blocks or, compact, braille cells.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "devices/panel.h"

namespace sim {

// PNG of the module face: every glass pixel becomes a `scale` x `scale` cell,
// lit in the panel's colour with a one-pixel dark gap on its right and bottom
// edges (scale >= 3), on a near-black background with a small border.
bool write_png(const Glass& glass, const std::string& path, std::string& error, int scale = 4);
// The same picture as the bytes of a PNG file.
std::optional<std::vector<uint8_t>> png_bytes(const Glass& glass, std::string& error, int scale = 4);

// A picture of any size, 1 bit a pixel: a part of the glass, or a PBM file.
struct Bitmap {
    int width = 0, height = 0;
    std::vector<bool> bits;  // row by row from the top left
    bool at(int x, int y) const { return bits[static_cast<size_t>(y) * width + x]; }
    bool operator==(const Bitmap&) const = default;
};
Bitmap glass_region(const Glass& glass, int x, int y, int width, int height);

// Plain PBM (P1), 128 x 64 (or the bitmap's size), 1 = lit.
bool write_pbm(const Glass& glass, const std::string& path, std::string& error);
std::string pbm_text(const Glass& glass);
bool write_pbm(const Bitmap& bitmap, const std::string& path, std::string& error);
std::string pbm_text(const Bitmap& bitmap);

// Reads a 128 x 64 PBM, plain (P1) or raw (P4).
std::optional<Glass> read_pbm(const std::string& path, std::string& error);
std::optional<Glass> parse_pbm(const std::string& bytes, std::string& error);
// The same for a PBM of any size.
std::optional<Bitmap> read_pbm_bitmap(const std::string& path, std::string& error);
std::optional<Bitmap> parse_pbm_bitmap(const std::string& bytes, std::string& error);

enum class TermStyle {
    Blocks,   // 128 columns x 32 rows of half blocks (130 x 34 with the frame)
    Braille,  // 64 columns x 16 rows of 2 x 4 braille dots (66 x 18 with the frame)
};

// The glass as text inside a box-drawing frame. Blocks: each character is two
// pixel rows (upper half block, lower half block, full block or space).
// Braille: each character is 2 x 4 pixels, a dot for each lit one.
std::string terminal_text(const Glass& glass, TermStyle style = TermStyle::Blocks);

// Columns of the terminal on `fd`, or 0 when it is not a terminal.
int terminal_columns(int fd);

// The style for a picture written to `fd`: the one asked for, else braille
// when `fd` is a terminal narrower than the half-block frame, else blocks.
TermStyle term_style_for(std::optional<TermStyle> asked, int fd);
inline constexpr int kBlocksFrameColumns = kGlassWidth + 2;

}  // namespace sim
