/*
 * Sorts raw bytes into well-formed UTF-8 characters and the rest, and builds on that to check,
 * repair, cut and escape text. Everything rests on utf8_length_at: the other functions walk the
 * text by the length it returns and treat 0 as a single bad byte, so each step advances and the
 * loops end. echo combines the cut and the escaping for messages.
 */
#include "output/text.h"

namespace sim {

size_t utf8_length_at(std::string_view text, size_t at) {
    if (at >= text.size()) return 0;
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    if (lead < 0x80) return 1;
    // The allowed range of the second byte narrows for the lead bytes that
    // could otherwise spell overlong forms, surrogates or code points past
    // U+10FFFF (the table of well-formed sequences of the Unicode standard).
    size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;
    // 0xC0 and 0xC1 are missing because they could only start overlong forms of ASCII.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    // Must come before the continuation bytes are read, as it keeps those reads inside the text.
    if (text.size() - at < length) return 0;
    if (byte(at + 1) < low || byte(at + 1) > high) return 0;
    for (size_t i = 2; i < length; ++i) {
        if (byte(at + i) < 0x80 || byte(at + i) > 0xBF) return 0;
    }
    return length;
}

bool is_valid_utf8(std::string_view text) {
    for (size_t at = 0; at < text.size();) {
        const size_t n = utf8_length_at(text, at);
        if (n == 0) return false;
        at += n;
    }
    return true;
}

std::string valid_utf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t at = 0; at < text.size();) {
        const size_t n = utf8_length_at(text, at);
        if (n == 0) {
            // One replacement per bad byte, not per broken character: a truncated E2 82 gives two.
            out += "\xEF\xBF\xBD";
            ++at;
        } else {
            out.append(text.substr(at, n));
            at += n;
        }
    }
    return out;
}

std::string_view cut_utf8(std::string_view text, size_t max_bytes) {
    if (text.size() <= max_bytes) return text;
    size_t end = 0;
    while (end < text.size()) {
        const size_t n = utf8_length_at(text, end);
        const size_t step = n == 0 ? 1 : n;
        // With "aé" (3 bytes) and a limit of 2, the é would end at 3, so only "a" is kept. The
        // result is a view into the caller's text and must not outlive it.
        if (end + step > max_bytes) break;
        end += step;
    }
    return text.substr(0, end);
}

std::string printable(std::string_view text) {
    constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    const auto escape = [&](unsigned char u) {
        out += '\\';
        switch (u) {
            case '\n': out += 'n'; break;
            case '\r': out += 'r'; break;
            case '\t': out += 't'; break;
            default:
                out += 'x';
                out += kHex[u >> 4];
                out += kHex[u & 0xF];
        }
    };
    for (size_t at = 0; at < text.size();) {
        const auto u = static_cast<unsigned char>(text[at]);
        const size_t n = utf8_length_at(text, at);
        if (n == 1 && u >= 0x20 && u != 0x7F) {
            out += text[at++];
        } else if (n == 2 && u == 0xC2 && static_cast<unsigned char>(text[at + 1]) < 0xA0) {
            // U+0080..U+009F: the C1 controls, which some terminals obey.
            escape(u);
            escape(static_cast<unsigned char>(text[at + 1]));
            at += 2;
        } else if (n > 1) {
            out.append(text.substr(at, n));
            at += n;
        } else {
            escape(u);
            ++at;
        }
    }
    return out;
}

std::string echo(std::string_view text, size_t max_bytes) {
    if (text.size() <= max_bytes) return printable(text);
    // The cut comes before the escaping so that no escape is split. The limit therefore counts
    // input bytes, and the result can be longer: 80 bytes may become 320 characters and the dots.
    return printable(cut_utf8(text, max_bytes)) + "...";
}

}  // namespace sim
