// Scenario files: the grammar, paths against the file's folder, and syntax
// errors with the file and line, found before anything runs.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "app/scenario.h"
#include "devices/analog_sources.h"
#include "elf_image.h"

namespace {

using sim::kPicosPerMs;
using sim::kPicosPerSecond;

// Feeds scenario text and files to the parser and loaders, and checks either the lists they build
// or the one-line error they give. Good text becomes sources, presses, shots and expectations that
// remember their file and line; bad text must fail with the place and a reason. Further tests
// cover limits on size and echoed text, inputs that could block, and the comparison rules for
// stats values. No machine is run here, so the checks concern what is understood from a file, not
// what a run does with it.
TEST(ScriptFile, EveryCommandWithCommentsAndBlankLines) {
    const std::string text =
        "# a walk\n"
        "\n"
        "0        mic sine:1000:1          # the tone\n"
        "0        wave loopback:200\n"
        "0 bounce 2ms\n"
        "0 vcd t.vcd\n"
        "0 stats /abs/s.json\n"
        "400ms    press D 700ms\n"
        "1.4s     press ok\n"
        "1.4s     shot roll.png\n"
        "1.4s     shot -\n"
        "1.4s     expect glass roll.pbm\n"
        "   1.4s  expect region 0 56 24 8 label.pbm\n"
        "2s       expect stats panel.timing_faults == 0\n"
        "2s       expect stats capture_cycles.sweep.max_cycles < 400000\n"
        "2s       expect stats panel.display_lit != false\n"
        "1s       wave dc:1\n"
        "run 3s\n";
    std::string error;
    const auto s = sim::parse_scenario(text, "tests/scenarios/walk.scenario", error);
    ASSERT_TRUE(s) << error;
    EXPECT_EQ(s->run, 3 * kPicosPerSecond);
    EXPECT_EQ(s->bounce, 2 * kPicosPerMs);
    // A relative path is joined to the scenario's folder, while the absolute stats path below
    // stays as written.
    EXPECT_EQ(s->vcd, "tests/scenarios/t.vcd") << "relative to the file's folder";
    EXPECT_EQ(s->stats, "/abs/s.json");
    // Sources keep the order of the file, not of time: the wave at 1s is written after the 2s
    // lines and is third here. The mic command maps to channel 4 and wave to channel 0.
    ASSERT_EQ(s->sources.size(), 3u);
    EXPECT_EQ(s->sources[0].channel, 4);
    EXPECT_EQ(s->sources[1].channel, 0);
    EXPECT_TRUE(s->sources[1].source.observer) << "loopback listens to PA1";
    EXPECT_EQ(s->sources[2].at, kPicosPerSecond);
    EXPECT_NEAR(s->sources[2].source.input(0), 1.0, 1e-12);
    ASSERT_EQ(s->presses.size(), 2u);
    EXPECT_EQ(s->presses[0].press.button, "D");
    EXPECT_EQ(s->presses[0].press.at, 400 * kPicosPerMs);
    EXPECT_EQ(s->presses[0].press.hold, 700 * kPicosPerMs);
    // Button names are accepted in lower case and stored in upper case. With no hold given, the
    // default hold is used.
    EXPECT_EQ(s->presses[1].press.button, "OK");
    EXPECT_EQ(s->presses[1].press.hold, sim::kDefaultHold);
    ASSERT_EQ(s->shots.size(), 2u);
    EXPECT_EQ(s->shots[0].path, "tests/scenarios/roll.png");
    // A lone dash is kept as it is and not joined to the folder like the file name before it.
    EXPECT_EQ(s->shots[1].path, "-");
    EXPECT_EQ(s->shots[0].origin.where(), "tests/scenarios/walk.scenario:10");
    // One list holds all three kinds in file order: glass, region, then three stats checks. That
    // is why index 1 is the region and index 2 the timing faults.
    ASSERT_EQ(s->expectations.size(), 5u);
    const auto& region = s->expectations[1];
    EXPECT_EQ(region.kind, sim::Expectation::Kind::Region);
    EXPECT_EQ(region.origin.line, 13);
    EXPECT_EQ(region.path, "tests/scenarios/label.pbm");
    EXPECT_EQ(region.y, 56);
    EXPECT_EQ(region.width, 24);
    const auto& faults = s->expectations[2];
    EXPECT_EQ(faults.stats.name, "panel.timing_faults");
    EXPECT_EQ(faults.stats.op, sim::CompareOp::Equal);
    EXPECT_EQ(faults.at, 2 * kPicosPerSecond);
    EXPECT_EQ(s->presses[1].origin.line, 9);
}

TEST(ScriptFile, SyntaxErrorsNameTheFileAndLine) {
    // Pairs of a bad command and a piece of the error it must give. Two limits by number: a day is
    // 86400 s, so both 90000s and 100000s are refused; and 2147483647 + 1 would turn negative in a
    // signed 32-bit sum and slip past a plain upper bound. The missing wav case shows that signal
    // files are opened while parsing, not when the run starts.
    const std::vector<std::pair<std::string, std::string>> bad = {
        {"soon mic dc:1", "expected a time"},
        {"0", "no command"},
        {"0 dance", "unknown command 'dance'"},
        {"0 mic", "TIME mic SIGNAL"},
        {"0 mic sine", "mic:"},
        {"0 wave wav:missing.wav", "cannot read"},
        {"0 press Q", "unknown button 'Q'"},
        {"0 press D soon", "bad hold"},
        {"0 press D 1s 2s", "BUTTON [HOLD]"},
        {"1s shot x.jpg", ".png or .pbm"},
        {"1s shot", "shot FILE"},
        {"1s expect glass x.png", ".pbm"},
        {"1s expect region 0 0 8 x.pbm", "X Y W H"},
        {"1s expect region 120 0 9 8 x.pbm", "not inside"},
        {"1s expect region 0 0 8.5 8 x.pbm", "whole number"},
        // Sums of numbers from the file that would wrap in 32 bits.
        {"1s expect region 2147483647 0 1 1 x.pbm", "2147483647 0 1 1: not inside"},
        {"1s expect region 0 2147483647 1 1 x.pbm", "not inside"},
        {"1s expect region 0 0 4294967296 1 x.pbm", "not inside"},
        {"1s expect region 0 0 1 1e300 x.pbm", "not inside"},
        {"1s expect stats Panel.Bytes == 1", "not a field name"},
        {"1s expect stats panel..bytes == 1", "not a field name"},
        {"1s expect stats panel.bytes =~ 1", "not a comparison"},
        {"1s expect stats panel.bytes == many", "not a number"},
        {"1s expect stats panel.display_lit < true", "== or != only"},
        {"1s expect pixels", "glass|region|stats"},
        {"1s bounce 2ms", "at time 0"},
        {"0 bounce 1s", "at most 100ms"},
        {"0 vcd", "vcd FILE"},
        {"run", "run DURATION"},
        {"run forever", "not a duration"},
        {"run 2days", "not a duration"},
        {"run 100000s", "limit of 1 day"},
        {"90000s shot x.png", "limit of 1 day"},
        {"run 1s\nrun 2s", "a second run (the first is on line 3)"},
        {"0 stats a.json\n0 stats b.json", "a second stats (the first is on line 3)"},
        {"0 vcd a.vcd\n0 vcd b.vcd", "a second vcd (the first is on line 3)"},
        {"0 bounce 1ms\n0 bounce 2ms", "a second bounce (the first is on line 3)"},
    };
    for (const auto& [line, reason] : bad) {
        // Two good lines before the bad one: the error names line 3 (or the second run's line).
        const std::string text = "# header\n0 mic dc:1\n" + line + "\n";
        std::string error;
        EXPECT_FALSE(sim::parse_scenario(text, "dir/s.scenario", error)) << line;
        const std::string line_number = line.find('\n') != std::string::npos ? ":4: " : ":3: ";
        // rfind with position 0 matches only at the start, so this tests that the error begins
        // with the file and line.
        EXPECT_EQ(error.rfind("dir/s.scenario" + line_number, 0), 0u) << line << " -> " << error;
        EXPECT_NE(error.find(reason), std::string::npos) << line << " -> " << error;
        // The offending text comes from the file, yet the message must stay on one line.
        EXPECT_EQ(error.find('\n'), std::string::npos) << error;
    }
}

// What the file may hold is bounded, and so is what a message echoes of it.
TEST(ScriptFile, LinesCommandsAndEchoesAreBounded) {
    struct Case {
        std::string text;
        std::string reason;  // found in the one-line error
        int line;
    };
    std::string many;
    for (size_t i = 0; i <= sim::kMaxCommands; ++i) many += "0 press OK\n";
    // The first three cases have a long word that the message has to cut. The fourth has a line
    // that is too long even without its comment.
    const Case cases[] = {
        {"0 " + std::string(5000, 'x'), "unknown command 'xxxx", 1},
        {std::string(6000, '9') + "s mic dc:1", "time 9999", 1},
        {"0 mic dc:" + std::string(6000, '1'), "mic: signal 'dc:111", 1},
        {"0 mic " + std::string(9000, 'y') + " # comment", "longer than 8192 bytes before a comment", 1},
        {many, "more than 100000 commands, the limit of a scenario file", 100001},
    };
    for (const Case& c : cases) {
        std::string error;
        EXPECT_FALSE(sim::parse_scenario(c.text, "s.scenario", error)) << c.reason;
        EXPECT_EQ(error.rfind("s.scenario:" + std::to_string(c.line) + ": ", 0), 0u) << error.substr(0, 200);
        EXPECT_NE(error.find(c.reason), std::string::npos) << error.substr(0, 200);
        // The inputs run to thousands of bytes, so an uncut echo would fail this at once.
        EXPECT_LT(error.size(), 300u) << "echoes the file's words cut";
    }
    // A byte-order mark first is no command; a number too small for a double's
    // normal range is still a number.
    std::string error;
    // The literal is split after the byte-order mark because a hex escape takes in all hex digits
    // that follow; unsplit, the "0" of the command would become part of \xBF.
    const auto s = sim::parse_scenario("\xEF\xBB\xBF" "0 mic dc:1e-320\nrun 1s\n", "s.scenario", error);
    ASSERT_TRUE(s) << error;
    ASSERT_EQ(s->sources.size(), 1u);
    // 1e-320 is below the normal range of a double, where some conversions report a range error
    // although the result is usable. Exact comparison works because the literal here rounds to the
    // same double.
    EXPECT_EQ(s->sources[0].source.input(0), 1e-320);
}

// The files a run reads: a FIFO that no one writes reads as empty instead of
// holding the program, a file beyond the limit is refused.
TEST(ScriptFile, InputsThatAreFifosDoNotWaitAndLargeFilesAreRefused) {
    // A writable array, not a string constant, because mkdtemp replaces the six X characters in
    // place.
    char folder[] = "/tmp/scope_sim_inputs_XXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    const std::string fifo = std::string(folder) + "/fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    struct Reader {
        const char* what;
        std::function<std::string()> read;  // the error
        const char* reason;
    };
    // An empty scenario is valid, so the script reader leaves no error and returns a marker text
    // instead. Empty wav and elf input is refused by their format checks, and those errors show
    // that the read came to an end. The lambdas hold fifo by reference, so it must outlive them.
    const Reader readers[] = {
        {"script", [&] { std::string e; (void)sim::load_scenario(fifo, e); return e.empty() ? "read as empty" : e; },
         "read as empty"},
        {"wav", [&] { std::string e; (void)sim::load_wav(fifo, e); return e; }, "not a RIFF/WAVE file"},
        {"elf", [&] { std::string e; (void)sim::ElfImage::load_file(fifo, e); return e; }, "not an ELF file"},
    };
    for (const Reader& r : readers) {
        // Runs on its own thread, so that a read that blocks can be noticed from here.
        auto done = std::async(std::launch::async, r.read);
        // Opening a FIFO for reading normally blocks until a writer opens it. After 5 s the
        // failure is recorded, then the write end is opened and closed to release the reader;
        // without that, get() below would wait forever and hang the whole test program.
        if (done.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
            ADD_FAILURE() << r.what << ": waits for a writer";
            ::close(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK));  // let it go
        }
        EXPECT_NE(done.get().find(r.reason), std::string::npos) << r.what;
    }
    const std::string large = std::string(folder) + "/large.scenario";
    {
        // The inner block closes the stream, so the data is flushed to disk before the file is
        // loaded.
        std::ofstream out(large);
        // 2 + 1021 + 1 makes a line of 1024 bytes, well under the line limit, so only the file's
        // size can be the reason for refusal.
        const std::string comment = "# " + std::string(1021, '-') + "\n";
        // At 16 MiB this writes 16384 + 1 lines, which is 1024 bytes over the limit.
        for (size_t i = 0; i <= sim::kMaxScenarioBytes / comment.size(); ++i) out << comment;
    }
    std::string error;
    EXPECT_FALSE(sim::load_scenario(large, error));
    EXPECT_NE(error.find("larger than 16 MiB, the limit for a scenario file"), std::string::npos) << error;
    std::filesystem::remove_all(folder);
}

// The message has to carry the operating system's text for a missing file, not just say that
// loading failed.
TEST(ScriptFile, UnreadableFileGivesTheSystemsReason) {
    std::string error;
    EXPECT_FALSE(sim::load_scenario("/no/such/file.scenario", error));
    EXPECT_NE(error.find("No such file or directory"), std::string::npos) << error;
}

TEST(ScriptFile, StatsComparisons) {
    using sim::CompareOp;
    struct Case {
        CompareOp op;
        const char* value;
        const char* actual;
        bool holds;
    };
    // The actual value stands on the left of the operator: 384123 < 400000 holds. Numbers are
    // compared by value, so "0" equals "0.000000". A null actual value is unequal to a number and
    // fails an ordering test such as < 5, so a missing measurement cannot pass as a small one.
    const Case cases[] = {
        {CompareOp::Equal, "0", "0", true},          {CompareOp::Equal, "0", "0.000000", true},
        {CompareOp::NotEqual, "0", "3", true},       {CompareOp::Less, "400000", "384123", true},
        {CompareOp::Less, "3", "3", false},          {CompareOp::LessEqual, "3", "3", true},
        {CompareOp::Greater, "2.5", "2.6", true},    {CompareOp::GreaterEqual, "2.5", "2.4", false},
        {CompareOp::Equal, "true", "true", true},    {CompareOp::NotEqual, "false", "true", true},
        {CompareOp::Equal, "null", "null", true},    {CompareOp::Equal, "0", "null", false},
        {CompareOp::Less, "5", "null", false},       {CompareOp::NotEqual, "0", "null", true},
    };
    for (const Case& c : cases) {
        // The name "x" is only a filler, since the actual value is passed in directly and not
        // looked up.
        EXPECT_EQ(sim::stats_check_holds({"x", c.op, c.value}, c.actual), c.holds)
            << c.actual << " " << sim::compare_op_text(c.op) << " " << c.value;
    }
}

}  // namespace
