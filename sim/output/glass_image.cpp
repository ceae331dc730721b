#include "output/glass_image.h"

#include "devices/analog_sources.h"
#include "output/atomic_file.h"

#include <png.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <vector>

namespace sim {
namespace {

struct Rgb {
    uint8_t r, g, b;
};
constexpr Rgb kBackground{10, 11, 14};   // glass around the pixel area and gaps
constexpr Rgb kDark{16, 18, 23};         // unlit pixel: faintly visible, as on the module
constexpr Rgb kLit{120, 214, 255};       // the pale blue of the common monochrome modules
constexpr int kBorder = 8;

}  // namespace

bool write_png(const Glass& glass, const std::string& path, std::string& error, int scale) {
    if (scale < 1) scale = 1;
    const int width = kGlassWidth * scale + 2 * kBorder;
    const int height = kGlassHeight * scale + 2 * kBorder;
    std::vector<uint8_t> rgb(static_cast<size_t>(width) * height * 3);
    for (int py = 0; py < height; ++py) {
        for (int px = 0; px < width; ++px) {
            Rgb colour = kBackground;
            const int gx = (px - kBorder) / scale, gy = (py - kBorder) / scale;
            if (px >= kBorder && py >= kBorder && gx < kGlassWidth && gy < kGlassHeight) {
                const bool gap = scale >= 3 && ((px - kBorder) % scale == scale - 1 || (py - kBorder) % scale == scale - 1);
                if (!gap) colour = glass[gy][gx] ? kLit : kDark;
            }
            uint8_t* out = &rgb[(static_cast<size_t>(py) * width + px) * 3];
            out[0] = colour.r;
            out[1] = colour.g;
            out[2] = colour.b;
        }
    }

    // Encoded in memory, then written whole: a failed write leaves the old file.
    std::string encoded;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    if (!png || !info) {
        png_destroy_write_struct(&png, &info);
        error = "cannot write '" + path + "': out of memory";
        return false;
    }
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        error = "cannot write '" + path + "': PNG encoding failed";
        return false;
    }
    png_set_write_fn(
        png, &encoded,
        [](png_structp p, png_bytep data, png_size_t length) {
            static_cast<std::string*>(png_get_io_ptr(p))->append(reinterpret_cast<const char*>(data), length);
        },
        [](png_structp) {});
    png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8, PNG_COLOR_TYPE_RGB,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (int py = 0; py < height; ++py) png_write_row(png, &rgb[static_cast<size_t>(py) * width * 3]);
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return write_file_atomically(path, encoded, error);
}

std::string pbm_text(const Glass& glass) {
    std::string text = "P1\n128 64\n";
    for (const auto& row : glass) {
        // Two lines of 64 digits per row keep within the format's 70 characters.
        for (int half = 0; half < 2; ++half) {
            for (int x = half * 64; x < half * 64 + 64; ++x) text += row[x] ? '1' : '0';
            text += '\n';
        }
    }
    return text;
}

bool write_pbm(const Glass& glass, const std::string& path, std::string& error) {
    return write_file_atomically(path, pbm_text(glass), error);
}

std::optional<Glass> parse_pbm(const std::string& bytes, std::string& error) {
    size_t at = 0;
    // Header tokens are separated by whitespace; '#' starts a comment line.
    const auto token = [&]() -> std::string {
        while (at < bytes.size()) {
            if (bytes[at] == '#') {
                while (at < bytes.size() && bytes[at] != '\n') ++at;
            } else if (std::isspace(static_cast<unsigned char>(bytes[at]))) {
                ++at;
            } else {
                break;
            }
        }
        const size_t start = at;
        while (at < bytes.size() && !std::isspace(static_cast<unsigned char>(bytes[at])) && bytes[at] != '#') ++at;
        return bytes.substr(start, at - start);
    };
    const std::string magic = token();
    if (magic != "P1" && magic != "P4") {
        error = "not a PBM file";
        return std::nullopt;
    }
    if (token() != "128" || token() != "64") {
        error = "PBM is not 128 x 64";
        return std::nullopt;
    }
    Glass glass{};
    if (magic == "P4") {
        ++at;  // the single whitespace byte before the raster
        if (bytes.size() < at + 16 * 64) {
            error = "PBM raster is truncated";
            return std::nullopt;
        }
        for (int y = 0; y < 64; ++y) {
            for (int x = 0; x < 128; ++x) {
                glass[y][x] = (static_cast<unsigned char>(bytes[at + y * 16 + x / 8]) >> (7 - x % 8)) & 1;
            }
        }
        return glass;
    }
    int n = 0;
    for (; at < bytes.size() && n < 128 * 64; ++at) {
        const char c = bytes[at];
        if (c == '0' || c == '1') {
            glass[n / 128][n % 128] = c == '1';
            ++n;
        } else if (c == '#') {
            while (at < bytes.size() && bytes[at] != '\n') ++at;
        } else if (!std::isspace(static_cast<unsigned char>(c))) {
            error = "PBM raster holds a character other than 0 or 1";
            return std::nullopt;
        }
    }
    if (n != 128 * 64) {
        error = "PBM raster is truncated";
        return std::nullopt;
    }
    return glass;
}

std::optional<Glass> read_pbm(const std::string& path, std::string& error) {
    std::vector<unsigned char> raw;
    if (!read_file(path, raw, error)) return std::nullopt;
    auto glass = parse_pbm(std::string(raw.begin(), raw.end()), error);
    if (!glass) error = "'" + path + "': " + error;
    return glass;
}

std::string terminal_text(const Glass& glass) {
    std::string horizontal;
    for (int x = 0; x < kGlassWidth; ++x) horizontal += "\u2500";
    std::string text = "\u250c" + horizontal + "\u2510\n";
    for (int y = 0; y < kGlassHeight; y += 2) {
        text += "\u2502";
        for (int x = 0; x < kGlassWidth; ++x) {
            const bool top = glass[y][x], bottom = glass[y + 1][x];
            text += top && bottom ? "\u2588" : top ? "\u2580" : bottom ? "\u2584" : " ";
        }
        text += "\u2502\n";
    }
    text += "\u2514" + horizontal + "\u2518\n";
    return text;
}

}  // namespace sim
