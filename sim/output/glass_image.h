// Pictures of the glass: PNG as the module looks, PBM with the exact pixels,
// and the terminal with Unicode half blocks.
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

// Plain PBM (P1), 128 x 64, 1 = lit.
bool write_pbm(const Glass& glass, const std::string& path, std::string& error);
std::string pbm_text(const Glass& glass);

// Reads a 128 x 64 PBM, plain (P1) or raw (P4).
std::optional<Glass> read_pbm(const std::string& path, std::string& error);
std::optional<Glass> parse_pbm(const std::string& bytes, std::string& error);

// The glass as 32 text lines of 128 characters (upper half block, lower half
// block, full block or space), inside a box-drawing frame.
std::string terminal_text(const Glass& glass);

}  // namespace sim
