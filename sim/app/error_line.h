// Error messages are one line each, whatever the arguments they echo: control
// characters (a newline in a file name, an escape sequence) are shown escaped.
#pragma once

#include <string>
#include <string_view>

namespace sim {

// `text` with \n, \r, \t and other control characters written as escapes.
std::string printable(std::string_view text);

}  // namespace sim
