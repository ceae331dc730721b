// The ELF loader on arbitrary bytes, with the reader of the line table in its
// debug sections; what it accepts runs briefly.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz_machine.h"
#include "profile/line_table.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > sim::ElfImage::kMaxFileBytes) return 0;
    std::string error;
    auto image = sim::ElfImage::parse(std::vector<uint8_t>(data, data + size), error);
    if (!image) {
        if (error.empty() || error.find('\n') != std::string::npos) __builtin_trap();
        return 0;
    }
    const sim::LineTable lines = sim::LineTable::from_image(*image);
    for (const sim::ElfFunction& f : image->functions) {
        if (const auto at = lines.at(f.addr); at && at->file->size() > sim::ElfImage::kMaxFileBytes) __builtin_trap();
    }
    fuzz::run_image(std::move(*image));
    return 0;
}
