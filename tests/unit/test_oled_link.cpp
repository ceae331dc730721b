// The panel link as the panel sees it: pin writes decoded into command and
// data bytes, and the three frame buffers around each operation.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "hal_double.h"
#include "oled.h"

namespace {

using hal_double::LinkByte;
using hal_double::PinWrite;

// The first member tells data from command: false is a byte sent with D/C low, true one sent with
// D/C high.
LinkByte cmd(u8 value) { return {false, value}; }
LinkByte dat(u8 value) { return {true, value}; }

// The traffic of a partial refresh that finds no difference: the page address still goes out for
// each of the eight pages, 0xB0 to 0xB7.
std::vector<LinkByte> page_commands_only() {
    std::vector<LinkByte> out;
    for (u8 p = 0; p < 8; p++) out.push_back(cmd(static_cast<u8>(0xB0 + p)));
    return out;
}

// A picture in which neighbouring bytes differ, so a stride or order mistake shows.
// Always odd, so it never equals the even sentinels the tests fill around it.
u8 pattern(int n, int p) { return static_cast<u8>((n * 7 + p * 31) * 2 + 1); }

// Takes the array by reference so that sizeof is the whole buffer, 144 * 8 = 1152 bytes. As a
// pointer parameter it would fill just a few.
void fill(u8 (&buffer)[OLED_COLUMNS][OLED_PAGES], u8 value) { std::memset(buffer, value, sizeof buffer); }

class OledLink : public ::testing::Test {
protected:
    // Picture and shadow start equal, so what a partial refresh sends comes from the test's own
    // changes.
    void SetUp() override {
        hal_double::reset();
        fill(OLED_GRAM, 0);
        fill(OLED_GRAM_P, 0);
        fill(BACK_GRAM, 0);
    }
};

// The bits of one byte, MSB first, each clocked in on a rising edge.
std::vector<PinWrite> clocked_bits(u8 value) {
    std::vector<PinWrite> out;
    // A bit takes three writes: clock low, data level, clock high. The level is written even if it
    // equals the previous one, which makes 24 writes a byte.
    for (int bit = 7; bit >= 0; bit--) {
        const GPIO_PinState level = (value >> bit) & 1 ? GPIO_PIN_SET : GPIO_PIN_RESET;
        out.push_back({GPIOA, SCK_Pin, GPIO_PIN_RESET});
        out.push_back({GPIOB, MOSI_Pin, level});
        out.push_back({GPIOA, SCK_Pin, GPIO_PIN_SET});
    }
    return out;
}

// D/C idles high: the first data byte needs no D/C write, a command drives it
// low once, and it stays there for the next command.
TEST_F(OledLink, WriteByteDrivesDcOnlyWhenItsLevelChangesThenEightBitsMsbFirst) {
    OLED_WR_Byte(0xA5, OLED_DATA);
    OLED_WR_Byte(0x3C, OLED_CMD);
    OLED_WR_Byte(0x81, OLED_CMD);
    OLED_WR_Byte(0x7E, OLED_DATA);

    std::vector<PinWrite> expected = clocked_bits(0xA5);
    // The D/C write belongs before the first clock edge of its byte, and there is none between
    // 0x3C and 0x81 because the level is already low.
    expected.push_back({GPIOA, DC_Pin, GPIO_PIN_RESET});
    for (const PinWrite& w : clocked_bits(0x3C)) expected.push_back(w);
    for (const PinWrite& w : clocked_bits(0x81)) expected.push_back(w);
    expected.push_back({GPIOA, DC_Pin, GPIO_PIN_SET});
    for (const PinWrite& w : clocked_bits(0x7E)) expected.push_back(w);
    EXPECT_EQ(hal_double::pin_writes(), expected);
}

TEST_F(OledLink, AnyNonZeroControlValueIsData) {
    OLED_WR_Byte(0x3C, 2);
    // The command in between pulls D/C low, so the last byte proves that 0xFF drives it high
    // again. The first byte alone could pass on the idle level.
    OLED_WR_Byte(0x3C, OLED_CMD);
    OLED_WR_Byte(0x3C, 0xFF);
    EXPECT_EQ(hal_double::decode_link(), (std::vector<LinkByte>{dat(0x3C), cmd(0x3C), dat(0x3C)}));
}

TEST_F(OledLink, InitSendsTheSetUpCommandsAndLeavesBlankBuffers) {
    for (int n = 0; n < OLED_COLUMNS; n++) {
        for (int p = 0; p < OLED_PAGES; p++) {
            OLED_GRAM[n][p] = pattern(n, p);
            // The arguments are swapped to give the shadow a picture of its own, so the margin
            // check below can tell the two buffers apart.
            OLED_GRAM_P[n][p] = pattern(p, n);
        }
    }

    OLED_Init();

    const std::vector<LinkByte> expected = {
        cmd(0xAE), cmd(0x00), cmd(0x10), cmd(0x40), cmd(0x81), cmd(0xCF), cmd(0xA1),
        cmd(0xC8), cmd(0xA6), cmd(0xA8), cmd(0x3F), cmd(0xD3), cmd(0x00), cmd(0xD5),
        cmd(0x80), cmd(0xD9), cmd(0xF1), cmd(0xDA), cmd(0x12), cmd(0xDB), cmd(0x40),
        cmd(0x20), cmd(0x02), cmd(0x8D), cmd(0x14), cmd(0xA4), cmd(0xA6), cmd(0xAF),
    };
    EXPECT_EQ(hal_double::decode_link(), expected);
    // 24 writes a byte, and D/C driven low once.
    EXPECT_EQ(hal_double::pin_writes().size(), 28u * 24u + 1u);
    for (const PinWrite& w : hal_double::pin_writes()) {
        EXPECT_FALSE(w.port == GPIOA && w.pin == RES_Pin) << "RES is board set-up's, never the driver's";
    }
    for (int n = 0; n < OLED_COLUMNS; n++) {
        for (int p = 0; p < OLED_PAGES; p++) {
            // Only columns 0-127 are blanked. The margin columns 128-143 keep the patterns written
            // above.
            const bool visible = n < OLED_VISIBLE_COLUMNS;
            EXPECT_EQ(OLED_GRAM[n][p], visible ? 0 : pattern(n, p)) << n << "/" << p;
            EXPECT_EQ(OLED_GRAM_P[n][p], visible ? 0 : pattern(p, n)) << n << "/" << p;
        }
    }
}

TEST_F(OledLink, FullRefreshSendsEveryVisibleByteByPageAndLeavesTheShadow) {
    for (int n = 0; n < OLED_COLUMNS; n++) {
        for (int p = 0; p < OLED_PAGES; p++) {
            OLED_GRAM[n][p] = pattern(n, p);
            // 0x5A is even and the pattern is odd, so a byte copied into the shadow could not pass
            // for the old one.
            OLED_GRAM_P[n][p] = 0x5A;
        }
    }

    OLED_Refresh();

    std::vector<LinkByte> expected;
    for (u8 p = 0; p < 8; p++) {
        // Each page sets its own address and goes back to column 0 before its 128 data bytes,
        // which makes 8 * (3 + 128) = 1048 bytes in all.
        expected.insert(expected.end(), {cmd(static_cast<u8>(0xB0 + p)), cmd(0x00), cmd(0x10)});
        for (int n = 0; n < 128; n++) expected.push_back(dat(pattern(n, p)));
    }
    ASSERT_EQ(expected.size(), 1048u);
    EXPECT_EQ(hal_double::decode_link(), expected);
    for (int n = 0; n < OLED_COLUMNS; n++) {
        for (int p = 0; p < OLED_PAGES; p++) EXPECT_EQ(OLED_GRAM_P[n][p], 0x5A);
    }
}

// Mode 3: MOSI only moves while SCK is low, SCK idles high between bytes.
TEST_F(OledLink, DataChangesOnlyWhileTheClockIsLow) {
    for (int n = 0; n < OLED_COLUMNS; n++) {
        for (int p = 0; p < OLED_PAGES; p++) OLED_GRAM[n][p] = pattern(n, p);
    }
    OLED_Refresh();

    // Follows the clock through the recorded writes, starting from its idle high level. Checking
    // the level at every MOSI and D/C write depends on the log being in true order.
    bool sck = true;
    size_t mosi_writes = 0;
    for (const PinWrite& w : hal_double::pin_writes()) {
        if (w.port == GPIOA && w.pin == SCK_Pin) {
            sck = w.state != GPIO_PIN_RESET;
        } else if (w.port == GPIOB && w.pin == MOSI_Pin) {
            ASSERT_FALSE(sck) << "MOSI written while SCK high";
            mosi_writes++;
        } else {
            ASSERT_TRUE(w.port == GPIOA && w.pin == DC_Pin) << "write to a pin outside the link";
            // D/C may change only with the clock high, which is its level between bytes. This does
            // not by itself rule out a change between two bits.
            ASSERT_TRUE(sck) << "DC changed in the middle of a byte";
        }
    }
    EXPECT_TRUE(sck);
    // One MOSI write for each bit of the 1048 bytes.
    EXPECT_EQ(mosi_writes, 1048u * 8u);
}

TEST_F(OledLink, ClearSendsNothingAndSparesTheMarginAndBackground) {
    // Three different values, so a byte that moved from one buffer to another would show.
    fill(OLED_GRAM, 0xC3);
    fill(OLED_GRAM_P, 0x3C);
    fill(BACK_GRAM, 0x77);

    OLED_Clear();

    EXPECT_TRUE(hal_double::pin_writes().empty());
    for (int n = 0; n < OLED_COLUMNS; n++) {
        for (int p = 0; p < OLED_PAGES; p++) {
            const bool visible = n < OLED_VISIBLE_COLUMNS;
            EXPECT_EQ(OLED_GRAM[n][p], visible ? 0x00 : 0xC3);
            EXPECT_EQ(OLED_GRAM_P[n][p], visible ? 0x00 : 0x3C);
            EXPECT_EQ(BACK_GRAM[n][p], 0x77);
        }
    }
    // The panel keeps its old picture: a blank buffer against a blank shadow is no change.
    OLED_Refresh_Part();
    // The margins still differ here, 0xC3 against 0x3C, so this also shows that the refresh does
    // not compare them.
    EXPECT_EQ(hal_double::decode_link(), page_commands_only());
}

TEST_F(OledLink, ClearThenFullRefreshBlanksThePanel) {
    fill(OLED_GRAM, 0xFF);
    OLED_Clear();
    // The full refresh ignores the shadow, so it sends the zeros that a partial refresh would have
    // skipped after the clear.
    OLED_Refresh();

    const auto link = hal_double::decode_link();
    ASSERT_EQ(link.size(), 1048u);
    for (u8 p = 0; p < 8; p++) {
        // A page takes 131 bytes on the link: three address commands and then 128 data bytes.
        const size_t at = p * 131u;
        EXPECT_EQ(link[at], cmd(static_cast<u8>(0xB0 + p)));
        EXPECT_EQ(link[at + 1], cmd(0x00));
        EXPECT_EQ(link[at + 2], cmd(0x10));
        for (size_t i = 3; i < 131; i++) EXPECT_EQ(link[at + i], dat(0x00));
    }
}

struct Change {
    // One byte to write into OLED_GRAM before the refresh. The shadow is zero, so a non-zero value
    // in a visible column counts as a difference.
    u8 column, page, value;
};
struct PartialCase {
    // The name also becomes part of the generated test's name, so it has to be unique and free of
    // spaces.
    const char* name;
    std::vector<Change> changes;
    std::vector<LinkByte> expected;
};
// Test names carry the case's name; the rest would print as raw bytes.
void PrintTo(const PartialCase& c, std::ostream* os) { *os << c.name; }

// Inherits the SetUp of OledLink, so each case starts from blank buffers.
class OledPartialRefresh : public OledLink, public ::testing::WithParamInterface<PartialCase> {};

TEST_P(OledPartialRefresh, SendsChangedBytesWithTheirOwnColumnAddress) {
    for (const Change& c : GetParam().changes) OLED_GRAM[c.column][c.page] = c.value;

    OLED_Refresh_Part();

    EXPECT_EQ(hal_double::decode_link(), GetParam().expected);
    for (int n = 0; n < OLED_COLUMNS; n++) {
        for (int p = 0; p < OLED_PAGES; p++) {
            // The refresh brings the shadow up to date in the visible columns; margin changes
            // reach neither the panel nor the shadow.
            EXPECT_EQ(OLED_GRAM_P[n][p], n < OLED_VISIBLE_COLUMNS ? OLED_GRAM[n][p] : 0) << n << "/" << p;
        }
    }
    // The shadow now matches the panel: nothing left to send.
    hal_double::clear_pin_writes();
    OLED_Refresh_Part();
    EXPECT_EQ(hal_double::decode_link(), page_commands_only());
}

// A column address is sent as two commands, 0x00 plus the low four bits and 0x10 plus the high
// bits: column 90 is 0x5A and gives 0x0A and 0x15, column 127 gives 0x0F and 0x17. The address is
// sent again for a neighbouring column, and it follows the command of its page.
INSTANTIATE_TEST_SUITE_P(
    Cases, OledPartialRefresh,
    ::testing::Values(
        PartialCase{"NoChange", {}, page_commands_only()},
        PartialCase{"OneByte",
                    {{90, 3, 0x5A}},
                    {cmd(0xB0), cmd(0xB1), cmd(0xB2), cmd(0xB3), cmd(0x0A), cmd(0x15), dat(0x5A), cmd(0xB4),
                     cmd(0xB5), cmd(0xB6), cmd(0xB7)}},
        PartialCase{"AdjacentColumns",
                    {{4, 0, 0x11}, {5, 0, 0x22}},
                    {cmd(0xB0), cmd(0x04), cmd(0x10), dat(0x11), cmd(0x05), cmd(0x10), dat(0x22), cmd(0xB1),
                     cmd(0xB2), cmd(0xB3), cmd(0xB4), cmd(0xB5), cmd(0xB6), cmd(0xB7)}},
        PartialCase{"FirstAndLastVisibleColumn",
                    {{0, 7, 0x80}, {127, 7, 0x01}},
                    {cmd(0xB0), cmd(0xB1), cmd(0xB2), cmd(0xB3), cmd(0xB4), cmd(0xB5), cmd(0xB6), cmd(0xB7),
                     cmd(0x00), cmd(0x10), dat(0x80), cmd(0x0F), cmd(0x17), dat(0x01)}},
        PartialCase{"MarginOnly", {{128, 0, 0xFF}, {135, 4, 0x0F}, {143, 7, 0x01}}, page_commands_only()}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(OledLink, EveryVisibleByteChangedCostsThreeBytesEach) {
    fill(OLED_GRAM, 0xFF);
    OLED_Refresh_Part();
    // Eight page commands and three bytes for each of 128 * 8 changes come to 3080, against 1048
    // for a full refresh.
    EXPECT_EQ(hal_double::decode_link().size(), 8u + 3u * 1024u);
}

// A full refresh does not update the shadow, so the next partial refresh sends
// again what the panel already shows.
TEST_F(OledLink, PartialRefreshAfterFullRefreshResendsAgainstTheOldShadow) {
    OLED_GRAM[10][2] = 0x42;
    OLED_Refresh();
    // Discards the traffic of the full refresh so that the decoded list holds the partial one
    // alone.
    hal_double::clear_pin_writes();

    OLED_Refresh_Part();

    const std::vector<LinkByte> expected = {cmd(0xB0), cmd(0xB1), cmd(0xB2), cmd(0x0A), cmd(0x10), dat(0x42),
                                            cmd(0xB3), cmd(0xB4), cmd(0xB5), cmd(0xB6), cmd(0xB7)};
    EXPECT_EQ(hal_double::decode_link(), expected);
}

TEST_F(OledLink, BackgroundSaveCopiesTheTraceAreaOnly) {
    for (int n = 0; n < OLED_COLUMNS; n++) {
        for (int p = 0; p < OLED_PAGES; p++) OLED_GRAM[n][p] = pattern(n, p);
    }
    // The pattern is always odd, so 0xEE marks bytes that the copy did not reach.
    fill(BACK_GRAM, 0xEE);

    BACK_Save();

    for (int n = 0; n < OLED_COLUMNS; n++) {
        for (int p = 0; p < OLED_PAGES; p++) {
            // The saved area is columns 0-110 and pages 0-6, so page 7 is left out over the full
            // width.
            const bool saved = n <= 110 && p <= 6;
            EXPECT_EQ(BACK_GRAM[n][p], saved ? pattern(n, p) : 0xEE) << n << "/" << p;
        }
    }
    EXPECT_TRUE(hal_double::pin_writes().empty());
}

// The partial refresh in its plain form: every visible byte compared, then
// the whole shadow copied.
void reference_refresh_part() {
    for (u8 page = 0; page < OLED_PAGES; page++) {
        OLED_WR_Byte(static_cast<u8>(0xB0 + page), OLED_CMD);
        for (u8 n = 0; n < OLED_VISIBLE_COLUMNS; n++) {
            if (OLED_GRAM_P[n][page] != OLED_GRAM[n][page]) {
                // Splits the column into its low and high four bits, which are sent as two
                // commands.
                OLED_WR_Byte(static_cast<u8>(0x00 + (n & 0x0F)), OLED_CMD);
                OLED_WR_Byte(static_cast<u8>(0x10 + (n >> 4)), OLED_CMD);
                OLED_WR_Byte(OLED_GRAM[n][page], OLED_DATA);
            }
        }
    }
    // The copy can wait until the sending is done, because a byte is compared once and not looked
    // at again.
    for (u8 n = 0; n < OLED_VISIBLE_COLUMNS; n++) {
        for (u8 page = 0; page < OLED_PAGES; page++) OLED_GRAM_P[n][page] = OLED_GRAM[n][page];
    }
}

// Random pictures against random shadows, from a few scattered changes to
// every byte, with single-bit and whole-byte differences: the same bytes in the
// same order, and the same buffers after.
TEST_F(OledLink, PartialRefreshOfRandomPicturesSendsWhatThePlainFormSends) {
    std::mt19937 rng(7);
    for (int round = 0; round < 60; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        u8 gram[OLED_COLUMNS][OLED_PAGES];
        u8 shadow[OLED_COLUMNS][OLED_PAGES];
        for (int n = 0; n < OLED_COLUMNS; n++) {
            for (int p = 0; p < OLED_PAGES; p++) gram[n][p] = static_cast<u8>(rng());
        }
        // The shadow starts as an exact copy, so the differences are just those made below, in
        // margin columns as well.
        std::memcpy(shadow, gram, sizeof shadow);
        // Round 0 draws from rng() % 1 and so has no change; later rounds may have up to ten times
        // their number. Every fourth round makes 2000 hits on the 1152 bytes.
        const int changes = round % 4 == 3 ? 2000 : static_cast<int>(rng() % (round * 10 + 1));
        for (int k = 0; k < changes; k++) {
            u8& b = shadow[rng() % OLED_COLUMNS][rng() % OLED_PAGES];
            // Odd k flips a single bit, which is sure to differ from the value before it. Even k
            // puts in a random byte.
            b = static_cast<u8>(k % 2 ? b ^ (1u << (rng() % 8)) : rng());
        }
        std::vector<LinkByte> link[2];
        // The first index is the form, the second the buffer: 0 for the picture, 1 for the shadow.
        u8 after[2][2][OLED_COLUMNS][OLED_PAGES];
        for (int form = 0; form < 2; ++form) {
            // Both forms get the same picture and shadow, since each run changes the shadow. Form
            // 0 is the reference.
            std::memcpy(OLED_GRAM, gram, sizeof gram);
            std::memcpy(OLED_GRAM_P, shadow, sizeof shadow);
            hal_double::clear_pin_writes();
            if (form == 0) {
                reference_refresh_part();
            } else {
                OLED_Refresh_Part();
            }
            link[form] = hal_double::decode_link();
            std::memcpy(after[form][0], OLED_GRAM, sizeof gram);
            std::memcpy(after[form][1], OLED_GRAM_P, sizeof shadow);
        }
        ASSERT_EQ(link[1], link[0]);
        // One comparison spans both buffers with their margins, so a stray write outside the
        // visible columns fails too.
        ASSERT_EQ(std::memcmp(after[0], after[1], sizeof after[0]), 0);
    }
}

}  // namespace
