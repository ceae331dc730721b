// The ELF loader on arbitrary bytes; what it accepts runs briefly.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz_machine.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > sim::ElfImage::kMaxFileBytes) return 0;
    std::string error;
    auto image = sim::ElfImage::parse(std::vector<uint8_t>(data, data + size), error);
    if (!image) {
        if (error.empty() || error.find('\n') != std::string::npos) __builtin_trap();
        return 0;
    }
    fuzz::run_image(std::move(*image));
    return 0;
}
