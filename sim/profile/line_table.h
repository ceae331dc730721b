// The line table of an image's debug information: which source file and
// line each address of code comes from, read from the ELF's .debug_line
// section (DWARF versions 2 to 5, 32- and 64-bit units; the path strings of
// version 5 from .debug_line_str or .debug_str). Our own reader of the
// format: it takes any bytes, never reads outside them, and does work in
// proportion to them. A unit it cannot read is skipped, the others kept.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace sim {

class ElfImage;

class LineTable {
public:
    struct Location {
        const std::string* file;  // the path as the compiler saw it
        uint32_t line;            // 0: the compiler names no line
    };

    LineTable() = default;
    // The sections' bytes (empty spans where the image has none).
    static LineTable parse(std::span<const uint8_t> debug_line, std::span<const uint8_t> line_str,
                           std::span<const uint8_t> str);
    // The image's own sections; an image without debug information gives an empty table.
    static LineTable from_image(const ElfImage& image);

    // Where the code at `address` comes from, if the table says.
    std::optional<Location> at(uint32_t address) const;
    bool empty() const { return rows_.empty(); }
    size_t rows() const { return rows_.size(); }
    size_t files() const { return files_.size(); }

private:
    struct Row {
        uint32_t address;
        uint32_t file;  // into files_, or kNoFile
        uint32_t line;
        bool end;       // the first address after a sequence
    };
    static constexpr uint32_t kNoFile = 0xFFFF'FFFFu;
    class UnitReader;

    uint32_t file_id(const std::string& path);

    std::vector<std::string> files_;
    std::map<std::string, uint32_t> file_index_;
    std::vector<Row> rows_;  // by address; at one address an end before a start
};

}  // namespace sim
