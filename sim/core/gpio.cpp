#include "gpio.h"

#include "chip.h"
#include "exti.h"

namespace sim {

namespace {
std::vector<RegisterInfo> gpio_registers(char port) {
    const bool a = port == 'A';
    return {
        {Gpio::MODER, "MODER", a ? 0xEBFF'FFFFu : 0xFFFF'FFFFu, Access::ReadWrite},
        {Gpio::OTYPER, "OTYPER", 0, Access::ReadWrite, 0xFFFF},
        {Gpio::OSPEEDR, "OSPEEDR", a ? 0x0C00'0000u : 0u, Access::ReadWrite},
        {Gpio::PUPDR, "PUPDR", a ? 0x2400'0000u : 0u, Access::ReadWrite},
        {Gpio::IDR, "IDR", 0, Access::ReadOnly},
        {Gpio::ODR, "ODR", 0, Access::ReadWrite, 0xFFFF},
        {Gpio::BSRR, "BSRR", 0, Access::WriteOnly},
        {Gpio::LCKR, "LCKR", 0, Access::ReadWrite, 0},  // pin locking is not modelled
        {Gpio::AFRL, "AFRL", 0, Access::ReadWrite},
        {Gpio::AFRH, "AFRH", 0, Access::ReadWrite},
        {Gpio::BRR, "BRR", 0, Access::WriteOnly, 0xFFFF},
    };
}
}  // namespace

Gpio::Gpio(Chip& chip, char port, ClockGate gate)
    : Peripheral(chip, std::string("GPIO") + port, base_of(port), 0x400, BusWidth::Any, gpio_registers(port), gate),
      port_(port) {
    on_reset();
}

void Gpio::on_reset() {
    masks_valid_ = false;
    applied_latch_ = 0;
    levels_ = 0;
    chip_driven_ = 0;
    for (int p = 0; p < 16; ++p)
        if (undriven_level(p)) levels_ |= static_cast<uint16_t>(1u << p);
}

std::optional<bool> Gpio::chip_drive(int pin) const {
    const uint32_t mode = (peek(MODER) >> (2 * pin)) & 3u;
    bool out;
    if (mode == 1) {
        out = (peek(ODR) >> pin) & 1u;
    } else if (mode == 2) {
        // An alternate function with no model behind it drives nothing.
        const AlternateFunctions::Output* source = alternate_output(pin);
        if (source == nullptr) return std::nullopt;
        const std::optional<bool> level = (*source)();
        if (!level) return std::nullopt;
        out = *level;
    } else {
        return std::nullopt;
    }
    if (out && ((peek(OTYPER) >> pin) & 1u)) return std::nullopt;  // open drain releases the line
    return out;
}

const AlternateFunctions::Output* Gpio::alternate_output(int pin) const {
    if (masks_valid_) return alternate_[static_cast<size_t>(pin)];
    const uint32_t afr = pin < 8 ? peek(AFRL) : peek(AFRH);
    return chip_.alternate_functions().find(Pin{port_, pin}, (afr >> (4 * (pin % 8))) & 0xFu);
}

bool Gpio::driven_by_chip(int pin) const { return chip_drive(pin).has_value(); }

bool Gpio::undriven_level(int pin) const {
    if (external_[static_cast<size_t>(pin)]) return *external_[static_cast<size_t>(pin)];
    const uint32_t pull = (peek(PUPDR) >> (2 * pin)) & 3u;
    if (pull == 1) return true;
    if (pull == 2) return false;
    // A floating pin reads its external pull-up if the board has one, else low.
    return (board_pull_ups_ >> pin) & 1u;
}

void Gpio::rebuild_masks() {
    const uint32_t moder = peek(MODER);
    output_mask_ = alternate_mask_ = undriven_levels_ = analog_mask_ = 0;
    for (int p = 0; p < 16; ++p) {
        const uint16_t bit = static_cast<uint16_t>(1u << p);
        const uint32_t mode = (moder >> (2 * p)) & 3u;
        alternate_[static_cast<size_t>(p)] = mode == 2 ? alternate_output(p) : nullptr;
        if (mode == 1) output_mask_ |= bit;
        if (mode == 3) analog_mask_ |= bit;
        if (alternate_[static_cast<size_t>(p)] != nullptr) alternate_mask_ |= bit;
        if (undriven_level(p)) undriven_levels_ |= bit;
    }
    open_drain_mask_ = static_cast<uint16_t>(peek(OTYPER));
    push_pull_mask_ = static_cast<uint16_t>(output_mask_ & ~open_drain_mask_);
    masks_valid_ = true;
    sample_alternates();
}

void Gpio::sample_alternates() {
    alternate_driven_ = alternate_levels_ = 0;
    for (uint16_t af = alternate_mask_; af != 0; af &= static_cast<uint16_t>(af - 1)) {
        const int p = __builtin_ctz(af);
        const std::optional<bool> d = chip_drive(p);
        if (!d) continue;
        alternate_driven_ |= static_cast<uint16_t>(1u << p);
        if (*d) alternate_levels_ |= static_cast<uint16_t>(1u << p);
    }
}

void Gpio::recompute(Picos when, bool report) {
    if (!masks_valid_) rebuild_masks();
    const uint16_t odr = applied_latch_;
    // Outputs drive their latch value, except an open-drain output at 1.
    const uint16_t driven = output_mask_ & static_cast<uint16_t>(~(open_drain_mask_ & odr));
    uint16_t next = static_cast<uint16_t>((odr & driven) | (undriven_levels_ & ~driven));
    // Alternate-function pins: what their output drives, else their undriven level.
    next = static_cast<uint16_t>((next & ~alternate_driven_) | (alternate_levels_ & alternate_driven_));
    // A pin the chip starts to drive at the level it already had is no edge,
    // but observers hear of it: the level the firmware first drives is news
    // to whoever did not know it yet (a trace, the panel).
    const uint16_t chip_driven = static_cast<uint16_t>(driven | alternate_driven_);
    const uint16_t edges = next ^ levels_;
    const uint16_t changed = static_cast<uint16_t>(edges | (chip_driven & ~chip_driven_));
    levels_ = next;
    chip_driven_ = chip_driven;
    if (changed == 0) return;
    if (report) chip_.notify_pins(static_cast<unsigned>(port_ - 'A'), changed, levels_, when);
    // Analog pins have their Schmitt trigger off: no edge reaches EXTI; nor
    // does one on a line EXTI does not take from this port with an edge set.
    const uint16_t seen = edges & static_cast<uint16_t>(~analog_mask_) & chip_.exti().armed_pins(port_);
    if (seen != 0) report_edges(seen, when);
}

void Gpio::report_edges(uint16_t edges, Picos when) {
    for (uint16_t left = edges; left != 0; left &= static_cast<uint16_t>(left - 1)) {
        const int p = __builtin_ctz(left);
        chip_.exti().pin_edge(port_, p, (levels_ >> p) & 1u, when);
    }
}

void Gpio::set_external(int pin, std::optional<bool> level, Picos when) {
    external_[static_cast<size_t>(pin)] = level;
    masks_valid_ = false;
    // Observers see every level change of a pin, whoever causes it.
    recompute(when, true);
}

void Gpio::set_board_pull_up(int pin, bool up, Picos when) {
    const uint16_t bit = static_cast<uint16_t>(1u << pin);
    board_pull_ups_ = static_cast<uint16_t>(up ? board_pull_ups_ | bit : board_pull_ups_ & ~bit);
    masks_valid_ = false;
    recompute(when, true);
}

uint32_t Gpio::on_read(const RegisterInfo& info, uint32_t stored) {
    if (info.offset != IDR) return stored;
    // Pins in analog mode read 0.
    if (!masks_valid_) rebuild_masks();
    return static_cast<uint32_t>(levels_ & ~analog_mask_);
}

void Gpio::on_write(const RegisterInfo& info, uint32_t, uint32_t written) {
    switch (info.offset) {
    case MODER:
    case OTYPER:
    case PUPDR:
    case AFRL:
    case AFRH:
        masks_valid_ = false;
        break;
    case BSRR: {
        // Set wins when both halves name the same pin.
        uint32_t& odr = reg(ODR);
        odr &= ~(written >> 16);
        odr |= written & 0xFFFFu;
        break;
    }
    case BRR:
        reg(ODR) &= ~(written & 0xFFFFu);
        break;
    default:
        break;
    }
    applied_latch_ = latch();
    recompute(chip_.now(), true);
}

}  // namespace sim
