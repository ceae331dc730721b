/*
 * Backs the debug registers with live halt, breakpoint and watchpoint state. A debugger's DHCSR
 * write moves the core in or out of debug state at once, while the core reports its own stops
 * through core_stopped() and catch_reset(); both routes meet in enter_debug_state(), which keeps
 * the halted flag, C_HALT and DFSR in step. Register transfers go through callbacks that
 * connect_core() must have set. The two comparator units decode their registers afresh on each
 * query, and a write to them notifies a listener, which can then ask for the new list.
 */
#include "debug_registers.h"

#include "chip.h"

namespace sim {

// Selector 19 is refused although the callback is asked for number 19: there it means PRIMASK and
// 20 means CONTROL, which a debugger sees only packed together as selector 20. CONTROL 2 with
// PRIMASK 1 reads as 0x0200'0001.
std::optional<uint32_t> read_selected_register(uint32_t regsel, const std::function<uint32_t(int)>& read) {
    if (regsel <= 18) return read(static_cast<int>(regsel));
    if (regsel == 20) return ((read(20) & 3u) << 24) | (read(19) & 1u);
    return std::nullopt;
}

// Mirrors read_selected_register(). For selector 20 only bits 25:24 and bit 0 of the value reach
// the core, the rest are dropped. False means nothing was written.
bool write_selected_register(uint32_t regsel, uint32_t value, const std::function<void(int, uint32_t)>& write) {
    if (regsel <= 18) {
        write(static_cast<int>(regsel), value);
        return true;
    }
    if (regsel != 20) return false;
    write(19, value & 1u);
    write(20, (value >> 24) & 3u);
    return true;
}

// ---------------------------------------------------------------- CoreDebug

using namespace dhcsr;

CoreDebug::CoreDebug(Chip& chip)
    : Peripheral(chip, "CoreDebug", kBase, 0xD0, BusWidth::WordOnly,
                 {
                     {DFSR, "DFSR", 0, Access::Write1Clear, 0x1F},
                     {DHCSR, "DHCSR", 0, Access::ReadWrite},
                     {DCRSR, "DCRSR", 0, Access::WriteOnly, 0x0001'001F},
                     {DCRDR, "DCRDR", 0, Access::ReadWrite},
                     {DEMCR, "DEMCR", 0, Access::ReadWrite, demcr::kVcCorereset | demcr::kVcHarderr | demcr::kDwtena},
                 }) {}

// Only the four control bits come from storage; the status bits are rebuilt on each read. With a
// debugger attached, a running core gives 0x0101'0001 and a halted one 0x0003'0003, if no reset is
// pending.
uint32_t CoreDebug::on_read(const RegisterInfo& info, uint32_t stored) {
    if (info.offset != DHCSR) return stored;
    uint32_t value = (stored & 0xFu) | kRegrdy;  // a register transfer is done at once
    if (halted_) value |= kSHalt;
    else value |= kRetire;
    if (locked_up_) value |= kLockup;
    if (reset_seen_) value |= kResetSt;
    reset_seen_ = false;  // sticky until read
    return value;
}

void CoreDebug::on_write(const RegisterInfo& info, uint32_t old_value, uint32_t written) {
    switch (info.offset) {
    case DHCSR: {
        // The register already holds the written value here, so a refused write has to put the old
        // one back.
        uint32_t& dhcsr = reg(DHCSR);
        // Only a debugger writes it, and only with the key.
        if (!chip_.debugger_access() || (written & 0xFFFF'0000u) != kKey) {
            dhcsr = old_value;
            return;
        }
        dhcsr = written & 0xFu;
        // Without C_DEBUGEN the other control bits count for nothing: 0xA05F'0002 does not halt,
        // it detaches and leaves DHCSR at 0.
        if (!(dhcsr & kDebugen)) {
            attach(false);
            return;
        }
        if (dhcsr & kHalt) {
            if (!halted_) enter_debug_state(HaltReason::Interrupted);
        } else if (halted_) {
            // Must come before the step flag is set, as it clears that flag. 0xA05F'0005 on a
            // halted core therefore resumes it with one step pending; on a running core C_STEP is
            // stored but requests nothing.
            leave_debug_state();
            step_pending_ = dhcsr & kStep;
        }
        break;
    }
    case DCRSR: {
        if (!halted_) return;  // transfers need debug state
        const uint32_t regsel = written & 0x1Fu;
        // Bit 16 gives the direction: set copies DCRDR into the core, so DCRDR must be written
        // first; clear copies the core register into DCRDR. The callbacks are tested before use
        // because calling an empty std::function throws. A failed read leaves DCRDR as it was.
        const bool ok = (written & (1u << 16)) ? (write_core_ && write_selected_register(regsel, peek(DCRDR), write_core_))
                                               : read_core_ && [&] {
                                                     const auto v = read_selected_register(regsel, read_core_);
                                                     if (v) reg(DCRDR) = *v;
                                                     return v.has_value();
                                                 }();
        if (!ok) fault("DCRSR.REGSEL " + std::to_string(regsel) + " is no register of this core");
        break;
    }
    default: break;
    }
}

// Sets C_HALT itself, since a breakpoint halts the core without any DHCSR write; a later write
// with C_HALT clear then resumes it. DFSR bits are added to those already there, so causes pile up
// until the debugger clears them. A finished step is recorded as HALTED, through the default case.
void CoreDebug::enter_debug_state(HaltReason why) {
    halted_ = true;
    step_pending_ = false;
    locked_up_ = false;  // a halt takes the core out of lock-up
    reg(DHCSR) |= kHalt;
    uint32_t& fsr = reg(DFSR);
    switch (why) {
    case HaltReason::Breakpoint: fsr |= dfsr::kBkpt; break;
    case HaltReason::Watchpoint: fsr |= dfsr::kDwttrap; break;
    case HaltReason::VectorCatch: fsr |= dfsr::kVcatch; break;
    default: fsr |= dfsr::kHalted; break;
    }
}

// Other reasons leave the state alone; a halt asked for through DHCSR has already entered debug
// state in on_write().
void CoreDebug::core_stopped(HaltReason why) {
    switch (why) {
    case HaltReason::Breakpoint:
    case HaltReason::Watchpoint:
    case HaltReason::Step:
    case HaltReason::VectorCatch: enter_debug_state(why); break;
    default: break;
    }
}

bool CoreDebug::catch_reset() {
    if (!vector_catch()) return false;
    enter_debug_state(HaltReason::VectorCatch);
    return true;
}

void CoreDebug::leave_debug_state() {
    halted_ = false;
    step_pending_ = false;
    reg(DHCSR) &= ~kHalt;
}

// Overwrites the lock-up flag, so a good reset ends an earlier lock-up. Entering debug state
// clears the flag too, so a vector catch after this call leaves the core halted, not locked up.
void CoreDebug::reset_done(bool locked_up) {
    reset_seen_ = true;
    locked_up_ = locked_up;
}

// Detaching leaves DEMCR untouched, but vector_catch() also requires C_DEBUGEN, so a leftover
// catch bit cannot halt a core with no debugger.
void CoreDebug::attach(bool on) {
    if (on) {
        reg(DHCSR) |= kDebugen;
        return;
    }
    reg(DHCSR) = 0;
    halted_ = false;
    step_pending_ = false;
}

// ---------------------------------------------------------------- FPB

namespace {
constexpr uint32_t kFpEnable = 1u << 0, kFpKey = 1u << 1;
constexpr uint32_t kFpNumCode = 4u << 4;  // NUM_CODE[3:0] in bits 7:4
}  // namespace

Fpb::Fpb(Chip& chip)
    : ComparatorUnit(chip, "FPB", kBase, 0x18, BusWidth::WordOnly,
                 {
                     {CTRL, "FP_CTRL", 0, Access::ReadWrite, kFpEnable | kFpKey},
                     {REMAP, "FP_REMAP", 0, Access::ReadOnly},
                     {COMP0, "FP_COMP0", 0, Access::ReadWrite, 0xDFFF'FFFDu},
                     {COMP0 + 4, "FP_COMP1", 0, Access::ReadWrite, 0xDFFF'FFFDu},
                     {COMP0 + 8, "FP_COMP2", 0, Access::ReadWrite, 0xDFFF'FFFDu},
                     {COMP0 + 12, "FP_COMP3", 0, Access::ReadWrite, 0xDFFF'FFFDu},
                 }) {}

// Reads 0x40 when off and 0x41 when on; KEY never reads back.
uint32_t Fpb::on_read(const RegisterInfo& info, uint32_t stored) {
    return info.offset == CTRL ? kFpNumCode | (stored & kFpEnable) : stored;
}

void Fpb::on_write(const RegisterInfo& info, uint32_t old_value, uint32_t written) {
    // FP_CTRL takes ENABLE only with KEY set.
    if (info.offset == CTRL) reg(CTRL) = (written & kFpKey) ? written & kFpEnable : old_value;
    // Comes after FP_CTRL has settled, so a listener calling breakpoints() sees the final state.
    changed();
}

std::vector<uint32_t> Fpb::breakpoints() const {
    std::vector<uint32_t> out;
    if (!(peek(CTRL) & kFpEnable)) return out;
    for (int n = 0; n < kComparators; ++n) {
        const uint32_t comp = peek(COMP0 + 4u * static_cast<uint32_t>(n));
        if (!(comp & 1u)) continue;
        // 0x4800'0101 yields 0x0800'0100 alone; 0xC800'0101 yields 0x0800'0100 and 0x0800'0102.
        // With the top two bits 00 an enabled comparator yields nothing.
        const uint32_t word = comp & 0x1FFF'FFFCu;
        const uint32_t replace = comp >> 30;  // 01 lower halfword, 10 upper, 11 both
        if (replace & 1u) out.push_back(word);
        if (replace & 2u) out.push_back(word + 2);
    }
    return out;
}

// Returns the union of old and new, not the difference: held {A, B} with {B, C} now set returns
// {A, B, C} and leaves held as {B, C}. The caller must pass the same set each time, or removed
// breakpoints are missed.
std::set<uint32_t> Fpb::update(std::set<uint32_t>& held) const {
    const std::vector<uint32_t> now = breakpoints();
    std::set<uint32_t> touched = std::move(held);
    held = std::set<uint32_t>(now.begin(), now.end());
    touched.insert(now.begin(), now.end());
    return touched;
}

// ---------------------------------------------------------------- DWT

namespace {
constexpr uint32_t kMatched = 1u << 24;
uint32_t comparator(int n) { return 0x10u * static_cast<uint32_t>(n); }
}  // namespace

Dwt::Dwt(Chip& chip)
    : ComparatorUnit(chip, "DWT", kBase, 0x1000, BusWidth::WordOnly,
                 {
                     {CTRL, "DWT_CTRL", static_cast<uint32_t>(kComparators) << 28, Access::ReadOnly},
                     {PCSR, "DWT_PCSR", 0, Access::ReadOnly},
                     {COMP0, "DWT_COMP0", 0, Access::ReadWrite},
                     {MASK0, "DWT_MASK0", 0, Access::ReadWrite, 0x1F},
                     {FUNCTION0, "DWT_FUNCTION0", 0, Access::ReadWrite, 0xFu | kMatched, kMatched},
                     {COMP0 + 0x10, "DWT_COMP1", 0, Access::ReadWrite},
                     {MASK0 + 0x10, "DWT_MASK1", 0, Access::ReadWrite, 0x1F},
                     {FUNCTION0 + 0x10, "DWT_FUNCTION1", 0, Access::ReadWrite, 0xFu | kMatched, kMatched},
                     // Not on this architecture's DWT: reads 0, which tells a debugger so.
                     {DEVARCH, "DWT_DEVARCH", 0, Access::ReadOnly},
                 }) {}

uint32_t Dwt::on_read(const RegisterInfo& info, uint32_t stored) {
    // `stored` was taken before this, so the reader still sees MATCHED once.
    if (info.offset == FUNCTION0 || info.offset == FUNCTION0 + 0x10) reg(info.offset) &= ~kMatched;  // cleared by the read
    return stored;
}

void Dwt::on_write(const RegisterInfo& info, uint32_t, uint32_t written) {
    if (info.offset == FUNCTION0 || info.offset == FUNCTION0 + 0x10) {
        const uint32_t function = written & 0xFu;
        if (function != 0 && (function < 5 || function > 7)) {
            // Turns the comparator off but keeps MATCHED, so watchpoints() never meets an
            // unsupported function.
            reg(info.offset) &= kMatched;
            fault(register_name(info.offset) + " = " + std::to_string(function) +
                  ": only data watchpoints (5 read, 6 write, 7 access) are modelled");
        }
    }
    changed();
}

std::vector<Dwt::Watch> Dwt::watchpoints() const {
    std::vector<Watch> out;
    for (int n = 0; n < kComparators; ++n) {
        const uint32_t function = peek(FUNCTION0 + comparator(n)) & 0xFu;
        if (function < 5) continue;
        // The mask counts ignored low address bits: 2 gives 4 bytes, and a comparator of
        // 0x2000'0006 then watches from 0x2000'0004. The 5-bit limit keeps the shift below 32.
        const uint32_t length = 1u << (peek(MASK0 + comparator(n)) & 0x1Fu);
        const WatchKind kind = function == 5 ? WatchKind::Read : function == 6 ? WatchKind::Write : WatchKind::Access;
        out.push_back({peek(COMP0 + comparator(n)) & ~(length - 1), length, kind});
    }
    return out;
}

void Dwt::matched(uint32_t address) {
    for (int n = 0; n < kComparators; ++n) {
        const uint32_t function = peek(FUNCTION0 + comparator(n)) & 0xFu;
        const uint32_t length = 1u << (peek(MASK0 + comparator(n)) & 0x1Fu);
        const uint32_t start = peek(COMP0 + comparator(n)) & ~(length - 1);
        // The unsigned subtraction checks both ends at once: for 4 bytes from 0x2000'0004, address
        // 0x2000'0007 gives 3 and matches, while 0x2000'0003 wraps to 0xFFFF'FFFF and does not.
        // Overlapping comparators are both marked.
        if (function >= 5 && address - start < length) reg(FUNCTION0 + comparator(n)) |= kMatched;
    }
}

// ---------------------------------------------------------------- DBGMCU

Dbgmcu::Dbgmcu(Chip& chip)
    : Peripheral(chip, "DBGMCU", kBase, 0x400, BusWidth::ApbReplicate,
                 {
                     {IDCODE, "IDCODE", kIdcode, Access::ReadOnly},
                     // DBG_STOP 1, DBG_STANDBY 2.
                     {CR, "CR", 0, Access::ReadWrite, 0x6},
                     // TIM2 0, TIM3 1, RTC 10, WWDG 11, IWDG 12, I2C1 21, LPTIM2 30, LPTIM1 31.
                     {APB_FZ1, "APB_FZ1", 0, Access::ReadWrite, 0xC020'1C03u},
                     // TIM1 11, TIM14 15, TIM16 16, TIM17 17.
                     {APB_FZ2, "APB_FZ2", 0, Access::ReadWrite, 0x0003'8800u},
                 }) {}

}  // namespace sim
