// Well-formed images around random contents: a vector table, a prologue that
// moves the stack anywhere and points registers at RAM and at the peripherals, random Thumb code, random
// extra segments and symbols. The loader takes most of them, so the time
// goes into running what was loaded rather than into rejected headers.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "fuzz_machine.h"
#include "mini_image.h"

namespace {

constexpr uint32_t kFlash = 0x0800'0000u, kFlashSize = 64 * 1024;
constexpr uint32_t kRam = 0x2000'0000u, kRamSize = 8 * 1024;
constexpr uint32_t kCode = kFlash + 0x100;

uint32_t address(FuzzedDataProvider& in) {
    switch (in.ConsumeIntegralInRange(0, 3)) {
        case 0: return kFlash + in.ConsumeIntegralInRange<uint32_t>(0, kFlashSize);
        case 1: return kRam + in.ConsumeIntegralInRange<uint32_t>(0, kRamSize);
        case 2: return in.ConsumeIntegralInRange<uint32_t>(0, 16) * 0x1000'0000u - in.ConsumeIntegral<uint8_t>();
        default: return in.ConsumeIntegral<uint32_t>();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);

    // The loader wants the first stack in RAM; any other the code moves to itself.
    simtest::MiniAsm code(kCode);
    if (!in.ConsumeBool()) {
        code.ldr_const(0, address(in));
        code.mov_to_sp(0);
    }
    // Registers at the memories and the peripheral blocks, then random code.
    const uint32_t bases[] = {kRam, 0x4002'1000u /* RCC */, 0x5000'0000u /* GPIOA */, 0x4000'0000u /* TIM2 */,
                              0x4002'0000u /* DMA */, 0x4001'2400u /* ADC */, 0xE000'E000u /* SCS */};
    for (int r = 0; r < 7; ++r)
        if (in.ConsumeBool()) code.ldr_const(r, bases[r]);
    const size_t halfwords = in.ConsumeIntegralInRange<size_t>(0, 256);
    for (size_t i = 0; i < halfwords && in.remaining_bytes() >= 2; ++i) code.raw(in.ConsumeIntegral<uint16_t>());
    const std::vector<uint8_t> body = code.finish();

    // The vector table: SP, reset into the code, handlers into it or anywhere.
    std::map<int, uint32_t> vectors;
    vectors[0] = kRam + kRamSize;
    vectors[1] = kCode | 1u;
    const int handlers = in.ConsumeIntegralInRange(0, 47);
    for (int i = 0; i < handlers; ++i) {
        const int n = in.ConsumeIntegralInRange(2, 47);
        vectors[n] = in.ConsumeBool()
                         ? (kCode + 2 * in.ConsumeIntegralInRange<uint32_t>(0, static_cast<uint32_t>(body.size() / 2))) | 1u
                         : address(in);
    }
    std::vector<simtest::SegmentSpec> segments;
    const auto flash = simtest::with_vectors(vectors, body);
    segments.push_back({kFlash, flash, static_cast<uint32_t>(flash.size())});

    const int extra = in.ConsumeIntegralInRange(0, 3);
    for (int i = 0; i < extra; ++i) {
        const uint32_t paddr = address(in);
        std::vector<uint8_t> bytes = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, 256));
        const uint32_t memsz = in.ConsumeBool() ? static_cast<uint32_t>(bytes.size()) + in.ConsumeIntegral<uint8_t>()
                                                : in.ConsumeIntegral<uint32_t>();
        if (memsz < bytes.size()) continue;
        segments.push_back({paddr, std::move(bytes), memsz});
    }
    std::map<std::string, uint32_t> symbols;
    for (const char* name : {"Mode", "Channal", "_ebss", "_estack"})
        if (in.ConsumeBool()) symbols[name] = address(in);

    std::string error;
    auto image = sim::ElfImage::parse(simtest::elf_bytes(segments, symbols), error);
    if (!image) __builtin_trap();  // the generator writes well-formed files
    fuzz::run_image(std::move(*image));
    return 0;
}
