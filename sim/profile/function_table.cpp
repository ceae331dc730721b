#include "function_table.h"

#include <cxxabi.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

namespace sim {

namespace {

constexpr uint32_t kShtSymtab = 2;
constexpr uint8_t kSttFunc = 2;

uint32_t u32(const std::vector<uint8_t>& b, uint64_t off) {
    return static_cast<uint32_t>(b[off]) | (static_cast<uint32_t>(b[off + 1]) << 8) |
           (static_cast<uint32_t>(b[off + 2]) << 16) | (static_cast<uint32_t>(b[off + 3]) << 24);
}
uint16_t u16(const std::vector<uint8_t>& b, uint64_t off) { return static_cast<uint16_t>(b[off] | (b[off + 1] << 8)); }

std::string demangle(const std::string& name) {
    int status = 0;
    char* out = abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status);
    if (status != 0 || out == nullptr) return name;
    std::string s = out;
    std::free(out);
    return s;
}

std::string hex_name(uint32_t address) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08x", address);
    return text;
}

struct Symbol {
    FunctionTable::Function f;
    int rank;  // binding: global 0, weak 1, local 2
};

}  // namespace

std::optional<FunctionTable> FunctionTable::from_elf_file(const std::string& path, std::string& error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "cannot open " + path;
        return std::nullopt;
    }
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto table = from_elf(bytes, error);
    if (!table) error = path + ": " + error;
    return table;
}

std::optional<FunctionTable> FunctionTable::from_elf(const std::vector<uint8_t>& b, std::string& error) {
    auto fits = [&](uint64_t off, uint64_t len) { return off <= b.size() && len <= b.size() - off; };
    if (!fits(0, 52) || std::memcmp(b.data(), "\x7F" "ELF", 4) != 0 || b[4] != 1 || b[5] != 1) {
        error = "not a 32-bit little-endian ELF file";
        return std::nullopt;
    }
    const uint32_t shoff = u32(b, 32);
    const uint16_t shentsize = u16(b, 46), shnum = u16(b, 48);
    if (shnum == 0 || shentsize < 40 || !fits(shoff, uint64_t{shentsize} * shnum)) {
        error = "no section headers";
        return std::nullopt;
    }
    std::vector<Symbol> symbols;
    for (uint32_t i = 0; i < shnum; ++i) {
        const uint64_t h = shoff + uint64_t{i} * shentsize;
        const uint32_t type = u32(b, h + 4), offset = u32(b, h + 16), size = u32(b, h + 20), link = u32(b, h + 24),
                       entsize = u32(b, h + 36);
        if (type != kShtSymtab || entsize < 16 || !fits(offset, size) || link >= shnum) continue;
        const uint64_t lh = shoff + uint64_t{link} * shentsize;
        const uint64_t str_off = u32(b, lh + 16), str_size = u32(b, lh + 20);
        if (!fits(str_off, str_size)) continue;
        for (uint64_t s = offset; s + 16 <= uint64_t{offset} + size; s += entsize) {
            const uint8_t info = b[s + 12];
            const uint32_t value = u32(b, s + 4), sym_size = u32(b, s + 8), name_index = u32(b, s);
            if ((info & 0xF) != kSttFunc || sym_size == 0 || u16(b, s + 14) == 0 || name_index >= str_size) continue;
            const char* p = reinterpret_cast<const char*>(&b[str_off + name_index]);
            const std::string name(p, strnlen(p, str_size - name_index));
            if (name.empty()) continue;
            const int binding = info >> 4;
            symbols.push_back({{demangle(name), value & ~1u, sym_size}, binding == 1 ? 0 : binding == 2 ? 1 : 2});
        }
    }
    // Aliases (one body under several names): the strongest binding, then
    // the first name in order, so the choice does not depend on the table.
    std::sort(symbols.begin(), symbols.end(), [](const Symbol& x, const Symbol& y) {
        if (x.f.start != y.f.start) return x.f.start < y.f.start;
        if (x.rank != y.rank) return x.rank < y.rank;
        return x.f.name < y.f.name;
    });
    std::vector<Function> functions;
    for (const Symbol& s : symbols)
        if (functions.empty() || functions.back().start != s.f.start) functions.push_back(s.f);
    return FunctionTable(std::move(functions));
}

FunctionTable::FunctionTable(std::vector<Function> functions) : functions_(std::move(functions)) {
    for (uint32_t i = 0; i < functions_.size(); ++i) by_start_.push_back(i);
    std::stable_sort(by_start_.begin(), by_start_.end(),
                     [this](uint32_t x, uint32_t y) { return functions_[x].start < functions_[y].start; });
}

uint32_t FunctionTable::index_of(uint32_t address) {
    // The last function starting at or below the address, if it covers it.
    auto it = std::upper_bound(by_start_.begin(), by_start_.end(), address,
                               [this](uint32_t a, uint32_t i) { return a < functions_[i].start; });
    uint32_t gap_start = 0;
    if (it != by_start_.begin()) {
        const Function& f = functions_[*(it - 1)];
        if (address - f.start < f.size) return *(it - 1);
        gap_start = f.start + f.size;  // symbols do not overlap: the gap starts where this one ends
    }
    auto [g, added] = gaps_.try_emplace(gap_start, static_cast<uint32_t>(functions_.size()));
    if (added) functions_.push_back({hex_name(gap_start), gap_start, 0});
    return g->second;
}

}  // namespace sim
