// Reader for the firmware's ELF file: 32-bit little-endian ARM executables.
// Loadable segments are placed by physical address (so the initial values of
// .data land in flash, where the start-up code copies them from); symbols
// and section extents are kept for the statistics and for tests.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace sim {

struct ElfSegment {
    uint32_t paddr;
    std::vector<uint8_t> bytes;  // file image; the rest of memsz is zero
    uint32_t memsz;
};

// A function symbol (STT_FUNC) with its extent; the Thumb bit is cleared.
struct ElfFunction {
    std::string name;  // as the source names it: demangled, without the parameter list
    uint32_t addr;
    uint32_t size;
    std::string symbol;   // as the symbol table has it (mangled)
    uint8_t binding = 0;  // STB_LOCAL 0, STB_GLOBAL 1, STB_WEAK 2
    bool defined = true;  // in a section of the file (not an undefined reference)
};

// A C++ symbol name demangled, with its parameter list; any other name as it is.
std::string demangle(const std::string& symbol);

struct ElfSection {
    std::string name;
    uint32_t addr;
    uint32_t size;
    bool alloc;
};

// One of the chip's memories as the loader fills it.
struct LoadTarget {
    uint32_t base;
    std::span<uint8_t> bytes;
};

class ElfImage {
public:
    // No image for a chip with a few tens of KiB of flash comes near this,
    // debug information included; a larger file is refused unread.
    static constexpr uint64_t kMaxFileBytes = 8u << 20;

    // Parses `bytes`; on failure returns nullopt and sets `error`.
    static std::optional<ElfImage> parse(const std::vector<uint8_t>& bytes, std::string& error);
    static std::optional<ElfImage> load_file(const std::string& path, std::string& error);

    uint32_t entry = 0;
    std::vector<ElfSegment> segments;
    std::vector<ElfSection> sections;
    std::map<std::string, uint32_t> symbols;
    std::vector<ElfFunction> functions;  // by address
    // The debug sections that say where code comes from, by name: the line
    // table (.debug_line) and the strings it names (.debug_line_str,
    // .debug_str), as they are in the file (parsed by their user).
    std::map<std::string, std::vector<uint8_t>> debug_sections;

    std::optional<uint32_t> symbol(const std::string& name) const;
    // The function whose code holds `address`, or null.
    const ElfFunction* function_at(uint32_t address) const;

    // Copies the loadable segments into flash and RAM by physical address
    // (the rest of a RAM segment's memsz zero). Every segment must lie inside
    // one of the two (its file bytes in flash, its whole memsz in RAM), flash
    // must receive at least one byte, and the reset entry of the vector table
    // at the start of flash must be a Thumb address inside flash or its boot
    // alias at 0. On failure nothing is copied, `error` says why.
    bool load_into(LoadTarget flash, LoadTarget ram, std::string& error) const;
};

}  // namespace sim
