// Text that comes from outside (file names, symbol names of an image,
// arguments, uploads, gdb's commands) as each writer can carry it: valid
// UTF-8, cut on a character boundary, control characters escaped. Nothing
// here throws or fails: every byte string has a form each writer takes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace sim {

// The length of the well-formed UTF-8 character that starts at `text[at]`
// (1 to 4), or 0 when the bytes there do not start one (a stray
// continuation byte, an overlong form, a surrogate, a truncated sequence).
size_t utf8_length_at(std::string_view text, size_t at);

bool is_valid_utf8(std::string_view text);

// `text` with every byte that does not belong to a well-formed character
// replaced by U+FFFD, the replacement character.
std::string valid_utf8(std::string_view text);

// The longest start of `text` of at most `max_bytes` bytes that does not
// end inside a character. Invalid bytes count as characters of one byte.
std::string_view cut_utf8(std::string_view text, size_t max_bytes);

// One line for a terminal or a log: control characters (C0, DEL and the
// C1 range) written as \n, \r, \t or \xNN, bytes that are not UTF-8 as
// \xNN; every other character as it is.
std::string printable(std::string_view text);

// An echoed value for a message: printable, and cut (on a character
// boundary) to about `max_bytes` with "..." when longer.
std::string echo(std::string_view text, size_t max_bytes = 80);

}  // namespace sim
