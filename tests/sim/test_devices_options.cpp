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

TEST(Durations, ParseAndFormat) {
    const std::vector<std::pair<const char*, sim::Picos>> good = {
        {"250ms", 250 * kPicosPerMs}, {"2s", 2 * kPicosPerSecond}, {"1500us", 1500 * kPicosPerUs},
        {"1.5s", 1500 * kPicosPerMs}, {"0", 0}, {"10ns", 10'000}, {"0.5us", 500'000}, {"0ms", 0}};
    for (auto [text, picos] : good) {
        EXPECT_EQ(sim::parse_duration(text), picos) << text;
    }
    for (const char* bad : {"", "5", "ms", "1.5", "-1s", "1 s", "1sec", "1m", "inf s", "1e30s", "0x10ms", "nanms"}) {
        EXPECT_FALSE(sim::parse_duration(bad)) << bad;
    }
    EXPECT_EQ(sim::format_duration(2 * kPicosPerSecond), "2s");
    EXPECT_EQ(sim::format_duration(1500 * kPicosPerMs), "1500ms");
    EXPECT_EQ(sim::format_duration(21'625'000), "21625ns");
}

std::optional<sim::RunOptions> parse(std::vector<std::string> args, std::string& error) {
    return sim::parse_arguments(args, error);
}

TEST(Arguments, AFullCommandLine) {
    std::string error;
    const auto o = parse({"--elf", "fw.elf", "--run", "3s", "--mic", "sine:1000:1", "--wave", "loopback", "--press",
                          "D@1s", "--press", "OK@2s:300ms", "--bounce", "2ms", "--shot", "2.5s:b.png", "--shot",
                          "1s:a.pbm", "--shot", "1s:-", "--png", "end.png", "--pbm", "end.pbm", "--term", "--vcd",
                          "t.vcd", "--stats", "s.json"},
                         error);
    ASSERT_TRUE(o) << error;
    EXPECT_EQ(o->elf, "fw.elf");
    EXPECT_EQ(o->run, 3 * kPicosPerSecond);
    ASSERT_TRUE(o->mic);
    EXPECT_NEAR(o->mic->input(250 * kPicosPerUs), 2.65, 1e-9);
    ASSERT_TRUE(o->wave);
    EXPECT_TRUE(o->wave->observer) << "loopback listens to PA1";
    ASSERT_EQ(o->presses.size(), 2u);
    EXPECT_EQ(o->presses[1].hold, 300 * kPicosPerMs);
    EXPECT_EQ(o->bounce, 2 * kPicosPerMs);
    ASSERT_EQ(o->shots.size(), 3u);
    EXPECT_EQ(o->shots[0].path, "a.pbm") << "shots in time order, stable";
    EXPECT_EQ(o->shots[0].format, sim::ShotFormat::Pbm);
    EXPECT_EQ(o->shots[1].format, sim::ShotFormat::Terminal);
    EXPECT_EQ(o->shots[2].format, sim::ShotFormat::Png);
    EXPECT_EQ(o->png, "end.png");
    EXPECT_EQ(o->pbm, "end.pbm");
    EXPECT_TRUE(o->term);
    EXPECT_EQ(o->vcd, "t.vcd");
    EXPECT_EQ(o->stats, "s.json");
}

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
}

TEST(Arguments, EveryBadArgumentIsOneLine) {
    const std::vector<std::vector<std::string>> bad = {
        {"--bogus"},
        {"extra"},
        {"--run"},
        {"--run", "fast"},
        {"--run", "0"},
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
    };
    for (const auto& args : bad) {
        std::string error;
        EXPECT_FALSE(parse(args, error)) << args[0];
        EXPECT_FALSE(error.empty()) << args[0];
        EXPECT_EQ(error.find('\n'), std::string::npos) << error;
    }
}

}  // namespace
