// The JSON the page receives: frames and status.
#pragma once

#include <string>

#include "web/live_board.h"

namespace sim::web {

// {"sequence": N, "at": PICOS, "glass": BASE64}: the 128 x 64 pixels, row by
// row from the top, 16 bytes a row, the leftmost pixel in the top bit.
std::string frame_json(const Frame& frame);

// The status line's figures; "duty" as hex, two digits a PWM period.
std::string status_json(const LiveStatus& status);

std::string base64(const unsigned char* data, size_t size);

}  // namespace sim::web
