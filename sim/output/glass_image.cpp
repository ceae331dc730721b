/*
 * Turns the glass into PNG, PBM or terminal text, and PBM back into a bitmap or glass. Both
 * picture formats are built completely in memory and then passed to write_file_atomically(), so an
 * encoding error never touches the destination. Bitmap is the common form for PBM: a glass is
 * copied into one before writing, and reading parses into one first and checks for the glass size
 * afterwards. Failures come back as an empty optional or false with the reason in `error`, and the
 * functions that take a path add it to parsing and encoding errors.
 */
#include "output/glass_image.h"

#include "devices/analog_sources.h"
#include "output/atomic_file.h"

#include <png.h>
#include <sys/ioctl.h>
#include <unistd.h>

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

std::optional<std::vector<uint8_t>> png_bytes(const Glass& glass, std::string& error, int scale) {
    if (scale < 1) scale = 1;
    // The border is not scaled: a 128 x 64 glass at scale 4 gives 512 + 16 by 256 + 16, that is
    // 528 x 272 pixels.
    const int width = kGlassWidth * scale + 2 * kBorder;
    const int height = kGlassHeight * scale + 2 * kBorder;
    std::vector<uint8_t> rgb(static_cast<size_t>(width) * height * 3);
    for (int py = 0; py < height; ++py) {
        for (int px = 0; px < width; ++px) {
            Rgb colour = kBackground;
            // Division rounds towards zero, so a pixel just inside the left border also gives
            // column 0: px = 7 at scale 4 is -1 / 4 = 0. The test below therefore checks px and py
            // against the border as well.
            const int gx = (px - kBorder) / scale, gy = (py - kBorder) / scale;
            if (px >= kBorder && py >= kBorder && gx < kGlassWidth && gy < kGlassHeight) {
                // At scale 4 the cell of column 0 covers px 8 to 11, and px 11 is the gap, as 3 %
                // 4 == 3. That leaves 3 x 3 coloured pixels; below scale 3 the gap would take half
                // of the cell or all of it.
                const bool gap = scale >= 3 && ((px - kBorder) % scale == scale - 1 || (py - kBorder) % scale == scale - 1);
                if (!gap) colour = glass[gy][gx] ? kLit : kDark;
            }
            uint8_t* out = &rgb[(static_cast<size_t>(py) * width + px) * 3];
            out[0] = colour.r;
            out[1] = colour.g;
            out[2] = colour.b;
        }
    }

    std::vector<uint8_t> encoded;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    if (!png || !info) {
        png_destroy_write_struct(&png, &info);
        error = "out of memory";
        return std::nullopt;
    }
    // libpng reports an error in any call below by jumping back here, where setjmp() then returns
    // non-zero. It has to be set before the first of those calls.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        error = "PNG encoding failed";
        return std::nullopt;
    }
    // libpng hands over the file in pieces, which are appended to `encoded`. The flush callback is
    // empty because a vector has nothing to flush.
    png_set_write_fn(
        png, &encoded,
        [](png_structp p, png_bytep data, png_size_t length) {
            auto* out = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(p));
            out->insert(out->end(), data, data + length);
        },
        [](png_structp) {});
    png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8, PNG_COLOR_TYPE_RGB,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (int py = 0; py < height; ++py) png_write_row(png, &rgb[static_cast<size_t>(py) * width * 3]);
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return encoded;
}

bool write_png(const Glass& glass, const std::string& path, std::string& error, int scale) {
    // Encoded in memory, then written whole: a failed write leaves the old file.
    const auto encoded = png_bytes(glass, error, scale);
    if (!encoded) {
        // png_bytes() gives a bare reason, so the path is added here; write_file_atomically()
        // already names it in its own errors.
        error = "cannot write '" + path + "': " + error;
        return false;
    }
    return write_file_atomically(
        path, std::string_view(reinterpret_cast<const char*>(encoded->data()), encoded->size()), error);
}

std::string pbm_text(const Bitmap& bitmap) {
    std::string text = "P1\n" + std::to_string(bitmap.width) + " " + std::to_string(bitmap.height) + "\n";
    for (int y = 0; y < bitmap.height; ++y) {
        // Lines of at most 64 digits keep within the format's 70 characters.
        for (int x = 0; x < bitmap.width; ++x) {
            text += bitmap.at(x, y) ? '1' : '0';
            // The second condition ends a row whose width is not a multiple of 64, and being one
            // test it adds no second newline when both hold. A row of 130 pixels becomes lines of
            // 64, 64 and 2 digits.
            if (x % 64 == 63 || x == bitmap.width - 1) text += '\n';
        }
    }
    return text;
}

std::string pbm_text(const Glass& glass) { return pbm_text(glass_region(glass, 0, 0, kGlassWidth, kGlassHeight)); }

// The rectangle must lie within the glass: x, y and the size index it directly, with no clipping.
Bitmap glass_region(const Glass& glass, int x, int y, int width, int height) {
    Bitmap bitmap{width, height, std::vector<bool>(static_cast<size_t>(width) * height)};
    for (int dy = 0; dy < height; ++dy) {
        for (int dx = 0; dx < width; ++dx) bitmap.bits[static_cast<size_t>(dy) * width + dx] = glass[y + dy][x + dx];
    }
    return bitmap;
}

bool write_pbm(const Bitmap& bitmap, const std::string& path, std::string& error) {
    return write_file_atomically(path, pbm_text(bitmap), error);
}

bool write_pbm(const Glass& glass, const std::string& path, std::string& error) {
    return write_pbm(glass_region(glass, 0, 0, kGlassWidth, kGlassHeight), path, error);
}

// Reads the header as four tokens' worth of text at most: the magic, width and height, then the
// raster in the form the magic names. `at` is the position shared by the header and raster steps,
// so their order matters.
std::optional<Bitmap> parse_pbm_bitmap(const std::string& bytes, std::string& error) {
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
        // At the end of the input the token is empty, which the magic and size checks below
        // refuse.
        const size_t start = at;
        while (at < bytes.size() && !std::isspace(static_cast<unsigned char>(bytes[at])) && bytes[at] != '#') ++at;
        return bytes.substr(start, at - start);
    };
    const std::string magic = token();
    if (magic != "P1" && magic != "P4") {
        error = "not a PBM file";
        return std::nullopt;
    }
    const auto dimension = [](const std::string& text) {
        // Four digits at most keep stoi() from overflowing and limit a picture to 9999 x 9999.
        // Zero stands for bad text, so one test below refuses both that and a real size of 0.
        if (text.empty() || text.size() > 4 || text.find_first_not_of("0123456789") != std::string::npos) return 0;
        return std::stoi(text);
    };
    Bitmap bitmap;
    bitmap.width = dimension(token());
    bitmap.height = dimension(token());
    if (bitmap.width <= 0 || bitmap.height <= 0) {
        error = "PBM has no valid size";
        return std::nullopt;
    }
    const size_t pixels = static_cast<size_t>(bitmap.width) * bitmap.height;
    bitmap.bits.assign(pixels, false);
    if (magic == "P4") {
        ++at;  // the single whitespace byte before the raster
        // Raw rows start on a whole byte: a width of 10 takes 2 bytes, with the last 6 bits
        // unused.
        const size_t row_bytes = (static_cast<size_t>(bitmap.width) + 7) / 8;
        if (bytes.size() < at + row_bytes * bitmap.height) {
            error = "PBM raster is truncated";
            return std::nullopt;
        }
        for (int y = 0; y < bitmap.height; ++y) {
            for (int x = 0; x < bitmap.width; ++x) {
                // The leftmost pixel is the highest bit of its byte. For x = 9 that is byte 1 of
                // the row, shifted right by 7 - 1 = 6.
                bitmap.bits[static_cast<size_t>(y) * bitmap.width + x] =
                    (static_cast<unsigned char>(bytes[at + y * row_bytes + x / 8]) >> (7 - x % 8)) & 1;
            }
        }
        return bitmap;
    }
    size_t n = 0;
    // Digits of a plain raster need no whitespace between them, so they are taken one character at
    // a time. Reading stops at the last pixel needed, and what follows is ignored.
    for (; at < bytes.size() && n < pixels; ++at) {
        const char c = bytes[at];
        if (c == '0' || c == '1') {
            bitmap.bits[n++] = c == '1';
        } else if (c == '#') {
            while (at < bytes.size() && bytes[at] != '\n') ++at;
        } else if (!std::isspace(static_cast<unsigned char>(c))) {
            error = "PBM raster holds a character other than 0 or 1";
            return std::nullopt;
        }
    }
    if (n != pixels) {
        error = "PBM raster is truncated";
        return std::nullopt;
    }
    return bitmap;
}

namespace {

std::optional<Glass> glass_of(const Bitmap& bitmap, std::string& error) {
    if (bitmap.width != kGlassWidth || bitmap.height != kGlassHeight) {
        error = "PBM is not 128 x 64";
        return std::nullopt;
    }
    Glass glass{};
    for (int y = 0; y < kGlassHeight; ++y) {
        for (int x = 0; x < kGlassWidth; ++x) glass[y][x] = bitmap.at(x, y);
    }
    return glass;
}

}  // namespace

std::optional<Glass> parse_pbm(const std::string& bytes, std::string& error) {
    const auto bitmap = parse_pbm_bitmap(bytes, error);
    return bitmap ? glass_of(*bitmap, error) : std::nullopt;
}

std::optional<Bitmap> read_pbm_bitmap(const std::string& path, std::string& error) {
    std::vector<unsigned char> raw;
    if (!read_file(path, raw, error)) return std::nullopt;
    auto bitmap = parse_pbm_bitmap(std::string(raw.begin(), raw.end()), error);
    if (!bitmap) error = "'" + path + "': " + error;
    return bitmap;
}

std::optional<Glass> read_pbm(const std::string& path, std::string& error) {
    const auto bitmap = read_pbm_bitmap(path, error);
    if (!bitmap) return std::nullopt;
    auto glass = glass_of(*bitmap, error);
    // Only the size error from glass_of() lacks the path; a parsing error got it in
    // read_pbm_bitmap().
    if (!glass) error = "'" + path + "': " + error;
    return glass;
}

namespace {

// UTF-8 of a code point of the Basic Multilingual Plane.
void append_utf8(std::string& text, unsigned code) {
    if (code < 0x80) {
        text += static_cast<char>(code);
    } else if (code < 0x800) {
        text += static_cast<char>(0xC0 | (code >> 6));
        text += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        // Three bytes carry 4, 6 and 6 bits: 0x2801 becomes E2 A0 81.
        text += static_cast<char>(0xE0 | (code >> 12));
        text += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        text += static_cast<char>(0x80 | (code & 0x3F));
    }
}

// Dot bits of a braille cell by [row 0..3][column 0..1].
constexpr unsigned kBrailleDot[4][2] = {{0x01, 0x08}, {0x02, 0x10}, {0x04, 0x20}, {0x40, 0x80}};

}  // namespace

std::string terminal_text(const Glass& glass, TermStyle style) {
    const bool braille = style == TermStyle::Braille;
    const int columns = braille ? kGlassWidth / 2 : kGlassWidth;
    const int rows_per_line = braille ? 4 : 2;
    std::string horizontal;
    for (int x = 0; x < columns; ++x) horizontal += "\u2500";
    std::string text = "\u250c" + horizontal + "\u2510\n";
    // One line of text takes 4 pixel rows in braille or 2 in blocks, so the 64 rows give 16 or 32
    // lines. The height must divide evenly, as the cells read all their rows unchecked.
    for (int y = 0; y < kGlassHeight; y += rows_per_line) {
        text += "\u2502";
        for (int c = 0; c < columns; ++c) {
            if (braille) {
                unsigned dots = 0;
                for (int dy = 0; dy < 4; ++dy) {
                    for (int dx = 0; dx < 2; ++dx) {
                        if (glass[y + dy][2 * c + dx]) dots |= kBrailleDot[dy][dx];
                    }
                }
                // A blank cell is a space: the empty braille pattern is drawn
                // wider than a space by some terminal fonts.
                if (dots == 0) {
                    text += ' ';
                } else {
                    // Braille patterns start at U+2800 with the dots as the low 8 bits: top left
                    // and bottom right lit give 0x01 | 0x80, so U+2881.
                    append_utf8(text, 0x2800 + dots);
                }
            } else {
                const bool top = glass[y][c], bottom = glass[y + 1][c];
                text += top && bottom ? "\u2588" : top ? "\u2580" : bottom ? "\u2584" : " ";
            }
        }
        text += "\u2502\n";
    }
    text += "\u2514" + horizontal + "\u2518\n";
    return text;
}

int terminal_columns(int fd) {
    if (!isatty(fd)) return 0;
    winsize size{};
    if (ioctl(fd, TIOCGWINSZ, &size) != 0) return 0;
    return size.ws_col;
}

TermStyle term_style_for(std::optional<TermStyle> asked, int fd) {
    if (asked) return *asked;
    const int columns = terminal_columns(fd);
    // 129 columns give braille and 130 give blocks. A width of 0, from a file, a pipe or a
    // terminal that does not tell its size, gives blocks as well.
    return columns > 0 && columns < kBlocksFrameColumns ? TermStyle::Braille : TermStyle::Blocks;
}

}  // namespace sim
