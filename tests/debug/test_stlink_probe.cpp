// The virtual ST-Link's protocol against the fake target: the handshake and
// the commands openocd sends, memory and registers through the target, the
// status of the last access, and replies of exactly the asked length.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "debug/stlink_probe.h"
#include "fake_target.h"
#include "stlink_requests.h"

namespace sim::stlink::testing {
namespace {

using gdb::testing::FakeTarget;

// Two lowercase digits per byte in the order sent, so a little-endian status word of 1 reads
// "01000000". The casts matter where char is signed: a byte of 0x80 or more would otherwise give a
// negative index.
std::string hex(std::string_view s) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (const char c : s) {
        out += digits[static_cast<uint8_t>(c) >> 4];
        out += digits[static_cast<uint8_t>(c) & 15];
    }
    return out;
}

class Probe : public ::testing::Test {
protected:
    // Hands over one whole request, checks that it did not break the connection, then drains the
    // output, so each reply is compared without leftovers from the one before.
    std::string ask(std::string_view request) {
        probe.receive(request);
        EXPECT_TRUE(probe.broken().empty()) << probe.broken();
        return probe.take_output();
    }
    // Commands sent before the device is open are refused, so tests of the target's memory and
    // registers start here.
    void open() { ASSERT_EQ(ask(handshake()).size(), kHandshakeReply); }

    // Declared before the probe, which is built on it; tests read and set its memory and registers
    // directly to check the other side of a command.
    FakeTarget target;
    ProbeConnection probe{target};
};

struct Exchange {
    std::string request;
    std::string reply;  // hex
};

TEST_F(Probe, AnswersTheSequenceOpenocdOpensAndClosesWith) {
    // Padded with zeros to 32 bytes. sizeof counts the terminating zero and the + 1 makes up for
    // it: 24 characters get 8 zeros.
    const std::string serial = hex(std::string(kSerial) + std::string(32 - sizeof kSerial + 1, '\0'));
    // The order matters, as one connection keeps its state throughout: the same 0xF5 request
    // answers mode 1, then mode 2 once debugging is entered, then a refusal after the close.
    const std::vector<Exchange> exchanges = {
        {server_version(), "02000000" "02000000" "01000000" "01000000"},  // API 2, version 2.1.1
        {refresh_devices(), "01000000"},
        {count_devices(), "01000000"},
        {device_info(), "01000000" "01000000" + serial + "8304" "4837" "00"},  // 0483:3748, not in use
        {device_info(1), "02100000" "01000000" + serial + "8304" "4837" "00"},  // no second probe
        {open_device(7), "03100000" "00000000"},
        {open_device(), "01000000" "01000e5c"},
        {in({0xF1}, 6), "01000000" "2947" "8304" "4837"},  // V2J37S7, big-endian
        {in({0xF5}, 2), "01000000" "0100"},                // mass storage mode
        {in({0xF7}, 8), "01000000" "b0040000" "72060000"},  // 3.3 V
        {in({0xF2, 0x43, 1, 0}, 2), "01000000" "8000"},
        {in({0xF2, 0x30, 0xA3}, 2), "01000000" "8000"},
        {in({0xF5}, 2), "01000000" "0200"},  // debug mode
        {in({0xF2, 0x4B, 0}, 2), "01000000" "8000"},
        {in({0xF2, 0x31}, 12), "01000000" "80000000" "7714c10b" "00000000"},
        {in({0xF2, 0x3C, 1}, 2), "01000000" "8000"},  // NRST high
        {in({0xF2, 0x21}, 0), "01000000"},
        {close_device(), "01000000"},
        {in({0xF5}, 2), "02100000" "0000"},  // closed: refused, still the length asked for
    };
    for (const Exchange& e : exchanges) EXPECT_EQ(hex(ask(e.request)), e.reply) << hex(e.request);
}

TEST_F(Probe, MemoryAndRegistersGoThroughTheTarget) {
    open();
    const uint32_t ram = FakeTarget::kRam;
    ASSERT_EQ(hex(ask(write_memory(0x08, ram, bytes({1, 2, 3, 4, 5, 6, 7, 8})))), "01000000");
    EXPECT_EQ(hex(ask(last_status())), "01000000" "80" + std::string(22, '0'));
    EXPECT_EQ(hex(ask(read_memory(0x07, ram, 8))), "01000000" "0102030405060708");
    // 0x47 accepts an address that is only halfword-aligned; 0x07 at this same address is refused
    // further down.
    EXPECT_EQ(hex(ask(read_memory(0x47, ram + 2, 4))), "01000000" "03040506");
    EXPECT_EQ(hex(ask(read_memory(0x0C, ram + 3, 1, 2))), "01000000" "0400") << "one byte asked for as two";
    ASSERT_EQ(hex(ask(write_memory(0x0D, ram + 1, bytes({0xAA})))), "01000000");
    EXPECT_EQ(target.ram[1], 0xAA);
    ASSERT_EQ(hex(ask(write_memory(0x48, ram + 6, bytes({0xBB, 0xCC})))), "01000000");
    EXPECT_EQ(target.ram[7], 0xCC);

    // A refused access: the rest zeros, and the sticky AP error for the status.
    EXPECT_EQ(hex(ask(read_memory(0x07, ram + FakeTarget::kRamSize - 4, 8))), "01000000" "00000000" "00000000");
    // Eight hex digits are the reply's own status word, still 1 after a failed access; the next
    // two are the byte that tells how the access went.
    EXPECT_EQ(hex(ask(last_status())).substr(8, 2), "19");
    EXPECT_EQ(hex(ask(read_memory(0x07, ram + 2, 4))), "01000000" "00000000") << "misaligned";
    EXPECT_EQ(hex(ask(last_status())).substr(8, 2), "81");
    ask(write_memory(0x08, FakeTarget::kFlash, bytes({1, 2, 3, 4})));
    EXPECT_EQ(hex(ask(last_status())).substr(8, 2), "19") << "the fake's flash takes no write";

    target.registers[15] = 0x0800'0123u;
    target.registers[19] = 1;
    target.registers[20] = 2;
    EXPECT_EQ(hex(ask(in({0xF2, 0x33, 15}, 8))), "01000000" "80000000" "23010008");
    // Index 20 packs two registers into one word: 2 in the top byte and 1 in the lowest make
    // 0x02000001, sent low byte first.
    EXPECT_EQ(hex(ask(in({0xF2, 0x33, 20}, 8))), "01000000" "80000000" "01000002") << "CONTROL and PRIMASK";
    EXPECT_EQ(hex(ask(in({0xF2, 0x33, 25}, 8))), "01000000" "81000000" "00000000") << "no such register";
    EXPECT_EQ(hex(ask(in({0xF2, 0x34, 0, 0x78, 0x56, 0x34, 0x12}, 2))), "01000000" "8000");
    EXPECT_EQ(target.registers[0], 0x1234'5678u);
    // Shows the earlier writes to the same word: 1 to 4 from the first, with 0xAA put over the
    // second byte.
    EXPECT_EQ(hex(ask(command(bytes({0xF2, 0x36}) + le32(ram), 1, 8))), "01000000" "80000000" "01aa0304");
    // Direction 1 although this writes: address and value travel inside the command, and only the
    // two status bytes come back as data.
    EXPECT_EQ(hex(ask(command(bytes({0xF2, 0x35}) + le32(ram) + le32(0xCAFE'F00Du), 1, 2))), "01000000" "8000");
    EXPECT_EQ(hex(ask(command(bytes({0xF2, 0x36}) + le32(ram), 1, 8))), "01000000" "80000000" "0df0feca");
}

}  // namespace
}  // namespace sim::stlink::testing
