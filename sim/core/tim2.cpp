#include "tim2.h"

#include "chip.h"

namespace sim {

namespace {
constexpr uint32_t kCen = 1u << 0, kUdis = 1u << 1, kUrs = 1u << 2, kArpe = 1u << 7, kCkd = 3u << 8;
constexpr uint32_t kUif = 1u << 0, kCc2if = 1u << 2;
constexpr uint32_t kUie = 1u << 0, kCc2ie = 1u << 2;
constexpr uint32_t kOc2pe = 1u << 11;
constexpr uint32_t kCc2e = 1u << 4, kCc2p = 1u << 5;

uint32_t oc2m(uint32_t ccmr1) { return ((ccmr1 >> 12) & 7u) | (((ccmr1 >> 24) & 1u) << 3); }
}  // namespace

Tim2::Tim2(Chip& chip, ClockGate gate)
    : Peripheral(chip, "TIM2", kBase, 0x400, BusWidth::ApbReplicate,
                 {
                     // Up-counting edge-aligned only: OPM, DIR, CMS are not modelled.
                     {CR1, "CR1", 0, Access::ReadWrite, kCen | kUdis | kUrs | kArpe | kCkd},
                     {CR2, "CR2", 0, Access::ReadWrite, 0x00F8},  // master mode bits kept; TRGO drives nothing here
                     {SMCR, "SMCR", 0, Access::ReadWrite, 0},     // internal clock only
                     // Interrupts: update and channel-2 compare.
                     {DIER, "DIER", 0, Access::ReadWrite, kUie | kCc2ie},
                     {SR, "SR", 0, Access::Write0Clear, 0x1E5F},
                     {EGR, "EGR", 0, Access::WriteOnly, 0x0001},  // UG
                     // Channel 1 settings are kept; channel 2 in output mode.
                     {CCMR1, "CCMR1", 0, Access::ReadWrite, 0x0101'FFFFu},
                     {CCMR2, "CCMR2", 0, Access::ReadWrite, 0x0101'FFFFu},
                     {CCER, "CCER", 0, Access::ReadWrite, 0xBBBB},
                     {CNT, "CNT", 0, Access::ReadWrite},
                     {PSC, "PSC", 0, Access::ReadWrite, 0xFFFF},
                     {ARR, "ARR", 0xFFFF'FFFFu, Access::ReadWrite},
                     {CCR1, "CCR1", 0, Access::ReadWrite},
                     {CCR2, "CCR2", 0, Access::ReadWrite},
                     {CCR3, "CCR3", 0, Access::ReadWrite},
                     {CCR4, "CCR4", 0, Access::ReadWrite},
                     {DCR, "DCR", 0, Access::ReadWrite, 0},
                     {DMAR, "DMAR", 0, Access::ReadWrite, 0},
                     {OR1, "OR1", 0, Access::ReadWrite, 0},
                     {AF1, "AF1", 0, Access::ReadWrite, 0},
                     {TISEL, "TISEL", 0, Access::ReadWrite, 0},
                 },
                 gate),
      update_(chip.events(), [this](Picos when) { on_update(when); }),
      compare_(chip.events(), [this](Picos when) { on_compare(when); }),
      channel2_route_(chip.alternate_functions().add(kChannel2Pin, kChannel2Af, "TIM2_CH2",
                                                     [this] { return channel2_output(); })) {
    chip.on_clock_change([this] {
        if (!running()) return;
        const Picos now = chip_now();
        rebase(now, counter_at(now));
        schedule();
    });
}

Picos Tim2::chip_now() const { return chip_.now(); }

void Tim2::on_reset() {
    update_.cancel();
    compare_.cancel();
    base_time_ = 0;
    base_count_ = 0;
    psc_ = 0;
    arr_ = 0xFFFF'FFFFu;
    ccr2_ = 0;
    tick_ = 0;
    ref_ = false;
    chip_.alternate_output_changed(channel2_route_, chip_.now());  // CCER is back to 0: the pin is released
}

// The counter runs with CEN set and a non-zero auto-reload value.
bool Tim2::running() const { return (peek(CR1) & kCen) && arr_ != 0; }

Picos Tim2::tick() const { return period_of(chip_.clocks().timpclk) * (psc_ + 1); }

uint32_t Tim2::counter_at(Picos t) const {
    if (!running() || tick_ == 0) return base_count_;
    return base_count_ + static_cast<uint32_t>((t - base_time_) / tick_);
}

void Tim2::rebase(Picos t, uint32_t count) {
    base_time_ = t;
    base_count_ = count;
    tick_ = tick();
}

void Tim2::schedule() {
    update_.cancel();
    compare_.cancel();
    if (!running()) return;
    // Overflow: the count after ARR wraps to 0 (from above ARR it runs on to 2^32 first).
    const uint64_t to_wrap = base_count_ <= arr_ ? uint64_t{arr_} - base_count_ + 1 : (uint64_t{1} << 32) - base_count_;
    update_.arm(base_time_ + to_wrap * tick_);
    // Compare match: the count becomes equal to CCR2 within this period.
    if (ccr2_ > base_count_ && ccr2_ <= arr_) compare_.arm(base_time_ + uint64_t{ccr2_ - base_count_} * tick_);
}

// OC2REF for a counter value in the PWM modes, or the forced level.
bool Tim2::ref_at_count(uint32_t count) const {
    switch (oc2m(peek(CCMR1))) {
    case 4: return false;             // force inactive
    case 5: return true;              // force active
    case 6: return count < ccr2_;     // PWM mode 1: active while CNT < CCR2
    case 7: return !(count < ccr2_);  // PWM mode 2
    default: return ref_;             // frozen
    }
}

std::optional<bool> Tim2::channel2_output() const {
    const uint32_t ccer = peek(CCER);
    if (!(ccer & kCc2e)) return std::nullopt;
    return ref_ != ((ccer & kCc2p) != 0);
}

void Tim2::set_ref(bool ref, Picos when) {
    if (ref == ref_) return;
    ref_ = ref;
    if (peek(CCER) & kCc2e) chip_.alternate_output_changed(channel2_route_, when);
}

void Tim2::update_event() {
    psc_ = peek(PSC);
    arr_ = peek(ARR);
    if (peek(CCMR1) & kOc2pe) ccr2_ = peek(CCR2);
}

void Tim2::on_update(Picos when) {
    uint32_t& sr = reg(SR);
    if (!(peek(CR1) & kUdis)) {
        update_event();
        sr |= kUif;
    }
    // CCR2 = 0 matches as the count wraps to 0; CCR2 above ARR is flagged at the overflow.
    if (ccr2_ == 0 || ccr2_ > arr_) sr |= kCc2if;
    rebase(when, 0);
    set_ref(ref_at_count(0), when);
    update_interrupts();
    schedule();
}

void Tim2::on_compare(Picos when) {
    reg(SR) |= kCc2if;
    set_ref(ref_at_count(ccr2_), when);
    update_interrupts();
}

uint32_t Tim2::on_read(const RegisterInfo& info, uint32_t stored) {
    if (info.offset == CNT) return counter_at(chip_now());
    return stored;
}

void Tim2::on_write(const RegisterInfo& info, uint32_t old_value, uint32_t written) {
    const Picos now = chip_now();
    switch (info.offset) {
    case CR1: {
        const bool was = (old_value & kCen) != 0, is = (peek(CR1) & kCen) != 0;
        const uint32_t count = counter_at(now);
        if (!was && is) {
            rebase(now, base_count_);
            schedule();
        } else if (was && !is) {
            base_count_ = count;
            update_.cancel();
            compare_.cancel();
        }
        break;
    }
    case EGR:
        if (written & 1u) {
            // UG: restart the count and the prescaler, transfer the preloads,
            // and flag the update unless URS asks for overflows only.
            update_event();
            if (!(peek(CR1) & kUrs)) reg(SR) |= kUif;
            rebase(now, 0);
            set_ref(ref_at_count(0), now);
            schedule();
        }
        break;
    case CNT:
        rebase(now, peek(CNT));
        set_ref(ref_at_count(peek(CNT)), now);
        schedule();
        break;
    case ARR:
        if (!(peek(CR1) & kArpe)) {
            const uint32_t count = counter_at(now);
            arr_ = peek(ARR);
            rebase(now, count);
            schedule();
        }
        break;
    case CCR2:
        if (!(peek(CCMR1) & kOc2pe)) {
            const uint32_t count = counter_at(now);
            ccr2_ = peek(CCR2);
            rebase(now, count);
            set_ref(ref_at_count(count), now);
            schedule();
        }
        break;
    case CCMR1: {
        const uint32_t ccmr1 = peek(CCMR1);
        if ((ccmr1 >> 8) & 3u) fault("TIM2 channel 2 in input-capture mode is not modelled");
        const uint32_t m = oc2m(ccmr1);
        if (m != 0 && (m < 4 || m > 7)) fault("TIM2 OC2M mode " + std::to_string(m) + " is not modelled");
        set_ref(ref_at_count(counter_at(now)), now);
        break;
    }
    case CCER:
        if ((old_value ^ written) & (kCc2e | kCc2p)) chip_.alternate_output_changed(channel2_route_, now);
        break;
    default:
        break;
    }
}

void Tim2::update_interrupts() {
    chip_.exceptions().set_irq_line(kIrq, (peek(SR) & peek(DIER) & (kUif | kCc2if)) != 0);
}

}  // namespace sim
