#include "lockstep.h"

#include <unicorn/unicorn.h>

#include <cstdio>
#include <cstring>

#include "register_block.h"

namespace sim {

namespace {

constexpr uint64_t kNoExit = 0xFFFF'FFFCu;  // never executed: the engine's "until"

uint64_t mmio_read(uc_engine*, uint64_t offset, unsigned size, void* user) {
    auto* w = static_cast<std::pair<LockstepChecker*, uint32_t>*>(user);
    return w->first->engine_read(w->second + static_cast<uint32_t>(offset), size);
}

void mmio_write(uc_engine*, uint64_t offset, unsigned size, uint64_t value, void* user) {
    auto* w = static_cast<std::pair<LockstepChecker*, uint32_t>*>(user);
    w->first->engine_write(w->second + static_cast<uint32_t>(offset), size, static_cast<uint32_t>(value));
}

void memory_hook(uc_engine*, uc_mem_type type, uint64_t address, int size, int64_t value, void* user) {
    static_cast<LockstepChecker*>(user)->engine_memory(static_cast<uint32_t>(address), static_cast<unsigned>(size),
                                                       static_cast<uint32_t>(value), type == UC_MEM_WRITE);
}

// The peripheral windows the engine forwards to the checker.
struct Window {
    uint32_t base, size;
};
constexpr Window kWindows[] = {{0x4000'0000u, 0x10'0000u}, {0x5000'0000u, 0x1'0000u}, {0xE000'0000u, 0x10'0000u}};

constexpr const char* kRegisterNames[16] = {"r0", "r1", "r2",  "r3",  "r4", "r5", "r6", "r7",
                                            "r8", "r9", "r10", "r11", "r12", "sp", "lr", "pc"};

std::string access_text(const CoreAccess& a) {
    char text[96];
    std::snprintf(text, sizeof text, "%u-bit %s 0x%08X = 0x%08X", a.size * 8u, a.write ? "write to" : "read of", a.address, a.value);
    return text;
}

}  // namespace

std::unique_ptr<LockstepChecker> LockstepChecker::attach(M0Core& core, std::string& error) {
    std::unique_ptr<LockstepChecker> c(new LockstepChecker(core));
    if (!c->init(error)) return nullptr;
    core.set_tracer(c.get());
    c->state_set(core.state(), core.chip().ram());
    return c;
}

LockstepChecker::LockstepChecker(M0Core& core) : core_(core) {}

LockstepChecker::~LockstepChecker() {
    if (core_.tracer() == this) core_.set_tracer(nullptr);
    if (uc_) uc_close(uc_);
}

bool LockstepChecker::init(std::string& error) {
    if (uc_open(UC_ARCH_ARM, static_cast<uc_mode>(UC_MODE_THUMB | UC_MODE_MCLASS), &uc_) != UC_ERR_OK) {
        error = "lockstep: cannot open the CPU engine";
        return false;
    }
    uc_ctl_set_cpu_model(uc_, UC_CPU_ARM_CORTEX_M0);
    uint8_t* flash = core_.chip().flash().data();
    bool ok = uc_mem_map_ptr(uc_, kFlashBase, kFlashSize, UC_PROT_READ | UC_PROT_EXEC, flash) == UC_ERR_OK &&
              uc_mem_map_ptr(uc_, 0, kFlashSize, UC_PROT_READ | UC_PROT_EXEC, flash) == UC_ERR_OK &&
              uc_mem_map_ptr(uc_, kRamBase, kRamSize, UC_PROT_ALL, ram_.data()) == UC_ERR_OK;
    for (const Window& w : kWindows) {
        windows_.push_back(std::make_unique<std::pair<LockstepChecker*, uint32_t>>(this, w.base));
        ok = ok && uc_mmio_map(uc_, w.base, w.size, mmio_read, windows_.back().get(), mmio_write, windows_.back().get()) == UC_ERR_OK;
    }
    uc_hook hook;
    ok = ok && uc_hook_add(uc_, &hook, UC_HOOK_MEM_READ | UC_HOOK_MEM_WRITE, reinterpret_cast<void*>(memory_hook), this, 0,
                           kFlashSize - 1) == UC_ERR_OK;
    ok = ok && uc_hook_add(uc_, &hook, UC_HOOK_MEM_READ | UC_HOOK_MEM_WRITE, reinterpret_cast<void*>(memory_hook), this, kFlashBase,
                           kFlashBase + kFlashSize - 1) == UC_ERR_OK;
    ok = ok && uc_hook_add(uc_, &hook, UC_HOOK_MEM_READ | UC_HOOK_MEM_WRITE, reinterpret_cast<void*>(memory_hook), this, kRamBase,
                           kRamBase + kRamSize - 1) == UC_ERR_OK;
    if (!ok) error = "lockstep: cannot map the engine's memories";
    return ok;
}

// ------------------------------------------------------------------ state

void LockstepChecker::load_state(const CoreState& s) {
    // Thread mode first, so that CONTROL selects the stack; then the stacks,
    // the mode, and the rest.
    uint32_t v = 0;
    uc_reg_write(uc_, UC_ARM_REG_IPSR, &v);
    v = s.control;
    uc_reg_write(uc_, UC_ARM_REG_CONTROL, &v);
    uc_reg_write(uc_, UC_ARM_REG_MSP, &s.msp);
    uc_reg_write(uc_, UC_ARM_REG_PSP, &s.psp);
    v = s.xpsr & 0x3Fu;
    uc_reg_write(uc_, UC_ARM_REG_IPSR, &v);
    uc_reg_write(uc_, UC_ARM_REG_PRIMASK, &s.primask);
    v = s.xpsr & 0xF000'0000u;
    uc_reg_write(uc_, UC_ARM_REG_APSR_NZCV, &v);
    static constexpr int kLow[13] = {UC_ARM_REG_R0, UC_ARM_REG_R1, UC_ARM_REG_R2,  UC_ARM_REG_R3,  UC_ARM_REG_R4,
                                     UC_ARM_REG_R5, UC_ARM_REG_R6, UC_ARM_REG_R7,  UC_ARM_REG_R8,  UC_ARM_REG_R9,
                                     UC_ARM_REG_R10, UC_ARM_REG_R11, UC_ARM_REG_R12};
    for (int i = 0; i < 13; ++i) uc_reg_write(uc_, kLow[i], &s.r[static_cast<size_t>(i)]);
    uc_reg_write(uc_, UC_ARM_REG_LR, &s.r[14]);
    uc_reg_write(uc_, UC_ARM_REG_PC, &s.r[15]);
}

CoreState LockstepChecker::engine_state() const {
    CoreState s;
    static constexpr int kRegs[16] = {UC_ARM_REG_R0, UC_ARM_REG_R1, UC_ARM_REG_R2,  UC_ARM_REG_R3,  UC_ARM_REG_R4,  UC_ARM_REG_R5,
                                      UC_ARM_REG_R6, UC_ARM_REG_R7, UC_ARM_REG_R8,  UC_ARM_REG_R9,  UC_ARM_REG_R10, UC_ARM_REG_R11,
                                      UC_ARM_REG_R12, UC_ARM_REG_SP, UC_ARM_REG_LR, UC_ARM_REG_PC};
    for (int i = 0; i < 16; ++i) uc_reg_read(uc_, kRegs[i], &s.r[static_cast<size_t>(i)]);
    uint32_t xpsr = 0, ipsr = 0;
    uc_reg_read(uc_, UC_ARM_REG_XPSR, &xpsr);
    uc_reg_read(uc_, UC_ARM_REG_IPSR, &ipsr);
    s.xpsr = (xpsr & 0xF000'0000u) | (1u << 24) | (ipsr & 0x3Fu);
    uc_reg_read(uc_, UC_ARM_REG_MSP, &s.msp);
    uc_reg_read(uc_, UC_ARM_REG_PSP, &s.psp);
    uc_reg_read(uc_, UC_ARM_REG_PRIMASK, &s.primask);
    uc_reg_read(uc_, UC_ARM_REG_CONTROL, &s.control);
    s.primask &= 1u;
    s.control &= 3u;
    return s;
}

void LockstepChecker::state_set(const CoreState& state, const std::array<uint8_t, kRamSize>& ram) {
    if (difference_) return;
    ram_ = ram;
    load_state(state);
    // The engine's translations of RAM code may be stale.
    uc_ctl_remove_cache(uc_, kRamBase, uint64_t{kRamBase} + kRamSize);
    expected_.clear();
    block_start_ = state.r[15];
}

void LockstepChecker::ram_written(uint32_t offset, const uint8_t* bytes, unsigned size) {
    std::memcpy(ram_.data() + offset, bytes, size);
}

// ------------------------------------------------------------------ the comparison

void LockstepChecker::access(const CoreAccess& access) {
    if (!difference_) expected_.push_back(access);
}

void LockstepChecker::block_end(const CoreState& state, uint32_t instructions) {
    if (difference_) return;
    seen_.clear();
    replayed_ = 0;
    if (instructions > 0) {
        const uc_err err = uc_emu_start(uc_, block_start_ | 1u, kNoExit, 0, instructions);
        // A load of EXC_RETURN into PC in Handler mode ends the engine's run
        // with an exception (it has no exception return of its own).
        const bool returning = state.r[15] >= 0xF000'0000u && state.xpsr & 0x3Fu;
        if (err != UC_ERR_OK && !(returning && err == UC_ERR_EXCEPTION)) {
            differ(std::string("the engine stopped: ") + uc_strerror(err), state, engine_state());
            return;
        }
    }
    ++blocks_;
    instructions_ += instructions;
    CoreState engine = engine_state();
    if (state.r[15] >= 0xF000'0000u) engine.r[15] &= ~1u;  // the engine's PC at an exception return
    for (size_t i = 0; i < 16; ++i) {
        if (state.r[i] != engine.r[i]) return differ(std::string(kRegisterNames[i]) + " differs", state, engine);
    }
    if ((state.xpsr & 0xF000'003Fu) != (engine.xpsr & 0xF000'003Fu)) return differ("xPSR differs", state, engine);
    if (state.msp != engine.msp || state.psp != engine.psp) return differ("MSP or PSP differs", state, engine);
    if (state.primask != engine.primask || state.control != engine.control) return differ("PRIMASK or CONTROL differs", state, engine);
    const size_t n = std::max(expected_.size(), seen_.size());
    for (size_t i = 0; i < n; ++i) {
        const bool both = i < expected_.size() && i < seen_.size();
        const CoreAccess* b = i < expected_.size() ? &expected_[i] : nullptr;
        const CoreAccess* e = i < seen_.size() ? &seen_[i] : nullptr;
        if (both && b->address == e->address && b->size == e->size && b->write == e->write && b->value == e->value) continue;
        return differ("access " + std::to_string(i + 1) + " of the block: builtin " + (b ? access_text(*b) : "none") + ", unicorn " +
                          (e ? access_text(*e) : "none"),
                      state, engine);
    }
    if (blocks_ % ram_interval_ == 0 && std::memcmp(ram_.data(), core_.chip().ram().data(), kRamSize) != 0) {
        for (uint32_t i = 0; i < kRamSize; ++i) {
            if (ram_[i] != core_.chip().ram()[i])
                return differ("RAM differs first at " + hex32(kRamBase + i), state, engine);
        }
    }
    expected_.clear();
    block_start_ = state.r[15];
}

uint64_t LockstepChecker::engine_read(uint32_t address, unsigned size) {
    // A peripheral read: the value the builtin core read at this point of the block.
    for (size_t i = replayed_; i < expected_.size(); ++i) {
        const CoreAccess& a = expected_[i];
        if (a.address - kRamBase < kRamSize || a.address - kFlashBase < kFlashSize || a.address < kFlashSize) continue;
        replayed_ = i + 1;
        const CoreAccess seen{address, a.write || a.address != address || a.size != size ? 0u : a.value, static_cast<uint8_t>(size), false};
        seen_.push_back(seen);
        return seen.value;
    }
    seen_.push_back({address, 0, static_cast<uint8_t>(size), false});
    return 0;
}

void LockstepChecker::engine_write(uint32_t address, unsigned size, uint32_t value) {
    for (size_t i = replayed_; i < expected_.size(); ++i) {
        const CoreAccess& a = expected_[i];
        if (a.address - kRamBase < kRamSize || a.address - kFlashBase < kFlashSize || a.address < kFlashSize) continue;
        replayed_ = i + 1;
        break;
    }
    const uint32_t mask = size >= 4 ? 0xFFFF'FFFFu : (1u << (8 * size)) - 1;
    seen_.push_back({address, value & mask, static_cast<uint8_t>(size), true});
}

void LockstepChecker::engine_memory(uint32_t address, unsigned size, uint32_t value, bool write) {
    // RAM and flash: a read's value is what the memory holds before it.
    if (!write) {
        value = 0;
        if (address - kRamBase < kRamSize) std::memcpy(&value, ram_.data() + (address - kRamBase), std::min<size_t>(size, kRamSize - (address - kRamBase)));
        else if (address - kFlashBase < kFlashSize) std::memcpy(&value, core_.chip().flash().data() + (address - kFlashBase), size);
        else if (address < kFlashSize) std::memcpy(&value, core_.chip().flash().data() + address, size);
    }
    const uint32_t mask = size >= 4 ? 0xFFFF'FFFFu : (1u << (8 * size)) - 1;
    seen_.push_back({address, value & mask, static_cast<uint8_t>(size), write});
}

// ------------------------------------------------------------------ reports

std::string LockstepChecker::describe(const CoreState& s) const {
    std::string text;
    char item[32];
    for (size_t i = 0; i < 16; ++i) {
        std::snprintf(item, sizeof item, "%s%s=%08X", i ? " " : "", kRegisterNames[i], s.r[i]);
        text += item;
    }
    std::snprintf(item, sizeof item, " xpsr=%08X", s.xpsr);
    text += item;
    std::snprintf(item, sizeof item, " msp=%08X psp=%08X", s.msp, s.psp);
    text += item;
    std::snprintf(item, sizeof item, " primask=%u control=%u", s.primask, s.control);
    text += item;
    return text;
}

void LockstepChecker::differ(const std::string& what, const CoreState& builtin, const CoreState& engine) {
    difference_ = "lockstep: " + what + " after the block from " + hex32(block_start_) + " (" + std::to_string(blocks_) +
                  " blocks checked); builtin: " + describe(builtin) + "; unicorn: " + describe(engine);
}

}  // namespace sim
