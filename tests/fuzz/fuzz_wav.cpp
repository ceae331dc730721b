// The WAV reader on arbitrary bytes, read as the stream a file gives.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "devices/analog_sources.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    FILE* file = fmemopen(const_cast<uint8_t*>(data), size, "rb");
    if (!file) return 0;
    std::string error;
    const auto wav = sim::read_wav(file, error);
    std::fclose(file);
    if (!wav) {
        if (error.empty() || error.find('\n') != std::string::npos) __builtin_trap();
        return 0;
    }
    // Every sample lies in -1..+1; the first and the last are readable.
    const size_t n = wav->size();
    if (n == 0 || wav->sample_rate == 0) __builtin_trap();
    for (size_t i : {size_t{0}, n / 2, n - 1}) {
        const double v = wav->level(i);
        if (!(v >= -1.0 && v < 1.0)) __builtin_trap();
    }
    return 0;
}
