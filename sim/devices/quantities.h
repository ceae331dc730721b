// Numbers with units as the command line writes them: durations such as
// "250ms", "2s", "1500us" and plain decimal numbers.
#pragma once

#include <optional>
#include <string>

#include "machine.h"

namespace sim {

// A decimal number, all of the text (no trailing junk, finite).
std::optional<double> parse_number(const std::string& text);

// A duration with one of the units s, ms, us, ns ("0" alone is allowed too).
// Fractions are allowed ("1.5s"); the result is rounded to whole picoseconds.
// Negative, non-finite or absurdly long durations (beyond a day) are refused.
std::optional<Picos> parse_duration(const std::string& text);
// The same with the reason for a refusal in `why` ("not a duration (e.g. ...)",
// "longer than the limit of 1 day (86400s)").
std::optional<Picos> parse_duration(const std::string& text, std::string& why);
inline constexpr Picos kMaxDuration = 86400 * kPicosPerSecond;

// Renders a time in the same syntax, in the largest unit that keeps it a
// whole number ("2s", "1500ms", "21625ns"), for messages.
std::string format_duration(Picos t);

// A time for a person to read in a message: three decimals in the largest
// unit it reaches ("12.800 s", "56.993 ms", "264.000 µs", "0 s").
std::string readable_duration(Picos t);

}  // namespace sim
