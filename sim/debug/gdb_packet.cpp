/*
 * Converts between the client's raw byte stream and the stub's packets. feed() runs a state
 * machine whose state outlives the call, so a packet may arrive split over several reads; finished
 * items queue up through push() until next() takes them. Payloads are queued with their escapes
 * still in, and unescape_binary() is a separate step for the caller. The remaining functions keep
 * no state, and the decoders return nothing on malformed text.
 */
#include "debug/gdb_packet.h"

namespace sim::gdb {
namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

constexpr char kDigits[] = "0123456789abcdef";

}  // namespace

void PacketReader::push(Received::Kind kind, std::string payload) {
    // next() only advances head_, so used slots are reclaimed here, once every item has been
    // taken. Unread items are never moved to the front.
    if (head_ == items_.size()) {
        items_.clear();
        head_ = 0;
    }
    items_.push_back({kind, std::move(payload)});
}

void PacketReader::feed(std::string_view bytes) {
    for (const char c : bytes) {
        switch (state_) {
            case State::Idle:
                if (c == '$') {
                    state_ = State::Payload;
                    payload_.clear();
                    oversize_ = false;
                    sum_ = 0;
                } else if (c == '+') {
                    push(Received::Ack);
                } else if (c == '-') {
                    push(Received::Nack);
                } else if (c == '\x03') {
                    push(Received::Interrupt);
                }
                break;
            case State::Payload:
                if (c == '#') {
                    state_ = State::Check1;
                } else if (c == '$') {
                    // A bare '$' cannot be data, since the escape sends it as '}' followed by
                    // 0x04. An escaped '#' likewise becomes '}' and 0x03, which is why 0x03 counts
                    // as an interrupt only in Idle.
                    payload_.clear();
                    oversize_ = false;
                    sum_ = 0;
                } else {
                    // The sum covers the bytes as sent, escapes included, and goes on past the
                    // size limit. A payload of exactly kMaxPacket bytes is still accepted; one
                    // more marks it oversize.
                    sum_ = static_cast<uint8_t>(sum_ + static_cast<uint8_t>(c));
                    if (payload_.size() < kMaxPacket) {
                        payload_.push_back(c);
                    } else {
                        oversize_ = true;
                    }
                }
                break;
            case State::Check1:
                // Any character is taken as the digit here, even '$' or '#'; a bad one is kept as
                // -1 and rejected after the second digit.
                check_ = hex_value(c);
                state_ = State::Check2;
                break;
            case State::Check2: {
                const int low = hex_value(c);
                state_ = State::Idle;
                // Tested before the checksum, so an overlong packet is reported as Oversize
                // whether or not its sum matches.
                if (oversize_) {
                    push(Received::Oversize);
                } else if (check_ < 0 || low < 0 || check_ * 16 + low != sum_) {
                    push(Received::BadChecksum);
                } else {
                    push(Received::Packet, std::move(payload_));
                }
                // Needed after the move as well, which leaves the string in an unspecified state.
                payload_.clear();
                break;
            }
        }
    }
}

std::optional<Received> PacketReader::next() {
    if (head_ >= items_.size()) return std::nullopt;
    return std::move(items_[head_++]);
}

// For "OK" the sum is 0x4F + 0x4B = 0x9A, which gives "$OK#9a". The payload goes in unchanged, so
// binary data must be escaped beforehand for the sum to cover the escapes.
std::string frame(std::string_view payload) {
    uint8_t sum = 0;
    for (const char c : payload) sum = static_cast<uint8_t>(sum + static_cast<uint8_t>(c));
    std::string out;
    out.reserve(payload.size() + 4);
    out += '$';
    out += payload;
    out += '#';
    out += kDigits[sum >> 4];
    out += kDigits[sum & 0xF];
    return out;
}

std::string escape_binary(std::string_view data) {
    std::string out;
    out.reserve(data.size());
    for (const char c : data) {
        // '*' is escaped because it marks run-length encoding in replies. A '}' becomes "}]", as
        // 0x7D ^ 0x20 is 0x5D.
        if (c == '#' || c == '$' || c == '}' || c == '*') {
            out += '}';
            out += static_cast<char>(c ^ 0x20);
        } else {
            out += c;
        }
    }
    return out;
}

std::optional<std::string> unescape_binary(std::string_view data) {
    std::string out;
    out.reserve(data.size());
    for (size_t i = 0; i < data.size(); ++i) {
        if (data[i] == '}') {
            // Steps onto the escaped byte, so an escaped value is never itself taken for a new
            // escape.
            if (++i == data.size()) return std::nullopt;
            out += static_cast<char>(data[i] ^ 0x20);
        } else {
            out += data[i];
        }
    }
    return out;
}

std::string to_hex(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const char c : bytes) {
        // char may be signed; without the cast a byte such as 0xFF could give a negative index
        // into kDigits.
        const auto b = static_cast<uint8_t>(c);
        out += kDigits[b >> 4];
        out += kDigits[b & 0xF];
    }
    return out;
}

std::optional<std::string> from_hex(std::string_view text) {
    // Empty text passes and yields an empty string, which is distinct from the failure result.
    if (text.size() % 2 != 0) return std::nullopt;
    std::string out;
    out.reserve(text.size() / 2);
    for (size_t i = 0; i < text.size(); i += 2) {
        const int high = hex_value(text[i]);
        const int low = hex_value(text[i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        out += static_cast<char>(high * 16 + low);
    }
    return out;
}

std::optional<uint32_t> parse_hex_u32(std::string_view text) {
    // Eight digits fill 32 bits exactly, so the shift below never pushes out a significant digit.
    if (text.empty() || text.size() > 8) return std::nullopt;
    uint32_t value = 0;
    for (const char c : text) {
        const int digit = hex_value(c);
        if (digit < 0) return std::nullopt;
        value = value << 4 | static_cast<uint32_t>(digit);
    }
    return value;
}

std::string le_hex(uint32_t value) {
    std::string bytes(4, '\0');
    // 0x20001000 becomes the bytes 00 10 00 20 and so the text "00100020".
    for (int i = 0; i < 4; ++i) bytes[i] = static_cast<char>(value >> (8 * i));
    return to_hex(bytes);
}

std::optional<uint32_t> parse_le_hex(std::string_view text) {
    if (text.size() != 8) return std::nullopt;
    const auto bytes = from_hex(text);
    if (!bytes) return std::nullopt;
    uint32_t value = 0;
    // Starts at the last byte, the most significant one, so "00100020" gives 0x20001000 back. The
    // cast keeps a byte of 0x80 or more from sign-extending over the higher bits.
    for (int i = 3; i >= 0; --i) value = value << 8 | static_cast<uint8_t>((*bytes)[i]);
    return value;
}

}  // namespace sim::gdb
