/*
 * Models a display module from its serial lines to its glass. Level changes become clock edges,
 * eight rising edges make a byte, and D/C# decides whether receive_byte() treats it as a command
 * or as display data. Commands change registers, data fills display RAM, and glass() works out the
 * picture from both when asked. Timing, framing and protocol deviations are recorded through
 * issue() while the model carries on. Times must come in order, since the checks subtract earlier
 * edge times from the current one; finish() belongs after the last change.
 */
#include "devices/panel.h"

#include <cstdio>
#include <utility>

namespace sim {
namespace {

std::string hex(uint8_t v) {
    char buffer[8];
    std::snprintf(buffer, sizeof buffer, "0x%02X", v);
    return buffer;
}

// Three decimals show whole picoseconds: 12345 becomes "12.345 ns".
std::string ns(Picos t) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%.3f ns", static_cast<double>(t) / 1000.0);
    return buffer;
}

// The % of a negative number is negative or zero in C++, so a second round is needed: -3 becomes
// 61.
int mod64(int v) { return ((v % 64) + 64) % 64; }

// COM pad driven by COM signal s for the COM pins configuration byte (DA).
int com_pad(int s, uint8_t com_pins) {
    // With 0x12 (alternative, no left/right swap) signals 0, 1, 2, 3 go to pads 0, 32, 1, 33,
    // which glass_row_of_pad() places on rows 63, 62, 61, 60: neighbouring signals stay
    // neighbours. With 0x02 they go to pads 0, 1, 2, 3 and land on every second row, 63, 61, 59,
    // 57.
    const bool alternative = (com_pins & 0x10) != 0;
    const bool left_right = (com_pins & 0x20) != 0;
    if (!alternative) return left_right ? (s + 32) % 64 : s;
    if (left_right) return (s % 2 == 0) ? 32 + s / 2 : (s - 1) / 2;
    return (s % 2 == 0) ? s / 2 : 32 + (s - 1) / 2;
}

// The module's glass is wired for the alternative layout: pads 0..31 feed the
// even rows counted from the bottom, pads 32..63 the odd ones.
int glass_row_of_pad(int pad) { return 63 - (pad < 32 ? 2 * pad : 2 * (pad - 32) + 1); }

}  // namespace

// command_byte() needs this count to tell parameters from the next opcode. It must cover the
// highest index execute() reads from `p` for that opcode; with a count of 0 execute() gets a null
// pointer. An empty result means an undefined opcode.
std::optional<int> panel_parameter_count(uint8_t op) {
    if (op <= 0x1F) return 0;  // column nibbles (0x18..0x1F are range-checked when applied)
    if (op == 0x20) return 1;
    if (op == 0x21 || op == 0x22) return 2;
    if (op == 0x23) return 1;
    if (op == 0x26 || op == 0x27) return 6;
    if (op == 0x29 || op == 0x2A) return 5;
    if (op == 0x2E || op == 0x2F) return 0;
    if (op >= 0x40 && op <= 0x7F) return 0;
    if (op == 0x81 || op == 0x8D) return 1;
    if (op == 0xA0 || op == 0xA1) return 0;
    if (op == 0xA3) return 2;
    if (op >= 0xA4 && op <= 0xA7) return 0;
    if (op == 0xA8) return 1;
    if (op == 0xAE || op == 0xAF) return 0;
    if (op >= 0xB0 && op <= 0xB7) return 0;
    if (op == 0xC0 || op == 0xC8) return 0;
    if (op == 0xD3 || op == 0xD5 || op == 0xD6 || op == 0xD9 || op == 0xDA || op == 0xDB) return 1;
    if (op == 0xE3) return 0;
    return std::nullopt;
}

const char* issue_kind_name(IssueKind kind) {
    switch (kind) {
        case IssueKind::Timing: return "timing";
        case IssueKind::Framing: return "framing";
        case IssueKind::Protocol: return "protocol";
        case IssueKind::Note: return "note";
    }
    return "?";
}

// Builds a list of the panel's lines for each port, lowest pin first, so that a port change can be
// checked against a few masks. An entry with mask 0 ends a list. The clock's mask is also kept
// alone for the short way in ports_changed().
Panel::Panel(bool keep_log, LinkTiming timing) : keep_log_(keep_log), timing_(timing) {
    for (unsigned port = 0; port < lines_.size(); ++port) {
        size_t n = 0;
        for (int p = 0; p < 16; ++p) {
            const Line line = role_of(Pin{static_cast<char>('A' + port), p});
            if (line != Line::None) lines_[port][n++] = {static_cast<uint16_t>(1u << p), line};
            if (line == Line::Sck) sck_mask_[port] = static_cast<uint16_t>(1u << p);
        }
    }
    reset_registers();
    // Display RAM is not cleared at power-up; a real module shows a random
    // "starfield" if it is switched on before being written. A fixed
    // pseudo-random fill keeps that visible and the runs repeatable.
    uint32_t state = 0x2545F491u;
    for (auto& page : ram_) {
        for (auto& byte : page) {
            state = state * 1664525u + 1013904223u;
            // Combining two bytes with AND leaves about a quarter of the bits set, so the fill
            // looks sparse.
            byte = static_cast<uint8_t>((state >> 24) & (state >> 16));
        }
    }
}

// Shared by power-up and the end of a reset pulse. It also drops a half-received byte and a
// command waiting for parameters. Display RAM, the record of written cells, the line levels and
// the edge times are left as they are.
void Panel::reset_registers() {
    display_on_ = false;
    pump_on_ = false;
    entire_on_ = false;
    inverse_ = false;
    seg_remap_ = false;
    com_reverse_ = false;
    contrast_ = 0x7F;
    mux_ = 64;
    offset_ = 0;
    start_line_ = 0;
    com_pins_ = 0x12;
    addressing_ = 2;
    col_start_ = 0;
    col_end_ = 127;
    page_start_ = 0;
    page_end_ = 7;
    column_ = 0;
    page_ = 0;
    scroll_setup_ = false;
    scrolling_ = false;
    window_changed_ = false;
    page_wrapped_ = false;
    shift_ = 0;
    bit_count_ = 0;
    params_expected_ = 0;
    params_.clear();
}

// Each issue is counted, but the text is kept only up to kMaxKeptIssues, so the counts can exceed
// the list.
void Panel::issue(IssueKind kind, Picos when, std::string text) {
    ++counts_[static_cast<int>(kind)];
    if (issues_.size() < kMaxKeptIssues) issues_.push_back({kind, when, std::move(text)});
}

void Panel::pin_changed(Pin pin, bool level, Picos when) { line_changed(role_of(pin), level, when); }

// Port letters become table indexes, 'A' being 0, and the change takes the same path as a batch of
// one.
void Panel::pins_changed(char port, uint16_t changed, uint16_t levels, Picos when) {
    const PortChange change{when, changed, levels, static_cast<uint8_t>(port - 'A')};
    ports_changed(&change, 1, nullptr);
}

void Panel::ports_changed(const PortChange* changes, size_t count, const uint16_t*) {
    // Lowest pin first, as one change at a time would come. While every line
    // is driven and the interface is out of reset, a change of the clock alone
    // (nearly every change) takes the short way.
    bool steady = link_steady();
    for (size_t i = 0; i < count; ++i) {
        const PortChange& c = changes[i];
        // A port beyond the table has no panel line on it.
        if (c.port >= lines_.size()) continue;
        // Equality means that the clock, and no other pin of this port, changed.
        if (c.changed == sck_mask_[c.port]) {
            const bool level = (c.levels & c.changed) != 0;
            if (steady) [[likely]]
                clock_edge(level, c.when);
            else
                sck_changed(level, c.when);
            // `steady` need not be refreshed after a clock change. A first clock level could at
            // most make the link steady, and the longer way gives the same result until the next
            // refresh.
            continue;
        }
        for (const PortLine& l : lines_[c.port]) {
            if (l.mask == 0) break;
            if (c.changed & l.mask) line_changed(l.line, (c.levels & l.mask) != 0, c.when);
        }
        // A change of another line may start or end a reset or drive a line for the first time, so
        // the short way has to be allowed anew.
        steady = link_steady();
    }
}

// A `relation` that starts with a comma reads on plainly, as in "20.000 ns, less than 50.000 ns";
// the others open a bracket, as in "(setup ", which is closed here.
void Panel::timing_issue(Picos when, const char* what, Picos measured, const char* relation, Picos limit) {
    issue(IssueKind::Timing, when, what + ns(measured) + relation + ns(limit) + (relation[0] == ',' ? "" : ")"));
}

void Panel::line_changed(Line line, bool level, Picos when) {
    switch (line) {
    case Line::Sck: sck_changed(level, when); break;
    case Line::Mosi: mosi_changed(level, when); break;
    case Line::Dc: dc_changed(level, when); break;
    case Line::Res: res_changed(level, when); break;
    case Line::None: break;
    }
}

// The first level seen is not an edge, because the level before it is unknown.
void Panel::sck_changed(bool level, Picos when) {
    const bool rising = sck_.has_value() && !*sck_ && level;
    const bool falling = sck_.has_value() && *sck_ && !level;
    sck_ = level;
    // The level is still tracked during reset, so the first change after it is judged correctly,
    // but no bits are shifted and no edge times are noted.
    if (res_.has_value() && !*res_) return;  // interface held in reset
    if (rising) {
        check_rise(when);
        last_rise_ = when;
        seen_rise_ = true;
        rising_edge(when);
    } else if (falling) {
        check_fall(when);
        last_fall_ = when;
        seen_fall_ = true;
    }
}

// Must run before the caller stores the new rise time, or the period would come out as 0. The
// seen_ flags keep the first edges from being measured against times that were not recorded yet.
inline void Panel::check_rise(Picos when) {
    if (seen_fall_ && when - last_fall_ < timing_.min_clock_low) [[unlikely]]
        timing_issue(when, "SCLK low for ", when - last_fall_, ", less than ", timing_.min_clock_low);
    if (seen_rise_ && when - last_rise_ < timing_.min_clock_period) [[unlikely]]
        timing_issue(when, "SCLK period ", when - last_rise_, ", less than ", timing_.min_clock_period);
    if (seen_mosi_change_ && when - last_mosi_change_ < timing_.data_setup) [[unlikely]]
        timing_issue(when, "SDIN changed ", when - last_mosi_change_, " before the rising SCLK edge (setup ", timing_.data_setup);
    // Seven bits are already in, so this is the eighth edge, the one at which D/C# is taken.
    if (bit_count_ == 7 && seen_dc_change_ && when - last_dc_change_ < timing_.dc_setup) [[unlikely]]
        timing_issue(when, "D/C# changed ", when - last_dc_change_, " before the byte's eighth SCLK edge (setup ", timing_.dc_setup);
}

inline void Panel::check_fall(Picos when) {
    if (seen_rise_ && when - last_rise_ < timing_.min_clock_high) [[unlikely]]
        timing_issue(when, "SCLK high for ", when - last_rise_, ", less than ", timing_.min_clock_high);
}

// The clock changed while the link is steady: every line driven, so the
// clock's level before is known and SDIN and D/C# have levels.
[[gnu::always_inline]] inline void Panel::clock_edge(bool level, Picos when) {
    // The levels are read without has_value(), so this may be called only while the link is
    // steady. The rest repeats sck_changed() and rising_edge() and has to stay in step with them.
    if (level == *sck_) return;
    sck_ = level;
    if (level) {
        check_rise(when);
        last_rise_ = when;
        seen_rise_ = true;
        shift_ = static_cast<uint8_t>((shift_ << 1) | (*mosi_ ? 1 : 0));
        if (++bit_count_ == 8) byte_complete(when);
    } else {
        check_fall(when);
        last_fall_ = when;
        seen_fall_ = true;
    }
}

// Hold time is checked here, against the last rising edge. Setup time can be judged only at the
// next rising edge, so the moment of the change is stored for check_rise(). The first level driven
// does not count as a change.
void Panel::mosi_changed(bool level, Picos when) {
    if (mosi_.has_value() && *mosi_ != level) {
        if (seen_rise_ && when - last_rise_ < timing_.data_hold) [[unlikely]]
            timing_issue(when, "SDIN changed ", when - last_rise_, " after the rising SCLK edge (hold ", timing_.data_hold);
        last_mosi_change_ = when;
        seen_mosi_change_ = true;
    }
    mosi_ = level;
}

void Panel::dc_changed(bool level, Picos when) {
    if (dc_.has_value() && *dc_ != level) {
        // bit_count_ is 0 only between bytes; elsewhere a change of D/C# means that the two ends
        // count bits differently.
        if (bit_count_ != 0) {
            issue(IssueKind::Framing, when, "D/C# changed after bit " + std::to_string(bit_count_) +
                                                " of a byte: host and panel disagree on byte boundaries");
        }
        if (seen_byte_edge_ && when - last_byte_edge_ < timing_.dc_hold) [[unlikely]]
            timing_issue(when, "D/C# changed ", when - last_byte_edge_, " after the byte's eighth SCLK edge (hold ", timing_.dc_hold);
        last_dc_change_ = when;
        seen_dc_change_ = true;
    }
    dc_ = level;
}

void Panel::res_changed(bool level, Picos when) {
    // Read before res_ is overwritten, to recognise the end of a reset pulse.
    const bool was_low = res_.has_value() && !*res_;
    if (res_.has_value() && *res_ && !level) res_low_since_ = when;
    // A line first seen low counts as low from that moment.
    if (!res_.has_value() && !level) res_low_since_ = when;
    res_ = level;
    if (was_low && level) {
        // A pulse that is too short is reported but still resets the registers.
        if (when - res_low_since_ < timing_.min_reset_pulse)
            timing_issue(when, "RES# low for ", when - res_low_since_, ", less than ", timing_.min_reset_pulse);
        reset_registers();  // display RAM survives a reset
    }
}

void Panel::rising_edge(Picos when) {
    if (!mosi_.has_value()) {
        issue(IssueKind::Framing, when, "rising SCLK edge while SDIN was never driven");
    }
    // Bits arrive highest first. An SDIN that was not driven yet reads as 0.
    shift_ = static_cast<uint8_t>((shift_ << 1) | (mosi_.value_or(false) ? 1 : 0));
    if (++bit_count_ == 8) byte_complete(when);
}

// shift_ is not cleared: the next eight shifts push the old bits out of its 8 bits.
void Panel::byte_complete(Picos when) {
    bit_count_ = 0;
    last_byte_edge_ = when;
    seen_byte_edge_ = true;
    if (!dc_.has_value()) {
        issue(IssueKind::Framing, when, "byte completed while D/C# was never driven (taken as a command)");
    }
    receive_byte(shift_, dc_.value_or(false), when);
}

void Panel::finish(Picos when) {
    // The end of the run can fall inside a transfer the firmware would have
    // completed: a note, never a problem of the link.
    if (bit_count_ != 0) {
        ended_mid_transfer_ = true;
        issue(IssueKind::Note, when, "run ended mid-byte, " + std::to_string(bit_count_) + " bits shifted in");
    }
    // Checked apart from the half byte, since a run can end inside a parameter byte and give both
    // notes.
    if (params_expected_ > 0) {
        ended_mid_transfer_ = true;
        issue(IssueKind::Note, when,
              "run ended with command " + hex(opcode_) + " waiting for " +
                  std::to_string(params_expected_ - static_cast<int>(params_.size())) + " parameter bytes");
    }
}

void Panel::receive_byte(uint8_t value, bool data, Picos when) {
    if (keep_log_) log_.push_back({value, data, when});
    if (data) {
        ++data_;
        data_byte(value, when);
    } else {
        ++commands_;
        command_byte(value, when);
    }
}

void Panel::command_byte(uint8_t value, Picos when) {
    // While parameters are due, a byte is taken as one whatever its value. For 0x21 0x00 0x7F the
    // first byte sets the count to 2, the second is stored, and the third completes the command.
    if (params_expected_ > 0) {
        params_.push_back(value);
        if (static_cast<int>(params_.size()) == params_expected_) {
            // Cleared before execute(), so the command no longer counts as waiting. params_ keeps
            // its bytes until the next command with parameters.
            params_expected_ = 0;
            execute(opcode_, params_.data(), when);
        }
        return;
    }
    const auto count = panel_parameter_count(value);
    if (!count) {
        // Some undocumented opcodes swallow parameters on real chips, so what
        // follows may be misread; taken here as a one-byte no-op.
        issue(IssueKind::Protocol, when, "undefined command " + hex(value) + " (taken as a no-op)");
        return;
    }
    if (*count == 0) {
        execute(value, nullptr, when);
        return;
    }
    opcode_ = value;
    params_expected_ = *count;
    params_.clear();
}

// True when a left-right mirror would not alter the stored picture, as with a blank or evenly
// filled one.
bool Panel::ram_symmetric() const {
    for (const auto& page : ram_) {
        for (int k = 0; k < 64; ++k) {
            if (page[k] != page[127 - k]) return false;
        }
    }
    return true;
}

// `p` points to as many bytes as panel_parameter_count() gives for `op`. The first branches test
// upper bounds only and rely on their order.
void Panel::execute(uint8_t op, const uint8_t* p, Picos when) {
    auto protocol = [&](const std::string& text) { issue(IssueKind::Protocol, when, text); };
    auto page_mode_only = [&] {
        if (addressing_ != 2) protocol("page-mode command " + hex(op) + " in horizontal/vertical addressing");
    };

    if (op <= 0x0F) {
        page_mode_only();
        // Sets the low four bits and keeps the high three: from column 0x35, command 0x0A leads to
        // 0x3A, and 0x12 after it leads to 0x2A, column 42.
        column_ = (column_ & 0x70) | (op & 0x0F);
        page_wrapped_ = false;
    } else if (op <= 0x1F) {
        page_mode_only();
        if (op >= 0x18) protocol("column high nibble " + hex(op) + " points past column 127");
        column_ = ((op & 0x07) << 4) | (column_ & 0x0F);
        page_wrapped_ = false;
    } else if (op == 0x20) {
        const int mode = p[0] & 0x03;
        if (mode == 3) {
            protocol("addressing mode 3 is invalid (command ignored)");
        } else {
            addressing_ = mode;
        }
        // Looks at the mode now in force, so it also applies when an invalid mode was ignored.
        if (addressing_ == 2 && window_changed_) {
            protocol("page addressing after a column/page window was set: wrap point unspecified");
        }
    } else if (op == 0x21 || op == 0x22) {
        const bool columns = op == 0x21;
        const int start = columns ? (p[0] & 0x7F) : (p[0] & 0x07);
        const int end = columns ? (p[1] & 0x7F) : (p[1] & 0x07);
        if (addressing_ == 2) protocol(hex(op) + " window command in page addressing mode");
        // A reversed window is reported but stored all the same, and the write position moves to
        // its start.
        if (end < start) protocol(hex(op) + " window ends before it starts");
        if (columns) {
            col_start_ = start;
            col_end_ = end;
            column_ = start;
        } else {
            page_start_ = start;
            page_end_ = end;
            page_ = start;
        }
        window_changed_ = true;
    } else if (op == 0x23) {
        if ((p[0] & 0x30) != 0) protocol("fade/blink is not modelled: contrast shown constant");
    } else if (op == 0x26 || op == 0x27 || op == 0x29 || op == 0x2A) {
        if (scrolling_) protocol("scroll set-up while scrolling (send 0x2E first)");
        const bool horizontal = op <= 0x27;
        if (p[0] != 0x00 || (horizontal && (p[4] != 0x00 || p[5] != 0xFF))) {
            protocol("scroll set-up " + hex(op) + " with dummy bytes other than 0x00/0xFF");
        }
        if ((p[3] & 0x07) < (p[1] & 0x07)) protocol("scroll set-up " + hex(op) + " ends before its start page");
        // Only the fact of a set-up is kept, for the check at 0x2F; the scroll parameters do not
        // affect the glass.
        scroll_setup_ = true;
    } else if (op == 0x2E) {
        scrolling_ = false;
    } else if (op == 0x2F) {
        if (!scroll_setup_) protocol("scroll started without a set-up");
        protocol("scrolling is not modelled: the glass shows the picture unscrolled");
        scrolling_ = true;
    } else if (op >= 0x40 && op <= 0x7F) {
        start_line_ = op & 0x3F;
    } else if (op == 0x81) {
        contrast_ = p[0];
    } else if (op == 0x8D) {
        if (p[0] != 0x10 && p[0] != 0x14) protocol("charge pump byte " + hex(p[0]) + " is not 0x10 or 0x14");
        // Bit 2 switches the pump: 0x14 turns it on, 0x10 off.
        const bool on = (p[0] & 0x04) != 0;
        if (on && !pump_on_ && display_on_) protocol("charge pump enabled after display on (order is 8D 14, AF)");
        pump_on_ = on;
    } else if (op == 0xA0 || op == 0xA1) {
        const bool remap = op == 0xA1;
        // The re-map is applied when data is written, so bytes already in RAM stay in place. If
        // the RAM is symmetric the difference cannot be seen, and nothing is reported.
        if (remap != seg_remap_ && !ram_symmetric()) {
            // Only later writes are mirrored; a driver that expects the
            // picture to flip will be surprised.
            protocol("segment re-map changed while display RAM holds a picture");
        }
        seg_remap_ = remap;
    } else if (op == 0xA3) {
        const int fixed = p[0] & 0x3F, area = p[1] & 0x7F;
        if (fixed + area > mux_ || area > mux_) protocol("vertical scroll area exceeds the multiplex ratio");
    } else if (op == 0xA4 || op == 0xA5) {
        entire_on_ = op == 0xA5;
    } else if (op == 0xA6 || op == 0xA7) {
        inverse_ = op == 0xA7;
    } else if (op == 0xA8) {
        // The parameter is the ratio minus one: 63 gives 64 rows, and 15 gives 16, the smallest
        // accepted.
        const int value = p[0] & 0x3F;
        if (value < 15) {
            protocol("multiplex ratio " + std::to_string(value + 1) + " is below 16 (command ignored)");
        } else {
            mux_ = value + 1;
        }
    } else if (op == 0xAE) {
        display_on_ = false;
    } else if (op == 0xAF) {
        if (!pump_on_) protocol("display on with the charge pump off: the module has no panel supply and stays dark");
        // The record of written cells outlasts a reset, so cells filled before it still count as
        // written.
        bool all_written = true;
        for (const auto& page : ram_written_) {
            for (bool w : page) all_written = all_written && w;
        }
        if (!all_written) protocol("display on before all of display RAM was written: power-up garbage shows");
        display_on_ = true;
    } else if (op >= 0xB0 && op <= 0xB7) {
        page_mode_only();
        page_ = op & 0x07;
        page_wrapped_ = false;
    } else if (op == 0xC0 || op == 0xC8) {
        com_reverse_ = op == 0xC8;
    } else if (op == 0xD3) {
        offset_ = p[0] & 0x3F;
    } else if (op == 0xD5) {
        // Oscillator and divide ratio only set the frame rate, which the
        // model does not need.
    } else if (op == 0xD6) {
        if (p[0] & 0x01) protocol("zoom is not modelled");
    } else if (op == 0xD9) {
        if ((p[0] & 0x0F) == 0 || (p[0] & 0xF0) == 0) protocol("pre-charge phase of 0 clocks is invalid");
    } else if (op == 0xDA) {
        if (p[0] != 0x02 && p[0] != 0x12 && p[0] != 0x22 && p[0] != 0x32) {
            protocol("COM pins byte " + hex(p[0]) + " is not one of 0x02, 0x12, 0x22, 0x32");
        }
        // com_pad() looks at bits 4 and 5 only, so the two are kept even from a byte that was
        // reported.
        com_pins_ = static_cast<uint8_t>((p[0] & 0x30) | 0x02);
    } else if (op == 0xDB) {
        if (p[0] != 0x00 && p[0] != 0x20 && p[0] != 0x30) {
            issue(IssueKind::Note, when, "VCOMH level " + hex(p[0]) + " is not a documented value");
        }
    } else if (op == 0xE3) {
        // no operation
    }
}

void Panel::data_byte(uint8_t value, Picos when) {
    if (params_expected_ > 0) {
        issue(IssueKind::Protocol, when,
              "display data while command " + hex(opcode_) + " waits for its parameters");
    }
    // The issues reported in this method do not stop the write: the byte is stored in each case.
    if (scrolling_) issue(IssueKind::Protocol, when, "display RAM written while scrolling");
    // The wrap is reported at the next write and not when it happens, because filling a page up to
    // column 127 is normal if a column or page command follows. Those commands clear the flag.
    if (addressing_ == 2 && page_wrapped_) {
        issue(IssueKind::Protocol, when, "page-mode write past column 127 wrapped to column 0");
        page_wrapped_ = false;
    }
    const int column = column_ & 0x7F;
    const int page = page_ & 0x07;
    // With the re-map on, column 0 is stored at segment 127, so changing the re-map later affects
    // new writes only.
    const int seg = seg_remap_ ? 127 - column : column;
    ram_[page][seg] = value;
    ram_written_[page][seg] = true;

    switch (addressing_) {
        case 2:
            // Page mode: the column wraps from 127 to 0 and the page stays, so the host has to
            // select the next page itself.
            if (++column_ > 127) {
                column_ = 0;
                page_wrapped_ = true;
            }
            break;
        case 0:
            // Horizontal mode: columns first, then pages, both inside the window. With columns
            // 0..127 and pages 0..7, 1024 bytes lead back to the start.
            if (++column_ > col_end_) {
                column_ = col_start_;
                if (++page_ > page_end_) page_ = page_start_;
            }
            break;
        case 1:
            // Vertical mode: the same window walked page by page, moving one column on after the
            // last page.
            if (++page_ > page_end_) {
                page_ = page_start_;
                if (++column_ > col_end_) column_ = col_start_;
            }
            break;
    }
}

Glass Panel::glass() const {
    Glass glass{};
    if (!lit()) return glass;
    for (int m = 0; m < 64; ++m) {
        const int r = mod64(m - start_line_);
        if (r >= mux_) continue;  // row not scanned: dark
        const int s = com_reverse_ ? mod64(mux_ - 1 - r + offset_) : mod64(r - offset_);
        const int y = glass_row_of_pad(com_pad(s, com_pins_));
        for (int seg = 0; seg < 128; ++seg) {
            // A RAM byte holds eight rows with the lowest bit on top: row 10 is bit 2 of page 1.
            const bool bit = ((ram_[m / 8][seg] >> (m % 8)) & 1) != 0;
            // Segment 127 sits at x = 0, so with the segment re-map on, column 0 appears at the
            // left. "Entire on" wins over both RAM and inversion.
            glass[y][127 - seg] = entire_on_ || (bit != inverse_);
        }
    }
    return glass;
}

}  // namespace sim
