#include "function_table.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "elf_image.h"

namespace sim {

std::string address_name(uint32_t address) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08x", address);
    return text;
}

namespace {

// Binding as a rank: global 0, weak 1, local 2.
int rank_of(uint8_t binding) { return binding == 1 ? 0 : binding == 2 ? 1 : 2; }

}  // namespace

std::optional<FunctionTable> FunctionTable::from_elf_file(const std::string& path, std::string& error) {
    const auto image = ElfImage::load_file(path, error);
    if (!image) return std::nullopt;
    return from_image(*image);
}

std::optional<FunctionTable> FunctionTable::from_elf(const std::vector<uint8_t>& bytes, std::string& error) {
    const auto image = ElfImage::parse(bytes, error);
    if (!image) return std::nullopt;
    return from_image(*image);
}

FunctionTable FunctionTable::from_image(const ElfImage& image) {
    // The sized, defined function symbols; of aliases (one body under several
    // names) the strongest binding, then the first name in order, so the
    // choice does not depend on the table's order.
    std::vector<std::pair<int, Function>> ranked;
    for (const ElfFunction& f : image.functions)
        if (f.size != 0 && f.defined) ranked.push_back({rank_of(f.binding), {demangle(f.symbol), f.addr, f.size}});
    std::sort(ranked.begin(), ranked.end(), [](const auto& x, const auto& y) {
        if (x.second.start != y.second.start) return x.second.start < y.second.start;
        if (x.first != y.first) return x.first < y.first;
        return x.second.name < y.second.name;
    });
    std::vector<Function> functions;
    for (const auto& [rank, f] : ranked)
        if (functions.empty() || functions.back().start != f.start) functions.push_back(f);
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
    if (added) functions_.push_back({address_name(gap_start), gap_start, 0});
    return g->second;
}

}  // namespace sim
