/*
 * Turns control bytes into visible backslash escapes, so that echoed text stays on one line.
 */
#include "app/error_line.h"

namespace sim {

std::string printable(std::string_view text) {
    constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        // Where char is signed, UTF-8 bytes would be negative and fail the 0x20 test; unsigned,
        // they pass unchanged.
        const auto u = static_cast<unsigned char>(c);
        if (u >= 0x20 && u != 0x7F) {
            out.push_back(c);
            continue;
        }
        out.push_back('\\');
        switch (c) {
            case '\n': out.push_back('n'); break;
            case '\r': out.push_back('r'); break;
            case '\t': out.push_back('t'); break;
            default:
                out.push_back('x');
                // High digit first: ESC, 0x1B, becomes \x1B.
                out.push_back(kHex[u >> 4]);
                out.push_back(kHex[u & 0xF]);
        }
    }
    return out;
}

}  // namespace sim
