// The framing of the remote protocol: packets, checksums, control bytes,
// escapes and hex, including the streams a confused or hostile client sends.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "debug/gdb_packet.h"

namespace sim::gdb {
namespace {

// Feeds byte streams to the packet reader and compares the result with short text, then checks the
// escape and hex helpers on their own. drain() takes items until the reader has no more, and
// describe() writes them as a string such as "+ [g]- ", so one comparison covers kind, order and
// payload. The brackets tell an empty packet, "[]", from no item at all. Framing is checked
// against literal packets and by reading back what frame() wrote.
std::string describe(const std::vector<Received>& items) {
    std::string out;
    for (const Received& item : items) {
        switch (item.kind) {
            case Received::Packet: out += "[" + item.payload + "]"; break;
            case Received::BadChecksum: out += "bad "; break;
            case Received::Oversize: out += "big "; break;
            case Received::Ack: out += "+ "; break;
            case Received::Nack: out += "- "; break;
            case Received::Interrupt: out += "^C "; break;
        }
    }
    return out;
}

// Stops when next() has nothing complete; the start of a packet stays in the reader for a later
// feed().
std::vector<Received> drain(PacketReader& reader) {
    std::vector<Received> items;
    while (auto item = reader.next()) items.push_back(std::move(*item));
    return items;
}

struct StreamCase {
    const char* name;
    std::string stream;
    // In describe()'s notation, where each item except a packet ends in a space.
    std::string expected;
};

TEST(GdbPacketReader, SplitsStreamsIntoPacketsAndControlBytes) {
    // One byte over the limit. It must be reported as too long, and its end still found, so that
    // the packet after it is read.
    const std::string big = "$" + std::string(kMaxPacket + 1, 'a') + "#00";
    // Has no '#' or checksum yet. Its table entry adds '#' and takes the two digits from frame(),
    // skipping kMaxPacket + 2 characters: '$', the payload and '#'.
    const std::string largest = "$" + std::string(kMaxPacket, 'a');
    // A checksum is the sum of the payload bytes modulo 256, in hex: "qC" is 0x71 + 0x43 = 0xB4.
    // In "$m0,4$g#67" it covers only the "g" after the second '$'.
    const StreamCase cases[] = {
        {"plain packet", "$g#67", "[g]"},
        {"acks around it", "+$g#67-", "+ [g]- "},
        {"uppercase checksum", "$qC#B4", "[qC]"},
        {"wrong checksum", "$g#68", "bad "},
        {"checksum not hex", "$g#zz", "bad "},
        {"checksum half hex", "$g#6z", "bad "},
        {"junk before a packet dropped", "hello\r\n$g#67", "[g]"},
        {"a '$' inside a packet starts it over", "$m0,4$g#67", "[g]"},
        {"interrupt byte outside a packet", "\x03$?#3f", "^C [?]"},
        {"0x03 inside a packet is data", frame(std::string("X0,1:\x03")), "[X0,1:\x03]"},
        {"empty packet", "$#00", "[]"},
        {"escapes kept for the command to undo", "$}]#da", "[}]]"},
        {"too long: dropped up to its checksum, the next one read", big + "$g#67", "big [g]"},
        {"the largest payload is taken", largest + "#" + frame(std::string(kMaxPacket, 'a')).substr(kMaxPacket + 2),
         "[" + std::string(kMaxPacket, 'a') + "]"},
        {"unfinished packet: nothing yet", "$g#6", ""},
    };
    for (const StreamCase& c : cases) {
        PacketReader whole;
        whole.feed(c.stream);
        EXPECT_EQ(describe(drain(whole)), c.expected) << c.name;
        // Byte by byte gives the same: nothing depends on how reads split the stream.
        PacketReader bytewise;
        // Gathers items over all the one-byte feeds, since drain() runs after each.
        std::vector<Received> items;
        for (const char ch : c.stream) {
            bytewise.feed(std::string_view(&ch, 1));
            for (Received& item : drain(bytewise)) items.push_back(std::move(item));
        }
        EXPECT_EQ(describe(items), c.expected) << c.name << " (byte by byte)";
    }
}

TEST(GdbPacketReader, FramesWhatItReads) {
    // 0x4F + 0x4B = 0x9A; the empty payload below sums to 00.
    EXPECT_EQ(frame("OK"), "$OK#9a");
    EXPECT_EQ(frame(""), "$#00");
    EXPECT_EQ(frame("QStartNoAckMode"), "$QStartNoAckMode#b0");
    PacketReader reader;
    const std::string payload = "qXfer:features:read:target.xml:0,1000";
    reader.feed(frame(payload));
    EXPECT_EQ(describe(drain(reader)), "[" + payload + "]");
}

TEST(GdbPacketCodec, EscapesTheFourSpecialBytesAndUndoesThem) {
    // The length is given because the data holds a zero byte, which would otherwise end the
    // string.
    const std::string data("\x23\x24\x7d\x2a\x00\x03x", 7);
    const std::string escaped = escape_binary(data);
    // A special byte becomes 0x7D and the byte XOR 0x20, so 0x23 turns into 7D 03. Four of the
    // seven bytes grow, which makes 11; 0x00 and 0x03 pass unchanged.
    EXPECT_EQ(escaped, std::string("\x7d\x03\x7d\x04\x7d\x5d\x7d\x0a\x00\x03x", 11));
    EXPECT_EQ(unescape_binary(escaped), data);
    EXPECT_EQ(unescape_binary("ab}"), std::nullopt);  // a lone escape at the end
}

TEST(GdbPacketCodec, HexNumbersAndBytes) {
    EXPECT_EQ(to_hex(std::string("\x00\xff\x10", 3)), "00ff10");
    // Digits of either case are read, though to_hex() writes lower case. An odd count or a non-hex
    // character is refused.
    EXPECT_EQ(from_hex("00FF10"), std::string("\x00\xff\x10", 3));
    EXPECT_EQ(from_hex("abc"), std::nullopt);
    EXPECT_EQ(from_hex("zz"), std::nullopt);
    EXPECT_EQ(parse_hex_u32("8000100"), 0x0800'0100u);
    EXPECT_EQ(parse_hex_u32("ffffffff"), 0xFFFF'FFFFu);
    // Nine digits exceed 32 bits and are refused, not cut short.
    EXPECT_EQ(parse_hex_u32("100000000"), std::nullopt);
    EXPECT_EQ(parse_hex_u32(""), std::nullopt);
    EXPECT_EQ(parse_hex_u32("-1"), std::nullopt);
    // Lowest byte first: 0x08000088 is written 88 00 00 08.
    EXPECT_EQ(le_hex(0x0800'0088u), "88000008");
    EXPECT_EQ(parse_le_hex("88000008"), 0x0800'0088u);
    // Seven digits are refused here, while parse_hex_u32() above takes seven: this form is made of
    // whole bytes.
    EXPECT_EQ(parse_le_hex("8800000"), std::nullopt);
}

}  // namespace
}  // namespace sim::gdb
