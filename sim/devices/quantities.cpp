#include "devices/quantities.h"

#include <cerrno>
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
    if (end != text.c_str() + text.size() || errno == ERANGE || !std::isfinite(value)) return std::nullopt;
    return value;
}

std::optional<Picos> parse_duration(const std::string& text) {
    if (text == "0") return Picos{0};
    struct Unit {
        const char* suffix;
        double picos;
    };
    // Longest suffix first so that "ms" is not read as "m" + "s".
    static constexpr Unit kUnits[] = {
        {"ms", 1e9}, {"us", 1e6}, {"ns", 1e3}, {"s", 1e12},
    };
    for (const Unit& unit : kUnits) {
        const size_t n = std::strlen(unit.suffix);
        if (text.size() <= n || text.compare(text.size() - n, n, unit.suffix) != 0) continue;
        const auto number = parse_number(text.substr(0, text.size() - n));
        if (!number || *number < 0) return std::nullopt;
        const double picos = std::round(*number * unit.picos);
        if (picos > static_cast<double>(kMaxDuration)) return std::nullopt;
        return static_cast<Picos>(picos);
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

std::string format_duration(Picos t) {
    if (t == 0) return "0";
    struct Unit {
        const char* suffix;
        Picos picos;
    };
    static constexpr Unit kUnits[] = {
        {"s", kPicosPerSecond}, {"ms", kPicosPerMs}, {"us", kPicosPerUs}, {"ns", 1000},
    };
    for (const Unit& unit : kUnits) {
        if (t % unit.picos == 0) return std::to_string(t / unit.picos) + unit.suffix;
    }
    // Not a whole number of nanoseconds: fractional nanoseconds.
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.3fns", static_cast<double>(t) / 1000.0);
    return buffer;
}

}  // namespace sim
