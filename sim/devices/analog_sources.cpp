/*
 * Turns a short text argument into a function from simulated time to volts, and reads the files
 * behind it. parse_signal() picks the kind by the text before the first colon, checks the argument
 * count and the numbers, and returns a lambda that holds its own parameters. WAV sources go
 * through open_input(), read_wav() and wav_source(), and the error text gains a prefix on the way
 * out. The loopback source is the one whose state changes during a run: pin edges append segments
 * to an RcLoopback, and samples are computed from them. Failures show in the return value, with
 * the reason in `error`.
 */
#include "devices/analog_sources.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <numbers>

#include "devices/quantities.h"
#include "output/text.h"

namespace sim {
namespace {

constexpr double kSecondsPerPico = 1e-12;

// Empty fields are kept, so "dc:" gives "dc" and an empty part, and an empty text gives one empty
// part. Callers may therefore read parts[0] unchecked.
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
    // At 1000 Hz and 250 us, 2.5e8 ps make 0.25 cycles and phase 0.25; at 1.25 ms the 1.25 cycles
    // give the same phase.
    const double cycles = hz * static_cast<double>(when) * kSecondsPerPico;
    return cycles - std::floor(cycles);
}

uint64_t mix(uint64_t x) {
    // splitmix64 finaliser: a good hash of (seed, time) into 64 bits.
    x += 0x9E3779B97F4A7C15ull;
    // Each of these steps can be undone modulo 2^64, so for one seed two different times give two
    // different hashes.
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

// Shifts make the result independent of the host's byte order and of the alignment of `p`. The
// casts come first because a byte of 0x80 or more shifted by 24 would not fit a signed int.
uint32_t le32(const unsigned char* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}
uint16_t le16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

// `error` is written on failure only. parts[i] is read unchecked, so the caller must first have
// tested the number of parts, with arity() or parts.size().
std::optional<double> number_arg(const std::vector<std::string>& parts, size_t i, const char* what,
                                 const std::string& arg, std::string& error) {
    const auto value = parse_number(parts[i]);
    if (!value) error = "signal '" + echo(arg) + "': " + what + " '" + echo(parts[i]) + "' is not a number";
    return value;
}

}  // namespace

std::FILE* open_input(const std::string& path, std::string& error) {
    // Opened without waiting: a FIFO that no one writes reads as empty
    // instead of holding the program until a signal; then read as usual.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    // Zeroed so that st_mode does not read as a folder when fstat() fails; the choice of `why`
    // below depends on it.
    struct stat st {};
    // open() for reading succeeds on a folder, so folders have to be refused by type.
    if (fd < 0 || ::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
        // Saved before close(), which may change errno. A folder leaves no errno behind, so EISDIR
        // is supplied.
        const int why = fd < 0 ? errno : S_ISDIR(st.st_mode) ? EISDIR : errno;
        if (fd >= 0) ::close(fd);
        error = "cannot read '" + path + "': " + std::strerror(why);
        return nullptr;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    // On success the stream owns the descriptor and fclose() closes both. On failure the
    // descriptor is still ours to close, after the message has used errno.
    std::FILE* file = ::fdopen(fd, "rb");
    if (!file) {
        error = "cannot read '" + path + "': " + std::strerror(errno);
        ::close(fd);
    }
    return file;
}

// The size is found by reading, so pipes work too. If reading fails after the open, `bytes` holds
// what had arrived by then.
bool read_file(const std::string& path, std::vector<unsigned char>& bytes, std::string& error, size_t limit) {
    std::FILE* file = open_input(path, error);
    if (!file) return false;
    bytes.clear();
    unsigned char buffer[65536];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) {
        bytes.insert(bytes.end(), buffer, buffer + n);
        // Tested after the append, so a file of exactly `limit` bytes passes and up to one buffer
        // more may be held before the refusal.
        if (bytes.size() > limit) {
            std::fclose(file);
            error = "cannot read '" + path + "': larger than " + std::to_string(limit >> 20) + " MiB";
            return false;
        }
    }
    // fread() returns 0 both at the end and on an error; ferror() tells them apart. errno is taken
    // before fclose() can change it.
    const bool failed = std::ferror(file) != 0;
    const int why = errno;
    std::fclose(file);
    if (failed) {
        error = "cannot read '" + path + "': " + std::strerror(why);
        return false;
    }
    return true;
}

// The time constant is 1 / (2 pi f): 1000 Hz gives about 159 us. The cutoff must be above 0, which
// parse_signal() checks.
RcLoopback::RcLoopback(double cutoff_hz, Pin pin, double high_volts)
    : pin_(pin), high_volts_(high_volts), tau_seconds_(1.0 / (2.0 * std::numbers::pi * cutoff_hz)) {
    segments_.push_back({0, 0.0, 0.0});  // the pin is undriven (0 V) until set up
}

// A step from 0 to 3.3 V reaches 3.3 * (1 - exp(-1)), about 2.09 V, after one time constant.
double RcLoopback::value_in(const Segment& segment, Picos when) const {
    if (when <= segment.start) return segment.v0;
    const double dt = static_cast<double>(when - segment.start) * kSecondsPerPico;
    return segment.input + (segment.v0 - segment.input) * std::exp(-dt / tau_seconds_);
}

void RcLoopback::pin_changed(Pin pin, bool level, Picos when) {
    if (!(pin == pin_)) return;
    const double input = level ? high_volts_ : 0.0;
    // This reference holds only until the push_back() below, which may move the vector's storage;
    // the new element is built from it before that.
    const Segment& last = segments_.back();
    if (when < last.start) return;  // out of order: cannot happen with one clock
    // The new segment starts at the voltage the old one had reached, so the output does not jump
    // at an edge.
    segments_.push_back({when, input, value_in(last, when)});
    constexpr size_t kKept = 64;
    // Trimming waits for 129 segments and then keeps the newest 64, which spreads the cost of
    // moving them over many edges.
    if (segments_.size() > 2 * kKept) segments_.erase(segments_.begin(), segments_.end() - kKept);
}

double RcLoopback::volts(Picos when) const {
    // Searched from the newest segment, so a sample at the current time is answered at the first
    // step.
    for (auto it = segments_.rbegin(); it != segments_.rend(); ++it) {
        if (it->start <= when) return value_in(*it, when);
    }
    // Earlier than the oldest segment kept: the nearest known value is the voltage that segment
    // started from.
    return segments_.front().v0;
}

// Walks the chunks up to the data chunk and stops at its first byte, so the samples can be read
// without seeking. Chunks after the data are not looked at.
std::optional<WavData> read_wav(std::FILE* file, std::string& error) {
    const auto fail = [&](const std::string& why) {
        error = why;
        return std::nullopt;
    };
    const auto read = [&](unsigned char* to, size_t n) { return std::fread(to, 1, n, file) == n; };
    // Skips `n` bytes by reading them, so pipes work as well as files.
    const auto skip = [&](uint64_t n) {
        unsigned char buffer[4096];
        for (; n > 0; n -= std::min<uint64_t>(n, sizeof buffer))
            if (!read(buffer, static_cast<size_t>(std::min<uint64_t>(n, sizeof buffer)))) return false;
        return true;
    };
    unsigned char head[12];
    // Bytes 4 to 7 hold the RIFF size, which is ignored: the chunk sizes and the end of the stream
    // decide.
    if (!read(head, 12) || std::memcmp(head, "RIFF", 4) != 0 || std::memcmp(head + 8, "WAVE", 4) != 0) {
        return fail("not a RIFF/WAVE file");
    }
    uint16_t format = 0, channels = 0, bits = 0;
    uint32_t rate = 0;
    bool have_format = false;
    std::optional<uint32_t> data_size;
    unsigned char chunk[8];
    while (read(chunk, 8)) {
        const uint32_t size = le32(chunk + 4);
        uint32_t rest = size;
        if (std::memcmp(chunk, "fmt ", 4) == 0) {
            unsigned char body[40];
            // Up to 40 bytes are kept, enough for the extensible form; `rest` counts what is left
            // to skip below.
            const uint32_t kept = std::min<uint32_t>(size, sizeof body);
            if (size < 16 || !read(body, kept)) return fail("truncated format chunk");
            rest -= kept;
            format = le16(body);
            channels = le16(body + 2);
            rate = le32(body + 4);
            bits = le16(body + 14);
            if (format == 0xFFFE) {
                if (size < 40) return fail("truncated extensible format chunk");
                format = le16(body + 24);  // first two bytes of the sub-format GUID
            }
            have_format = true;
        } else if (std::memcmp(chunk, "data", 4) == 0) {
            data_size = size;
            break;
        }
        if (!skip(rest)) return fail("chunk runs past the end of the file");
        if (size & 1) skip(1);  // chunks are padded to even length; a missing last pad is harmless
    }
    if (!have_format) return fail("no format chunk before the data");
    if (!data_size) return fail("no data chunk");
    if (format != 1) return fail("not PCM (format " + std::to_string(format) + ")");
    if (channels == 0) return fail("zero channels");
    if (bits != 8 && bits != 16) return fail(std::to_string(bits) + "-bit samples (8 or 16 supported)");
    if (rate == 0) return fail("sample rate 0");

    // The data, in blocks; a truncated last chunk is tolerated. Of each
    // frame only the first channel's bytes are kept.
    const size_t width = bits / 8, frame = size_t{channels} * width;
    WavData wav;
    wav.sample_rate = rate;
    uint64_t left = *data_size;
    struct stat st {};
    // Only the reserve depends on the position. A pipe has none and a memory stream has no
    // descriptor, so both skip it and the vectors grow as needed.
    const long at = std::ftell(file);
    if (fstat(fileno(file), &st) == 0 && S_ISREG(st.st_mode) && at >= 0 && st.st_size > at) {
        // The declared size may exceed what the file still holds, so the smaller one counts: 4000
        // bytes of 16-bit stereo give 1000 frames.
        const uint64_t frames = std::min<uint64_t>(left, static_cast<uint64_t>(st.st_size - at)) / frame;
        if (frames * width <= kMaxWavSampleBytes) {
            if (width == 1) wav.u8.reserve(frames);
            else wav.s16.reserve(frames);
        }
    }
    unsigned char buffer[65536];
    // Carried across buffers, since a frame need not divide 65536: with three 16-bit channels a
    // frame is 6 bytes and the first buffer ends 4 bytes into one.
    size_t in_frame = 0;  // offset in the current frame
    unsigned char low = 0;
    while (left > 0) {
        const size_t n = std::fread(buffer, 1, static_cast<size_t>(std::min<uint64_t>(left, sizeof buffer)), file);
        if (n == 0) break;
        left -= n;
        // In 16-bit stereo, bytes 0 and 1 of a frame form the kept sample and bytes 2 and 3 are
        // passed over. A low byte with no high byte after it adds no sample.
        for (size_t i = 0; i < n; ++i, in_frame = in_frame + 1 == frame ? 0 : in_frame + 1) {
            if (in_frame >= width) continue;
            if (width == 1) wav.u8.push_back(buffer[i]);
            else if (in_frame == 0) low = buffer[i];
            else wav.s16.push_back(static_cast<int16_t>(static_cast<uint16_t>(low | buffer[i] << 8)));
        }
        if (wav.size() * width > kMaxWavSampleBytes)
            return fail("more than " + std::to_string(kMaxWavSampleBytes >> 20) + " MiB of samples");
    }
    // The loop above ends the same way on a read error and on a file cut short; only the second is
    // accepted.
    if (std::ferror(file)) return fail("read error");
    // Refusing an empty result here lets wav_source() take the index modulo the sample count.
    if (wav.size() == 0) return fail("no samples");
    return wav;
}

std::optional<WavData> load_wav(const std::string& path, std::string& error) {
    FILE* file = open_input(path, error);
    if (!file) {
        error = "WAV file: " + error;
        return std::nullopt;
    }
    auto wav = read_wav(file, error);
    std::fclose(file);
    // After a failed open the message already names the path, so it is added only here.
    if (!wav) error = "WAV file '" + path + "': " + error;
    return wav;
}

std::optional<WavData> parse_wav(const std::vector<unsigned char>& bytes, const std::string& name, std::string& error) {
    // The stream is opened for reading, so the cast does not lead to writes into the const bytes.
    // Empty input is kept out because fmemopen() with size 0 fails in some C libraries.
    FILE* file = bytes.empty() ? nullptr : fmemopen(const_cast<unsigned char*>(bytes.data()), bytes.size(), "rb");
    std::optional<WavData> wav;
    if (file) {
        wav = read_wav(file, error);
        std::fclose(file);
    } else {
        error = bytes.empty() ? "not a RIFF/WAVE file" : std::strerror(errno);
    }
    if (!wav) error = "WAV file " + name + ": " + error;
    return wav;
}

SignalSource wav_source(WavData wav) {
    // std::function copies its callable; the shared pointer lets copies of the source use one set
    // of samples.
    auto shared = std::make_shared<const WavData>(std::move(wav));
    SignalSource source;
    // Time times rate is taken in 128 bits: at 48 kHz the product passes 2^64 after about 384 s.
    source.input = [shared](Picos when) {
        // Sample-and-hold at the file's rate; the file repeats.
        const unsigned __int128 index = static_cast<unsigned __int128>(when) * shared->sample_rate / kPicosPerSecond;
        return (shared->level(static_cast<size_t>(index % shared->size())) + 1.0) * kMidVolts;
    };
    return source;
}

std::optional<SignalSource> parse_signal(const std::string& arg, std::string& error) {
    // Handled before the split because a file name may itself contain colons.
    if (arg.rfind("wav:", 0) == 0) {
        const std::string path = arg.substr(4);
        if (path.empty()) {
            error = "signal '" + echo(arg) + "': missing file name";
            return std::nullopt;
        }
        auto wav = load_wav(path, error);
        if (!wav) return std::nullopt;
        return wav_source(std::move(*wav));
    }

    const std::vector<std::string> parts = split(arg, ':');
    const std::string& kind = parts[0];
    // Counts the parts after the kind. It must pass before `parts` is indexed beyond 0.
    const auto arity = [&](size_t min_args, size_t max_args, const char* usage) {
        const size_t args = parts.size() - 1;
        if (args < min_args || args > max_args) {
            error = "signal '" + echo(arg) + "': expected " + usage;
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
            error = "signal '" + echo(arg) + "': frequency must be above 0 and at most 1 GHz";
            return std::nullopt;
        }
        const double f = *hz, a = *ampl;
        if (kind == "sine") {
            // The phase is reduced to one period before sin(), so its argument stays below 2 pi
            // however long the run is.
            source.input = [f, a, offset](Picos when) {
                return offset + a * std::sin(2.0 * std::numbers::pi * phase(f, when));
            };
        } else if (kind == "square") {
            source.input = [f, a, offset](Picos when) { return offset + (phase(f, when) < 0.5 ? a : -a); };
        } else {
            source.input = [f, a, offset](Picos when) {
                const double p = phase(f, when);
                // Three straight pieces: up to 1 at p = 0.25, down through 0 at 0.5 to -1 at 0.75,
                // then back up towards 0. For p = 0.6 the middle one gives 2 - 2.4 = -0.4.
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
        // Must come before the cast below, since converting a double that is out of range for
        // uint64_t is undefined.
        if (*seed < 0 || *seed != std::floor(*seed) || *seed > 1e18) {
            error = "signal '" + echo(arg) + "': seed must be a whole number";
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
            // The seed is hashed before the time is mixed in. With a plain s ^ when, seed 1 at
            // time 0 would equal seed 0 at time 1, and nearby seeds would give the same values in
            // another order.
            const uint64_t h = mix(mix(s) ^ when);
            // A double holds 53 bits exactly, so the top 53 bits divided by 2^53 cannot round up
            // to 1.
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
            error = "signal '" + echo(arg) + "': cutoff must be above 0 and at most 1 GHz";
            return std::nullopt;
        }
        // One object plays both parts: as observer it collects the pin's edges, and the lambda
        // reads the voltage from it. Both hold a share, so it lives as long as either does.
        auto filter = std::make_shared<RcLoopback>(cutoff);
        source.input = [filter](Picos when) { return filter->volts(when); };
        source.observer = filter;
        return source;
    }

    error = "signal '" + echo(arg) + "': unknown kind '" + echo(kind, 20) +
            "' (dc, sine, square, triangle, noise, wav, loopback)";
    return std::nullopt;
}

}  // namespace sim
