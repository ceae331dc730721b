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

void LockstepChecker::compare_every_instruction(bool on) {
    every_instruction_ = on;
    core_.set_trace_every_instruction(on);
    if (on) ram_interval_ = 1;
}

void LockstepChecker::block_end(const CoreState& state, uint32_t instructions, End end) {
    if (difference_) return;
    seen_.clear();
    replayed_ = 0;
    // The engine sleeps in nothing: a run that ends in WFI or WFE runs
    // without it, and the engine goes on after it.
    const uint32_t run = end == End::Sleep && instructions > 0 ? instructions - 1 : instructions;
    if (run > 0) {
        const uc_err err = uc_emu_start(uc_, block_start_ | 1u, kNoExit, 0, run);
        // SVC, and a load of EXC_RETURN into PC in Handler mode, end the
        // engine's run with an exception (it has no exception model).
        const bool ends_in_exception = end == End::Exception || end == End::Return;
        // The engine looks at the next instruction before it stops: a jump
        // to where there is no code fails there, as an unmapped fetch or (in
        // the regions the architecture does not execute from) an exception;
        // the builtin core faults on the fetch when it goes on.
        uint32_t pc = 0;
        uc_reg_read(uc_, UC_ARM_REG_PC, &pc);
        const uint32_t next = state.r[15];
        const bool code = next - kFlashBase < kFlashSize || next < kFlashSize || next - kRamBase < kRamSize;
        const bool next_fetch = err != UC_ERR_OK && pc == next && !code;
        // The engine stops after YIELD and WFE (reporting an invalid
        // instruction, its PC past them); one of those as the last
        // instruction compared on its own goes on as a NOP would.
        uint16_t last = 0;
        if (const uint32_t at = pc - 2 - kFlashBase; at <= kFlashSize - 2) std::memcpy(&last, core_.chip().flash().data() + at, 2);
        const bool hint = err == UC_ERR_INSN_INVALID && run == 1 && pc == block_start_ + 2 && (last == 0xBF10u || last == 0xBF20u);
        if (err != UC_ERR_OK && !(ends_in_exception && err == UC_ERR_EXCEPTION) && !next_fetch && !hint) {
            differ(std::string("the engine stopped: ") + uc_strerror(err), state, engine_state());
            return;
        }
    }
    ++blocks_;
    instructions_ += instructions;
    CoreState engine = engine_state();
    // The engine keeps CONTROL bits above SPSEL and nPRIV that ARMv6-M does
    // not have (and MRS would read them): they go, as on the chip.
    uint32_t control = 0;
    uc_reg_read(uc_, UC_ARM_REG_CONTROL, &control);
    if (control & ~3u) {
        control &= 3u;
        uc_reg_write(uc_, UC_ARM_REG_CONTROL, &control);
    }
    // Unprivileged, the engine reads both stack pointers as 0 (as MRS does):
    // only the one in use is compared then.
    if ((control & 1u) && !(engine.xpsr & 0x3Fu)) {
        engine.msp = state.msp;
        engine.psp = state.psp;
        ((control & 2u) ? engine.psp : engine.msp) = engine.r[13];
    }
    if (end == End::Return) engine.r[15] = (engine.r[15] | 1u) == (state.r[15] | 1u) ? state.r[15] : engine.r[15];
    if (end == End::Exception || end == End::Sleep) {
        engine.r[15] = state.r[15];  // (the engine's PC after an SVC is its own affair)
        uc_reg_write(uc_, UC_ARM_REG_PC, &state.r[15]);
    }
    if (every_instruction_ && instructions == 1) {
        // MRS Rd, CONTROL: the engine reads bits above SPSEL and nPRIV that
        // ARMv6-M does not have.
        uint16_t hw[2] = {};
        if (block_start_ - kFlashBase + 4 <= kFlashSize) std::memcpy(hw, core_.chip().flash().data() + (block_start_ - kFlashBase), 4);
        const unsigned rd = (hw[1] >> 8) & 0xFu;
        if (hw[0] == 0xF3EFu && (hw[1] & 0xF0FFu) == 0x8014u && rd < 13) {
            engine.r[rd] &= 3u;
            static constexpr int kLow[13] = {UC_ARM_REG_R0, UC_ARM_REG_R1, UC_ARM_REG_R2,  UC_ARM_REG_R3,  UC_ARM_REG_R4,
                                             UC_ARM_REG_R5, UC_ARM_REG_R6, UC_ARM_REG_R7,  UC_ARM_REG_R8,  UC_ARM_REG_R9,
                                             UC_ARM_REG_R10, UC_ARM_REG_R11, UC_ARM_REG_R12};
            uc_reg_write(uc_, kLow[rd], &engine.r[rd]);
        }
    }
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

void LockstepChecker::finish() {
    if (difference_ || !every_instruction_ || !core_.chip().faulted()) return;
    // The faults the engine must share; the others are the builtin core's
    // own checks (peripherals, exceptions, the stack) or a known difference
    // (an unaligned access).
    // (The engine runs the Thumb-2 encodings of ARMv7-M that ARMv6-M does
    // not have: every 32-bit one, and the 16-bit IT, CBZ, CBNZ and CPS with
    // other flags than I. Those undefined instructions are not shared either.)
    const std::string& fault = core_.chip().fault_message();
    const std::string prefix = "undefined instruction 0x";
    bool undefined_16 = false;
    if (fault.rfind(prefix, 0) == 0 && fault.compare(prefix.size() + 4, 2, " (") == 0) {
        const auto hw = static_cast<uint16_t>(std::stoul(fault.substr(prefix.size(), 4), nullptr, 16));
        const bool it = (hw & 0xFF00u) == 0xBF00u && (hw & 0xFu) != 0;
        const bool compare_and_branch = (hw & 0xF500u) == 0xB100u;
        const bool cps_other = (hw & 0xFFE0u) == 0xB660u;  // CPS with other flags than I alone
        const bool setend = (hw & 0xFFF7u) == 0xB650u;     // (ARMv6's, which the engine runs as a NOP)
        undefined_16 = !it && !compare_and_branch && !cps_other && !setend;
    }
    const bool shared = undefined_16 || fault.rfind("instruction fetch from", 0) == 0 ||
                        fault.find(" to flash at ") != std::string::npos || fault.find("unmapped address") != std::string::npos ||
                        fault.rfind("BKPT", 0) == 0;
    if (!shared) return;
    seen_.clear();
    replayed_ = 0;
    const uc_err err = uc_emu_start(uc_, block_start_ | 1u, kNoExit, 0, 1);
    if (err == UC_ERR_OK) {
        const CoreState s = core_.state();
        differ("the builtin core faults (" + fault + "), the engine runs on", s, engine_state());
    }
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
