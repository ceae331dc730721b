#include "devices/analog_sources.h"

#include <cmath>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <numbers>

#include "devices/quantities.h"

namespace sim {
namespace {

constexpr double kSecondsPerPico = 1e-12;

std::vector<std::string> split(const std::string& text, char sep) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (true) {
        const size_t at = text.find(sep, start);
        parts.push_back(text.substr(start, at == std::string::npos ? std::string::npos : at - start));
        if (at == std::string::npos) return parts;
        start = at + 1;
    }
}

// Fraction of the period elapsed at `when`, in [0, 1).
double phase(double hz, Picos when) {
    const double cycles = hz * static_cast<double>(when) * kSecondsPerPico;
    return cycles - std::floor(cycles);
}

uint64_t mix(uint64_t x) {
    // splitmix64 finaliser: a good hash of (seed, time) into 64 bits.
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

uint32_t le32(const unsigned char* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}
uint16_t le16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

std::optional<double> number_arg(const std::vector<std::string>& parts, size_t i, const char* what,
                                 const std::string& arg, std::string& error) {
    const auto value = parse_number(parts[i]);
    if (!value) error = "signal '" + arg + "': " + what + " '" + parts[i] + "' is not a number";
    return value;
}

}  // namespace

bool read_file(const std::string& path, std::vector<unsigned char>& bytes, std::string& error) {
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec)) {
        error = "cannot read '" + path + "': is a directory";
        return false;
    }
    FILE* file = std::fopen(path.c_str(), "rb");
    if (!file) {
        error = "cannot read '" + path + "': " + std::strerror(errno);
        return false;
    }
    bytes.clear();
    unsigned char buffer[65536];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) {
        bytes.insert(bytes.end(), buffer, buffer + n);
        if (bytes.size() > (size_t{1} << 30)) {
            std::fclose(file);
            error = "cannot read '" + path + "': larger than 1 GiB";
            return false;
        }
    }
    const bool failed = std::ferror(file) != 0;
    std::fclose(file);
    if (failed) {
        error = "cannot read '" + path + "': read error";
        return false;
    }
    return true;
}

RcLoopback::RcLoopback(double cutoff_hz, Pin pin, double high_volts)
    : pin_(pin), high_volts_(high_volts), tau_seconds_(1.0 / (2.0 * std::numbers::pi * cutoff_hz)) {
    segments_.push_back({0, 0.0, 0.0});  // the pin is undriven (0 V) until set up
}

double RcLoopback::value_in(const Segment& segment, Picos when) const {
    if (when <= segment.start) return segment.v0;
    const double dt = static_cast<double>(when - segment.start) * kSecondsPerPico;
    return segment.input + (segment.v0 - segment.input) * std::exp(-dt / tau_seconds_);
}

void RcLoopback::pin_changed(Pin pin, bool level, Picos when) {
    if (!(pin == pin_)) return;
    const double input = level ? high_volts_ : 0.0;
    const Segment& last = segments_.back();
    if (when < last.start) return;  // out of order: cannot happen with one clock
    segments_.push_back({when, input, value_in(last, when)});
    constexpr size_t kKept = 64;
    if (segments_.size() > 2 * kKept) segments_.erase(segments_.begin(), segments_.end() - kKept);
}

double RcLoopback::volts(Picos when) const {
    for (auto it = segments_.rbegin(); it != segments_.rend(); ++it) {
        if (it->start <= when) return value_in(*it, when);
    }
    return segments_.front().v0;
}

std::optional<WavData> load_wav(const std::string& path, std::string& error) {
    std::vector<unsigned char> bytes;
    if (!read_file(path, bytes, error)) {
        error = "WAV file: " + error;
        return std::nullopt;
    }
    return parse_wav(bytes, "'" + path + "'", error);
}

std::optional<WavData> parse_wav(const std::vector<unsigned char>& bytes, const std::string& name, std::string& error) {
    const auto fail = [&](const std::string& why) {
        error = "WAV file " + name + ": " + why;
        return std::nullopt;
    };
    if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0 || std::memcmp(bytes.data() + 8, "WAVE", 4) != 0) {
        return fail("not a RIFF/WAVE file");
    }
    uint16_t format = 0, channels = 0, bits = 0;
    uint32_t rate = 0;
    bool have_format = false;
    const unsigned char* data = nullptr;
    size_t data_size = 0;
    size_t at = 12;
    while (at + 8 <= bytes.size()) {
        const unsigned char* chunk = bytes.data() + at;
        const uint32_t size = le32(chunk + 4);
        const size_t body = at + 8;
        const size_t available = bytes.size() - body;
        if (std::memcmp(chunk, "fmt ", 4) == 0) {
            if (size < 16 || size > available) return fail("truncated format chunk");
            format = le16(chunk + 8);
            channels = le16(chunk + 10);
            rate = le32(chunk + 12);
            bits = le16(chunk + 22);
            if (format == 0xFFFE) {
                if (size < 40) return fail("truncated extensible format chunk");
                format = le16(chunk + 8 + 24);  // first two bytes of the sub-format GUID
            }
            have_format = true;
        } else if (std::memcmp(chunk, "data", 4) == 0) {
            data = chunk + 8;
            data_size = size > available ? available : size;  // tolerate a truncated last chunk
            break;
        }
        if (size > available) return fail("chunk runs past the end of the file");
        at = body + size + (size & 1);  // chunks are padded to even length
    }
    if (!have_format) return fail("no format chunk before the data");
    if (data == nullptr) return fail("no data chunk");
    if (format != 1) return fail("not PCM (format " + std::to_string(format) + ")");
    if (channels == 0) return fail("zero channels");
    if (bits != 8 && bits != 16) return fail(std::to_string(bits) + "-bit samples (8 or 16 supported)");
    if (rate == 0) return fail("sample rate 0");
    const size_t frame = static_cast<size_t>(channels) * (bits / 8);
    const size_t frames = data_size / frame;
    if (frames == 0) return fail("no samples");

    WavData wav;
    wav.sample_rate = rate;
    wav.samples.reserve(frames);
    for (size_t i = 0; i < frames; ++i) {
        const unsigned char* sample = data + i * frame;
        if (bits == 8) {
            wav.samples.push_back((static_cast<float>(sample[0]) - 128.0f) / 128.0f);
        } else {
            wav.samples.push_back(static_cast<float>(static_cast<int16_t>(le16(sample))) / 32768.0f);
        }
    }
    return wav;
}

SignalSource wav_source(WavData wav) {
    auto shared = std::make_shared<const WavData>(std::move(wav));
    SignalSource source;
    source.input = [shared](Picos when) {
        // Sample-and-hold at the file's rate; the file repeats.
        const unsigned __int128 index = static_cast<unsigned __int128>(when) * shared->sample_rate / kPicosPerSecond;
        const float s = shared->samples[static_cast<size_t>(index % shared->samples.size())];
        return (static_cast<double>(s) + 1.0) * kMidVolts;
    };
    return source;
}

std::optional<SignalSource> parse_signal(const std::string& arg, std::string& error) {
    if (arg.rfind("wav:", 0) == 0) {
        const std::string path = arg.substr(4);
        if (path.empty()) {
            error = "signal '" + arg + "': missing file name";
            return std::nullopt;
        }
        auto wav = load_wav(path, error);
        if (!wav) return std::nullopt;
        return wav_source(std::move(*wav));
    }

    const std::vector<std::string> parts = split(arg, ':');
    const std::string& kind = parts[0];
    const auto arity = [&](size_t min_args, size_t max_args, const char* usage) {
        const size_t args = parts.size() - 1;
        if (args < min_args || args > max_args) {
            error = "signal '" + arg + "': expected " + usage;
            return false;
        }
        return true;
    };
    SignalSource source;

    if (kind == "dc") {
        if (!arity(1, 1, "dc:VOLTS")) return std::nullopt;
        const auto v = number_arg(parts, 1, "voltage", arg, error);
        if (!v) return std::nullopt;
        const double volts = *v;
        source.input = [volts](Picos) { return volts; };
        return source;
    }

    if (kind == "sine" || kind == "square" || kind == "triangle") {
        if (!arity(2, 3, (kind + ":HZ:AMPL[:OFFSET]").c_str())) return std::nullopt;
        const auto hz = number_arg(parts, 1, "frequency", arg, error);
        if (!hz) return std::nullopt;
        const auto ampl = number_arg(parts, 2, "amplitude", arg, error);
        if (!ampl) return std::nullopt;
        double offset = kMidVolts;
        if (parts.size() > 3) {
            const auto o = number_arg(parts, 3, "offset", arg, error);
            if (!o) return std::nullopt;
            offset = *o;
        }
        if (*hz <= 0 || *hz > 1e9) {
            error = "signal '" + arg + "': frequency must be above 0 and at most 1 GHz";
            return std::nullopt;
        }
        const double f = *hz, a = *ampl;
        if (kind == "sine") {
            source.input = [f, a, offset](Picos when) {
                return offset + a * std::sin(2.0 * std::numbers::pi * phase(f, when));
            };
        } else if (kind == "square") {
            source.input = [f, a, offset](Picos when) { return offset + (phase(f, when) < 0.5 ? a : -a); };
        } else {
            source.input = [f, a, offset](Picos when) {
                const double p = phase(f, when);
                const double tri = p < 0.25 ? 4 * p : (p < 0.75 ? 2 - 4 * p : 4 * p - 4);
                return offset + a * tri;
            };
        }
        return source;
    }

    if (kind == "noise") {
        if (!arity(2, 3, "noise:AMPL:SEED[:OFFSET]")) return std::nullopt;
        const auto ampl = number_arg(parts, 1, "amplitude", arg, error);
        if (!ampl) return std::nullopt;
        const auto seed = number_arg(parts, 2, "seed", arg, error);
        if (!seed) return std::nullopt;
        if (*seed < 0 || *seed != std::floor(*seed) || *seed > 1e18) {
            error = "signal '" + arg + "': seed must be a whole number";
            return std::nullopt;
        }
        double offset = kMidVolts;
        if (parts.size() > 3) {
            const auto o = number_arg(parts, 3, "offset", arg, error);
            if (!o) return std::nullopt;
            offset = *o;
        }
        const double a = *ampl;
        const uint64_t s = static_cast<uint64_t>(*seed);
        source.input = [a, s, offset](Picos when) {
            const uint64_t h = mix(mix(s) ^ when);
            const double u = static_cast<double>(h >> 11) / 9007199254740992.0;  // [0, 1)
            return offset + a * (2.0 * u - 1.0);
        };
        return source;
    }

    if (kind == "loopback") {
        if (!arity(0, 1, "loopback[:CUTOFF_HZ]")) return std::nullopt;
        double cutoff = 1000.0;
        if (parts.size() > 1) {
            const auto c = number_arg(parts, 1, "cutoff", arg, error);
            if (!c) return std::nullopt;
            cutoff = *c;
        }
        if (cutoff <= 0 || cutoff > 1e9) {
            error = "signal '" + arg + "': cutoff must be above 0 and at most 1 GHz";
            return std::nullopt;
        }
        auto filter = std::make_shared<RcLoopback>(cutoff);
        source.input = [filter](Picos when) { return filter->volts(when); };
        source.observer = filter;
        return source;
    }

    error = "signal '" + arg + "': unknown kind '" + kind +
            "' (dc, sine, square, triangle, noise, wav, loopback)";
    return std::nullopt;
}

}  // namespace sim
