// The outputs: pictures of the glass, the trace file and the summary, and a
// whole command-line run on a scripted machine.
#include <gtest/gtest.h>
#include <png.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "devices/panel.h"
#include "link_driver.h"
#include "output/glass_image.h"
#include "app/run_options.h"
#include "app/error_line.h"
#include "app/run_files.h"
#include "app/session.h"
#include "app/stop_signal.h"
#include "board/cycle_histogram.h"
#include "output/summary_json.h"
#include "output/vcd_writer.h"
#include "gpio.h"
#include "mini_image.h"
#include "rcc.h"
#include "scripted_machine.h"

namespace {

using sim::Glass;
using sim::kPicosPerMs;

// A fresh folder for each test, removed afterwards even when an ASSERT ended the test early. The
// suites below are aliases of this one class, so they share its helpers. The process number and
// the test's name in the folder's name keep test programs that run side by side apart.
class TempDir : public ::testing::Test {
protected:
    std::filesystem::path dir_ = std::filesystem::temp_directory_path() /
                                 ("scope_sim_out_" + std::to_string(::getpid()) + "_" +
                                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
    void SetUp() override { std::filesystem::create_directories(dir_); }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::string path(const std::string& name) const { return (dir_ / name).string(); }
    // Reads the file's bytes unchanged. A file that cannot be opened gives an empty string and no
    // failure of its own, so a check on the contents is what reports a missing output.
    static std::string slurp(const std::string& p) {
        std::ifstream in(p, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
};

// The picture has no symmetry: a full top row, a full right column and three single pixels. A
// writer or reader that mirrors, turns or shifts it cannot return the same glass. Pixels are
// addressed as g[y][x], row first, and the braces start them all dark.
Glass test_pattern() {
    Glass g{};
    for (int x = 0; x < 128; ++x) g[0][x] = true;    // top row
    for (int y = 0; y < 64; ++y) g[y][127] = true;   // right column
    g[10][20] = g[11][20] = g[33][77] = true;
    return g;
}

using Pictures = TempDir;

// The writer makes the plain flavour (P1, digits as text), while the reader must also take the raw
// one (P4, packed bits), which is built by hand here so that the reader is not tested against its
// own writer only.
TEST_F(Pictures, PbmRoundTripsBothFlavours) {
    const Glass g = test_pattern();
    std::string error;
    ASSERT_TRUE(sim::write_pbm(g, path("a.pbm"), error)) << error;
    const auto back = sim::read_pbm(path("a.pbm"), error);
    ASSERT_TRUE(back) << error;
    EXPECT_EQ(*back, g);
    const std::string text = slurp(path("a.pbm"));
    EXPECT_EQ(text.rfind("P1\n128 64\n", 0), 0u);
    // Walks the text from one line break to the next; `next - at` is the length of a line without
    // its line break.
    for (size_t at = 0, next; (next = text.find('\n', at)) != std::string::npos; at = next + 1) {
        EXPECT_LE(next - at, 70u) << "plain PBM lines stay short";
    }
    // Raw flavour, as other tools write it.
    std::string raw = "P4\n# made elsewhere\n128 64\n";
    for (int y = 0; y < 64; ++y) {
        for (int byte = 0; byte < 16; ++byte) {
            uint8_t v = 0;
            // Eight pixels go into a byte with the leftmost in the highest bit, and 1 means lit.
            // In row 10 only x = 20 and the right column are lit: x = 20 is bit 4 from the left in
            // byte 2, which becomes 0x08, and byte 15 becomes 0x01.
            for (int bit = 0; bit < 8; ++bit) v = static_cast<uint8_t>(v << 1 | g[y][byte * 8 + bit]);
            raw += static_cast<char>(v);
        }
    }
    const auto parsed = sim::parse_pbm(raw, error);
    ASSERT_TRUE(parsed) << error;
    EXPECT_EQ(*parsed, g);
    // The damaged files in turn: a kind of file that is not a bitmap, a size other than the
    // glass's, too few digits, raw data cut off in the middle, and a digit that is neither 0 nor
    // 1.
    for (const std::string& bad : {std::string("P2\n128 64\n"), std::string("P1\n64 64\n"), std::string("P1\n128 64\n0101"),
                                  raw.substr(0, 100), std::string("P1\n128 64\n2")}) {
        EXPECT_FALSE(sim::parse_pbm(bad, error));
    }
    EXPECT_FALSE(sim::read_pbm(path("missing.pbm"), error));
}

// Reads the file back with libpng and checks brightness at chosen points instead of exact colours,
// so the colours can be changed as long as lit pixels stay clearly brighter than the gaps and the
// border.
TEST_F(Pictures, PngShowsLitPixelsWithGaps) {
    const Glass g = test_pattern();
    std::string error;
    ASSERT_TRUE(sim::write_png(g, path("a.png"), error)) << error;
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    ASSERT_TRUE(png_image_begin_read_from_file(&image, path("a.png").c_str()));
    // The order matters with libpng's simplified interface: the version has to be set before the
    // read begins, and the output format before PNG_IMAGE_SIZE, which works out the buffer's size
    // from it.
    image.format = PNG_FORMAT_RGB;
    std::vector<uint8_t> pixels(PNG_IMAGE_SIZE(image));
    ASSERT_TRUE(png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr));
    // The sizes when no scale is given: 128 * 4 + 2 * 8 = 528 pixels wide and 64 * 4 + 2 * 8 = 272
    // high.
    const int scale = 4, border = 8;
    EXPECT_EQ(image.width, 128u * scale + 2 * border);
    EXPECT_EQ(image.height, 64u * scale + 2 * border);
    const auto brightness = [&](int px, int py) {
        const uint8_t* p = &pixels[(static_cast<size_t>(py) * image.width + px) * 3];
        return p[0] + p[1] + p[2];
    };
    // One picture pixel in from the cell's corner lies inside the lit part of the 4 by 4 cell; the
    // cell's last column belongs to the gap. For x = 20 the cell starts at 8 + 80 = 88, so 89 is
    // sampled as lit and 91 as the gap.
    const auto centre = [&](int x, int y) { return brightness(border + x * scale + 1, border + y * scale + 1); };
    EXPECT_GT(centre(20, 10), 300);
    EXPECT_GT(centre(77, 33), 300);
    EXPECT_LT(centre(21, 10), 150);
    EXPECT_LT(brightness(border + 20 * scale + scale - 1, border + 10 * scale + 1), 150) << "gap between pixels";
    EXPECT_LT(brightness(0, 0), 100) << "dark border";
    EXPECT_FALSE(sim::write_png(g, path("no/such/dir/a.png"), error));
    EXPECT_FALSE(error.empty());
}

// Each character covers two rows of one column, so 64 rows make 32 lines, and the frame's top and
// bottom bring them to 34. The glass starts at lines[1], and columns are counted after the frame's
// left side.
TEST(Terminal, HalfBlocksTwoRowsPerLine) {
    Glass g{};
    g[0][0] = true;                  // upper half
    g[3][1] = true;                  // lower half of line 1
    g[4][2] = g[5][2] = true;        // full block in line 2
    const std::string text = sim::terminal_text(g);
    std::vector<std::string> lines;
    std::stringstream s(text);
    for (std::string line; std::getline(s, line);) lines.push_back(line);
    ASSERT_EQ(lines.size(), 34u);
    const std::string up = "\u2580", down = "\u2584", full = "\u2588", side = "\u2502";
    // The frame and the blocks are three bytes each in UTF-8, while a dark pair is a single blank.
    // Offsets therefore go by the strings' sizes and not by columns.
    EXPECT_EQ(lines[1].substr(0, side.size() + up.size()), side + up);
    // Rows 2 and 3 form this line. The blank is column 0, which is dark in both rows; column 1 is
    // lit in row 3 only, so its lower half is filled.
    EXPECT_EQ(lines[2].substr(side.size(), 1 + down.size()), " " + down);
    EXPECT_EQ(lines[3].substr(side.size(), 2 + full.size()), "  " + full);
    EXPECT_EQ(lines[4], side + std::string(128, ' ') + side);
}

// A character covers two columns and four rows, so the glass takes 64 characters by 16 lines, or
// 66 by 18 with the frame. That is about half the width of the half-block picture, for narrow
// terminals.
TEST(Terminal, BrailleTwoByFourPixelsPerCharacter) {
    Glass g{};
    g[0][0] = true;                        // dot 1 of cell (0, 0)
    g[3][1] = true;                        // dot 8 of the same cell
    g[5][2] = g[5][3] = true;              // dots 2 and 5 of cell (1, line 1)
    for (int x = 0; x < 128; ++x) g[63][x] = true;  // the bottom row: dots 7 and 8 everywhere
    const std::string text = sim::terminal_text(g, sim::TermStyle::Braille);
    std::vector<std::string> lines;
    std::stringstream s(text);
    for (std::string line; std::getline(s, line);) lines.push_back(line);
    ASSERT_EQ(lines.size(), 18u);
    const std::string side = "\u2502", corner = "\u250c";
    // Every line is 66 characters wide: 3-byte UTF-8 for the frame and the dots.
    EXPECT_EQ(lines[0].substr(0, corner.size()), corner);
    EXPECT_EQ(lines[0].size(), 66u * 3);
    // Unicode's braille characters start at U+2800 and add one bit for each dot: dot 1 is 0x01 and
    // dot 8 is 0x80, which together make U+2881.
    EXPECT_EQ(lines[1].substr(0, side.size() + 3), side + "\u2881");           // dots 1 and 8
    EXPECT_EQ(lines[2].substr(side.size(), 1 + 3), " \u2812");                  // dots 2 and 5
    EXPECT_EQ(lines[3], side + std::string(64, ' ') + side);
    std::string bottom;
    // Row 63 is the last row of the last line's cells, where the dots are 7 and 8: 0x40 + 0x80
    // makes U+28C0.
    for (int c = 0; c < 64; ++c) bottom += "\u28c0";                            // dots 7 and 8
    EXPECT_EQ(lines[16], side + bottom + side);
    EXPECT_EQ(lines[17].substr(0, 3), "\u2514");
}

// The half-block frame needs 128 + 2 = 130 columns, so 130 is the first width that gets blocks and
// 129 the last that gets braille. A pseudo-terminal serves as the screen, because its width can be
// set at will.
TEST(Terminal, BrailleOnTerminalsNarrowerThanTheHalfBlockFrame) {
    // O_NOCTTY keeps the pseudo-terminal from becoming the test program's controlling terminal.
    // grantpt and unlockpt have to come before the other end is opened by its name.
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    const int tty = open(ptsname(master), O_RDWR | O_NOCTTY);
    ASSERT_GE(tty, 0);
    using sim::TermStyle;
    for (const auto& [columns, style] : {std::pair{80, TermStyle::Braille}, std::pair{129, TermStyle::Braille},
                                         std::pair{130, TermStyle::Blocks}, std::pair{200, TermStyle::Blocks}}) {
        winsize size{};
        size.ws_col = static_cast<unsigned short>(columns);
        size.ws_row = 40;
        ASSERT_EQ(ioctl(tty, TIOCSWINSZ, &size), 0);
        EXPECT_EQ(sim::terminal_columns(tty), columns);
        EXPECT_EQ(sim::term_style_for(std::nullopt, tty), style) << columns;
        EXPECT_EQ(sim::term_style_for(TermStyle::Blocks, tty), TermStyle::Blocks) << "asked for";
    }
    // A pipe has no window size, so its width reads as 0. That must mean "unknown" and give
    // blocks, not "narrower than 130" and give braille.
    int pipe_ends[2];
    ASSERT_EQ(pipe(pipe_ends), 0);
    EXPECT_EQ(sim::terminal_columns(pipe_ends[1]), 0);
    EXPECT_EQ(sim::term_style_for(std::nullopt, pipe_ends[1]), TermStyle::Blocks) << "not a terminal";
    EXPECT_EQ(sim::term_style_for(TermStyle::Braille, pipe_ends[1]), TermStyle::Braille);
    for (int fd : {pipe_ends[0], pipe_ends[1], tty, master}) close(fd);
}

using Trace = TempDir;

// Feeds the writer by hand, with times in picoseconds and in rising order, and then checks the
// header's wires and scopes and the body's changes separately. The header is everything before
// $enddefinitions.
TEST_F(Trace, VcdNamesPinsAndWritesChangesInTimeOrder) {
    std::string error;
    auto vcd = sim::VcdWriter::open(path("t.vcd"), error);
    ASSERT_TRUE(vcd) << error;
    vcd->pin_changed({'A', 15}, true, 100);
    vcd->pin_changed({'C', 6}, false, 150);  // a button line, as the chip reports it
    vcd->pin_changed({'A', 15}, false, 200);
    vcd->pin_changed({'B', 3}, true, 200);
    vcd->pin_changed({'A', 1}, true, 500);
    vcd->pin_changed({'B', 7}, true, 600);  // not traced
    vcd->pin_changed({'C', 6}, true, 900);
    vcd->input_sampled(4, 950, 2.25);  // Mic
    vcd->input_sampled(4, 960, 2.25);  // the same value: no change
    ASSERT_TRUE(vcd->finish(1000, error)) << error;
    const std::string text = slurp(path("t.vcd"));
    // One scope per part of the board, each wire in its part's.
    const std::string head = text.substr(0, text.find("$enddefinitions"));
    EXPECT_NE(head.find("$scope module board $end\n$scope module link $end\n$var wire 1 ! PA6_DC $end\n"),
              std::string::npos) << head;
    size_t at = 0;
    for (const char* piece : {"module link", " PA15_SCK ", " PB3_MOSI ", "$upscope", "module buttons", " PB0_OK ",
                              " PC6_D ", "$upscope", "module generator", " PA1_PWM ", "$upscope", "module inputs",
                              "$var real 64 + PA0_Wave $end", "$var real 64 , PA4_Mic $end", "$upscope $end\n$upscope"}) {
        // Each search starts where the last piece was found, so the pieces have to stand in this
        // order and every wire falls within its own part's scope.
        const size_t found = head.find(piece, at);
        ASSERT_NE(found, std::string::npos) << piece << "\n" << head;
        at = found;
    }
    EXPECT_NE(text.find("$timescale 1ps $end"), std::string::npos);
    // An output's first driven level is its initial value (no edge there);
    // D/C and RES# are never driven; the buttons start at their pull-up, the
    // inputs at 0 V.
    const std::string body = text.substr(text.find("$enddefinitions"));
    // The dump at #0 already holds levels that were reported later, such as PA1's at 500, so a
    // wire's first report has to reach the start of the trace. The wires go by their short codes
    // here: " is SCK, # is MOSI, % is PA1, * is button D, and + and , are the two inputs.
    EXPECT_NE(body.find("#0\n$dumpvars\nx!\n1\"\n1#\nx$\n1&\n1'\n1(\n1)\n1*\n1%\nr0 +\nr0 ,\n$end\n"),
              std::string::npos) << body;
    // The line break in the searched text matters: without it, the closing stamp #1000 would match
    // as well.
    EXPECT_EQ(body.find("#100\n"), std::string::npos) << "SCK's first level is not a change";
    EXPECT_EQ(body.find("#500\n"), std::string::npos) << "nor the PWM output's";
    EXPECT_EQ(body.find("#960\n"), std::string::npos) << "an input's value unchanged";
    const std::string expected_order[] = {"#150\n0*", "#200\n0\"\n", "#900\n1*", "#950\nr2.25 ,\n", "#1000"};
    at = 0;
    for (const std::string& piece : expected_order) {
        const size_t found = body.find(piece, at);
        ASSERT_NE(found, std::string::npos) << piece << "\n" << body;
        // Going on behind the found piece keeps two expected pieces from sharing the same text.
        at = found + piece.size();
    }
}

// A small image that makes PA1 an output driven low, then sets it high
// after a wait: the trace starts it at 0 (not at its later high) and has
// the rise where the image makes it; the save file beside it groups the
// wires by part.
TEST_F(Trace, APinDrivenLowFirstStartsLowAndTheSaveFileGroupsTheParts) {
    // The program is assembled for the address right after a 0x100-byte vector table, and the
    // reset vector below points to it. Both addresses have to change together.
    simtest::MiniAsm a(0x0800'0100u);
    a.ldr_const(0, sim::Rcc::kBase);
    a.movs(1, 1);
    // Register offsets are in bytes, while this store's offset counts words, hence the division by
    // 4. The port's clock has to be on before the port's own registers are written.
    a.str(1, 0, sim::Rcc::IOPENR / 4);  // GPIOA's clock
    a.ldr_const(0, sim::Gpio::base_of('A'));
    a.ldr_const(1, 0xEBFF'FFF7u);
    // The constant's last digit is 7, binary 0111, which puts 01 (output) in bits 3 and 2, the
    // mode field of PA1. This write alone makes PA1 a driven pin, and the low level it drives is
    // what the trace must start with.
    a.str(1, 0, sim::Gpio::MODER / 4);  // PA1 an output, its latch 0: low
    a.movs(2, 200);
    a.label("wait");
    a.raw(0x3A01);  // subs r2, #1
    a.bne("wait");
    // Bit 1 of BSRR sets pin 1 and leaves the other pins as they are.
    a.movs(1, 2);
    a.str(1, 0, sim::Gpio::BSRR / 4);  // PA1 high
    a.label("spin");
    a.b("spin");
    const std::string elf = path("low_first.elf");
    {
        // Vector 0 is the initial stack pointer and vector 1 the reset address, 0x08000100 with
        // its lowest bit set for Thumb code.
        const auto bytes = simtest::elf_bytes(
            {{0x0800'0000u, simtest::with_vectors({{0, 0x2000'2000u}, {1, 0x0800'0101u}}, a.finish()), 0x200}});
        std::ofstream(elf, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                   static_cast<std::streamsize>(bytes.size()));
    }
    std::string error;
    auto options = sim::parse_arguments({"--run", "1ms", "--vcd", path("t.vcd"), "--vcd-pins", "PA1_PWM,PB0_OK",
                                         "--gtkw"}, error);
    ASSERT_TRUE(options) << error;
    std::ostringstream out, err;
    // Unlike run_board, run_session loads the image itself, so this test goes through the real
    // core and not through scripted pins.
    ASSERT_EQ(sim::run_session(*options, elf, out, err), 0) << err.str();
    const std::string vcd = slurp(path("t.vcd"));
    // PB0 starts at its pull-up and PA1 at its first driven level, 0. The two wires keep the codes
    // & and % that they have in a full trace. The # at the end shows that the next thing is a time
    // stamp and not another starting value.
    EXPECT_NE(vcd.find("#0\n$dumpvars\n1&\n0%\n$end\n#"), std::string::npos) << vcd;
    const size_t rise = vcd.find("\n1%\n");
    ASSERT_NE(rise, std::string::npos) << vcd;
    // A change belongs to the last time stamp before it, so the search goes backwards from the
    // rise. stoull stops at the first character that is not a digit, so other changes at the same
    // instant do no harm.
    const size_t stamp = vcd.rfind('#', rise);
    // About 200 turns of a two-instruction loop at 16 MHz: some tens of microseconds.
    const sim::Picos when = std::stoull(vcd.substr(stamp + 1, rise - stamp - 1));
    // By the core's timing a turn is 1 cycle for subs and 2 for the branch taken: 200 * 3 * 62.5
    // ns is about 37.5 µs. The bounds leave room for the set-up code around the loop.
    EXPECT_GT(when, 20 * sim::kPicosPerUs);
    EXPECT_LT(when, 200 * sim::kPicosPerUs);
    EXPECT_EQ(slurp(path("t.gtkw")),
              "[*] GTKWave save file of scope-sim: the board's parts as groups\n[dumpfile] \"t.vcd\"\n[timestart] 0\n"
              "@800200\n-buttons\n@28\nboard.buttons.PB0_OK\n@1000200\n-buttons\n"
              "@800200\n-generator\n@28\nboard.generator.PA1_PWM\n@1000200\n-generator\n");
}

TEST(Summary, FiguresAndJson) {
    // Sorted, the figures are 10, 20, 40 and 50. The median is the lower of the two in the middle,
    // 20, so it is a figure that really occurred and not an average.
    const auto f = sim::cycle_figures({50, 10, 40, 20});
    EXPECT_EQ(f.count, 4u);
    EXPECT_EQ(f.min, 10u);
    EXPECT_EQ(f.median, 20u);
    EXPECT_EQ(f.max, 50u);
    EXPECT_EQ(sim::cycle_figures({}).count, 0u);

    sim::RunSummary summary;
    summary.simulated = 2 * sim::kPicosPerSecond;
    // The speed is simulated time over real time: 2 s in 4 s gives 0.5.
    summary.wall_seconds = 4;
    summary.stats.cycles = 128'000'000;
    // "roll" is a view that was never captured. It stays in the summary with a count of 0, and its
    // other figures are null.
    summary.probe.capture_cycles_by_view = {{"sweep", {sim::CycleHistogram{100, 300, 200}}}, {"roll", {}}};
    summary.probe.generator_steps = 7000;
    summary.probe.longest_generator_gap = 400 * kPicosPerMs;
    summary.probe.last_capture_cycle = 1900 * kPicosPerMs;
    summary.probe.last_generator_step = 1999 * kPicosPerMs;
    summary.stats.peak_stack_bytes = 1234;
    sim::Panel panel;
    // One undefined command byte gives the panel a protocol warning, whose text must also turn up
    // in the summary.
    panel.receive_byte(0xD2, false, 5);
    const std::string json = sim::summary_json(summary, panel);
    for (const char* piece : {"\"simulated_seconds\": 2.000000", "\"speed\": 0.500000", "\"cycles\": 128000000",
                              "\"sweep\": {\"count\": 3, \"min_cycles\": 100, \"median_cycles\": 200, \"max_cycles\": 300}",
                              "\"roll\": {\"count\": 0", "\"steps\": 7000", "\"longest_gap_us\": 400000.000000",
                              "\"last_step_seconds\": 1.999000", "\"last_capture_cycle_seconds\": 1.900000",
                              "\"peak_stack_bytes\": 1234", "\"protocol_warnings\": 1", "\"timing_faults\": 0",
                              "undefined command 0xD2"}) {
        EXPECT_NE(json.find(piece), std::string::npos) << piece << "\n" << json;
    }
    EXPECT_EQ(sim::json_string("a\"b\\c\n"), "\"a\\\"b\\\\c\\u000a\"");

    // The fields a scenario's `expect stats` reads.
    summary.inputs = {"fw.elf", "ab12", {"--run", "2s"}, ""};
    const std::string full = sim::summary_json(summary, panel);
    const std::vector<std::pair<const char*, const char*>> fields = {
        {"schema_version", "2"},
        {"inputs.image", "\"fw.elf\""},
        {"inputs.script", "null"},
        {"cycles", "128000000"},
        {"capture_cycles.sweep.median_cycles", "200"},
        {"capture_cycles.roll.count", "0"},
        {"capture_cycles.roll.min_cycles", "null"},  // a view that never ran has no figures
        {"capture_cycles.roll.max_cycles", "null"},
        {"panel.protocol_warnings", "1"},
        {"panel.display_lit", "false"},
        {"generator.steps", "7000"},
        {"peak_stack_bytes", "1234"},
    };
    // A dotted name walks down through the nested objects, and the value comes back as it is
    // written in the JSON: a string keeps its quotes, and null is a value, not a missing field.
    for (const auto& [name, value] : fields) {
        EXPECT_EQ(sim::json_field(full, name), std::optional<std::string>(value)) << name;
    }
    // `timing_faults` exists, but only inside `panel`, so the bare name must not find it: a name
    // is followed from the top and not searched for anywhere in the text. The objects and lists
    // named here have no single value to compare.
    for (const char* missing : {"timing_faults", "panel", "capture_cycles.roll", "panel.issues", "nothing.here", "inputs.arguments"}) {
        EXPECT_FALSE(sim::json_field(full, missing)) << missing << ": absent or not a scalar";
    }
    // A line break followed by exactly two blanks is the indent of a top-level field, so the same
    // name deeper in the summary does not match.
    EXPECT_EQ(full.find("\n  \"timing_faults\""), std::string::npos) << "only under panel";
}

TEST_F(Pictures, Sha256OfAFile) {
    std::ofstream(path("abc.bin"), std::ios::binary) << "abc";
    EXPECT_EQ(sim::file_sha256(path("abc.bin")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    std::ofstream(path("empty.bin"), std::ios::binary).flush();
    EXPECT_EQ(sim::file_sha256(path("empty.bin")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sim::file_sha256(path("missing.bin")), "");
}

// --- A whole run on a scripted machine --------------------------------------------

// The run goes in slices (a stop request is looked at between two): the
// machine is run in order to each of `stops` (each step of the run), with
// only slice ends between them, and ends at the last.
::testing::AssertionResult stops_at(const std::vector<sim::Picos>& calls, const std::vector<sim::Picos>& stops) {
    size_t next = 0;
    for (size_t i = 0; i < calls.size(); ++i) {
        if (i > 0 && calls[i] < calls[i - 1]) return ::testing::AssertionFailure() << "run back to " << calls[i];
        if (next < stops.size() && calls[i] == stops[next]) ++next;
        else if (next < stops.size() && calls[i] > stops[next]) return ::testing::AssertionFailure() << "ran past " << stops[next];
    }
    if (next < stops.size()) return ::testing::AssertionFailure() << "never stopped at " << stops[next];
    if (calls.empty() || calls.back() != stops.back()) return ::testing::AssertionFailure() << "did not end at the last";
    return ::testing::AssertionSuccess();
}

using Session = TempDir;

// The firmware's start-up on the link, then at 50 ms one picture: a lit
// top row.
std::vector<simtest::PinEvent> start_up_script() {
    simtest::PinRecorder recorder;
    simtest::LinkDriver link(recorder);
    // One refresh is 8 pages of 3 command bytes and 128 data bytes: 8 * 131 = 1048 bytes. Only
    // page 0 gets `top`. Bit 0 of a data byte is the uppermost pixel of its page, so 0x01 lights
    // row 0 and nothing else.
    const auto refresh = [&](uint8_t top) {
        for (int page = 0; page < 8; ++page) {
            link.commands({static_cast<uint8_t>(0xB0 + page), 0x00, 0x10});
            for (int c = 0; c < 128; ++c) link.byte(page == 0 ? top : 0, true);
        }
    };
    refresh(0);
    for (uint8_t b : simtest::kInitSequence) link.byte(b, false);
    refresh(0);
    link.wait_until(50 * kPicosPerMs);
    refresh(0x01);
    return recorder.events;
}

// One run with nearly every kind of output. The shots at 40 and 60 ms lie on either side of the
// picture at 50 ms, which shows that a shot holds the glass of its own time and not that of the
// end.
TEST_F(Session, ShotsAtTheirTimesAndOutputsAtTheEnd) {
    auto owned = std::make_unique<simtest::ScriptedMachine>(start_up_script());
    // The board takes over the machine, so the test keeps a reference to look into it afterwards.
    // It is valid for as long as the board lives.
    simtest::ScriptedMachine& machine = *owned;
    sim::Board board(std::move(owned));
    std::string error;
    auto options = sim::parse_arguments({"--run", "100ms", "--shot", "40ms:" + path("early.pbm"), "--shot", "60ms:-",
                                         "--pbm", path("end.pbm"), "--png", path("end.png"), "--stats",
                                         path("s.json"), "--vcd", path("t.vcd"), "--press", "D@10ms:20ms",
                                         "--mic", "dc:1", "--wave", "loopback"},
                                        error);
    ASSERT_TRUE(options) << error;
    std::ostringstream out, err;
    EXPECT_EQ(sim::run_board(*options, board, out, err), 0) << err.str();
    EXPECT_EQ(err.str(), "") << "a clean link gives no panel messages";
    EXPECT_TRUE(stops_at(machine.run_calls, {40 * kPicosPerMs, 60 * kPicosPerMs, 100 * kPicosPerMs}));
    // A press without bounce is two line changes: low at 10 ms and high again at 30 ms.
    ASSERT_EQ(machine.driven.size(), 2u);
    EXPECT_EQ(machine.driven[0].when, 10 * kPicosPerMs);
    // Channel 4 is the microphone and channel 0 the wave input, attached in this order.
    EXPECT_EQ(machine.analog_channels, (std::vector<int>{4, 0}));

    const auto early = sim::read_pbm(path("early.pbm"), error);
    ASSERT_TRUE(early) << error;
    EXPECT_EQ(*early, Glass{}) << "blank before the picture";
    Glass top{};
    for (int x = 0; x < 128; ++x) top[0][x] = true;
    const auto end = sim::read_pbm(path("end.pbm"), error);
    ASSERT_TRUE(end) << error;
    EXPECT_EQ(*end, top);
    EXPECT_EQ(out.str(), "t = 60ms\n" + sim::terminal_text(top));
    EXPECT_TRUE(std::filesystem::file_size(path("end.png")) > 100);
    const std::string json = slurp(path("s.json"));
    // Three refreshes of 1048 bytes and the init sequence's 28 make 3172 bytes, so not a byte on
    // the link may be lost or counted twice.
    EXPECT_NE(json.find("\"bytes\": " + std::to_string(3 * 1048 + 28)), std::string::npos) << json;
    EXPECT_NE(json.find("\"display_lit\": true"), std::string::npos) << json;
    const std::string vcd = slurp(path("t.vcd"));
    // D pressed at 10 ms: its line falls among the changes of that instant.
    const size_t at_10ms = vcd.find("#10000000000\n");
    ASSERT_NE(at_10ms, std::string::npos);
    // Cuts out the changes of that one instant, from its time stamp to the next #.
    const std::string instant = vcd.substr(at_10ms, vcd.find('#', at_10ms + 1) - at_10ms);
    EXPECT_NE(instant.find("\n0*"), std::string::npos) << instant;
}

// A fault at 30 ms ends the run before the shot at 60 ms, so that picture must not appear. The
// summary is still written and says why the run ended; the status is 1 and not 0.
TEST_F(Session, FaultStopsTheRunWithStatusOne) {
    auto owned = std::make_unique<simtest::ScriptedMachine>(start_up_script());
    simtest::ScriptedMachine& machine = *owned;
    sim::Board board(std::move(owned));
    // Set through the reference after the board has taken the machine, but before the run, which
    // is when it counts.
    machine.fault_at = 30 * kPicosPerMs;
    std::string error;
    auto options = sim::parse_arguments({"--run", "100ms", "--shot", "60ms:" + path("never.pbm"), "--stats",
                                         path("s.json")}, error);
    ASSERT_TRUE(options) << error;
    std::ostringstream out, err;
    EXPECT_EQ(sim::run_board(*options, board, out, err), 1);
    EXPECT_NE(err.str().find("machine stopped at 30.000 ms: hard fault at 0x08000123"), std::string::npos) << err.str();
    EXPECT_FALSE(std::filesystem::exists(path("never.pbm")));
    EXPECT_NE(slurp(path("s.json")).find("\"stopped_on_fault\": true"), std::string::npos);
}

// Two ways to status 2: the run itself goes well but its picture cannot be written, and the image
// cannot be loaded at all. The second call uses the same options, and its message must be a single
// line.
TEST_F(Session, UnwritableOutputsAndMissingImagesAreStatusTwo) {
    sim::Board board(std::make_unique<simtest::ScriptedMachine>(start_up_script()));
    std::string error;
    auto options = sim::parse_arguments({"--run", "10ms", "--png", path("no/dir/x.png")}, error);
    ASSERT_TRUE(options) << error;
    std::ostringstream out, err;
    EXPECT_EQ(sim::run_board(*options, board, out, err), 2);
    EXPECT_NE(err.str().find("cannot write"), std::string::npos);

    std::ostringstream out2, err2;
    EXPECT_EQ(sim::run_session(*options, path("missing.elf"), out2, err2), 2);
    const std::string message = err2.str();
    EXPECT_EQ(std::count(message.begin(), message.end(), '\n'), 1) << message;
}

// A panel that complains does not make the run fail: the status stays 0 and the timing faults go
// to the error stream. The test above with a clean link checks the opposite, an empty error
// stream.
TEST_F(Session, PanelProblemsAreReportedOnStderr) {
    simtest::PinRecorder recorder;
    simtest::LinkDriver link(recorder, 10'000);  // 10 ns per pin write: far too fast
    link.commands({0xAE});
    sim::Board board(std::make_unique<simtest::ScriptedMachine>(recorder.events));
    std::string error;
    auto options = sim::parse_arguments({"--run", "1ms"}, error);
    std::ostringstream out, err;
    EXPECT_EQ(sim::run_board(*options, board, out, err), 0);
    EXPECT_NE(err.str().find("timing faults"), std::string::npos) << err.str();
}

// --- Hostile outputs ----------------------------------------------------------------

// An output naming an input or another output is refused before anything
// runs, whatever the spelling; the files are left as they were.
TEST_F(Session, OutputsThatAreAnInputOrAnotherOutputAreRefused) {
    std::ofstream(path("fw.elf")) << "IMAGE";
    std::ofstream(path("tone.wav")) << "SOUND";
    // A symbolic link and a hard link give the same file a second name, so comparing the paths as
    // text would miss both.
    std::filesystem::create_symlink(path("fw.elf"), path("link.json"));
    std::filesystem::create_hard_link(path("tone.wav"), path("hard.pbm"));
    // path("") ends in a slash, so this gives "dir/./": the same folder, spelled differently.
    const std::string dir_dot = path("") + "./";
    struct Case {
        std::vector<std::string> args;
        const char* message;
    };
    // A case without a message is the WAV one, which the loop below handles on its own. In the
    // others the message is a part of the error line.
    const Case cases[] = {
        {{"--stats", path("fw.elf")}, "--stats '" },
        {{"--stats", dir_dot + "fw.elf"}, "is the same file as --elf"},
        {{"--stats", path("link.json")}, "is the same file as --elf"},
        {{"--pbm", path("hard.pbm"), "--mic", "dc:1"}, nullptr},  // the WAV below
        {{"--vcd", path("t.vcd"), "--stats", dir_dot + "t.vcd"}, "--stats '"},
        {{"--png", path("a.png"), "--shot", "5ms:" + dir_dot + "a.png"}, "--png '"},
        {{"--shot", "5ms:" + path("s.pbm"), "--shot", "6ms:" + path("s.pbm")}, "is the same file as --shot"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"--run", "10ms"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        if (!c.message) args = {"--run", "10ms", "--pbm", path("hard.pbm"), "--wave", "wav:" + path("tone.wav")};
        std::string error;
        auto options = sim::parse_arguments(args, error);
        if (!c.message) {
            // The WAV is not valid, so the parser refuses it first; the check
            // itself is what matters here.
            sim::RunOptions o;
            // Filling in the options by hand goes around the parser, which would open the WAV and
            // fail on its contents before the files are compared.
            o.wave_spec = "wav:" + path("tone.wav");
            o.pbm = path("hard.pbm");
            EXPECT_FALSE(sim::check_run_files(o, "", error));
            EXPECT_NE(error.find("--pbm '" + path("hard.pbm") + "' is the same file as --wave"), std::string::npos)
                << error;
            continue;
        }
        ASSERT_TRUE(options) << error;
        std::ostringstream out, err;
        // The image holds only the word IMAGE and could not be loaded. That the message speaks of
        // the same file shows that the comparison comes before the loading.
        EXPECT_EQ(sim::run_session(*options, path("fw.elf"), out, err), 2) << c.args[1];
        EXPECT_NE(err.str().find(c.message), std::string::npos) << err.str();
        EXPECT_NE(err.str().find("is the same file as"), std::string::npos) << err.str();
        const std::string message = err.str();
        EXPECT_EQ(std::count(message.begin(), message.end(), '\n'), 1) << message;
    }
    // Both files are as they were and no trace was begun: the refusal comes before any output is
    // opened.
    EXPECT_EQ(slurp(path("fw.elf")), "IMAGE");
    EXPECT_FALSE(std::filesystem::exists(path("t.vcd")));
    // Devices are streams, not files: naming one twice is allowed.
    sim::RunOptions twice;
    twice.png = "/dev/null";
    twice.stats = "/dev/null";
    std::string error;
    EXPECT_TRUE(sim::check_run_files(twice, path("fw.elf"), error)) << error;
    // Standard output takes one output: the terminal's pictures, or one file named -.
    const auto on_stdout = [](std::vector<std::string> args, std::string& why) {
        // False for a command line that does not parse as well as for a clash of files, with the
        // reason in `why` either way.
        auto o = sim::parse_arguments(args, why);
        return o && sim::check_run_files(*o, "", why);
    };
    // A null message marks a line that is allowed. --term and --shot TIME:- may go together
    // because both print pictures for the terminal; a file named - beside them would be mixed into
    // those pictures.
    const std::pair<std::vector<std::string>, const char*> streams[] = {
        {{"--stats", "-"}, nullptr},
        {{"--term", "--shot", "10ms:-"}, nullptr},
        {{"--pbm", "-", "--png", "/dev/null"}, nullptr},
        {{"--stats", "-", "--vcd", "-"}, "--vcd - and --stats - would both write to standard output"},
        {{"--term", "--png", "-"}, "--term and --png - would both write to standard output"},
        {{"--live", "--profile", "-"}, "--live and --profile - would both"},
    };
    for (const auto& [args, message] : streams) {
        EXPECT_EQ(on_stdout(args, error), message == nullptr) << args[0] << " " << args[1];
        if (message) {
            EXPECT_NE(error.find(message), std::string::npos) << error;
        }
    }
}

// A scenario's expected pictures are inputs (outputs with --update), and the
// pictures a failed expectation writes beside them are outputs: none may be
// another file of the run, however it is named.
TEST_F(Session, ScriptPicturesAreInputsAndTheirActualsOutputs) {
    std::ofstream(path("fw.elf")) << "IMAGE";
    // A failed `expect glass linked.pbm` would write its picture to linked.actual.png, which here
    // leads to the firmware image. The run must refuse this although nobody named that file on the
    // command line.
    std::filesystem::create_symlink(path("fw.elf"), path("linked.actual.png"));
    struct Case {
        std::string scenario;
        std::vector<std::string> options;
        std::string message;
    };
    const std::string at = path("s.scenario");
    // The first and last cases have the same scenario: without --update the expected picture is an
    // input that the shot would overwrite, and with it both are outputs to one file. The number
    // after the scenario's name is the line of the step, counted from 1.
    const Case cases[] = {
        {"40ms shot golden.pbm\n40ms expect glass golden.pbm\n", {},
         "--shot '" + path("golden.pbm") + "' is the same file as " + at + ":2: expect '" + path("golden.pbm") + "'"},
        {"40ms expect glass linked.pbm\n", {},
         at + ":1: expect '" + path("linked.actual.png") + "' is the same file as --elf"},
        {"40ms expect region 0 0 8 8 a.pbm\n", {"--pbm", path("a.actual.pbm")},
         at + ":1: expect '" + path("a.actual.pbm") + "' is the same file as --pbm"},
        {"40ms shot golden.pbm\n40ms expect glass golden.pbm\n", {"--update"},
         at + ":2: expect '" + path("golden.pbm") + "' is the same file as --shot"},
    };
    for (const Case& c : cases) {
        std::ofstream(at) << c.scenario;
        std::vector<std::string> args = {"--script", at};
        args.insert(args.end(), c.options.begin(), c.options.end());
        std::string error;
        auto options = sim::parse_arguments(args, error);
        ASSERT_TRUE(options) << error;
        std::ostringstream out, err;
        EXPECT_EQ(sim::run_session(*options, path("fw.elf"), out, err), 2) << c.scenario;
        // golden.pbm and a.actual.pbm do not exist at this point, so two names must be recognised
        // as one file even before the file is there.
        EXPECT_NE(err.str().find(c.message), std::string::npos) << err.str();
    }
    EXPECT_EQ(slurp(path("fw.elf")), "IMAGE");
    // One picture expected twice is one input, and its actual pictures one output.
    std::ofstream(at) << "40ms expect glass twice.pbm\n50ms expect glass twice.pbm\n";
    std::string error;
    auto options = sim::parse_arguments({"--script", at}, error);
    ASSERT_TRUE(options) << error;
    // Only the comparison is called here, without a run, so twice.pbm need not exist.
    EXPECT_TRUE(sim::check_run_files(*options, path("fw.elf"), error)) << error;
}

// A run under a limit on the size of the files the process writes: writes
// beyond it fail with EFBIG, as writes to a full disk fail with ENOSPC.
struct FileSizeLimit {
    explicit FileSizeLimit(rlim_t bytes) : bytes_(bytes) {}
    // Lowers the limit only around run_board and puts the old one back before returning, so the
    // test program's own files are not held to it. The limit counts for each file separately, and
    // for every file the run writes.
    int run(const sim::RunOptions& options, sim::Board& board, std::ostream& out, std::ostream& err) const {
        // Going over the limit raises SIGXFSZ, which ends the process by default. Once it is
        // ignored, the write fails with EFBIG instead, and that is the error the run has to
        // report.
        std::signal(SIGXFSZ, SIG_IGN);
        rlimit saved{};
        getrlimit(RLIMIT_FSIZE, &saved);
        rlimit small = saved;
        // Only the soft limit is lowered. The hard one stays, because a process without privileges
        // could not raise it again.
        small.rlim_cur = bytes_;
        setrlimit(RLIMIT_FSIZE, &small);
        const int status = sim::run_board(options, board, out, err);
        setrlimit(RLIMIT_FSIZE, &saved);
        return status;
    }
    rlim_t bytes_;
};

// A write that fails is exit 2 with the system's reason, and the file that
// was there keeps its old contents (and no temporary is left behind).
TEST_F(Session, FailedWritesKeepTheOldFileAndExitTwo) {
    std::string error;
    {
        sim::Board board(std::make_unique<simtest::ScriptedMachine>(start_up_script()));
        // Linux's /dev/full opens like a file and fails each write with ENOSPC. So the error comes
        // from the writing and not from the opening.
        auto options = sim::parse_arguments({"--run", "10ms", "--stats", "/dev/full"}, error);
        std::ostringstream out, err;
        EXPECT_EQ(sim::run_board(*options, board, out, err), 2);
        EXPECT_EQ(err.str(), "scope-sim: cannot write '/dev/full': No space left on device\n");
    }
    {
        // Standard output that refuses every byte.
        struct Full : std::streambuf {
            // The buffer has no room of its own, so each character ends up here. errno is set as a
            // failed write would set it, and eof tells the stream that the character was lost.
            int overflow(int) override {
                errno = ENOSPC;
                return traits_type::eof();
            }
        } full;
        std::ostream out(&full);
        sim::Board board(std::make_unique<simtest::ScriptedMachine>(start_up_script()));
        auto options = sim::parse_arguments({"--run", "10ms", "--term"}, error);
        std::ostringstream err;
        EXPECT_EQ(sim::run_board(*options, board, out, err), 2);
        EXPECT_NE(err.str().find("cannot write to standard output"), std::string::npos) << err.str();
    }
    {
        // A file-size limit stands in for a full disk.
        std::ofstream(path("end.png")) << "OLD";
        sim::Board board(std::make_unique<simtest::ScriptedMachine>(start_up_script()));
        auto options = sim::parse_arguments({"--run", "60ms", "--png", path("end.png")}, error);
        std::ostringstream out, err;
        // 1000 bytes are fewer than the picture needs, so the write fails part of the way through.
        const int status = FileSizeLimit(1000).run(*options, board, out, err);
        EXPECT_EQ(status, 2);
        EXPECT_EQ(err.str(), "scope-sim: cannot write '" + path("end.png") + "': File too large\n");
        EXPECT_EQ(slurp(path("end.png")), "OLD");
        // The folder may hold one entry, end.png itself.
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_), std::filesystem::directory_iterator()), 1)
            << "a temporary left behind";
    }
}

// A trace that meets a full disk stops the run at once; the trace ends at a
// whole line and is put in place; the other outputs are still written.
TEST_F(Session, FullDiskStopsTheTraceAtAWholeLine) {
    std::string error;
    // A picture every 5 ms: a few MB of trace.
    simtest::PinRecorder recorder;
    simtest::LinkDriver link(recorder);
    // Twenty pictures of 1024 data bytes, one every 5 ms, fill the 100 ms of the run. The bytes
    // count up, so the data line changes often.
    for (int n = 0; n < 20; ++n) {
        link.wait_until(n * 5 * kPicosPerMs);
        for (int i = 0; i < 1024; ++i) link.byte(static_cast<uint8_t>(i), true);
    }
    sim::Board board(std::make_unique<simtest::ScriptedMachine>(recorder.events));
    auto options = sim::parse_arguments(
        {"--run", "100ms", "--vcd", path("t.vcd"), "--vcd-pins", "PA15_SCK,PB3_MOSI,PA6_DC", "--stats", path("s.json"),
         "--pbm", path("end.pbm")},
        error);
    std::ostringstream out, err;
    // 64 KiB is far less than the trace needs, yet enough for the summary and the picture. So only
    // the trace meets the limit.
    const int status = FileSizeLimit(64 * 1024).run(*options, board, out, err);
    EXPECT_EQ(status, 2);
    EXPECT_NE(err.str().find("cannot write '" + path("t.vcd") + "': File too large; the run stops at"),
              std::string::npos)
        << err.str();
    const std::string vcd = slurp(path("t.vcd"));
    // Cutting back to the last whole line may lose a little at the end, but the bulk of what was
    // allowed must be there.
    EXPECT_LE(vcd.size(), 64u * 1024);
    EXPECT_GT(vcd.size(), 32u * 1024);
    EXPECT_EQ(vcd.rfind("$version", 0), 0u);
    EXPECT_EQ(vcd.back(), '\n');
    // The summary gives less than 0.1 s of the 100 ms asked for, which shows that the run really
    // ended early.
    EXPECT_LT(slurp(path("s.json")).find("\"simulated_seconds\": 0.0"), std::string::npos);
    EXPECT_TRUE(std::filesystem::exists(path("end.pbm")));
}

// SIGINT or SIGTERM stops the run as a fault does: every output written,
// the summary says why, exit 128 + the signal.
TEST_F(Session, SignalStopsTheRunWithEveryOutputWritten) {
    // Without the handlers the signal raised below would end the test program itself.
    sim::install_stop_handlers();
    struct RaiseAt : sim::PinObserver {
        // Raises the signal once, from inside the run, at the first pin change at or after 40 ms.
        // `raised` keeps the many changes that follow from raising it again.
        void pin_changed(sim::Pin, bool, sim::Picos when) override {
            if (when >= 40 * kPicosPerMs && !raised) raised = std::raise(SIGTERM) == 0;
        }
        bool raised = false;
    } raiser;
    sim::Board board(std::make_unique<simtest::ScriptedMachine>(start_up_script()));
    // The board gets the observer's address. `raiser` is declared before the board and so outlives
    // it.
    board.add_observer(&raiser);
    std::string error;
    auto options = sim::parse_arguments({"--run", "10s", "--vcd", path("t.vcd"), "--stats", path("s.json"), "--pbm",
                                         path("end.pbm"), "--shot", "9s:" + path("late.pbm")},
                                        error);
    std::ostringstream out, err;
    EXPECT_EQ(sim::run_board(*options, board, out, err), 128 + SIGTERM);
    // The stop request is kept for the whole process; left set, it would stop the runs of later
    // tests too.
    sim::clear_stop_signal();
    EXPECT_NE(err.str().find("stopped by SIGTERM at"), std::string::npos) << err.str();
    const std::string json = slurp(path("s.json"));
    EXPECT_NE(json.find("\"interrupted\": \"SIGTERM\""), std::string::npos) << json;
    EXPECT_NE(json.find("\"simulated_seconds\": 0.05"), std::string::npos) << json;
    const auto end = sim::read_pbm(path("end.pbm"), error);
    ASSERT_TRUE(end) << error;
    EXPECT_TRUE((*end)[0][0]) << "the picture of 50 ms";
    EXPECT_FALSE(std::filesystem::exists(path("late.pbm")));
    const std::string vcd = slurp(path("t.vcd"));
    EXPECT_EQ(vcd.back(), '\n');
    // The request is looked at only between two slices, so the run goes on after the signal until
    // its slice ends, here at 55 ms. The trace has to end with that time, so that it shows how
    // long the last levels held.
    EXPECT_EQ(vcd.substr(vcd.rfind('#')), "#55000000000\n") << "ends at the stop, on a time stamp";
}

// Both outputs fail, but one line is printed, for the PNG. The line break in its name is written
// as \n, so a file's name cannot split the message or send control codes to the terminal.
TEST_F(Session, ErrorsAreOneEscapedLineForTheFirstProblem) {
    sim::Board board(std::make_unique<simtest::ScriptedMachine>(start_up_script()));
    std::string error;
    auto options = sim::parse_arguments(
        {"--run", "10ms", "--png", path("no\ndir/x.png"), "--pbm", path("\x1b[2Jgone/y.pbm")}, error);
    ASSERT_TRUE(options) << error;
    std::ostringstream out, err;
    EXPECT_EQ(sim::run_board(*options, board, out, err), 2);
    EXPECT_EQ(err.str(), "scope-sim: cannot write '" + path("no\\ndir/x.png") + "': No such file or directory\n");
    // A tab and a line break have short forms; other control characters become \x and two hex
    // digits.
    EXPECT_EQ(sim::printable("a\tb\x7f\x01z"), "a\\tb\\x7F\\x01z");
}

// The run lasts 100 ms, but the trace covers 20 to 60 ms and two wires. Inside the window the
// trace must read as if it had begun there, with the levels the wires have at 20 ms.
TEST_F(Session, TraceWindowAndWires) {
    sim::Board board(std::make_unique<simtest::ScriptedMachine>(start_up_script()));
    std::string error;
    auto options = sim::parse_arguments({"--run", "100ms", "--vcd", path("t.vcd"), "--vcd-from", "20ms", "--vcd-to",
                                         "60ms", "--vcd-pins", "PA15_SCK,PB0_OK"},
                                        error);
    ASSERT_TRUE(options) << error;
    std::ostringstream out, err;
    EXPECT_EQ(sim::run_board(*options, board, out, err), 0) << err.str();
    const std::string vcd = slurp(path("t.vcd"));
    // Three searches, each starting behind the last hit: there must be no third $var.
    EXPECT_EQ(vcd.find("$var", vcd.find("$var", vcd.find("$var") + 1) + 1), std::string::npos) << "two wires";
    EXPECT_NE(vcd.find("PA15_SCK"), std::string::npos);
    EXPECT_EQ(vcd.find("PB3_MOSI"), std::string::npos);
    const size_t first = vcd.find("\n#");
    // `first` is the line break before the first time stamp, so the length up to the next line
    // break takes that one in as well.
    EXPECT_EQ(vcd.substr(first + 1, vcd.find('\n', first + 1) - first), "#20000000000\n");
    EXPECT_NE(vcd.find("$dumpvars\n1\"\n1&\n$end\n"), std::string::npos) << "the levels at the window's start (the clock idles high)\n" << vcd.substr(0, 300);
    EXPECT_NE(vcd.find("#50"), std::string::npos) << "the picture at 50 ms is in the window";
    EXPECT_EQ(vcd.substr(vcd.rfind('#')), "#60000000000\n");

    // In turn: a wire that does not exist, a window that ends before it starts, a window without a
    // trace to apply it to, and an end that is not a duration.
    const std::vector<std::vector<std::string>> bad = {
        {"--vcd", "t.vcd", "--vcd-pins", "PA15_SCK,nope"},
        {"--vcd", "t.vcd", "--vcd-from", "2s", "--vcd-to", "1s"},
        {"--vcd-from", "1s"},
        {"--vcd", "t.vcd", "--vcd-to", "soon"},
    };
    for (const auto& args : bad) {
        EXPECT_FALSE(sim::parse_arguments(args, error)) << args[1];
        EXPECT_FALSE(error.empty());
    }
}

// A run that would write more than a few GB of trace says so first.
TEST_F(Session, LargeTracesAreAnnounced) {
    // `link` picks the wires and is also the expected answer: with the display link's wires in the
    // trace the announcement must come, and with only the generator's output and a button it must
    // not.
    for (const bool link : {true, false}) {
        sim::Board board(std::make_unique<simtest::ScriptedMachine>(start_up_script()));
        std::string error;
        std::vector<std::string> args = {"--run", "100s", "--vcd", path("t.vcd")};
        if (!link) args.insert(args.end(), {"--vcd-pins", "PA1_PWM,PC6_D"});
        auto options = sim::parse_arguments(args, error);
        std::ostringstream out, err;
        // The script holds just a few pictures, so the real trace is small. The figure is an
        // estimate made from the length of the run and the chosen wires, not from what is written.
        EXPECT_EQ(sim::run_board(*options, board, out, err), 0);
        EXPECT_EQ(err.str().find("scope-sim: the VCD will take about 3.1 GB") != std::string::npos, link) << err.str();
    }
}

// Small sets give the exact median; large ones are gathered into a bounded number of entries, at
// the price of a small error in the median. The count, the minimum and the maximum stay exact.
TEST(CycleHistogramTest, ExactMediansAndBoundedMemory) {
    sim::CycleHistogram h;
    EXPECT_EQ(h.median(), 0u);
    for (uint64_t v : {300u, 100u, 200u, 200u}) h.add(v);
    EXPECT_EQ(h.median(), 200u);
    EXPECT_EQ(sim::CycleHistogram({5, 1, 4, 2}).median(), 2u) << "the lower middle of an even count";

    // Half a million distinct figures around two million cycles (a roll
    // capture cycle), and a few outliers.
    sim::CycleHistogram many;
    std::vector<uint64_t> all;
    uint64_t x = 12345;
    for (int i = 0; i < 500000; ++i) {
        // A linear congruential generator with a fixed start, so every run of the test sees the
        // same figures. Its low bits are the least random ones, hence the shift by 33. The figures
        // lie between 1,800,000 and 2,699,999.
        x = x * 6364136223846793005ull + 1442695040888963407ull;
        const uint64_t v = 1'800'000 + (x >> 33) % 900'000;
        many.add(v);
        all.push_back(v);
    }
    // The outliers are far outside that range on both sides. They must show up as the minimum and
    // the maximum and must not coarsen the entries in the middle, where the median lies.
    many.add(3);
    all.push_back(3);
    many.add(90'000'000);
    all.push_back(90'000'000);
    std::sort(all.begin(), all.end());
    EXPECT_FALSE(many.exact());
    EXPECT_EQ(many.count(), all.size());
    EXPECT_EQ(many.min(), 3u);
    EXPECT_EQ(many.max(), 90'000'000u);
    // The lower middle again: with 500,002 figures this is index 250,000 of the sorted ones, the
    // same rule the histogram follows.
    const double exact = static_cast<double>(all[(all.size() - 1) / 2]);
    // One part in a thousand, which for a median near two million is about two thousand cycles.
    EXPECT_NEAR(static_cast<double>(many.median()), exact, exact * 0.001);
    EXPECT_LE(many.entries(), 2048u);
}

}  // namespace

namespace {

// A scenario on the scripted machine: its checks, a failing expectation's
// message and .actual files, and --update.
TEST_F(Session, ScriptExpectationsFailWithStatusThreeAndActualFiles) {
    Glass top{};
    for (int x = 0; x < 128; ++x) top[0][x] = true;
    std::string error;
    ASSERT_TRUE(sim::write_pbm(Glass{}, path("blank.pbm"), error)) << error;
    ASSERT_TRUE(sim::write_pbm(top, path("top.pbm"), error)) << error;
    std::ofstream(path("s.scenario")) << "# on the scripted machine\n"
                                         "40ms expect glass blank.pbm\n"
                                         "60ms expect glass blank.pbm   # the top row is lit by now\n"
                                         "60ms expect glass top.pbm\n"
                                         "60ms expect region 0 0 8 2 corner.pbm\n"
                                         "60ms expect stats panel.display_lit == true\n"
                                         "60ms expect stats panel.bytes < 100\n"
                                         "run 100ms\n";
    // Each call plays the scenario on a new board, because a run uses up its machine. The lambda
    // returns a value, so it cannot use ASSERT; a scenario that does not parse gives -1, which no
    // check below accepts.
    const auto run = [&](std::vector<std::string> extra, std::string& err_text) {
        std::vector<std::string> args = {"--script", path("s.scenario")};
        args.insert(args.end(), extra.begin(), extra.end());
        std::string why;
        auto options = sim::parse_arguments(args, why);
        EXPECT_TRUE(options) << why;
        if (!options) return -1;
        sim::Board board(std::make_unique<simtest::ScriptedMachine>(start_up_script()));
        std::ostringstream out, err;
        const int status = sim::run_board(*options, board, out, err);
        err_text = err.str();
        return status;
    };

    std::string err;
    EXPECT_EQ(run({}, err), 3);
    std::vector<std::string> lines;
    std::stringstream s(err);
    for (std::string line; std::getline(s, line);) lines.push_back(line);
    ASSERT_EQ(lines.size(), 3u) << err;
    const std::string file = path("s.scenario");
    // The line names the file, the step's line, its time and the number of wrong pixels: the whole
    // top row, 128, with the first five listed.
    EXPECT_EQ(lines[0].rfind("scope-sim: " + file + ":3: at 60ms: expect glass " + path("blank.pbm") +
                                 ": 128 pixels differ (first x,y on the glass: 0,0 lit, 1,0 lit, 2,0 lit, 3,0 lit, 4,0 lit, ...)",
                             0),
              0u)
        << lines[0];
    EXPECT_NE(lines[0].find("actual: " + path("blank.actual.pbm") + ", " + path("blank.actual.png")),
              std::string::npos)
        << lines[0];
    EXPECT_NE(lines[1].find(":5: at 60ms: expect region "), std::string::npos) << lines[1];
    EXPECT_NE(lines[1].find("--update writes it"), std::string::npos) << lines[1];
    // By 60 ms the three refreshes and the init sequence have been sent: 3 * 1048 + 28 = 3172
    // bytes.
    EXPECT_NE(lines[2].find(":7: at 60ms: expect stats panel.bytes < 100: it is 3172"), std::string::npos) << lines[2];
    const auto actual = sim::read_pbm(path("blank.actual.pbm"), error);
    ASSERT_TRUE(actual) << error;
    EXPECT_EQ(*actual, top) << "the glass as it was at 60 ms";
    EXPECT_GT(std::filesystem::file_size(path("blank.actual.png")), 100u);

    // A field the summary does not have is an error of the file (status 2), before the run.
    std::ofstream(path("typo.scenario")) << "0 mic dc:1\n5ms expect stats panel.byte == 1\nrun 10ms\n";
    {
        std::string why;
        auto options = sim::parse_arguments({"--script", path("typo.scenario")}, why);
        ASSERT_TRUE(options) << why;
        auto owned = std::make_unique<simtest::ScriptedMachine>(start_up_script());
        simtest::ScriptedMachine& machine = *owned;
        sim::Board board(std::move(owned));
        std::ostringstream out, typo_err;
        // The fields a scenario names are checked against the summary before the machine moves, so
        // a typing error on a late step is found at once and not after a long run.
        EXPECT_EQ(sim::run_board(*options, board, out, typo_err), 2);
        EXPECT_EQ(typo_err.str(), "scope-sim: " + path("typo.scenario") +
                                      ":2: expect stats panel.byte: not a field of the summary (a number, true, false or null)\n");
        EXPECT_TRUE(machine.run_calls.empty()) << "nothing ran";
    }

    // --update writes the expected pictures; then only the stats checks fail.
    EXPECT_EQ(run({"--update"}, err), 3);
    const auto corner = sim::read_pbm_bitmap(path("corner.pbm"), error);
    ASSERT_TRUE(corner) << error;
    EXPECT_EQ(corner->width, 8);
    EXPECT_EQ(corner->height, 2);
    // The region is 8 wide and 2 high from the glass's top left corner: a lit row above a dark
    // one.
    EXPECT_EQ(*corner, sim::glass_region(top, 0, 0, 8, 2));
    EXPECT_EQ(err.find("expect glass"), std::string::npos) << err;
    EXPECT_EQ(err.find("expect region"), std::string::npos) << err;
    EXPECT_NE(err.find("panel.bytes"), std::string::npos) << err;
}

// Steps of the scenario and options of the command line are merged into one run: the shots add up,
// while --run replaces the scenario's length. The summary then records both files and the
// arguments.
TEST_F(Session, ScriptSourceChangesMidRunAndCommandLineAdds) {
    std::ofstream(path("s.scenario")) << "0 mic dc:1\n20ms mic dc:2\n20ms wave dc:3\n30ms shot " << "a.pbm\nrun 50ms\n";
    std::string why;
    auto options = sim::parse_arguments(
        {"--script", path("s.scenario"), "--shot", "10ms:" + path("b.pbm"), "--run", "40ms", "--stats", path("s.json")}, why);
    ASSERT_TRUE(options) << why;
    EXPECT_EQ(options->run, 40 * kPicosPerMs) << "the command line's run wins";
    ASSERT_EQ(options->shots.size(), 2u);
    auto owned = std::make_unique<simtest::ScriptedMachine>(start_up_script());
    simtest::ScriptedMachine& machine = *owned;
    sim::Board board(std::move(owned));
    std::ostringstream out, err;
    std::ofstream(path("fw.elf"), std::ios::binary) << "abc";  // stands in for the image file
    EXPECT_EQ(sim::run_board(*options, board, out, err, path("fw.elf")), 0) << err.str();
    // The microphone at 0, its new source at 20 ms, then the wave input at the same 20 ms. Steps
    // of one instant keep the scenario's order.
    EXPECT_EQ(machine.analog_channels, (std::vector<int>{4, 4, 0}));
    const std::string json = slurp(path("s.json"));
    EXPECT_EQ(sim::json_field(json, "inputs.script"), sim::json_string(path("s.scenario")));
    EXPECT_EQ(sim::json_field(json, "inputs.image"), sim::json_string(path("fw.elf")));
    EXPECT_EQ(sim::json_field(json, "inputs.image_sha256"),
              "\"ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad\"");
    EXPECT_NE(json.find("\"arguments\": [\"--script\", "), std::string::npos) << json;
    // 20 ms stands here twice because two steps fall on it, and the machine is run to that time
    // for each. The stops at 10 and 40 ms come from the command line.
    EXPECT_TRUE(stops_at(machine.run_calls, {10 * kPicosPerMs, 20 * kPicosPerMs, 20 * kPicosPerMs, 30 * kPicosPerMs,
                                            40 * kPicosPerMs}));
    // The second source attached is the microphone's from 20 ms on, a constant 2 V.
    EXPECT_NEAR(machine.analog_sources[1](25 * kPicosPerMs), 2.0, 1e-12);
    EXPECT_TRUE(std::filesystem::exists(path("a.pbm"))) << "relative to the scenario's folder";
    EXPECT_TRUE(std::filesystem::exists(path("b.pbm")));

    // A step after the command line's shorter run is refused, naming its line.
    auto short_run = sim::parse_arguments({"--script", path("s.scenario"), "--run", "25ms"}, why);
    EXPECT_FALSE(short_run);
    EXPECT_NE(why.find("s.scenario:4: shot at 30ms is after the end of the run (25ms)"), std::string::npos) << why;
}

}  // namespace
