// The OLED module on the board: a 128 x 64 glass behind a controller with the
// SSD1306 command set, wired for the 4-wire serial link without chip select
// (D/C#, SCLK, SDIN and RES#, on the pins of the board's wiring table).
//
// The model sees only pin levels. Bytes are framed by counting rising SCLK
// edges: SDIN is shifted in MSB first on every rising edge and D/C# is read on
// the eighth. The decoder knows the whole command set with its parameter
// counts; the display RAM is indexed by SEG output, the column re-map applied
// when a byte is written and everything else (start line, multiplex, offset,
// COM scan direction, COM pin layout) applied when the glass is read.
//
// What the controller would not tolerate or what is probably a host bug is
// recorded as an issue: serial timing faster than the controller allows
// (timing), bit framing that looks wrong (framing), and commands or data that
// are undefined, out of range or in the wrong order (protocol).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "board/wiring.h"
#include "machine.h"

namespace sim {

inline constexpr int kGlassWidth = 128;
inline constexpr int kGlassHeight = 64;

// What the viewer sees: [row y 0..63 from the top][column x 0..127 from the left].
using Glass = std::array<std::array<bool, kGlassWidth>, kGlassHeight>;

struct LinkByte {
    uint8_t value;
    bool data;   // D/C# high at the eighth edge: display data; low: command
    Picos when;  // time of the eighth rising edge
};

// Timing, Framing and Protocol are faults and warnings; a Note is something
// legal but unusual (an undocumented parameter value that drivers commonly
// send), reported without counting against the run.
enum class IssueKind { Timing, Framing, Protocol, Note };

struct PanelIssue {
    IssueKind kind;
    Picos when;
    std::string text;
};

// Serial timing limits of the controller's 4-wire interface, in picoseconds.
struct LinkTiming {
    Picos min_clock_period = 100'000;  // rising to rising
    Picos min_clock_high = 20'000;
    Picos min_clock_low = 20'000;
    Picos data_setup = 15'000;  // SDIN stable before a rising edge
    Picos data_hold = 15'000;   // and after it
    Picos dc_setup = 15'000;    // D/C# stable before the eighth rising edge
    Picos dc_hold = 15'000;     // and after it
    Picos min_reset_pulse = 3'000'000;
};

class Panel : public PinObserver {
public:
    static constexpr Pin kDcPin = wiring::kPanelDc;
    static constexpr Pin kSckPin = wiring::kPanelClock;
    static constexpr Pin kMosiPin = wiring::kPanelData;
    static constexpr Pin kResPin = wiring::kPanelReset;

    // `keep_log`: record every received byte (tests); the counters run anyway.
    explicit Panel(bool keep_log = true, LinkTiming timing = {});

    void pin_changed(Pin pin, bool level, Picos when) override;
    bool watches(Pin pin) const override { return role_of(pin) != Line::None; }
    void pins_changed(char port, uint16_t changed, uint16_t levels, Picos when) override;
    void ports_changed(const PortChange* changes, size_t count, const uint16_t* watched) override;

    // Hands a whole byte to the decoder as if its eighth edge came at `when`;
    // for driving the decoder without the serial link.
    void receive_byte(uint8_t value, bool data, Picos when);

    // End of observation. A partly shifted byte or a command still waiting for
    // its parameters is noted (the run was cut, not the transfer), not counted.
    void finish(Picos when);
    bool ended_mid_transfer() const { return ended_mid_transfer_; }

    Glass glass() const;

    // Received bytes, oldest first (empty unless `keep_log`).
    const std::vector<LinkByte>& log() const { return log_; }

    uint64_t commands_received() const { return commands_; }
    uint64_t data_received() const { return data_; }
    uint64_t bytes_received() const { return commands_ + data_; }

    // Counts by kind; `issues()` keeps the first kMaxKeptIssues of all kinds.
    uint64_t issue_count(IssueKind kind) const { return counts_[static_cast<int>(kind)]; }
    const std::vector<PanelIssue>& issues() const { return issues_; }
    static constexpr size_t kMaxKeptIssues = 50;

    // Controller state, for tests and the summary.
    bool display_on() const { return display_on_; }
    bool charge_pump_on() const { return pump_on_; }
    uint8_t contrast() const { return contrast_; }
    bool lit() const { return display_on_ && pump_on_; }
    int page() const { return page_; }
    int column() const { return column_; }
    // Display RAM by SEG output: [page][SEG].
    const std::array<std::array<uint8_t, 128>, 8>& ram() const { return ram_; }

private:
    // The lines of the link, and what each pin of the board is to the panel.
    enum class Line : uint8_t { None, Dc, Sck, Mosi, Res };
    static constexpr Line role_of(Pin pin) {
        return pin == kDcPin ? Line::Dc : pin == kSckPin ? Line::Sck : pin == kMosiPin ? Line::Mosi : pin == kResPin ? Line::Res : Line::None;
    }
    void line_changed(Line line, bool level, Picos when);
    // By port A..C: its pins that are lines of the link, lowest first (a
    // zero mask ends the list).
    struct PortLine {
        uint16_t mask = 0;
        Line line = Line::None;
    };
    std::array<std::array<PortLine, 5>, 3> lines_{};
    std::array<uint16_t, 3> sck_mask_{};  // by port: the clock's pin (0: not on this port)
    // What a timing fault says, out of the way of the edges that meet the limits.
    [[gnu::cold]] void timing_issue(Picos when, const char* what, Picos measured, const char* relation, Picos limit);
    void sck_changed(bool level, Picos when);
    // Every line driven and the interface out of reset: a clock change is
    // then an edge, and SDIN and D/C# have levels.
    bool link_steady() const {
        return sck_.has_value() && mosi_.has_value() && dc_.has_value() && (!res_.has_value() || *res_);
    }
    void clock_edge(bool level, Picos when);
    void check_rise(Picos when);
    void check_fall(Picos when);
    void byte_complete(Picos when);
    void mosi_changed(bool level, Picos when);
    void dc_changed(bool level, Picos when);
    void res_changed(bool level, Picos when);
    void reset_registers();
    void rising_edge(Picos when);
    void command_byte(uint8_t value, Picos when);
    void execute(uint8_t opcode, const uint8_t* params, Picos when);
    void data_byte(uint8_t value, Picos when);
    void issue(IssueKind kind, Picos when, std::string text);
    bool ram_symmetric() const;

    bool keep_log_;
    LinkTiming timing_;

    // Pin levels as last seen; unknown until a pin is first driven.
    std::optional<bool> dc_, sck_, mosi_, res_;
    Picos last_rise_ = 0, last_fall_ = 0, last_mosi_change_ = 0, last_dc_change_ = 0;
    Picos res_low_since_ = 0;
    bool seen_rise_ = false, seen_fall_ = false, seen_mosi_change_ = false, seen_dc_change_ = false;
    Picos last_byte_edge_ = 0;
    bool seen_byte_edge_ = false;

    // Serial shift register.
    uint8_t shift_ = 0;
    int bit_count_ = 0;

    // Command decoder.
    uint8_t opcode_ = 0;
    int params_expected_ = 0;
    std::vector<uint8_t> params_;

    // Registers (reset values in reset_registers()).
    bool display_on_ = false, pump_on_ = false, entire_on_ = false, inverse_ = false;
    bool seg_remap_ = false, com_reverse_ = false;
    uint8_t contrast_ = 0x7F;
    int mux_ = 64, offset_ = 0, start_line_ = 0;
    uint8_t com_pins_ = 0x12;
    int addressing_ = 2;  // 0 horizontal, 1 vertical, 2 page
    int col_start_ = 0, col_end_ = 127, page_start_ = 0, page_end_ = 7;
    int column_ = 0, page_ = 0;
    bool scroll_setup_ = false, scrolling_ = false;
    bool window_changed_ = false;
    bool page_wrapped_ = false;  // page mode: column pointer went past 127

    std::array<std::array<uint8_t, 128>, 8> ram_{};
    std::array<std::array<bool, 128>, 8> ram_written_{};

    bool ended_mid_transfer_ = false;

    std::vector<LinkByte> log_;
    uint64_t commands_ = 0, data_ = 0;
    std::array<uint64_t, 4> counts_{};
    std::vector<PanelIssue> issues_;
};

// Number of parameter bytes that follow an opcode, or nullopt when the
// opcode is not defined for this controller.
std::optional<int> panel_parameter_count(uint8_t opcode);

const char* issue_kind_name(IssueKind kind);

}  // namespace sim
