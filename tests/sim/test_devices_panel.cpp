// The panel model on its own: bytes framed from pin changes, the command
// decoder, the display RAM and how it reaches the glass, and the checks
// on timing, framing and protocol.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "link_driver.h"
#include "devices/panel.h"

namespace {

using sim::Glass;
using sim::IssueKind;
using sim::Panel;
using simtest::kInitSequence;
using simtest::LinkDriver;

using Buffer = std::array<std::array<uint8_t, 8>, 128>;  // [column][page], like the firmware's frame buffer

// Hands the bytes straight to receive_byte as commands. No pins move, so these tests exercise the
// decoder and the display RAM without the serial link.
void send_commands(Panel& panel, std::initializer_list<uint8_t> bytes) {
    for (uint8_t b : bytes) panel.receive_byte(b, false, 0);
}

// The sequence itself has to turn on both the pump and the display: tests that call this expect a
// lit panel without sending 0xAF themselves.
void send_init(Panel& panel) {
    for (uint8_t b : kInitSequence) panel.receive_byte(b, false, 0);
}

// A full refresh in page addressing, as the firmware sends it.
void send_refresh(Panel& panel, const Buffer& buffer) {
    // The column pointer wraps to 0 on the same page after 128 bytes, so the page must be selected
    // again for each pass. 0x00 and 0x10 set the low and high column digits to 0. This works only
    // in page addressing, the mode the panel has after reset.
    for (int page = 0; page < 8; ++page) {
        send_commands(panel, {static_cast<uint8_t>(0xB0 + page), 0x00, 0x10});
        for (int column = 0; column < 128; ++column) panel.receive_byte(buffer[column][page], true, 0);
    }
}

int lit_count(const Glass& glass) {
    int n = 0;
    for (const auto& row : glass) {
        for (bool p : row) n += p;
    }
    return n;
}

// Notes are left out on purpose. A run can therefore have zero warnings and still carry a note, as
// the firmware's init sequence does.
uint64_t warnings(const Panel& panel) {
    return panel.issue_count(IssueKind::Timing) + panel.issue_count(IssueKind::Framing) +
           panel.issue_count(IssueKind::Protocol);
}

std::string issues_text(const Panel& panel) {
    std::string text;
    for (const auto& issue : panel.issues()) text += std::string(sim::issue_kind_name(issue.kind)) + ": " + issue.text + "\n";
    return text;
}

// --- Serial framing ----------------------------------------------------------

TEST(PanelLink, BytesAreFramedMsbFirstWithDcAtTheEighthEdge) {
    Panel panel;
    LinkDriver link(panel);
    // 0xAE, 0xE3, 0x01 and 0x40 read differently when their bits are reversed (0x01 would become
    // 0x80), so a wrong bit order shows. The three commands take no parameter, which keeps the
    // data bytes between them from counting as protocol faults.
    const std::vector<std::pair<uint8_t, bool>> sent = {
        {0xAE, false}, {0xA5, true}, {0x00, true}, {0xE3, false}, {0x01, true}, {0x40, false}};
    for (auto [value, data] : sent) link.byte(value, data);
    ASSERT_EQ(panel.log().size(), sent.size()) << issues_text(panel);
    for (size_t i = 0; i < sent.size(); ++i) {
        EXPECT_EQ(panel.log()[i].value, sent[i].first) << i;
        EXPECT_EQ(panel.log()[i].data, sent[i].second) << i;
    }
    EXPECT_EQ(panel.commands_received(), 3u);
    EXPECT_EQ(panel.data_received(), 3u);
    EXPECT_EQ(warnings(panel), 0u) << issues_text(panel);
}

TEST(PanelLink, AStrayRisingEdgeShiftsEveryLaterByte) {
    Panel panel;
    LinkDriver link(panel);
    // A glitch on SCLK before the first byte: one extra bit in the register.
    link.set(Panel::kSckPin, false);
    link.set(Panel::kSckPin, true);
    // The stray bit pushes the real ones back by one place. The second byte is then made of the
    // last bit of 0xAE, a 0, and the top seven bits of 0xAF, 1010111, which gives 0x57. The last 1
    // of 0xAF stays in the register.
    link.commands({0xAE, 0xAF});
    link.wait(1'000'000);
    panel.finish(link.now());
    // 17 rising edges: two bytes, both wrong, and one bit left over.
    ASSERT_EQ(panel.log().size(), 2u);
    EXPECT_NE(panel.log()[0].value, 0xAE);
    EXPECT_NE(panel.log()[1].value, 0xAF);
    // The bit left over is the end of the capture: noted.
    EXPECT_TRUE(panel.ended_mid_transfer());
}

TEST(PanelLink, ARunEndingInsideATransferIsNotedNotCounted) {
    for (const bool mid_byte : {true, false}) {
        Panel panel;
        LinkDriver link(panel);
        // The missing parameter gives one note in both rounds. With mid_byte, five of eight bits
        // add a second note for the unfinished byte, hence 2 against 1.
        link.commands({0xAE, 0x81});  // contrast: its parameter never comes
        if (mid_byte) {
            for (int bit = 0; bit < 5; ++bit) {
                link.set(Panel::kSckPin, false);
                link.set(Panel::kSckPin, true);
            }
        }
        panel.finish(link.now());
        EXPECT_TRUE(panel.ended_mid_transfer()) << mid_byte;
        EXPECT_EQ(warnings(panel), 0u) << issues_text(panel);
        EXPECT_EQ(panel.issue_count(IssueKind::Note), mid_byte ? 2u : 1u) << issues_text(panel);
    }
    // The counterexample: 0xAE takes no parameter and the run ends on a byte boundary, so nothing
    // is left open.
    Panel idle;
    LinkDriver link(idle);
    link.commands({0xAE});
    idle.finish(link.now());
    EXPECT_FALSE(idle.ended_mid_transfer());
}

TEST(PanelLink, DcChangingInsideAByteIsAFramingWarning) {
    Panel panel;
    LinkDriver link(panel);
    link.set(Panel::kDcPin, false);
    for (int bit = 0; bit < 3; ++bit) {
        link.set(Panel::kSckPin, false);
        link.set(Panel::kSckPin, true);
    }
    // Three of the eight bits are in when D/C# moves. The warning is expected at the change
    // itself; the byte never has to complete.
    link.set(Panel::kDcPin, true);
    EXPECT_EQ(panel.issue_count(IssueKind::Framing), 1u);
}

// --- Timing ------------------------------------------------------------------

struct TimingCase {
    // Also used as the suffix of the generated test name, so it must be unique and hold only
    // characters that GoogleTest accepts in a name.
    const char* name;
    sim::Picos step;     // between pin writes of the normal sequence
    const char* expect;  // text that one of the faults must contain
};
// GoogleTest finds this by argument-dependent lookup. Without it, a failing case would be printed
// as the raw bytes of the struct.
void PrintTo(const TimingCase& c, std::ostream* os) { *os << c.name; }

class PanelTiming : public ::testing::TestWithParam<TimingCase> {};

TEST_P(PanelTiming, FastLinksAreTimingFaults) {
    const TimingCase& c = GetParam();
    Panel panel;
    LinkDriver link(panel, c.step);
    link.commands({0xAE, 0x81, 0x7F});
    EXPECT_GT(panel.issue_count(IssueKind::Timing), 0u);
    bool found = false;
    // A short step can break more than one limit, so the test looks for the expected text among
    // the issues instead of asking for an exact count.
    for (const auto& issue : panel.issues()) found = found || issue.text.find(c.expect) != std::string::npos;
    EXPECT_TRUE(found) << issues_text(panel);
    // Fast, but still framed correctly.
    ASSERT_EQ(panel.log().size(), 3u);
    // The parameter of 0x81 is logged like an opcode, so the three bytes sent are three log
    // entries and index 1 is 0x81.
    EXPECT_EQ(panel.log()[1].value, 0x81);
}

INSTANTIATE_TEST_SUITE_P(Limits, PanelTiming,
                         ::testing::Values(TimingCase{"period", 24'000, "SCLK period"},
                                           TimingCase{"high", 9'000, "SCLK high"},
                                           TimingCase{"setup", 7'000, "before the rising SCLK edge"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PanelTimingEdges, SetupAndHoldAreMeasuredAroundEachEdge) {
    struct Step {
        sim::Pin pin;
        bool level;
        sim::Picos at;
    };
    // The steps are applied in the order listed and their times are absolute picoseconds, so they
    // must not go backwards or start before the seventh bit's edge at 7 us.
    struct Case {
        const char* name;
        std::vector<Step> steps;
        const char* expect;  // nullptr: no fault
    };
    const sim::Pin sck = Panel::kSckPin, mosi = Panel::kMosiPin, dc = Panel::kDcPin;
    // Each case starts with SCLK high, SDIN high, D/C# high at t = 0, then
    // seven clean bits ending at 7 us; the eighth bit's edges are placed here.
    const std::vector<Case> cases = {
        {"clean", {{sck, false, 8'000'000}, {mosi, false, 8'100'000}, {sck, true, 8'200'000}, {dc, false, 8'300'000}}, nullptr},
        {"data hold", {{sck, false, 8'000'000}, {sck, true, 8'200'000}, {mosi, false, 8'210'000}}, "after the rising SCLK edge"},
        {"data setup", {{sck, false, 8'000'000}, {mosi, false, 8'195'000}, {sck, true, 8'200'000}}, "before the rising SCLK edge"},
        {"dc setup", {{sck, false, 8'000'000}, {dc, false, 8'190'000}, {sck, true, 8'200'000}}, "before the byte's eighth"},
        {"dc hold", {{sck, false, 8'000'000}, {sck, true, 8'200'000}, {dc, false, 8'205'000}}, "after the byte's eighth"},
        {"clock low", {{sck, false, 8'000'000}, {sck, true, 8'010'000}}, "SCLK low"},
    };
    // The distances to the rising edge at 8.2 us decide the outcome. The clean case keeps 100 ns
    // on either side. Data hold has SDIN moving 10 ns after the edge, data setup 5 ns before it;
    // D/C# moves 10 ns before or 5 ns after. The clock low case holds SCLK low for just 10 ns.
    for (const Case& c : cases) {
        Panel panel;
        panel.pin_changed(sck, true, 0);
        panel.pin_changed(mosi, true, 0);
        panel.pin_changed(dc, true, 0);
        // Bit 0 falls at 0.5 us and rises at 1 us, bit 6 falls at 6.5 us and rises at 7 us. With
        // 500 ns per half period these bits add no timing fault, so a fault found later comes from
        // the case's own steps.
        for (int bit = 0; bit < 7; ++bit) {
            panel.pin_changed(sck, false, (bit + 1) * 1'000'000 - 500'000);
            panel.pin_changed(sck, true, (bit + 1) * 1'000'000);
        }
        for (const Step& s : c.steps) panel.pin_changed(s.pin, s.level, s.at);
        // Seven bits from the loop and one from the steps make exactly one byte. A step list
        // without its rising edge would stop here.
        ASSERT_EQ(panel.log().size(), 1u) << c.name;
        if (c.expect == nullptr) {
            EXPECT_EQ(panel.issue_count(IssueKind::Timing), 0u) << c.name << "\n" << issues_text(panel);
        } else {
            ASSERT_EQ(panel.issue_count(IssueKind::Timing), 1u) << c.name << "\n" << issues_text(panel);
            // Only timing issues are searched, since moving D/C# before the eighth edge can also
            // raise an issue of another kind.
            for (const auto& issue : panel.issues()) {
                if (issue.kind == IssueKind::Timing) {
                    EXPECT_NE(issue.text.find(c.expect), std::string::npos) << c.name << ": " << issue.text;
                }
            }
        }
    }
}

// --- Power-up and the glass ----------------------------------------------------

TEST(PanelGlass, DarkUntilSwitchedOnWithTheChargePump) {
    Panel panel;
    Buffer all{};
    for (auto& column : all) column.fill(0xFF);
    // Filling the RAM first keeps the count below at one: 0xAF then complains about the missing
    // pump alone, not about unwritten RAM as well.
    send_refresh(panel, all);
    EXPECT_EQ(lit_count(panel.glass()), 0) << "reset state is display off";
    send_commands(panel, {0xAF});
    EXPECT_EQ(lit_count(panel.glass()), 0) << "no panel supply without the pump";
    EXPECT_EQ(panel.issue_count(IssueKind::Protocol), 1u) << issues_text(panel);
    // The late pump command still takes effect, so the picture appears at once, but the order
    // costs a second protocol issue. The pump stays on afterwards, which is why the later 0xAF
    // needs no new 0x8D.
    send_commands(panel, {0x8D, 0x14});
    EXPECT_EQ(lit_count(panel.glass()), 128 * 64);
    EXPECT_EQ(panel.issue_count(IssueKind::Protocol), 2u) << "pump after display on is out of order";
    send_commands(panel, {0xAE});
    EXPECT_EQ(lit_count(panel.glass()), 0);
    send_commands(panel, {0xAF});
    EXPECT_EQ(lit_count(panel.glass()), 128 * 64) << "RAM kept while off";
}

TEST(PanelGlass, FirmwareSequenceShowsTheBufferUpright) {
    Panel panel;
    Buffer buffer{};
    // The blank refresh has to come before the init sequence. Otherwise switching the display on
    // would show unwritten RAM and be flagged, and the warning count would not be 0.
    send_refresh(panel, buffer);
    send_init(panel);
    EXPECT_EQ(warnings(panel), 0u) << issues_text(panel);
    EXPECT_EQ(panel.issue_count(IssueKind::Note), 1u) << "VCOMH 0x40 is undocumented but common";
    EXPECT_TRUE(panel.lit());
    EXPECT_EQ(panel.contrast(), 0xCF);
    // One pixel per page at telling places: corners and an odd bit.
    const std::vector<std::pair<int, int>> pixels = {{0, 0}, {127, 0}, {0, 63}, {127, 63}, {37, 21}, {90, 30}};
    // A page byte holds eight rows with the lowest bit on top. Pixel (37, 21) is page 21 / 8 = 2
    // and bit 21 % 8 = 5, so 0x20 is set in buffer[37][2].
    for (auto [x, y] : pixels) buffer[x][y / 8] |= static_cast<uint8_t>(1u << (y % 8));
    send_refresh(panel, buffer);
    const Glass glass = panel.glass();
    // The total and the single checks belong together: six lit pixels, with the six expected
    // places lit, leave no room for a stray one. The glass is indexed row first, the buffer column
    // first.
    EXPECT_EQ(lit_count(glass), static_cast<int>(pixels.size()));
    for (auto [x, y] : pixels) EXPECT_TRUE(glass[y][x]) << x << "," << y;
}

TEST(PanelGlass, OrientationCommandsOnTheUsualModule) {
    struct Case {
        uint8_t seg, com;
        int x, y;  // where buffer pixel (10, 3) lands
    };
    // Mirroring counts from the far edge: column 10 becomes 127 - 10 = 117 and row 3 becomes 63 -
    // 3 = 60.
    const Case cases[] = {
        {0xA1, 0xC8, 10, 3},         // upright
        {0xA0, 0xC8, 117, 3},        // mirrored left/right
        {0xA1, 0xC0, 10, 60},        // upside down
        {0xA0, 0xC0, 117, 60},       // rotated
    };
    for (const Case& c : cases) {
        Panel panel;
        // The segment re-map must be sent before the refresh because it takes effect when data is
        // written. Sent afterwards, it would leave the pixel in its old column.
        send_commands(panel, {0x8D, 0x14, c.seg, c.com});
        Buffer buffer{};
        buffer[10][0] = 1u << 3;
        send_refresh(panel, buffer);
        send_commands(panel, {0xAF});
        const Glass glass = panel.glass();
        EXPECT_EQ(lit_count(glass), 1);
        EXPECT_TRUE(glass[c.y][c.x]) << std::hex << int(c.seg) << " " << int(c.com);
    }
}

TEST(PanelGlass, StartLineMultiplexAndOffset) {
    struct Case {
        std::vector<uint8_t> commands;
        int ram_row;    // a lit RAM row (column 0)
        int glass_row;  // where it shows; -1: not shown
        int dark_rows;  // glass rows that can never light
    };
    const std::vector<Case> cases = {
        {{0x48}, 8, 0, 0},                     // start line 8 rolls row 8 to the top
        {{0x48}, 0, 56, 0},
        {{0xD3, 0x08}, 8, 0, 0},               // with 64 rows offset looks like start line
        {{0xA8, 0x2F}, 0, 16, 16},             // 48 rows: the top 16 stay dark
        {{0xA8, 0x2F, 0x48}, 55, 63, 16},      // controller's own example: COM0 shows row 55
        {{0xA8, 0x2F}, 50, -1, 16},            // row 50 is not scanned
        {{0xA8, 0x2F, 0xD3, 0x08}, 0, 8, 16},  // offset moves the dark band too
    };
    for (const Case& c : cases) {
        Panel panel;
        // The upright orientation is set before the case's own commands, so column 0 is at the
        // left edge and row 0 would be at the top without them.
        send_commands(panel, {0x8D, 0x14, 0xA1, 0xC8});
        for (uint8_t b : c.commands) panel.receive_byte(b, false, 0);
        Buffer full{};
        for (auto& column : full) column.fill(0xFF);
        send_refresh(panel, full);
        send_commands(panel, {0xAF});
        // Only a completely filled RAM shows which rows cannot light: with 48 scanned rows, 128 *
        // 48 = 6144 pixels remain. The second refresh then leaves a single pixel to locate one
        // row.
        EXPECT_EQ(lit_count(panel.glass()), 128 * (64 - c.dark_rows)) << c.ram_row;
        Buffer one{};
        one[0][c.ram_row / 8] = static_cast<uint8_t>(1u << (c.ram_row % 8));
        send_refresh(panel, one);
        const Glass glass = panel.glass();
        if (c.glass_row < 0) {
            EXPECT_EQ(lit_count(glass), 0) << c.ram_row;
        } else {
            EXPECT_EQ(lit_count(glass), 1) << c.ram_row;
            EXPECT_TRUE(glass[c.glass_row][0]) << "RAM row " << c.ram_row << " expected on glass row " << c.glass_row;
        }
    }
}

TEST(PanelGlass, SegmentRemapActsAtWriteTimeComScanAtOnce) {
    Panel panel;
    send_commands(panel, {0x8D, 0x14, 0xA1, 0xC8});
    Buffer buffer{};
    buffer[5][0] = 0x01;
    send_refresh(panel, buffer);
    // Taken as a baseline because 0xA1 was sent while the RAM was unwritten. The check below then
    // counts just the issue that 0xA0 adds.
    const uint64_t before = panel.issue_count(IssueKind::Protocol);  // A1 over the power-up garbage
    send_commands(panel, {0xAF, 0xA0});
    EXPECT_TRUE(panel.glass()[0][5]) << "picture already in RAM does not move";
    EXPECT_EQ(panel.issue_count(IssueKind::Protocol), before + 1) << "re-map changed over a picture\n" << issues_text(panel);
    // Page 1, column 5, with 0xA0 now in force. Bit 0 of page 1 is row 8, and the column lands at
    // 127 - 5 = 122.
    send_commands(panel, {0xB1, 0x05, 0x10});
    panel.receive_byte(0x01, true, 0);
    EXPECT_TRUE(panel.glass()[8][122]) << "new writes are mirrored";
    // The pixel written first sits in row 0, so the flipped scan shows it in row 63 - 0 = 63
    // without a new write.
    send_commands(panel, {0xC0});
    EXPECT_TRUE(panel.glass()[63][5]) << "COM scan flips at once";
}

TEST(PanelGlass, EntireOnInverseAndContrast) {
    Panel panel;
    send_refresh(panel, Buffer{});
    send_init(panel);
    send_commands(panel, {0xA5});
    EXPECT_EQ(lit_count(panel.glass()), 128 * 64);
    // 0xA4 returns to the RAM content and 0xA7 inverts it, so blank RAM lights the whole glass.
    // The count is the same as under 0xA5; the 0 after 0xA6 is what proves that 0xA4 worked too.
    send_commands(panel, {0xA4, 0xA7});
    EXPECT_EQ(lit_count(panel.glass()), 128 * 64);
    send_commands(panel, {0xA6});
    EXPECT_EQ(lit_count(panel.glass()), 0);
    // As an opcode 0xAE would switch the display off. Here it is the contrast value, so the
    // display must stay on.
    send_commands(panel, {0x81, 0xAE});
    EXPECT_EQ(panel.contrast(), 0xAE) << "a parameter is never an opcode";
    EXPECT_TRUE(panel.display_on());
}

TEST(PanelGlass, ResetPulseRestoresRegistersAndKeepsRam) {
    Panel panel;
    // Puts the reset line at its idle level first, so the later change to low is a real falling
    // edge.
    panel.pin_changed(Panel::kResPin, true, 0);
    Buffer buffer{};
    buffer[3][0] = 0x01;
    send_refresh(panel, buffer);
    send_init(panel);
    ASSERT_TRUE(panel.lit());
    panel.pin_changed(Panel::kResPin, false, 1'000'000);
    // This pulse lasts 5 us and is accepted. The one further down runs from 10 us to 11 us and is
    // the only one to raise a timing fault.
    panel.pin_changed(Panel::kResPin, true, 1'000'000 + 5'000'000);
    EXPECT_FALSE(panel.display_on());
    EXPECT_EQ(panel.contrast(), 0x7F);
    EXPECT_EQ(panel.ram()[0][3], 0x01) << "RAM survives (written before A1: SEG 3)";
    EXPECT_EQ(panel.issue_count(IssueKind::Timing), 0u);
    panel.pin_changed(Panel::kResPin, false, 10'000'000);
    panel.pin_changed(Panel::kResPin, true, 11'000'000);
    EXPECT_EQ(panel.issue_count(IssueKind::Timing), 1u) << "a 1 us pulse is too short";
}

TEST(PanelGlass, UnwrittenRamShowsGarbageAndIsFlagged) {
    Panel panel;
    // The pump comes before 0xAF so that the unwritten RAM is the only thing left to complain
    // about.
    send_commands(panel, {0x8D, 0x14, 0xAF});
    EXPECT_GT(lit_count(panel.glass()), 0);
    EXPECT_EQ(panel.issue_count(IssueKind::Protocol), 1u) << issues_text(panel);
}

// --- Addressing ------------------------------------------------------------------

TEST(PanelAddressing, PageModeColumnPointerAndWrap) {
    Panel panel;
    // 0x0A sets the low column digit to 10 and 0x15 the high digit to 5, so the column is 5 * 16 +
    // 10 = 90.
    send_commands(panel, {0xB3, 0x0A, 0x15});
    EXPECT_EQ(panel.page(), 3);
    EXPECT_EQ(panel.column(), 90);
    panel.receive_byte(0x5A, true, 0);
    EXPECT_EQ(panel.ram()[3][90], 0x5A) << "A0 at reset: column = SEG";
    EXPECT_EQ(panel.column(), 91);
    // Column 7 * 16 + 15 = 127, the last one. One write there wraps the pointer to 0 on the same
    // page without a warning; the next write with no new address is what gets flagged.
    send_commands(panel, {0x0F, 0x17});
    panel.receive_byte(1, true, 0);
    EXPECT_EQ(panel.column(), 0);
    EXPECT_EQ(panel.page(), 3);
    EXPECT_EQ(warnings(panel), 0u) << "reaching the end is legal";
    panel.receive_byte(2, true, 0);
    EXPECT_EQ(panel.ram()[3][0], 2);
    EXPECT_EQ(panel.issue_count(IssueKind::Protocol), 1u) << "writing past it is flagged";
}

TEST(PanelAddressing, HorizontalAndVerticalModesWalkTheirWindows) {
    Panel panel;
    send_commands(panel, {0x20, 0x00, 0x21, 16, 17, 0x22, 2, 3});
    // The window has two columns and two pages, four cells. Values 1 to 4 fill page 2 and then
    // page 3, and 5 wraps to the start and overwrites the 1. Unlike in page mode, this wrap is not
    // a fault.
    for (uint8_t v = 1; v <= 5; ++v) panel.receive_byte(v, true, 0);
    EXPECT_EQ(panel.ram()[2][16], 5);
    EXPECT_EQ(panel.ram()[2][17], 2);
    EXPECT_EQ(panel.ram()[3][16], 3);
    EXPECT_EQ(panel.ram()[3][17], 4);
    // Setting the window also moves the pointer to its first cell. Vertical mode steps through the
    // pages first: 1 goes to page 5, 2 to page 6, and 3 to page 5 of the next column.
    send_commands(panel, {0x20, 0x01, 0x21, 40, 41, 0x22, 5, 6});
    for (uint8_t v = 1; v <= 3; ++v) panel.receive_byte(v, true, 0);
    EXPECT_EQ(panel.ram()[5][40], 1);
    EXPECT_EQ(panel.ram()[6][40], 2);
    EXPECT_EQ(panel.ram()[5][41], 3);
    EXPECT_EQ(warnings(panel), 0u) << issues_text(panel);
}

// --- Protocol checks -------------------------------------------------------------

TEST(PanelProtocol, ParameterCountsAndUndefinedOpcodes) {
    // Every multi-byte opcode swallows exactly its parameters: the bytes
    // after them are a command again (here setting the contrast).
    const std::vector<std::vector<uint8_t>> commands = {
        {0x20, 0x02}, {0x21, 0, 127}, {0x22, 0, 7}, {0x23, 0x00}, {0x26, 0, 0, 0, 7, 0, 0xFF}, {0x29, 0, 0, 0, 7, 1},
        {0x81, 0xAF}, {0x8D, 0x14}, {0xA3, 0, 64}, {0xA8, 0x3F}, {0xD3, 0}, {0xD5, 0x80}, {0xD6, 0}, {0xD9, 0x22},
        {0xDA, 0x12}, {0xDB, 0x20}};
    for (const auto& command : commands) {
        Panel panel;
        for (uint8_t b : command) panel.receive_byte(b, false, 0);
        // An opcode that took one byte too many would swallow 0x81. 0x42 would then be read as a
        // start line command and the contrast would not become 0x42.
        send_commands(panel, {0x81, 0x42});
        EXPECT_EQ(panel.contrast(), 0x42) << std::hex << int(command[0]);
    }
    // The counter is an int because a uint8_t would wrap from 255 to 0 and never end the loop. The
    // long condition lists the gaps between the defined opcodes, and an opcode in a gap must yield
    // an empty optional.
    for (int op = 0; op < 256; ++op) {
        const bool defined = sim::panel_parameter_count(static_cast<uint8_t>(op)).has_value();
        const bool expected = !(op == 0x24 || op == 0x25 || op == 0x28 || (op >= 0x2B && op <= 0x2D) ||
                                (op >= 0x30 && op <= 0x3F) || op == 0x80 || (op >= 0x82 && op <= 0x8C) ||
                                (op >= 0x8E && op <= 0x9F) || op == 0xA2 || (op >= 0xA9 && op <= 0xAD) ||
                                (op >= 0xB8 && op <= 0xBF) || (op >= 0xC1 && op <= 0xC7) || (op >= 0xC9 && op <= 0xD2) ||
                                op == 0xD4 || op == 0xD7 || op == 0xD8 || (op >= 0xDC && op <= 0xE2) || op >= 0xE4);
        EXPECT_EQ(defined, expected) << std::hex << op;
    }
    Panel panel;
    send_commands(panel, {0xD2, 0xAF});
    EXPECT_EQ(panel.issue_count(IssueKind::Protocol), 3u)
        << "undefined opcode, then AF with the pump off and RAM unwritten\n" << issues_text(panel);
    EXPECT_TRUE(panel.display_on()) << "the undefined opcode took no parameter";
}

TEST(PanelProtocol, SuspiciousStreamsAreWarnings) {
    const std::vector<std::pair<const char*, std::vector<std::pair<uint8_t, bool>>>> cases = {
        {"data while a parameter is pending", {{0x81, false}, {0x00, true}}},
        {"column past 127", {{0x18, false}}},
        {"page command in horizontal mode", {{0x20, false}, {0x00, false}, {0xB2, false}}},
        {"window in page mode", {{0x21, false}, {0, false}, {127, false}}},
        {"invalid addressing mode", {{0x20, false}, {0x03, false}}},
        {"multiplex too small", {{0xA8, false}, {0x05, false}}},
        {"bad COM pins byte", {{0xDA, false}, {0x13, false}}},
        {"zero pre-charge phase", {{0xD9, false}, {0xF0, false}}},
        {"bad pump byte", {{0x8D, false}, {0x15, false}}},
    };
    // Exactly one issue per stream also shows that the leading bytes are accepted. 0x18 asks for
    // column 8 * 16 = 128, one past the end; 0xF0 has a zero in its low digit; and the window
    // command is warned about once, not once per parameter.
    for (const auto& [name, bytes] : cases) {
        Panel panel;
        for (auto [value, data] : bytes) panel.receive_byte(value, data, 0);
        EXPECT_EQ(panel.issue_count(IssueKind::Protocol), 1u) << name << "\n" << issues_text(panel);
    }
}

}  // namespace
