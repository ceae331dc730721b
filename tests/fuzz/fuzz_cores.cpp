// The builtin core against the Unicorn engine on random code from random
// states: every encoding (undefined ones too), shifts by 0, 32 and more,
// carries, LDM/STM with the base in the list, writes to PC, unaligned and
// unmapped accesses. The lockstep checker compares the two after every
// instruction; where the builtin core faults, the engine must fault on the
// same instruction too, unless it is one of the engine's known differences.
//
// Input: 16 words of state (r0-r12, SP, LR, the flags and PRIMASK), then
// the code, placed in flash after a vector table whose handlers return.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "lockstep.h"
#include "m0_core.h"

namespace {

constexpr uint32_t kCode = 0x0800'0200u;   // the random code
constexpr uint32_t kHandler = 0x0800'0100u;  // every exception's handler: BX LR
constexpr size_t kStateBytes = 16 * 4;
constexpr size_t kMaxCode = 1024;

uint32_t word(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

// Register values: often an address in RAM (so that loads and stores reach
// memory), else what the input says.
uint32_t register_value(uint32_t v) {
    switch (v >> 30) {
    case 0: return sim::kRamBase + (v & 0x1FFFu);
    case 1: return v & 0xFFu;
    default: return v;
    }
}

sim::ElfImage image_of(const uint8_t* code, size_t size) {
    std::vector<uint8_t> flash(kCode - sim::kFlashBase + size, 0);
    const uint32_t sp = sim::kRamBase + sim::kRamSize, reset = kCode | 1u, handler = kHandler | 1u;
    std::memcpy(&flash[0], &sp, 4);
    std::memcpy(&flash[4], &reset, 4);
    for (size_t v = 2; v < 48; ++v) std::memcpy(&flash[4 * v], &handler, 4);
    flash[kHandler - sim::kFlashBase] = 0x70;  // BX LR
    flash[kHandler - sim::kFlashBase + 1] = 0x47;
    std::memcpy(&flash[kCode - sim::kFlashBase], code, size);
    sim::ElfImage image;
    image.entry = reset;
    image.segments.push_back({sim::kFlashBase, flash, static_cast<uint32_t>(flash.size())});
    return image;
}

}  // namespace

// The engine's own translation cache keeps a few blocks it never frees
// (inside the library, not in the code under test).
extern "C" const char* __lsan_default_suppressions() { return "leak:libunicorn.so\n"; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < kStateBytes + 2) return 0;
    const size_t code_size = std::min(kMaxCode, (size - kStateBytes) & ~size_t{1});
    std::string error;
    auto core = sim::M0Core::create(image_of(data + kStateBytes, code_size), error);
    if (!core) return 0;

    sim::CoreState state = core->state();
    for (size_t r = 0; r < 13; ++r) state.r[r] = register_value(word(data + 4 * r));
    state.msp = (sim::kRamBase + 0x1000u + (word(data + 52) & 0xFF8u)) & ~7u;  // a stack inside RAM
    state.r[13] = state.msp;
    state.r[14] = register_value(word(data + 56));
    const uint32_t misc = word(data + 60);
    state.xpsr = (misc & 0xF000'0000u) | (1u << 24);
    state.primask = misc & 1u;
    state.r[15] = kCode;
    core->set_state(state);
    // RAM holds the input's bytes over and over (data for the loads).
    std::vector<uint8_t> ram(sim::kRamSize);
    for (size_t i = 0; i < ram.size(); ++i) ram[i] = data[i % size];
    core->write_memory(sim::kRamBase, ram.data(), static_cast<uint32_t>(ram.size()));

    auto checker = sim::LockstepChecker::attach(*core, error);
    if (!checker) __builtin_trap();
    checker->compare_every_instruction(true);
    core->run_until(100 * sim::kPicosPerUs);  // 1,600 cycles at the reset clock
    checker->finish();
    if (checker->difference()) {
        std::fprintf(stderr, "%s\n", checker->difference()->c_str());
        __builtin_trap();
    }
    return 0;
}
