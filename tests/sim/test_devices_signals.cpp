// The analog sources: argument parsing, the values they give, WAV files and the
// RC loopback of the generator output.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <string>
#include <vector>

#include "devices/analog_sources.h"

namespace {

using sim::kPicosPerMs;
using sim::kPicosPerUs;
using sim::parse_signal;
using sim::Picos;

double at(const sim::SignalSource& source, Picos t) { return source.input(t); }

// EXPECT_TRUE does not stop the test, so a source is returned even on failure. Its constant -99 V
// lies far outside the values the tests expect, and the caller's own checks then fail instead of
// an empty optional being read.
sim::SignalSource parse_ok(const std::string& arg) {
    std::string error;
    auto source = parse_signal(arg, error);
    EXPECT_TRUE(source.has_value()) << arg << ": " << error;
    return source ? *source : sim::SignalSource{[](Picos) { return -99.0; }, nullptr};
}

TEST(Signals, WaveformsAtTellingTimes) {
    struct Case {
        // The fields after the kind are frequency in Hz, amplitude and an optional offset; dc
        // takes only its voltage. The amplitude is measured from the offset to the peak, not from
        // peak to peak.
        const char* arg;
        Picos t;
        double volts;
    };
    const Case cases[] = {
        {"dc:1.2", 0, 1.2},
        {"dc:1.2", 5 * kPicosPerMs, 1.2},
        {"sine:1000:1", 0, 1.65},                   // default offset: mid-range
        {"sine:1000:1", 250 * kPicosPerUs, 2.65},   // quarter period: peak
        {"sine:1000:1", 750 * kPicosPerUs, 0.65},
        {"sine:1000:0.5:1", 250 * kPicosPerUs, 1.5},
        {"square:100:1", 1 * kPicosPerMs, 2.65},    // first half high
        {"square:100:1", 6 * kPicosPerMs, 0.65},
        {"square:100:1:2", 6 * kPicosPerMs, 1.0},
        {"triangle:1000:1", 0, 1.65},
        {"triangle:1000:1", 250 * kPicosPerUs, 2.65},
        {"triangle:1000:1", 500 * kPicosPerUs, 1.65},
        {"triangle:1000:1", 750 * kPicosPerUs, 0.65},
        {"triangle:1000:1", 125 * kPicosPerUs, 2.15},
    };
    // At 1000 Hz a period is 1 ms, so 250 us is a quarter: 1.65 + 1 = 2.65 V. The triangle is
    // halfway up at 125 us, 1.65 + 0.5 = 2.15 V. At 100 Hz the second half starts at 5 ms, so the
    // square with offset 2 gives 2 - 1 = 1 V at 6 ms.
    for (const Case& c : cases) EXPECT_NEAR(at(parse_ok(c.arg), c.t), c.volts, 1e-9) << c.arg << " at " << c.t;
}

TEST(Signals, NoiseIsRepeatableBoundedAndSeeded) {
    const auto a = parse_ok("noise:0.5:7");
    const auto b = parse_ok("noise:0.5:7");
    const auto other = parse_ok("noise:0.5:8");
    double sum = 0, lowest = 10, highest = -10;
    int differing = 0;
    const int n = 20000;
    for (int i = 0; i < n; ++i) {
        // The cast comes before the multiplication: the last product, 19999 * 21'625'000, is about
        // 4.3e11 and would overflow a 32-bit int.
        const Picos t = static_cast<Picos>(i) * 21'625'000;  // one sample per conversion pair
        const double v = at(a, t);
        EXPECT_EQ(v, at(b, t));
        differing += v != at(other, t);
        sum += v;
        lowest = std::min(lowest, v);
        highest = std::max(highest, v);
    }
    // Amplitude 0.5 around 1.65 V gives the range from 1.15 V inclusive to 2.15 V exclusive, which
    // is why one bound is GE and the other LT.
    EXPECT_GE(lowest, 1.15);
    EXPECT_LT(highest, 2.15);
    EXPECT_LT(lowest, 1.2) << "spans its range";
    EXPECT_GT(highest, 2.1);
    // For independent, evenly spread values over 1 V, the mean of 20000 samples varies by about
    // 0.002 V, so 0.01 leaves roughly five times that. The seeds are fixed, so the result does not
    // change between runs.
    EXPECT_NEAR(sum / n, 1.65, 0.01);
    // Two seeds may agree by chance at a few times; up to nine such matches are accepted.
    EXPECT_GT(differing, n - 10);
    EXPECT_EQ(at(a, 123456), at(a, 123456)) << "a value depends on the time alone, not on the call order";
}

TEST(Signals, BadSpecsGiveOneLineErrors) {
    const char* bad[] = {"", "dc", "dc:", "dc:abc", "dc:1:2", "sine:1000", "sine:0:1", "sine:-5:1", "sine:x:1",
                         "sine:1000:1:2:3", "square:1e12:1", "noise:1", "noise:1:-1", "noise:1:2.5", "loopback:0",
                         "loopback:1:2", "wav:", "wav:/nonexistent/file.wav", "saw:100:1", "dc:nan", "dc:inf",
                         "sine:1000:1e999"};
    // The list covers missing and surplus fields, text in place of numbers, values out of range,
    // and a seed that is not a whole number. 1e999 is too large for a double, and nan and inf are
    // refused although standard number parsing can accept them.
    for (const char* arg : bad) {
        std::string error;
        EXPECT_FALSE(parse_signal(arg, error).has_value()) << arg;
        EXPECT_FALSE(error.empty()) << arg;
        EXPECT_EQ(error.find('\n'), std::string::npos) << arg;
    }
}

// --- WAV files -----------------------------------------------------------------

class WavFiles : public ::testing::Test {
protected:
    // The process id and the test name keep tests that run in parallel out of each other's files.
    // The fixture is built anew for each test, so the current test's name is already known here.
    std::filesystem::path dir_ = std::filesystem::temp_directory_path() /
                                 ("scope_sim_wav_" + std::to_string(::getpid()) +
                                  "_" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    void SetUp() override { std::filesystem::create_directories(dir_); }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    // WAV numbers are little-endian: 0x1234 is written as 0x34, 0x12. put32 keeps that order by
    // writing its low half first.
    static void put16(std::string& s, uint16_t v) {
        s += static_cast<char>(v & 0xFF);
        s += static_cast<char>(v >> 8);
    }
    static void put32(std::string& s, uint32_t v) {
        put16(s, static_cast<uint16_t>(v & 0xFFFF));
        put16(s, static_cast<uint16_t>(v >> 16));
    }
    // A PCM WAV with the given raw sample bytes; extra chunk before "fmt " optional.
    static std::string wav(uint16_t channels, uint32_t rate, uint16_t bits, const std::string& samples,
                           bool extra_chunk = false) {
        // The format block comes to 16 bytes: code 1 for PCM, channels, rate, bytes per second,
        // bytes per frame and bits. For 16-bit stereo at 1000 Hz that means 4000 bytes per second
        // and 4 per frame.
        std::string fmt;
        put16(fmt, 1);
        put16(fmt, channels);
        put32(fmt, rate);
        put32(fmt, rate * channels * bits / 8);
        put16(fmt, static_cast<uint16_t>(channels * bits / 8));
        put16(fmt, bits);
        std::string body = "WAVE";
        if (extra_chunk) {
            body += "LIST";
            // The odd length is deliberate. RIFF chunks start on even offsets, so a 3-byte chunk
            // is followed by a pad byte that its size does not count; a reader that forgets it
            // looks for "fmt " one byte too early.
            put32(body, 3);
            body += "abc";
            body += '\0';  // pad byte
        }
        body += "fmt ";
        put32(body, static_cast<uint32_t>(fmt.size()));
        body += fmt;
        body += "data";
        put32(body, static_cast<uint32_t>(samples.size()));
        body += samples;
        std::string file = "RIFF";
        put32(file, static_cast<uint32_t>(body.size()));
        return file + body;
    }
    std::string write(const std::string& name, const std::string& bytes) {
        const auto path = (dir_ / name).string();
        // The stream is a temporary and closes at the end of this statement, so the bytes are in
        // the file before the path is returned.
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }
};

TEST_F(WavFiles, SixteenBitStereoUsesTheFirstChannelAndMapsFullScaleToTheSupply) {
    std::string samples;
    const int16_t left[] = {-32768, 0, 16384, 32767};
    for (int16_t l : left) {
        put16(samples, static_cast<uint16_t>(l));
        put16(samples, 0x1234);  // right channel: ignored
    }
    const auto path = write("s16.wav", wav(2, 1000, 16, samples, /*extra_chunk=*/true));
    // A sample s becomes 1.65 + 1.65 * s / 32768 volts: -32768 gives 0 V and 16384 gives 2.475 V.
    // At 1000 Hz each sample lasts 1 ms, so 2.5 ms still reads the third one and 4 ms is back at
    // the first.
    const auto source = parse_ok("wav:" + path);
    EXPECT_NEAR(at(source, 0), 0.0, 1e-9);
    EXPECT_NEAR(at(source, 1 * kPicosPerMs), 1.65, 1e-9);
    EXPECT_NEAR(at(source, 2 * kPicosPerMs + 500 * kPicosPerUs), 1.65 * 1.5, 1e-9) << "held between samples";
    EXPECT_NEAR(at(source, 3 * kPicosPerMs), 3.3 * 32767.0 / 65536.0 + 1.65, 1e-6);
    EXPECT_NEAR(at(source, 4 * kPicosPerMs), 0.0, 1e-9) << "the file repeats";
}

TEST_F(WavFiles, EightBitMono) {
    // Eight-bit samples are unsigned with 0x80 as the middle: 0xC0 is (192 - 128) / 128 = 0.5 of
    // full scale, or 2.475 V. The braces build the string from single characters, so the leading
    // zero byte is kept.
    const std::string samples = {'\x00', '\x80', '\xC0'};
    const auto source = parse_ok("wav:" + write("u8.wav", wav(1, 8000, 8, samples)));
    EXPECT_NEAR(at(source, 0), 0.0, 1e-9);
    EXPECT_NEAR(at(source, 125 * kPicosPerUs), 1.65, 1e-9);
    EXPECT_NEAR(at(source, 250 * kPicosPerUs), 1.65 * 1.5, 1e-9);
}

// Only the first channel is kept, in the file's own width: a 16-bit file of
// four channels takes a quarter of its size, however the blocks it is read
// in split its frames (6-byte frames do not divide the read size).
TEST_F(WavFiles, KeepsTheFirstChannelInItsOwnWidth) {
    struct Case {
        uint16_t channels, bits;
        uint32_t frames;
    };
    for (const Case c : {Case{4, 16, 50000}, Case{3, 16, 40000}, Case{3, 8, 70000}, Case{1, 8, 10}}) {
        std::string samples;
        for (uint32_t i = 0; i < c.frames; ++i)
            for (uint16_t ch = 0; ch < c.channels; ++ch) {
                // The first channel counts in steps of 7 and wraps at 16 bits, while the others
                // hold a constant, so a frame that slips by a channel or a byte shows up in the
                // comparison.
                const uint16_t v = ch == 0 ? static_cast<uint16_t>(i * 7) : 0xA5A5;
                if (c.bits == 16) put16(samples, v);
                else samples += static_cast<char>(v & 0xFF);
            }
        const std::string name = std::to_string(c.channels) + "x" + std::to_string(c.bits) + ".wav";
        std::string error;
        const auto loaded = sim::load_wav(write(name, wav(c.channels, 8000, c.bits, samples)), error);
        ASSERT_TRUE(loaded) << name << ": " << error;
        ASSERT_EQ(loaded->size(), c.frames) << name;
        // Capacity is checked, not size, so memory reserved for the dropped channels would be
        // noticed. Four 16-bit channels of 50000 frames are 400000 bytes in the file and must take
        // 100000 here.
        EXPECT_EQ(c.bits == 16 ? loaded->s16.capacity() * 2 : loaded->u8.capacity(), size_t{c.frames} * c.bits / 8)
            << name << ": the samples' memory";
        bool all = true;
        for (uint32_t i = 0; i < c.frames; ++i) {
            // Frame 5000 holds 35000, which reads as -30536 in 16 bits. In the 8-bit files frame
            // 40 holds 280 % 256 = 24, or (24 - 128) / 128 = -0.8125. Dividing by a power of two
            // is exact, so == is allowed below.
            const double want = c.bits == 16 ? static_cast<int16_t>(static_cast<uint16_t>(i * 7)) / 32768.0
                                             : ((i * 7) % 256 - 128.0) / 128.0;
            all = all && loaded->level(i) == want;
        }
        EXPECT_TRUE(all) << name;
    }
}

// A data chunk claiming far more than the file holds: the frames that are
// there load, and nothing is set aside for the rest.
TEST_F(WavFiles, OverlongDataChunkLoadsWhatIsThere) {
    std::string samples;
    for (int16_t v : {100, -100, 200}) put16(samples, static_cast<uint16_t>(v));
    std::string file = wav(1, 8000, 16, samples + "\x01");  // and half a frame
    // The size field is the four bytes before the samples. The file has 44 header bytes, 6 sample
    // bytes and the odd one, 51 in total, so the field starts at 51 - 6 - 1 - 4 = 40. Filling it
    // with 0xFF claims almost 4 GiB.
    const size_t data_size_at = file.size() - samples.size() - 1 - 4;
    for (int i = 0; i < 4; ++i) file[data_size_at + i] = '\xFF';
    std::string error;
    const auto loaded = sim::load_wav(write("long.wav", file), error);
    ASSERT_TRUE(loaded) << error;
    EXPECT_EQ(loaded->s16, (std::vector<int16_t>{100, -100, 200}));
    // Four, not three, leaves room for a vector that doubles its capacity as it grows.
    EXPECT_LE(loaded->s16.capacity(), 4u);
}

TEST_F(WavFiles, MalformedFilesAreOneLineErrors) {
    std::string one_sample;
    put16(one_sample, 0);
    std::string good = wav(1, 8000, 16, one_sample);
    std::string float_format = good;
    // Without an extra chunk the format code is at offset 20 and the size of the format chunk at
    // 16. Cutting the file at 36 ends it right after the format block, before the data chunk.
    float_format[20] = 3;  // IEEE float
    std::string bits24 = wav(1, 8000, 24, "abc");
    std::string zero_rate = wav(1, 0, 16, one_sample);
    std::string no_data = good.substr(0, 36);
    std::string huge_chunk = good;
    huge_chunk[16] = '\xFF';  // fmt chunk size runs past the end
    huge_chunk[17] = '\xFF';
    const std::vector<std::pair<std::string, std::string>> files = {
        {"empty.wav", ""},
        {"text.wav", "hello, this is not a sound"},
        {"float.wav", float_format},
        {"24bit.wav", bits24},
        {"rate0.wav", zero_rate},
        {"nodata.wav", no_data},
        {"huge.wav", huge_chunk},
        {"nosamples.wav", wav(1, 8000, 16, "")},
    };
    for (const auto& [name, bytes] : files) {
        std::string error;
        EXPECT_FALSE(parse_signal("wav:" + write(name, bytes), error).has_value()) << name;
        EXPECT_FALSE(error.empty()) << name;
        EXPECT_EQ(error.find('\n'), std::string::npos) << name;
    }
    std::string error;
    EXPECT_FALSE(parse_signal("wav:" + dir_.string(), error).has_value()) << "a directory";
}

// --- Loopback ------------------------------------------------------------------

TEST(Loopback, FollowsTheRcStepResponseExactly) {
    const double cutoff = 1000.0;
    // About 159 us at 1 kHz. The expected voltages below use this time constant in the exact
    // charging and discharging formulas.
    const double tau = 1.0 / (2 * std::numbers::pi * cutoff);
    sim::RcLoopback rc(cutoff);
    EXPECT_EQ(rc.volts(0), 0.0) << "undriven pin before set-up";
    rc.pin_changed(sim::kPwmPin, true, 1 * kPicosPerMs);
    // If this edge were taken for the PWM pin, the charging would stop after 10 ps and the next
    // check would read almost 0 V instead of about 1.54 V.
    rc.pin_changed(sim::Pin{'A', 6}, false, 1 * kPicosPerMs + 10);  // other pins do not matter
    EXPECT_NEAR(rc.volts(1 * kPicosPerMs + 100 * kPicosPerUs), 3.3 * (1 - std::exp(-100e-6 / tau)), 1e-12);
    rc.pin_changed(sim::kPwmPin, false, 2 * kPicosPerMs);
    const double v_fall = 3.3 * (1 - std::exp(-1e-3 / tau));
    EXPECT_NEAR(rc.volts(2 * kPicosPerMs), v_fall, 1e-12);
    EXPECT_NEAR(rc.volts(3 * kPicosPerMs), v_fall * std::exp(-1e-3 / tau), 1e-12);
    // This asks for 1.5 ms after the falling edge at 2 ms has been recorded, so earlier segments
    // must be kept and not just the newest level and voltage.
    EXPECT_NEAR(rc.volts(1 * kPicosPerMs + 500 * kPicosPerUs), 3.3 * (1 - std::exp(-500e-6 / tau)), 1e-12)
        << "a sample before the newest edge still finds its segment";
}

TEST(Loopback, PwmSettlesAtItsDutyCycle) {
    // 264 us periods with duty 64/256: the filter's mean is a quarter of 3.3 V,
    // the ripple at 1 kHz cutoff a few hundred millivolts.
    std::string error;
    auto source = parse_signal("loopback", error);
    ASSERT_TRUE(source) << error;
    // The observer receives the pin edges and the input reads the resulting voltage, so both ends
    // of the source are needed. Stopping here avoids calling through a null observer.
    ASSERT_TRUE(source->observer);
    const Picos period = 264 * kPicosPerUs, high = period / 4;
    for (int k = 0; k < 400; ++k) {
        source->observer->pin_changed(sim::kPwmPin, true, k * period);
        source->observer->pin_changed(sim::kPwmPin, false, k * period + high);
    }
    // After 100 ms (600 time constants) the mean over a period equals the
    // input's mean; the ripple is large at this cutoff.
    double mean = 0, lowest = 10, highest = 0;
    const int steps = 2640;
    for (int i = 0; i < steps; ++i) {
        // The samples are 264 us / 2640 = 100 ns apart and cover the last driven period. The
        // product comes before the division so that the integer step is not rounded. The first
        // quarter lies before the newest edge and uses the preceding segment.
        const double v = source->input(399 * period + period * i / steps);
        mean += v;
        lowest = std::min(lowest, v);
        highest = std::max(highest, v);
    }
    EXPECT_NEAR(mean / steps, 3.3 / 4, 0.01);
    // In the steady state the voltage swings between about 0.40 V and 1.38 V, a ripple of nearly 1
    // V, which the two limits enclose.
    EXPECT_LT(highest - lowest, 1.2) << "a 1 kHz RC leaves a large 3.8 kHz ripple";
    EXPECT_GT(highest - lowest, 0.5);
}

}  // namespace
