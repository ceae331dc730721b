// The framing of the GDB remote serial protocol: `$payload#cc` packets with
// a modulo-256 checksum, `+`/`-` acknowledgements, the 0x03 interrupt byte,
// and the `}` escape of binary data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sim::gdb {

// The largest payload the stub takes or sends (advertised as PacketSize).
inline constexpr size_t kMaxPacket = 0x4000;

// One thing received from the client.
struct Received {
    enum Kind {
        Packet,       // a whole packet with a good checksum: `payload` holds it (escapes kept)
        BadChecksum,  // a whole packet whose checksum did not match (or was not hex)
        Oversize,     // a packet longer than kMaxPacket, dropped up to its checksum
        Ack,          // '+'
        Nack,         // '-'
        Interrupt,    // the byte 0x03 outside a packet
    };
    Kind kind;
    std::string payload;
};

// Splits the byte stream from the client into packets and control bytes.
// Bytes outside a packet other than the control bytes are dropped; a '$'
// inside a packet starts the packet over (the client lost its place).
class PacketReader {
public:
    void feed(std::string_view bytes);
    // The next complete item, in arrival order, or nothing yet.
    std::optional<Received> next();
    bool empty() const { return head_ >= items_.size(); }

private:
    enum class State { Idle, Payload, Check1, Check2 };
    void push(Received::Kind kind, std::string payload = {});

    State state_ = State::Idle;
    std::string payload_;
    bool oversize_ = false;
    uint8_t sum_ = 0;
    int check_ = 0;  // the first checksum digit's value, -1 if not hex
    std::vector<Received> items_;
    size_t head_ = 0;
};

// `$payload#cc`.
std::string frame(std::string_view payload);

// Binary data with `#`, `$`, `}` and `*` escaped as `}` + (byte ^ 0x20).
std::string escape_binary(std::string_view data);
// The bytes of escaped binary data; nothing if it ends in a lone `}`.
std::optional<std::string> unescape_binary(std::string_view data);

// Hex text of bytes (lowercase, two digits a byte) and back; back fails on
// an odd length or a character that is not a hex digit.
std::string to_hex(std::string_view bytes);
std::optional<std::string> from_hex(std::string_view text);
// A hex number of at most eight digits (no prefix); nothing if empty, too
// long or not hex.
std::optional<uint32_t> parse_hex_u32(std::string_view text);
// A 32-bit value as eight hex digits, least significant byte first (the
// order registers travel in).
std::string le_hex(uint32_t value);
std::optional<uint32_t> parse_le_hex(std::string_view text);

}  // namespace sim::gdb
