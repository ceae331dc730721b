// The recording of the board's recent lines and what the front panel page
// is given of it: the link's bytes as the panel takes them, a line's period
// and duty between two times, the levels per column, and a window as a VCD.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "web/line_recorder.h"
#include "web/timeline.h"

namespace {

using nlohmann::json;
using sim::Picos;
using sim::Pin;
using sim::web::LineRecorder;

constexpr Pin kSck{'A', 15}, kMosi{'B', 3}, kDc{'A', 6}, kRes{'A', 7}, kPwm{'A', 1}, kOk{'B', 0};
constexpr Picos kUs = 1'000'000;

// Clocks `byte` out MSB first as the firmware does: data, then a rising
// clock edge, then the clock low again; D/C set before the first bit.
Picos clock_out(LineRecorder& r, Picos at, uint8_t byte, bool data) {
    r.pin_changed(kDc, data, at);
    for (int bit = 7; bit >= 0; --bit) {
        r.pin_changed(kMosi, (byte >> bit) & 1, at += kUs);
        r.pin_changed(kSck, true, at += kUs);
        r.pin_changed(kSck, false, at += kUs);
    }
    return at;
}

// A square wave on PA1 from `from`: `period` long, high for `high` of it.
Picos square(LineRecorder& r, Picos from, int periods, Picos period, Picos high) {
    for (int i = 0; i < periods; ++i) {
        r.pin_changed(kPwm, true, from + i * period);
        r.pin_changed(kPwm, false, from + i * period + high);
    }
    return from + periods * period;
}

json timeline(const LineRecorder& r, Picos from, Picos to, int columns) {
    return json::parse(sim::web::timeline_json(r.recording(), from, to, columns));
}

const json& pin(const json& t, const std::string& name) {
    for (const json& p : t["pins"]) {
        if (p["name"] == name) return p;
    }
    static const json none;
    ADD_FAILURE() << "no pin " << name;
    return none;
}

TEST(WebLines, LinkBytesAreTakenOnTheRisingClockAndCountedFromReset) {
    LineRecorder r;
    r.pin_changed(kSck, false, 0);
    r.pin_changed(kRes, false, 10 * kUs);
    r.pin_changed(kRes, true, 20 * kUs);
    Picos at = clock_out(r, 100 * kUs, 0xAE, false);
    at = clock_out(r, at + kUs, 0x81, false);
    // Three stray bits, then a reset: the next byte starts again from bit 7.
    for (int i = 0; i < 3; ++i) {
        r.pin_changed(kSck, true, at += kUs);
        r.pin_changed(kSck, false, at += kUs);
    }
    r.pin_changed(kRes, false, at += kUs);
    r.pin_changed(kRes, true, at += kUs);
    at = clock_out(r, at + kUs, 0x5A, true);
    r.publish(at + kUs);

    const json t = timeline(r, 0, at + kUs, 1);
    ASSERT_EQ(t["bytes"].size(), 1u);
    EXPECT_EQ(t["bytes"][0][1], 3);
    EXPECT_EQ(t["bytes"][0][2], "c:AE c:81 d:5A");
}

TEST(WebLines, MeasureGivesPeriodAndDutyOverWholePeriods) {
    LineRecorder r;
    r.pin_changed(kPwm, false, 0);
    const Picos period = 264 * kUs, high = 66 * kUs;
    const Picos end = square(r, 1000 * kUs, 20, period, high);
    r.publish(end + 5 * period);

    struct Case {
        Picos from, to;
        int rises;
        double duty;  // over whole periods, or of the window when under two rising edges
    };
    const Case cases[] = {
        {0, end + 5 * period, 20, 0.25},
        // Cut in the middle of periods: still the whole ones between.
        {1000 * kUs + period / 2, 1000 * kUs + 10 * period + period / 3, 10, 0.25},
        // One rising edge: no period; the time high over the window.
        {1000 * kUs - 10 * kUs, 1000 * kUs + 90 * kUs, 1, 0.66},
        // Past the recording's end: measured up to it only.
        {end, end + 100 * period, 0, 0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.from) + " to " + std::to_string(c.to));
        const auto text = sim::web::measure_json(r.recording(), "PA1_PWM", c.from, c.to);
        ASSERT_TRUE(text);
        const json m = json::parse(*text);
        EXPECT_EQ(m["rises"], c.rises);
        EXPECT_NEAR(m["duty"].get<double>(), c.duty, 1e-9);
        if (c.rises >= 2) {
            EXPECT_DOUBLE_EQ(m["period_ps"].get<double>(), static_cast<double>(period));
        } else {
            EXPECT_TRUE(m["period_ps"].is_null());
        }
    }
    EXPECT_FALSE(sim::web::measure_json(r.recording(), "PA2", 0, end));
}

TEST(WebLines, ColumnsShowLevelsActivityAndTheUnknown) {
    LineRecorder r;
    r.pin_changed(kPwm, false, 0);
    square(r, 400 * kUs, 50, 4 * kUs, 2 * kUs);  // busy in columns 4 and 5
    r.pin_changed(kPwm, true, 700 * kUs);
    r.pin_changed(kOk, false, 850 * kUs);  // a press: the button line low
    r.publish(899 * kUs);

    const json t = timeline(r, 0, 1000 * kUs, 10);
    EXPECT_EQ(pin(t, "PA1_PWM")["levels"], "0000xx0x1?");  // the future is not known
    EXPECT_EQ(pin(t, "PB0_OK")["levels"], "11111111x?");   // pulled up from the start
    EXPECT_EQ(pin(t, "PA6_DC")["levels"], "??????????");   // never driven
    EXPECT_EQ(pin(t, "PA1_PWM")["edges"].size(), 102u);    // few enough to be sent exactly
}

TEST(WebLines, OldestChunksGoPastTheBudgetAndTheStateAtTheStartIsKept) {
    LineRecorder r(256 << 10);  // a few chunks
    r.pin_changed(kPwm, false, 0);
    r.pin_changed(kOk, false, kUs);  // held down throughout
    Picos at = 10 * kUs;
    for (int round = 0; round < 40; ++round) {
        at = square(r, at, 20'000, 4 * kUs, kUs);
        r.publish(at);
    }
    const sim::web::LineRecording recording = r.recording();
    EXPECT_GT(recording.begin(), 0);
    size_t kept = 0;
    for (const auto& chunk : recording.chunks) kept += chunk->bytes.size();
    EXPECT_LE(kept, size_t{256} << 10);

    // From the oldest kept time on: the levels as they were, not unknown.
    const json t = timeline(r, recording.begin(), recording.end, 4);
    EXPECT_EQ(pin(t, "PB0_OK")["levels"], "0000");
    EXPECT_EQ(pin(t, "PA1_PWM")["levels"], "xxxx");
    const auto m = json::parse(*sim::web::measure_json(recording, "PA1_PWM", recording.begin(), recording.end));
    EXPECT_DOUBLE_EQ(m["period_ps"].get<double>(), 4.0 * kUs);
    EXPECT_NEAR(m["duty"].get<double>(), 0.25, 1e-9);
}

TEST(WebLines, AWindowAsAVcdStartsAtItsLevels) {
    LineRecorder r;
    r.pin_changed(kPwm, false, 0);
    r.pin_changed(kOk, false, 50 * kUs);
    r.input_sampled(4, 60 * kUs, 2.2);
    square(r, 100 * kUs, 10, 20 * kUs, 5 * kUs);
    r.publish(400 * kUs);

    const std::string path = ::testing::TempDir() + "web_lines_window.vcd";
    std::string error;
    // From inside a high phase of PA1, with OK already down.
    ASSERT_TRUE(sim::web::write_recording_vcd(r.recording(), 182 * kUs, 250 * kUs, path, error)) << error;
    std::stringstream text;
    text << std::ifstream(path).rdbuf();
    std::remove(path.c_str());
    const std::string vcd = text.str();
    const size_t dump = vcd.find("$dumpvars");
    ASSERT_NE(dump, std::string::npos) << vcd;
    const std::string initial = vcd.substr(dump, vcd.find("$end", dump) - dump);
    // The identifiers of the wires, from their declarations.
    const auto id_of = [&](const std::string& wire) {
        const size_t at = vcd.find(" " + wire + " ");
        const size_t start = vcd.rfind(' ', at - 1) + 1;
        return vcd.substr(start, at - start);
    };
    EXPECT_NE(initial.find("1" + id_of("PA1_PWM")), std::string::npos) << initial;
    EXPECT_NE(initial.find("0" + id_of("PB0_OK")), std::string::npos) << initial;
    EXPECT_NE(initial.find("r2.2 " + id_of("PA4_Mic")), std::string::npos) << initial;
    // Three rising edges of PA1 in the window: at 200, 220 and 240 us.
    size_t rises = 0;
    for (size_t at = vcd.find("\n1" + id_of("PA1_PWM") + "\n", dump + initial.size()); at != std::string::npos;
         at = vcd.find("\n1" + id_of("PA1_PWM") + "\n", at + 1)) {
        ++rises;
    }
    EXPECT_EQ(rises, 3u);
}

}  // namespace
