// One GPIO port (A, B or C; the variants differ only by constructor
// arguments). The level of each pin is computed from its mode, output type,
// output latch, alternate function, pull resistor and whatever drives it
// from outside; every change of a pin's level goes to the pin observers (so
// does the level a pin is driven to when the chip starts to drive it, a
// change or not), and every level change reaches the EXTI edge detectors.
#pragma once

#include <array>
#include <optional>

#include "chip.h"
#include "exti.h"
#include "register_block.h"

namespace sim {

class Gpio : public Peripheral {
public:
    enum Offset : uint32_t {
        MODER = 0x00, OTYPER = 0x04, OSPEEDR = 0x08, PUPDR = 0x0C, IDR = 0x10, ODR = 0x14,
        BSRR = 0x18, LCKR = 0x1C, AFRL = 0x20, AFRH = 0x24, BRR = 0x28,
    };
    static constexpr uint32_t base_of(char port) { return 0x5000'0000u + 0x400u * static_cast<uint32_t>(port - 'A'); }

    Gpio(Chip& chip, char port, ClockGate gate);

    char port() const { return port_; }
    // Level on the pin now (what IDR would show for a digital input).
    bool level(int pin) const { return (levels_ >> pin) & 1u; }
    bool driven_by_chip(int pin) const;

    // Outside drive (a button); nullopt releases the line.
    void set_external(int pin, std::optional<bool> level, Picos when);
    // A pull-up on the board (not the chip's own PUPDR): what a floating
    // line reads.
    void set_board_pull_up(int pin, bool up, Picos when);
    // The output latch as software reads it (ODR), and the fast path's
    // write of it: the register changes at once, the pins only when the
    // chip replays the recorded write (Chip::record_port_write) at its time.
    uint16_t latch() const { return static_cast<uint16_t>(peek(ODR)); }
    void set_latch(uint16_t latch) { reg(ODR) = latch; }
    uint32_t& latch_word() { return reg(ODR); }
    // A recorded write that changes push-pull outputs only: takes it and
    // gives the pins that changed and the new levels, telling nobody (the
    // chip hands the changes out). False for any other write (nothing taken).
    bool replay_quietly(uint16_t latch, uint16_t& changed, uint16_t& levels) {
        const uint16_t flipped = latch ^ applied_latch_;
        if (!masks_valid_ || (flipped & ~push_pull_mask_)) return false;
        applied_latch_ = latch;
        levels_ ^= flipped;
        changed = flipped;
        levels = levels_;
        return true;
    }
    void replay_latch(uint16_t latch, Picos when) {
        const uint16_t flipped = latch ^ applied_latch_;
        applied_latch_ = latch;
        // Push-pull outputs follow their latch bit: only those changed, their
        // levels flip, and nothing else needs computing. (A recorded write
        // never changes a pin EXTI would see: those take the slow path.)
        if (masks_valid_ && !(flipped & ~push_pull_mask_)) {
            if (flipped == 0) return;
            levels_ ^= flipped;
            chip_.notify_pins(static_cast<unsigned>(port_ - 'A'), flipped, levels_, when);
            return;
        }
        recompute(when, true);
    }
    // The output behind one of the pins' alternate functions changed level.
    void alternate_changed(Picos when) {
        if (masks_valid_) sample_alternates();
        recompute(when, true);
    }

protected:
    uint32_t on_read(const RegisterInfo& info, uint32_t stored) override;
    void on_write(const RegisterInfo& info, uint32_t old_value, uint32_t written) override;
    void on_reset() override;

private:
    // Level the chip drives on `pin`, or nullopt when it does not drive it.
    std::optional<bool> chip_drive(int pin) const;
    // The output the alternate-function table puts on `pin` in its current AF, or null.
    const AlternateFunctions::Output* alternate_output(int pin) const;
    bool undriven_level(int pin) const;
    // Recomputes every pin level; edges go to EXTI, and to the observers when
    // the change comes from the chip side.
    void recompute(Picos when, bool report);
    // Tells EXTI of the edges of the pins in `edges` (levels_ already new).
    void report_edges(uint16_t edges, Picos when);

    // Masks derived from the configuration registers, rebuilt after they change.
    void rebuild_masks();
    bool masks_valid_ = false;
    uint16_t output_mask_ = 0;     // general-purpose outputs
    uint16_t open_drain_mask_ = 0;
    uint16_t push_pull_mask_ = 0;  // general-purpose outputs, not open drain
    uint16_t alternate_mask_ = 0;  // pins whose alternate function has a model behind it
    std::array<const AlternateFunctions::Output*, 16> alternate_{};  // per pin: that model's output
    // What those outputs drive, sampled when the masks are rebuilt and when
    // an output reports a change (so a write of ODR does not ask them again).
    void sample_alternates();
    uint16_t alternate_driven_ = 0;
    uint16_t alternate_levels_ = 0;
    uint16_t undriven_levels_ = 0; // level of each pin when the chip does not drive it
    uint16_t analog_mask_ = 0;

    char port_;
    // The latch the pin levels are computed from: ODR as of the last write
    // replayed (a recorded write changes ODR before it reaches the pins).
    uint16_t applied_latch_ = 0;
    uint16_t levels_ = 0;
    uint16_t chip_driven_ = 0;  // pins the chip drives (as of the last recompute)
    uint16_t board_pull_ups_ = 0;
    std::array<std::optional<bool>, 16> external_{};
};

}  // namespace sim
