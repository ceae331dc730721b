#include "devices/quantities.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace sim {

std::optional<double> parse_number(const std::string& text) {
    if (text.empty() || std::isspace(static_cast<unsigned char>(text.front()))) return std::nullopt;
    // strtod also takes "inf", "nan" and hex floats; only plain decimals are wanted.
    for (char c : text) {
        if (!(std::isdigit(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '+' ||
              c == 'e' || c == 'E')) {
            return std::nullopt;
        }
    }
    errno = 0;
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    // ERANGE with a finite value is an underflow (1e-320): the value is
    // still the nearest there is; an overflow is infinite.
    if (end != text.c_str() + text.size() || !std::isfinite(value)) return std::nullopt;
    return value;
}

namespace {

// `text` (a plain decimal as parse_number takes it) times 10^scale, rounded
// to the nearest whole number (halves away from zero), worked out on its
// digits: a double would miss by picoseconds where the value has more
// significant digits than it holds (70623.1s). Nullopt when negative or
// above `limit`.
std::optional<Picos> parse_scaled(const std::string& text, int scale, Picos limit) {
    const auto approx = parse_number(text);
    if (!approx || *approx < 0) return std::nullopt;
    std::string digits;  // every digit of the mantissa, the point taken out
    int exponent = 0;    // the value is digits x 10^exponent
    size_t i = (text[0] == '+' || text[0] == '-') ? 1 : 0;
    bool after_point = false;
    for (; i < text.size() && text[i] != 'e' && text[i] != 'E'; ++i) {
        if (text[i] == '.') {
            after_point = true;
            continue;
        }
        digits += text[i];
        if (after_point) --exponent;
    }
    if (i < text.size()) {
        // strtod took it; clamped, any exponent it took still says "too long"
        // or "rounds to 0" below.
        const long e = std::strtol(text.c_str() + i + 1, nullptr, 10);
        exponent += static_cast<int>(std::clamp(e, -100'000L, 100'000L));
    }
    exponent += scale;
    const size_t first = digits.find_first_not_of('0');
    if (first == std::string::npos) return Picos{0};
    digits.erase(0, first);
    // Whole part and the first digit dropped (which decides the rounding).
    const long whole_digits = static_cast<long>(digits.size()) + exponent;
    if (whole_digits > 19) return std::nullopt;
    unsigned __int128 value = 0;
    for (long k = 0; k < whole_digits; ++k) {
        value = value * 10 + (k < static_cast<long>(digits.size()) ? static_cast<unsigned>(digits[k] - '0') : 0u);
    }
    if (whole_digits >= 0 && whole_digits < static_cast<long>(digits.size()) && digits[whole_digits] >= '5') ++value;
    if (value > limit) return std::nullopt;
    return static_cast<Picos>(value);
}

}  // namespace

std::optional<Picos> parse_duration(const std::string& text) {
    if (text == "0") return Picos{0};
    struct Unit {
        const char* suffix;
        int scale;  // picoseconds in one, as a power of ten
    };
    // Longest suffix first so that "ms" is not read as "m" + "s".
    static constexpr Unit kUnits[] = {
        {"ms", 9}, {"us", 6}, {"ns", 3}, {"s", 12},
    };
    for (const Unit& unit : kUnits) {
        const size_t n = std::strlen(unit.suffix);
        if (text.size() <= n || text.compare(text.size() - n, n, unit.suffix) != 0) continue;
        return parse_scaled(text.substr(0, text.size() - n), unit.scale, kMaxDuration);
    }
    return std::nullopt;
}

std::optional<Picos> parse_duration(const std::string& text, std::string& why) {
    const auto d = parse_duration(text);
    if (d) return d;
    // A well-formed number with a unit that is only too long.
    for (const char* unit : {"ms", "us", "ns", "s"}) {
        const size_t n = std::strlen(unit);
        if (text.size() <= n || text.compare(text.size() - n, n, unit) != 0) continue;
        const auto number = parse_number(text.substr(0, text.size() - n));
        if (number && *number > 0) {
            why = "longer than the limit of 1 day (86400s)";
            return std::nullopt;
        }
        break;
    }
    why = "not a duration (e.g. 250ms, 2s, 1500us, or 0)";
    return std::nullopt;
}

namespace {

// The units of durations, largest first: as the command line writes them,
// and as a message shows them.
struct DurationUnit {
    const char* suffix;
    const char* shown;
    Picos picos;
};
constexpr DurationUnit kDurationUnits[] = {
    {"s", "s", kPicosPerSecond}, {"ms", "ms", kPicosPerMs}, {"us", "µs", kPicosPerUs}, {"ns", "ns", 1000},
};

}  // namespace

std::string format_duration(Picos t) {
    if (t == 0) return "0";
    for (const DurationUnit& unit : kDurationUnits) {
        if (t % unit.picos == 0) return std::to_string(t / unit.picos) + unit.suffix;
    }
    // Not a whole number of nanoseconds: nanoseconds with the three digits
    // of the picoseconds (in integers, so that it reads back as it was).
    char fraction[8];
    std::snprintf(fraction, sizeof fraction, ".%03u", static_cast<unsigned>(t % 1000));
    return std::to_string(t / 1000) + fraction + "ns";
}

std::string readable_duration(Picos t) {
    if (t == 0) return "0 s";
    // The largest unit the time reaches; below a nanosecond, nanoseconds.
    const DurationUnit* unit = &kDurationUnits[0];
    while (t < unit->picos && unit->picos > 1000) ++unit;
    char text[48];
    std::snprintf(text, sizeof text, "%.3f %s", static_cast<double>(t) / static_cast<double>(unit->picos), unit->shown);
    return text;
}

}  // namespace sim
