// Signals for the two analog inputs, written as short arguments on the command
// line. Every source gives volts as a function of simulated time only, so a
// run is repeatable whatever order the ADC model samples in.
//
//   dc:V                           constant V volts
//   sine:HZ:AMPL[:OFFSET]          OFFSET + AMPL * sin(2 pi HZ t)
//   square:HZ:AMPL[:OFFSET]        OFFSET + AMPL for the first half period, OFFSET - AMPL after
//   triangle:HZ:AMPL[:OFFSET]      OFFSET + AMPL * tri(HZ t), rising through OFFSET at t = 0
//   noise:AMPL:SEED[:OFFSET]       OFFSET + AMPL * u, u uniform in [-1, 1) from a hash of
//                                  (SEED, t): the same seed gives the same noise
//   wav:FILE                       PCM WAV, 8 or 16 bit, first channel; -1..+1 full scale
//                                  maps to 0..3.3 V (silence = 1.65 V); the file repeats
//   loopback[:CUTOFF_HZ]           the PWM output on PA1 (0 or 3.3 V) through an RC low-pass
//                                  with that cutoff (default 1000 Hz), computed exactly from
//                                  PA1's edge times
//
// AMPL is the peak amplitude (half of peak-to-peak). OFFSET defaults to 1.65 V,
// the middle of the ADC's 0..3.3 V range. Values outside 0..3.3 V are passed
// on as they are; the ADC model clamps its counts.
#pragma once

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "board/wiring.h"
#include "machine.h"

namespace sim {

inline constexpr double kSupplyVolts = 3.3;
inline constexpr double kMidVolts = 1.65;
inline constexpr Pin kPwmPin = wiring::kGeneratorOut;

// Receives every value an analog input gives the ADC: the volts at the
// moment the converter samples the input (the board reports them).
class InputObserver {
public:
    virtual ~InputObserver() = default;
    virtual void input_sampled(int channel, Picos when, double volts) = 0;
};

struct SignalSource {
    AnalogInput input;
    // Set for sources that listen to a pin (loopback): it must be added to
    // the machine's observers for the source to see anything.
    std::shared_ptr<PinObserver> observer;
};

// Parses a signal argument; on failure returns nullopt and a one-line reason in `error`.
std::optional<SignalSource> parse_signal(const std::string& arg, std::string& error);

// PWM output through an RC low-pass: v' = (u - v) / RC, u the pin's level in
// volts. Between two edges of the pin the solution is exact:
// v(t) = u + (v0 - u) * exp(-(t - t0) / RC).
class RcLoopback : public PinObserver {
public:
    explicit RcLoopback(double cutoff_hz, Pin pin = kPwmPin, double high_volts = kSupplyVolts);
    void pin_changed(Pin pin, bool level, Picos when) override;
    bool watches(Pin pin) const override { return pin == pin_; }
    double volts(Picos when) const;

private:
    struct Segment {
        Picos start;
        double input;   // volts driven from `start` on
        double v0;      // filter output at `start`
    };
    double value_in(const Segment& segment, Picos when) const;

    Pin pin_;
    double high_volts_;
    double tau_seconds_;
    // Recent segments, oldest first; a sample taken a little before the
    // newest edge (the ADC and the pin need not report in strict order)
    // still finds its segment.
    std::vector<Segment> segments_;
};

// The first channel of a PCM WAV file, each sample in the file's own width.
struct WavData {
    uint32_t sample_rate = 0;
    std::vector<uint8_t> u8;   // 8-bit files: unsigned, 128 is silence
    std::vector<int16_t> s16;  // 16-bit files
    size_t size() const { return u8.empty() ? s16.size() : u8.size(); }
    // Sample `i` scaled to -1..+1.
    double level(size_t i) const {
        return u8.empty() ? s16[i] / 32768.0 : (static_cast<int>(u8[i]) - 128) / 128.0;
    }
};

// At most this many bytes of samples are kept (the first channel only).
inline constexpr size_t kMaxWavSampleBytes = size_t{1} << 30;

// Reads a RIFF/WAVE file with PCM data (format 1, or extensible with PCM
// sub-format), 8-bit unsigned or 16-bit signed, any channel count. The file
// is read as a stream: only the first channel's samples are kept.
std::optional<WavData> load_wav(const std::string& path, std::string& error);
// The same from an open stream; `error` is the reason alone.
std::optional<WavData> read_wav(std::FILE* file, std::string& error);
// The same from the file's bytes; `name` is how errors call the file.
std::optional<WavData> parse_wav(const std::vector<unsigned char>& bytes, const std::string& name, std::string& error);

// A source playing the samples, each held for its period, the data repeated.
SignalSource wav_source(WavData wav);

// Opens a file to read, without waiting for a writer when it is a FIFO (one
// that no one writes reads as empty); null and "cannot read 'PATH': reason"
// otherwise (a folder included).
std::FILE* open_input(const std::string& path, std::string& error);

// Reads a whole file of at most `limit` bytes; false and a one-line reason otherwise.
bool read_file(const std::string& path, std::vector<unsigned char>& bytes, std::string& error,
               size_t limit = size_t{1} << 30);

}  // namespace sim
