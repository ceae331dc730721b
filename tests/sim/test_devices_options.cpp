// The command line: durations, each option, and the one-line errors.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "devices/quantities.h"
#include "app/run_options.h"

namespace {

using sim::kPicosPerMs;
using sim::kPicosPerSecond;
using sim::kPicosPerUs;

// Durations become whole picoseconds, rounded to the nearest: 12.3456789us is 12,345,678.9 ps and
// gives 12,345,679, 0.0005ns is half a picosecond and gives 1, and 0.00049ns gives 0.
TEST(Durations, ParseAndFormat) {
    const std::vector<std::pair<const char*, sim::Picos>> good = {
        {"250ms", 250 * kPicosPerMs}, {"2s", 2 * kPicosPerSecond}, {"1500us", 1500 * kPicosPerUs},
        {"1.5s", 1500 * kPicosPerMs}, {"0", 0}, {"10ns", 10'000}, {"0.5us", 500'000}, {"0ms", 0},
        // exact on the digits, where a double product is picoseconds off
        {"70623.1s", 70'623'100 * kPicosPerMs}, {"70623.10s", 70'623'100 * kPicosPerMs},
        {"86399.999999999999s", 86'400 * kPicosPerSecond - 1}, {"86400s", 86'400 * kPicosPerSecond},
        {"2.5e3ms", 2'500 * kPicosPerMs}, {"12.3456789us", 12'345'679}, {"0.0005ns", 1}, {"0.00049ns", 0},
        {"+1ms", kPicosPerMs}, {"000.001ms", kPicosPerUs}};
    for (auto [text, picos] : good) {
        EXPECT_EQ(sim::parse_duration(text), picos) << text;
    }
    // Refused here are a number without a unit (a bare 0 is the exception), signs and spaces out
    // of place, unknown units, and values over the limit of one day. 86400.000000000001s is one
    // picosecond too long, and 1e99999s has an exponent that must not overflow on its way to the
    // limit check.
    for (const char* bad : {"", "5", "ms", "1.5", "-1s", "1 s", "1sec", "1m", "inf s", "1e30s", "0x10ms", "nanms",
                            "86400.000000000001s", "1e99999s", "5e-1e1s"}) {
        EXPECT_FALSE(sim::parse_duration(bad)) << bad;
    }
    // format_duration takes the largest unit that gives a whole number, so 1500 ms is not written
    // as 1.5s and 21,625,000 ps become 21625ns. Below a nanosecond it falls back to three
    // decimals, which still hold every picosecond.
    EXPECT_EQ(sim::format_duration(2 * kPicosPerSecond), "2s");
    EXPECT_EQ(sim::format_duration(1500 * kPicosPerMs), "1500ms");
    EXPECT_EQ(sim::format_duration(21'625'000), "21625ns");
    EXPECT_EQ(sim::format_duration(500), "0.500ns");
    // Times in messages: three decimals in the largest unit reached.
    EXPECT_EQ(sim::readable_duration(12'800'015'171'875), "12.800 s");
    // Here the value is rounded for reading: 56.9928125 ms becomes 56.993 ms. Such a text does not
    // lead back to the exact time, unlike format_duration's.
    EXPECT_EQ(sim::readable_duration(56'992'812'500), "56.993 ms");
    EXPECT_EQ(sim::readable_duration(264 * kPicosPerUs), "264.000 µs");
    EXPECT_EQ(sim::readable_duration(500), "0.500 ns");
    EXPECT_EQ(sim::readable_duration(0), "0 s");
    // Every duration reads back as it was written, also with 17 digits.
    for (sim::Picos t : {sim::Picos{1}, sim::Picos{15'625}, sim::Picos{70'623'099'999'999'992},
                         86'400 * kPicosPerSecond - 1, 86'400 * kPicosPerSecond}) {
        // The 17-digit value lies above 2^53, where doubles are 8 ps apart, so the round trip has
        // to stay in integers.
        EXPECT_EQ(sim::parse_duration(sim::format_duration(t)), t) << sim::format_duration(t);
    }
}

// The arguments come without the program's name: the first string is already an option.
std::optional<sim::RunOptions> parse(std::vector<std::string> args, std::string& error) {
    return sim::parse_arguments(args, error);
}

// One command line with most options at once, in mixed order, so that an option that swallows its
// neighbour's value or overwrites another's field shows up in the checks below.
TEST(Arguments, AFullCommandLine) {
    std::string error;
    const auto o = parse({"--elf", "fw.elf", "--run", "3s", "--mic", "sine:1000:1", "--wave", "loopback", "--press",
                          "D@1s", "--press", "OK@2s:300ms", "--bounce", "2ms", "--shot", "2.5s:b.png", "--shot",
                          "1s:a.pbm", "--shot", "1s:-", "--png", "end.png", "--pbm", "end.pbm", "--term", "--vcd",
                          "t.vcd", "--stats", "s.json", "--term-style", "braille", "--inject", "adc-ready", "--inject",
                          "pll-lock", "--profile", "p.callgrind"},
                         error);
    ASSERT_TRUE(o) << error;
    EXPECT_EQ(o->elf, "fw.elf");
    EXPECT_EQ(o->run, 3 * kPicosPerSecond);
    ASSERT_TRUE(o->mic);
    // 250 µs is a quarter of the 1 kHz sine's period, its peak: 1 V of amplitude on a middle of
    // 1.65 V gives 2.65 V.
    EXPECT_NEAR(o->mic->input(250 * kPicosPerUs), 2.65, 1e-9);
    ASSERT_TRUE(o->wave);
    EXPECT_TRUE(o->wave->observer) << "loopback listens to PA1";
    ASSERT_EQ(o->presses.size(), 2u);
    EXPECT_EQ(o->presses[1].hold, 300 * kPicosPerMs);
    EXPECT_EQ(o->bounce, 2 * kPicosPerMs);
    ASSERT_EQ(o->shots.size(), 3u);
    // Given as 2.5s, 1s and 1s, the shots come back as 1s, 1s, 2.5s, and the two at 1s keep the
    // order of the command line: a.pbm, then the terminal's. The format follows from the name's
    // ending, or from - for the terminal.
    EXPECT_EQ(o->shots[0].path, "a.pbm") << "shots in time order, stable";
    EXPECT_EQ(o->shots[0].format, sim::ShotFormat::Pbm);
    EXPECT_EQ(o->shots[1].format, sim::ShotFormat::Terminal);
    EXPECT_EQ(o->shots[2].format, sim::ShotFormat::Png);
    EXPECT_EQ(o->png, "end.png");
    EXPECT_EQ(o->pbm, "end.pbm");
    EXPECT_TRUE(o->term);
    EXPECT_EQ(o->term_style, sim::TermStyle::Braille);
    EXPECT_EQ(o->vcd, "t.vcd");
    EXPECT_EQ(o->stats, "s.json");
    EXPECT_TRUE(o->faults.pll_lock && o->faults.adc_ready);
    EXPECT_FALSE(o->faults.regulator || o->faults.adc_channel_config);
    EXPECT_EQ(o->profile, "p.callgrind");
}

// What an empty command line means. Options that were not given stay empty instead of holding a
// made-up value, so later code can tell "not given" from "given with the usual value".
TEST(Arguments, Defaults) {
    std::string error;
    const auto o = parse({}, error);
    ASSERT_TRUE(o) << error;
    EXPECT_FALSE(o->elf);
    EXPECT_EQ(o->run, kPicosPerSecond);
    EXPECT_FALSE(o->mic);
    EXPECT_FALSE(o->wave);
    EXPECT_TRUE(o->shots.empty());
    EXPECT_FALSE(o->term);
    EXPECT_FALSE(o->term_style) << "chosen by the terminal's width";
    EXPECT_FALSE(o->faults.any());
}

// Some entries are wrong by themselves, others only in combination with another option or with the
// default run of 1 s. Each must fail with a message that has no line break in it, since it is
// printed as one line.
TEST(Arguments, EveryBadArgumentIsOneLine) {
    const std::vector<std::vector<std::string>> bad = {
        {"--bogus"},
        {"extra"},
        {"--run"},
        {"--run", "fast"},
        {"--mic", "sine"},
        {"--wave", "wav:/no/such.wav"},
        {"--press", "Q@1s"},
        {"--press"},
        {"--shot", "1s"},
        {"--shot", "1s:x.jpg"},
        {"--shot", "soon:x.png"},
        {"--shot", "5s:x.png"},  // after the default 1 s run
        {"--run", "2s", "--shot", "3s:-"},
        {"--png", "x.pbm"},
        {"--pbm", "x.png"},
        {"--elf", ""},
        {"--bounce", "1s"},
        {"--stats"},
        {"--profile", ""},
        {"--term-style", "wide"},
        {"--press", "D@2s"},              // after the end of the default 1 s run
        {"--run", "2s", "--press", "D@2s"},  // at the end: never seen by the firmware
        {"--run=2s", "--shot=3s:-"},
        {"--term=yes"},
        {"--png-scale", "0"},
        {"--png-scale", "2.5"},
        {"--speed", "0"},
        {"--speed", "fast"},
        {"--update"},                     // without --script
        {"--speed", "2"},                 // without --live
        {"--png-scale", "2"},             // no PNG written
        {"--term-style", "blocks"},       // nothing shown in the terminal
        {"--serve", "0", "--run", "2s"},  // the page runs until stopped
        {"--live", "--shot", "1s:-"},     // live mode has no timed steps
        {"--script", "/no/such.scenario"},
        {"--inject"},
        {"--inject", "dma"},
    };
    for (const auto& args : bad) {
        std::string error;
        EXPECT_FALSE(parse(args, error)) << args[0];
        EXPECT_FALSE(error.empty()) << args[0];
        EXPECT_EQ(error.find('\n'), std::string::npos) << error;
    }
    // The message names every fault that can be injected, so a user who typed "pll" finds
    // "pll-lock" in it.
    std::string error;
    EXPECT_FALSE(parse({"--inject", "pll"}, error));
    EXPECT_NE(error.find("pll-lock, regulator, adc-ready, adc-channel-config"), std::string::npos)
        << "an unknown fault lists the valid ones: " << error;
}

TEST(Arguments, EqualsFormZeroRunAndNewOptions) {
    std::string error;
    const auto o = parse({"--run=0", "--mic=sine:1000:1", "--png-scale=2", "--speed", "max", "--live", "--png=a.png"},
                         error);
    ASSERT_TRUE(o) << error;
    // Zero is a valid length of its own and must not be taken for "not given", which would mean 1
    // s.
    EXPECT_EQ(o->run, 0);
    EXPECT_TRUE(o->mic);
    EXPECT_EQ(o->mic_spec, "sine:1000:1");
    EXPECT_EQ(o->png_scale, 2);
    // An empty speed stands for unpaced, so code that reads it has to check for a value before
    // using the number.
    EXPECT_FALSE(o->speed) << "max: unpaced";
    EXPECT_TRUE(o->live);
    EXPECT_EQ(o->png, "a.png");
    const auto paced = parse({"--speed=2.5", "--live"}, error);
    ASSERT_TRUE(paced) << error;
    EXPECT_EQ(paced->speed, 2.5);
}

TEST(Arguments, MessagesSayWhatIsWrong) {
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"--run", "2d"}, "not a duration"},
        {{"--run", "100000s"}, "longer than the limit of 1 day (86400s)"},
        {{"--run", "1s", "--press", "OK@1.5s"}, "--press OK@1500ms is after the end of the run (1s)"},
        {{"--press", "OK@1s"}, "is at the end of the run (1s, the default)"},
        {{"--script", "/no/such.scenario"}, "No such file or directory"},
        {{"--stats"}, "needs a value (FILE)"},
        {{"--speed", "max"}, "--speed needs --live"},
        {{"--png-scale", "2", "--pbm", "a.pbm"}, "--png-scale needs --png, --shot TIME:FILE.png"},
        {{"--serve", "0", "--stats", "s.json"}, "--serve runs until stopped: --stats does not apply"},
        {{"--live", "--script", "-"}, "--script - does not go with it"},
        {{"--live", "--script", "a.scenario", "--script", "b.scenario"}, "--live plays one scenario"},
        {{"--live", "--script", "a.scenario", "--junit", "r.xml"}, "--junit is for a batch run"},
    };
    for (const auto& [args, text] : cases) {
        std::string error;
        EXPECT_FALSE(parse(args, error));
        EXPECT_NE(error.find(text), std::string::npos) << error;
    }
}

TEST(Arguments, HelpHasALinePerOption) {
    const std::string help = sim::usage_text();
    for (const char* option : {"--elf FILE ", "--run DURATION ", "--press BUTTON@TIME[:HOLD] ", "--png-scale N ",
                               "--term ", "--script FILE ", "--update ", "--live ", "--speed X|max ", "--version ",
                               "--help "}) {
        // An option's line starts with a line break and two blanks. `at` is the line break's
        // place, so `at + 3` is the option's first character, and the length up to the next line
        // break is that place less `at + 3`.
        const size_t at = help.find(std::string("\n  ") + option);
        ASSERT_NE(at, std::string::npos) << option;
        const std::string line = help.substr(at + 3, help.find('\n', at + 1) - at - 3);
        // More than ten characters beyond the option itself means that there is some text to
        // explain it.
        EXPECT_GT(line.size(), std::string(option).size() + 10) << "a line of help: " << line;
    }
    // rfind with start 0 can match only at the beginning, so this asks whether the text starts
    // with the name.
    EXPECT_EQ(sim::version_text().rfind("scope-sim ", 0), 0u);
    std::string error;
    const auto version = parse({"-V"}, error);
    ASSERT_TRUE(version) << error;
    EXPECT_TRUE(version->version) << "-V is --version";
}

}  // namespace
