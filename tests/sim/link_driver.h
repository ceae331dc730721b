// Drives the panel model's pins the way the firmware's bit-banged link does
// (D/C# once per byte, then per bit: SCLK low, SDIN, SCLK high), reporting
// only real level changes, as the machine does.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>

#include "devices/panel.h"

namespace simtest {

class LinkDriver {
public:
    // `step`: time between two pin writes.
    explicit LinkDriver(sim::PinObserver& panel, sim::Picos step = 200'000) : panel_(panel), step_(step) {
        // Board set-up leaves the three lines high.
        set(sim::Panel::kSckPin, true);
        set(sim::Panel::kMosiPin, true);
        set(sim::Panel::kDcPin, true);
    }

    void set(sim::Pin pin, bool level) {
        now_ += step_;
        std::optional<bool>& last = pin == sim::Panel::kSckPin    ? sck_
                                    : pin == sim::Panel::kMosiPin ? mosi_
                                                                  : dc_;
        if (last == level) return;
        last = level;
        panel_.pin_changed(pin, level, now_);
    }

    void byte(uint8_t value, bool data) {
        set(sim::Panel::kDcPin, data);
        for (int bit = 7; bit >= 0; --bit) {
            set(sim::Panel::kSckPin, false);
            set(sim::Panel::kMosiPin, ((value >> bit) & 1) != 0);
            now_ += step_;  // the shift and the no-operation
            set(sim::Panel::kSckPin, true);
        }
    }

    void commands(std::initializer_list<uint8_t> bytes) {
        for (uint8_t b : bytes) byte(b, false);
    }
    void data(std::initializer_list<uint8_t> bytes) {
        for (uint8_t b : bytes) byte(b, true);
    }
    void wait(sim::Picos t) { now_ += t; }
    void wait_until(sim::Picos t) { now_ = t > now_ ? t : now_; }
    sim::Picos now() const { return now_; }
    void set_step(sim::Picos step) { step_ = step; }

private:
    sim::PinObserver& panel_;
    sim::Picos step_;
    sim::Picos now_ = 0;
    std::optional<bool> sck_, mosi_, dc_;
};

// The firmware's power-up command sequence for this module.
inline constexpr uint8_t kInitSequence[] = {0xAE, 0x00, 0x10, 0x40, 0x81, 0xCF, 0xA1, 0xC8, 0xA6, 0xA8,
                                            0x3F, 0xD3, 0x00, 0xD5, 0x80, 0xD9, 0xF1, 0xDA, 0x12, 0xDB,
                                            0x40, 0x20, 0x02, 0x8D, 0x14, 0xA4, 0xA6, 0xAF};
static_assert(sizeof kInitSequence == 28);

}  // namespace simtest
