/*
 * Models the core's own peripherals: SysTick, NVIC and SCB. SysTick does not step: it keeps a base
 * time, the count at that time and the tick length, works out the count when asked, and arms one
 * event for the next zero. NVIC and SCB are mostly register views onto the chip's exception state,
 * so reads are built from it and writes are passed on to it. The generic write has already stored
 * the word when on_write runs, so the hooks tidy up the stored copy afterwards.
 */
#include "system_control.h"

#include "chip.h"

namespace sim {

// ---------------------------------------------------------------- SysTick

namespace {
constexpr uint32_t kEnable = 1u << 0, kTickint = 1u << 1, kClksource = 1u << 2, kCountflag = 1u << 16;
constexpr uint32_t kMask24 = 0x00FF'FFFFu;
}  // namespace

SysTick::SysTick(Chip& chip)
    : Peripheral(chip, "SysTick", kBase, 0x10, BusWidth::WordOnly,
                 {
                     {CSR, "CSR", 0, Access::ReadWrite, kEnable | kTickint | kClksource | kCountflag, kCountflag},
                     {RVR, "RVR", 0, Access::ReadWrite, kMask24},
                     {CVR, "CVR", 0, Access::ReadWrite},
                     // TENMS as stated for the family; no reference clock skew.
                     {CALIB, "CALIB", 6500, Access::ReadOnly},
                 }),
      zero_(chip.events(), [this](Picos when) { on_zero(when); }) {
    chip.on_clock_change([this] {
        if (!running()) return;
        // The count up to now must be settled with the old tick_ before the new length replaces
        // it; the other way round, past time would be counted at the new rate.
        rebase(chip_now());
        tick_ = tick();
        schedule();
    });
}

Picos SysTick::chip_now() const { return chip_.now(); }

Picos SysTick::tick() const {
    const uint64_t hclk = chip_.clocks().hclk;
    // With CLKSOURCE clear the counter runs at an eighth of HCLK: 16 MHz gives 2 MHz.
    return period_of((peek(CSR) & kClksource) ? hclk : hclk / 8);
}

void SysTick::on_reset() {
    zero_.cancel();
    base_time_ = 0;
    base_value_ = 0;
}

// While stopped, CVR holds the frozen count; while running, the count follows from the whole ticks
// since base_time_, so t must not lie before it. With base 2 and RELOAD 3, ticks 0 to 7 give 2, 1,
// 0, 3, 2, 1, 0, 3.
uint32_t SysTick::value_at(Picos t) const {
    if (!running()) return peek(CVR) & kMask24;
    const uint64_t k = (t - base_time_) / tick_;
    const uint64_t v0 = base_value_;
    if (k <= v0) return static_cast<uint32_t>(v0 - k);
    const uint64_t reload = peek(RVR) & kMask24;
    if (reload == 0) return 0;  // RELOAD = 0: the counter stays at 0
    // The clock edge after zero loads RELOAD; the count then repeats every RELOAD + 1 edges.
    const uint64_t j = (k - v0 - 1) % (reload + 1);
    return static_cast<uint32_t>(reload - j);
}

void SysTick::rebase(Picos t) {
    const uint64_t k = (t - base_time_) / tick_;
    base_value_ = value_at(t);
    // Moves on by whole ticks only, so the started part of a tick is not lost: with a tick of 100
    // and 250 elapsed, the base advances by 200.
    base_time_ += k * tick_;
}

// Arms the event for the next arrival at zero, replacing an earlier one. A count of 5 needs 5
// ticks; a count of 0 with RELOAD 999 needs 1000. With both at 0 the counter never leaves zero, so
// nothing is armed.
void SysTick::schedule() {
    zero_.cancel();
    if (!running()) return;
    const uint64_t reload = peek(RVR) & kMask24;
    uint64_t k;
    if (base_value_ > 0) k = base_value_;
    else if (reload > 0) k = reload + 1;  // load on the next edge, then count down to zero
    else return;
    zero_.arm(base_time_ + k * tick_);
}

void SysTick::on_zero(Picos when) {
    // Reaching zero sets COUNTFLAG and, with TICKINT, pends the SysTick exception.
    reg(CSR) |= kCountflag;
    if (peek(CSR) & kTickint) chip_.exceptions().set_pending(exc::kSysTick);
    // Uses the event's own time, so successive periods join without drift.
    base_time_ = when;
    base_value_ = 0;
    schedule();
}

uint32_t SysTick::on_read(const RegisterInfo& info, uint32_t stored) {
    switch (info.offset) {
    case CSR:
        // The caller still gets the flag, because stored was copied before this line.
        reg(CSR) &= ~kCountflag;  // reading CSR clears COUNTFLAG
        return stored;
    case CVR:
        return value_at(chip_now());
    default:
        return stored;
    }
}

void SysTick::on_write(const RegisterInfo& info, uint32_t old_value, uint32_t) {
    const Picos now = chip_now();
    switch (info.offset) {
    case CSR: {
        // CSR already holds the new word, so the old enable bit has to come from old_value.
        const bool was = old_value & kEnable, is = running();
        if (!was && is) {
            tick_ = tick();
            base_time_ = now;
            // Counting goes on from the value kept in CVR. If that is 0, the first tick loads
            // RELOAD and no zero event fires at once.
            base_value_ = peek(CVR) & kMask24;
            schedule();
        } else if (was && !is) {
            // Freeze the count where it stands.
            const uint64_t k = (now - base_time_) / tick_;
            // value_at cannot be used here: running() is already false, so it would return the old
            // CVR instead of the live count. The formula is therefore repeated.
            uint32_t v = base_value_;
            const uint64_t reload = peek(RVR) & kMask24;
            if (k <= v) v = static_cast<uint32_t>(v - k);
            else v = reload == 0 ? 0 : static_cast<uint32_t>(reload - (k - v - 1) % (reload + 1));
            reg(CVR) = v;
            zero_.cancel();
        } else if (is && ((old_value ^ peek(CSR)) & kClksource)) {
            // Same order as on a clock change: settle the count with the old tick length, then
            // take the new one.
            rebase(now);
            tick_ = tick();
            schedule();
        }
        break;
    }
    case RVR:
        if (running()) {
            // A new RELOAD is used from the next reload on.
            rebase(now);
            schedule();
        }
        break;
    case CVR:
        // Any write clears the counter and COUNTFLAG, without an exception.
        reg(CVR) = 0;
        reg(CSR) &= ~kCountflag;
        if (running()) {
            // The tick phase restarts at the write, so the next zero comes RELOAD + 1 ticks later.
            base_time_ = now;
            base_value_ = 0;
            schedule();
        }
        break;
    default:
        break;
    }
}

// ---------------------------------------------------------------- NVIC

Nvic::Nvic(Chip& chip)
    : Peripheral(chip, "NVIC", kBase, 0x320, BusWidth::WordOnly,
                 {
                     {ISER, "ISER", 0, Access::ReadWrite},
                     {ICER, "ICER", 0, Access::ReadWrite},
                     {ISPR, "ISPR", 0, Access::ReadWrite},
                     {ICPR, "ICPR", 0, Access::ReadWrite},
                     {IPR0 + 0x00, "IPR0", 0, Access::ReadWrite},
                     {IPR0 + 0x04, "IPR1", 0, Access::ReadWrite},
                     {IPR0 + 0x08, "IPR2", 0, Access::ReadWrite},
                     {IPR0 + 0x0C, "IPR3", 0, Access::ReadWrite},
                     {IPR0 + 0x10, "IPR4", 0, Access::ReadWrite},
                     {IPR0 + 0x14, "IPR5", 0, Access::ReadWrite},
                     {IPR0 + 0x18, "IPR6", 0, Access::ReadWrite},
                     {IPR0 + 0x1C, "IPR7", 0, Access::ReadWrite},
                 }) {}

uint32_t Nvic::on_read(const RegisterInfo& info, uint32_t) {
    ExceptionState& ex = chip_.exceptions();
    switch (info.offset) {
    case ISER:
    case ICER: return ex.irq_enabled_mask();
    case ISPR:
    case ICPR: return ex.irq_pending_mask();
    default: {
        // Each IPR word covers four interrupts, lowest number in the lowest byte: IPR1 at offset 4
        // starts at IRQ 4.
        const int first = static_cast<int>((info.offset - IPR0)) + exc::kFirstIrq;
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(ex.priority_byte(first + i)) << (8 * i);
        return v;
    }
    }
}

void Nvic::on_write(const RegisterInfo& info, uint32_t, uint32_t written) {
    ExceptionState& ex = chip_.exceptions();
    for (int n = 0; n < 32; ++n) {
        // The bits of an IPR word are priorities, not one flag per interrupt, so they are handled
        // after the loop.
        if (info.offset >= IPR0) break;
        if (!((written >> n) & 1u)) continue;  // writing 0 has no effect
        switch (info.offset) {
        case ISER: ex.set_enabled(n, true); break;
        case ICER: ex.set_enabled(n, false); break;
        case ISPR: ex.set_pending(exc::irq(n)); break;
        case ICPR: ex.clear_pending(exc::irq(n)); break;
        default: break;
        }
    }
    if (info.offset >= IPR0) {
        const int first = static_cast<int>((info.offset - IPR0)) + exc::kFirstIrq;
        // Word-only access means all four bytes are in the written word, so the four priorities
        // are set together.
        for (int i = 0; i < 4; ++i) ex.set_priority(first + i, static_cast<uint8_t>(written >> (8 * i)));
    }
    // As a result peek() gives 0 for these registers; the live state is seen only through read().
    reg(info.offset) = 0;  // the state lives in the exception model
}

// ---------------------------------------------------------------- SCB

namespace {
constexpr uint32_t kNmipendset = 1u << 31, kPendsvset = 1u << 28, kPendsvclr = 1u << 27, kPendstset = 1u << 26,
                   kPendstclr = 1u << 25;
}

Scb::Scb(Chip& chip)
    : Peripheral(chip, "SCB", kBase, 0x30, BusWidth::WordOnly,
                 {
                     {CPUID, "CPUID", 0x410C'C601u, Access::ReadOnly},
                     {ICSR, "ICSR", 0, Access::ReadWrite, kNmipendset | kPendsvset | kPendsvclr | kPendstset | kPendstclr | 0x007F'F1FFu,
                      0x007F'F1FFu},
                     {VTOR, "VTOR", 0, Access::ReadWrite, 0xFFFF'FF80u},
                     {AIRCR, "AIRCR", 0xFA05'0000u, Access::ReadWrite, 0xFFFF'0006u},
                     // SLEEPDEEP and SEVONPEND are kept; SLEEPONEXIT is not modelled.
                     {SCR, "SCR", 0, Access::ReadWrite, 0x14},
                     {CCR, "CCR", 0x0000'0208u, Access::ReadOnly},
                     {SHPR2, "SHPR2", 0, Access::ReadWrite, 0xC000'0000u},
                     {SHPR3, "SHPR3", 0, Access::ReadWrite, 0xC0C0'0000u},
                 }) {}

// ICSR and the priority registers are put together from the live exception state, not from stored
// values.
uint32_t Scb::on_read(const RegisterInfo& info, uint32_t stored) {
    ExceptionState& ex = chip_.exceptions();
    switch (info.offset) {
    case ICSR: {
        uint32_t v = 0;
        if (ex.pending(exc::kNmi)) v |= kNmipendset;
        if (ex.pending(exc::kPendSv)) v |= kPendsvset;
        if (ex.pending(exc::kSysTick)) v |= kPendstset;
        if (ex.irq_pending_mask() != 0) v |= 1u << 22;
        v |= static_cast<uint32_t>(ex.highest_pending()) << 12;
        v |= static_cast<uint32_t>(ex.current_exception) & 0x1FFu;
        return v;
    }
    // Reads return a fixed word whose top half differs from the 0x05FA key a write needs, so
    // writing back a read value has no effect.
    case AIRCR: return 0xFA05'0000u;
    case SHPR2: return static_cast<uint32_t>(ex.priority_byte(exc::kSvCall)) << 24;
    case SHPR3:
        return (static_cast<uint32_t>(ex.priority_byte(exc::kPendSv)) << 16) |
               (static_cast<uint32_t>(ex.priority_byte(exc::kSysTick)) << 24);
    default: return stored;
    }
}

void Scb::on_write(const RegisterInfo& info, uint32_t, uint32_t written) {
    ExceptionState& ex = chip_.exceptions();
    switch (info.offset) {
    case ICSR:
        if (written & kNmipendset) ex.set_pending(exc::kNmi);
        if (written & kPendsvset) ex.set_pending(exc::kPendSv);
        // Clear comes after set, so a write with both PendSV bits leaves it not pending; SysTick
        // works the same way.
        if (written & kPendsvclr) ex.clear_pending(exc::kPendSv);
        if (written & kPendstset) ex.set_pending(exc::kSysTick);
        if (written & kPendstclr) ex.clear_pending(exc::kSysTick);
        reg(ICSR) = 0;
        break;
    case AIRCR:
        // 0x05FA0004 carries the key and requests a reset; 0x00000004 does nothing.
        if ((written >> 16) != 0x05FAu) break;  // without the key the write is ignored
        if (written & (1u << 2)) chip_.request_system_reset();  // carried out by the core (Chip::request_system_reset)
        if (written & (1u << 1)) fault("SCB.AIRCR: VECTCLRACTIVE is for debuggers only");
        break;
    // Only the top two bits of each priority byte are implemented, so the generic write has
    // already refused values other than 0x00, 0x40, 0x80 and 0xC0.
    case SHPR2: ex.set_priority(exc::kSvCall, static_cast<uint8_t>(written >> 24)); break;
    case SHPR3:
        ex.set_priority(exc::kPendSv, static_cast<uint8_t>(written >> 16));
        ex.set_priority(exc::kSysTick, static_cast<uint8_t>(written >> 24));
        break;
    default: break;
    }
}

}  // namespace sim
