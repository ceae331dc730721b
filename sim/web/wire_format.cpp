/*
 * Turns the glass and the status of the board into the JSON text sent to the page. Both functions
 * work only on the snapshot they are given and keep no state; the frame packs its pixels into bits
 * and passes them through base64().
 */
#include "web/wire_format.h"

#include <nlohmann/json.hpp>

#include <array>

#include "devices/quantities.h"

namespace sim::web {

std::string base64(const unsigned char* data, size_t size) {
    static constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((size + 2) / 3 * 4);
    // Takes three bytes as four digits, with missing ones read as zero and marked by '='. The
    // single byte 0x4D gives "TQ==".
    for (size_t i = 0; i < size; i += 3) {
        const uint32_t n = static_cast<uint32_t>(data[i]) << 16 | (i + 1 < size ? data[i + 1] << 8 : 0) |
                           (i + 2 < size ? data[i + 2] : 0);
        out += kDigits[n >> 18 & 63];
        out += kDigits[n >> 12 & 63];
        out += i + 1 < size ? kDigits[n >> 6 & 63] : '=';
        out += i + 2 < size ? kDigits[n & 63] : '=';
    }
    return out;
}

std::string frame_json(const Frame& frame) {
    std::array<unsigned char, kGlassWidth * kGlassHeight / 8> bits{};
    for (int y = 0; y < kGlassHeight; ++y) {
        for (int x = 0; x < kGlassWidth; ++x) {
            // Pixel x 9 of row 1, at a width of 128, is bit 137: byte 17, mask 0x40.
            if (frame.glass[y][x]) bits[(y * kGlassWidth + x) / 8] |= static_cast<unsigned char>(0x80 >> (x % 8));
        }
    }
    return nlohmann::json{{"sequence", frame.sequence}, {"at", frame.at}, {"glass", base64(bits.data(), bits.size())}}
        .dump();
}

std::string status_json(const LiveStatus& s) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string duty;
    // Two hex digits per entry, so 15 becomes "0f" and the page can split the string at fixed
    // places.
    duty.reserve(s.duty.size() * 2);
    for (const uint8_t d : s.duty) {
        duty += kHex[d >> 4];
        duty += kHex[d & 15];
    }
    // The time text is cut down to whole milliseconds, while "now" keeps the exact picoseconds.
    nlohmann::json j{
        {"now", s.now},
        {"time", format_duration(s.now - s.now % kPicosPerMs)},
        {"speed", s.speed},
        {"actual_speed", s.actual_speed},
        {"paused", s.paused},
        {"view", s.view},
        {"mic", s.mic},
        {"wave", s.wave},
        {"capture_cycles", s.capture_cycles},
        {"timing_faults", s.timing_faults},
        {"buttons", s.buttons},
        {"fault", s.fault},
        {"duty", duty},
    };
    // The keys for a fault's message and for a halt exist only when they apply, so a reader must
    // test for them.
    if (s.fault) j["fault_message"] = s.fault_message;
    if (!s.halted_in.empty()) {
        j["halted_in"] = s.halted_in;
        j["halted_at"] = s.halted_at;
    }
    // The specs and the function's name come from outside (an upload's name,
    // the image's symbols): what is not UTF-8 becomes U+FFFD rather than an
    // exception on the board's thread.
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace sim::web
