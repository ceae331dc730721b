// Keys of the live front panels (the terminal and the browser): what a key
// does. o or Enter is OK; l, r, u, d or the arrow keys are the four others; b
// toggles contact bounce; s saves a PNG of the glass; q or Ctrl-C quits.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace sim {

struct KeyAction {
    enum class Kind { Button, ToggleBounce, SavePng, Quit };
    Kind kind;
    const char* button = nullptr;  // Kind::Button: "OK", "L", "R", "U", "D"
};

// The action of the key at the start of `bytes` as a terminal sends it (an
// arrow key is ESC [ A..D or ESC O A..D); `used` is how many bytes it took.
// nullopt for a key that does nothing (used > 0) or an incomplete escape
// sequence at the end of `bytes` (used == 0: wait for more).
inline std::optional<KeyAction> key_action(std::string_view bytes, size_t& used) {
    using Kind = KeyAction::Kind;
    used = 0;
    if (bytes.empty()) return std::nullopt;
    const char c = bytes[0];
    if (c == '\x1b') {
        if (bytes.size() < 3) {
            // ESC alone (or an unfinished sequence): wait, unless it cannot be an arrow.
            if (bytes.size() == 2 && bytes[1] != '[' && bytes[1] != 'O') used = 1;
            return std::nullopt;
        }
        used = 3;
        if (bytes[1] != '[' && bytes[1] != 'O') {
            used = 1;
            return std::nullopt;
        }
        switch (bytes[2]) {
            case 'A': return KeyAction{Kind::Button, "U"};
            case 'B': return KeyAction{Kind::Button, "D"};
            case 'C': return KeyAction{Kind::Button, "R"};
            case 'D': return KeyAction{Kind::Button, "L"};
            default: return std::nullopt;
        }
    }
    used = 1;
    switch (c) {
        case 'o': case 'O': case '\r': case '\n': return KeyAction{Kind::Button, "OK"};
        case 'l': case 'L': return KeyAction{Kind::Button, "L"};
        case 'r': case 'R': return KeyAction{Kind::Button, "R"};
        case 'u': case 'U': return KeyAction{Kind::Button, "U"};
        case 'd': case 'D': return KeyAction{Kind::Button, "D"};
        case 'b': case 'B': return KeyAction{Kind::ToggleBounce};
        case 's': case 'S': return KeyAction{Kind::SavePng};
        case 'q': case 'Q': case '\x03': return KeyAction{Kind::Quit};
        default: return std::nullopt;
    }
}

// One line for a status bar.
inline constexpr const char* kKeyHelp = "o/Enter OK  l r u d or arrows  b bounce  s PNG  q quit";

}  // namespace sim
