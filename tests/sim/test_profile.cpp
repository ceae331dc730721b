// The profiler on hand-made block streams: exact self and inclusive costs
// and call counts through calls, returns, recursion, tail calls, unwinds
// and exceptions; the callgrind file as callgrind_annotate reads it; the
// function table from symbols.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "board_fixture.h"
#include "elf_image.h"
#include "profile/call_profiler.h"
#include "profile/line_table.h"

namespace {

using sim::CallProfiler;
using sim::FunctionTable;

// Code as halfwords by address: just what the profiler decodes.
struct Code {
    std::map<uint32_t, uint16_t> halfwords;
    void put(uint32_t address, std::initializer_list<uint16_t> hws) {
        for (uint16_t hw : hws) {
            halfwords[address] = hw;
            address += 2;
        }
    }
    // BL from `at` to `target` (two halfwords at `at`).
    void bl(uint32_t at, uint32_t target) {
        const int32_t offset = static_cast<int32_t>(target - (at + 4));
        const uint32_t s = offset < 0 ? 1 : 0;
        put(at, {static_cast<uint16_t>(0xF000 | (s << 10) | ((offset >> 12) & 0x3FF)),
                 static_cast<uint16_t>(0xF800 | ((offset >> 1) & 0x7FF))});
    }
    CallProfiler::Fetch16 fetch() const {
        return [this](uint32_t a) -> std::optional<uint16_t> {
            auto it = halfwords.find(a);
            if (it == halfwords.end()) return std::nullopt;
            return it->second;
        };
    }
};

constexpr uint16_t kMovs = 0x2000, kPushLr = 0xB500, kPopPc = 0xBD00, kBxLr = 0x4770, kBxR3 = 0x4718, kB = 0xE7FE,
                   kBlxR3 = 0x4798;

const CallProfiler::Function& find(const std::vector<CallProfiler::Function>& fs, const std::string& name) {
    for (const auto& f : fs)
        if (f.name == name) return f;
    static const CallProfiler::Function none{"(absent)", {}, {}, 0};
    return none;
}

using C = CallProfiler::Cost;

// The calls a profile should hold, and nothing else: count and cost summed
// over the call sites (site 0) or at one site; instructions ~0: not looked at.
struct ExpectedCall {
    const char *from, *to;
    uint64_t count, cycles;
    uint32_t site = 0;
    uint64_t instructions = ~uint64_t{0};
};

void expect_calls(const CallProfiler& p, std::initializer_list<ExpectedCall> want) {
    const auto cs = p.calls();
    for (const auto& c : cs) {
        const bool expected = std::any_of(want.begin(), want.end(), [&](const ExpectedCall& e) {
            return c.caller == e.from && c.callee == e.to && (e.site == 0 || e.site == c.site);
        });
        EXPECT_TRUE(expected) << "unexpected call " << c.caller << " -> " << c.callee;
    }
    for (const ExpectedCall& e : want) {
        CallProfiler::Call sum;
        for (const auto& c : cs) {
            if (c.caller == e.from && c.callee == e.to && (e.site == 0 || e.site == c.site)) {
                sum.count += c.count;
                sum.inclusive += c.inclusive;
            }
        }
        EXPECT_EQ(sum.count, e.count) << e.from << " -> " << e.to;
        EXPECT_EQ(sum.inclusive.cycles, e.cycles) << e.from << " -> " << e.to;
        if (e.instructions != ~uint64_t{0}) {
            EXPECT_EQ(sum.inclusive.instructions, e.instructions) << e.from << " -> " << e.to;
        }
    }
}

// main calls f, f calls g and returns; main calls g, but an interrupt comes
// between the BL and g's first block; then main idles.
struct CallsAndAnInterrupt {
    Code code;
    CallProfiler profiler;
    CallsAndAnInterrupt() : profiler(table(), code.fetch()) {
        code.put(0x1000, {kMovs, kMovs});
        code.bl(0x1004, 0x2000);
        code.put(0x1008, {kMovs});
        code.bl(0x100A, 0x3000);
        code.put(0x100E, {kB});
        code.put(0x2000, {kPushLr});
        code.bl(0x2002, 0x3000);
        code.put(0x2006, {kPopPc});
        code.put(0x3000, {kMovs, kBxLr});
        code.put(0x4000, {kMovs, kBxLr});

        profiler.cycles_spent(0x1000, 8, 3, 10);
        profiler.cycles_spent(0x2000, 6, 2, 5);
        profiler.cycles_spent(0x3000, 4, 2, 4);
        profiler.cycles_spent(0x2006, 2, 1, 4);
        profiler.cycles_spent(0x1008, 6, 2, 6);
        profiler.exception_entered({31, 0x3000, 0, 0, false});
        profiler.cycles_spent(0x4000, 0, 0, 15);  // entry
        profiler.cycles_spent(0x4000, 4, 2, 3);
        profiler.cycles_spent(0x4000, 0, 0, 15);  // return
        profiler.exception_returned({31, 0x3000, 0, 0, false});
        profiler.cycles_spent(0x3000, 4, 2, 4);
        profiler.cycles_spent(0x100E, 2, 1, 2);
        profiler.cycles_spent(0x100E, 0, 0, 100);  // idle fast-forward
    }
    static FunctionTable table() {
        return FunctionTable({{"main", 0x1000, 0x40}, {"f", 0x2000, 0x20}, {"g", 0x3000, 0x20}, {"handler", 0x4000, 0x10}});
    }
};

TEST(Profile, SelfInclusiveAndCallCountsThroughCallsReturnsAndAnInterrupt) {
    CallsAndAnInterrupt run;
    const auto& p = run.profiler;
    EXPECT_EQ(p.total(), (C{168, 15}));
    const auto fs = p.functions();
    struct Row {
        const char* name;
        C self, inclusive;
        uint64_t calls;
    };
    for (const Row& r : {Row{"main", {118, 6}, {168, 15}, 0}, Row{"f", {9, 3}, {13, 5}, 1}, Row{"g", {8, 4}, {41, 6}, 2},
                         Row{"handler", {33, 2}, {33, 2}, 1}}) {
        const auto& f = find(fs, r.name);
        EXPECT_EQ(f.self, r.self) << r.name;
        EXPECT_EQ(f.inclusive, r.inclusive) << r.name;
        EXPECT_EQ(f.calls, r.calls) << r.name;
    }
    // The interrupt came at g's first instruction: g, called, was interrupted.
    expect_calls(p, {{"main", "f", 1, 13, 0x1004, 5},
                     {"f", "g", 1, 4, 0x2002, 2},
                     {"main", "g", 1, 37, 0x100A, 4},
                     {"g", "handler", 1, 33, 0x3000, 2}});
    EXPECT_EQ(p.depth(), 1u);
}

// A handler preempted by a more urgent one, then a tail-chain into a third
// (the core reports the first return, then the chained entry, with no return
// overhead in between).
TEST(Profile, NestedAndTailChainedExceptions) {
    Code code;
    code.put(0x1000, {kMovs, kMovs});
    code.put(0x4000, {kMovs, kMovs, kMovs, kBxLr});
    code.put(0x5000, {kMovs, kBxLr});
    code.put(0x6000, {kMovs, kBxLr});
    CallProfiler p(FunctionTable({{"main", 0x1000, 0x10}, {"dma", 0x4000, 0x10}, {"tick", 0x5000, 0x10}, {"timer", 0x6000, 0x10}}),
                   code.fetch());
    p.cycles_spent(0x1000, 2, 1, 1);
    p.exception_entered({25, 0x1002, 0, 0, false});
    p.cycles_spent(0x4000, 0, 0, 15);
    p.cycles_spent(0x4000, 4, 2, 10);
    p.exception_entered({15, 0x4004, 0, 0, false});
    p.cycles_spent(0x5000, 0, 0, 15);
    p.cycles_spent(0x5000, 4, 2, 5);
    p.cycles_spent(0x5000, 4, 0, 15);  // return overhead, at the returning block
    p.exception_returned({15, 0x4004, 0, 0, false});
    p.cycles_spent(0x4004, 4, 2, 7);
    p.exception_returned({25, 0x1002, 0, 0, false});
    p.exception_entered({31, 0x1002, 0, 0, true});
    p.cycles_spent(0x6000, 0, 0, 15);
    p.cycles_spent(0x6000, 4, 2, 4);
    p.cycles_spent(0x6000, 4, 0, 15);
    p.exception_returned({31, 0x1002, 0, 0, false});
    p.cycles_spent(0x1002, 2, 1, 1);

    EXPECT_EQ(p.total().cycles, 103u);
    EXPECT_EQ(p.depth(), 1u);
    expect_calls(p, {{"main", "dma", 1, 15 + 10 + 35 + 7, 0x1002},
                     {"dma", "tick", 1, 15 + 5 + 15, 0x4004},
                     {"main", "timer", 1, 15 + 4 + 15, 0x1002}});
}

TEST(Profile, RecursionTailCallsAndUnwindsKeepTheStackInStep) {
    Code code;
    // main: calls rec, t, helper (returns elsewhere), a (unwound by a jump from b).
    code.bl(0x1000, 0x2000);
    code.bl(0x1004, 0x3000);
    code.bl(0x1008, 0x5000);
    code.put(0x100C, {kMovs, kMovs});
    code.bl(0x1010, 0x6000);
    code.put(0x1014, {kMovs});
    code.bl(0x1016, 0x2000);
    code.put(0x101A, {kMovs});
    // rec: R0 test, R1 recursive call, R2 return, R3 base case.
    code.put(0x2000, {0x2800, 0xD004});
    code.put(0x2004, {kPushLr});
    code.bl(0x2006, 0x2000);
    code.put(0x200A, {kPopPc});
    code.put(0x200C, {kBxLr});
    code.put(0x200E, {kB});  // b u: a tail call from inside the recursion
    code.put(0x3000, {kMovs, 0xE7FE /* b u, taken as a jump */});
    code.put(0x4000, {kMovs, kBxLr});
    code.put(0x5000, {kMovs, kBxLr});  // a switch helper: returns past the table after the call
    code.put(0x6000, {kPushLr});
    code.bl(0x6002, 0x7000);
    code.put(0x7000, {kMovs, kBxR3});  // "longjmp" into main
    FunctionTable table({{"main", 0x1000, 0x100},
                         {"rec", 0x2000, 0x10},
                         {"t", 0x3000, 0x10},
                         {"u", 0x4000, 0x10},
                         {"helper", 0x5000, 0x10},
                         {"a", 0x6000, 0x10},
                         {"b", 0x7000, 0x10}});
    CallProfiler p(std::move(table), code.fetch());
    auto run = [&](uint32_t a, uint32_t size, uint64_t cycles) { p.cycles_spent(a, size, size / 2, cycles); };
    run(0x1000, 4, 1);
    run(0x2000, 4, 10);   // depth 1
    run(0x2004, 6, 20);
    run(0x2000, 4, 10);   // depth 2
    run(0x2004, 6, 20);
    run(0x2000, 4, 10);   // depth 3: the base case
    run(0x200C, 2, 3);
    run(0x200A, 2, 5);    // back in depth 2
    run(0x200A, 2, 5);    // back in depth 1
    EXPECT_EQ(p.depth(), 2u);
    run(0x1004, 4, 1);    // back in main
    EXPECT_EQ(p.depth(), 1u);
    run(0x3000, 4, 7);    // t jumps to u
    run(0x4000, 4, 9);    // u returns to main
    run(0x1008, 4, 1);
    EXPECT_EQ(p.depth(), 1u);
    run(0x5000, 4, 2);
    run(0x100E, 2, 1);    // not the return address 0x100C: the helper moved LR on
    EXPECT_EQ(p.depth(), 1u);
    run(0x1010, 4, 1);
    run(0x6000, 6, 4);
    run(0x7000, 4, 6);
    EXPECT_EQ(p.depth(), 3u);
    run(0x1014, 2, 1);    // b jumps straight back into main
    EXPECT_EQ(p.depth(), 1u);
    run(0x1016, 4, 1);
    run(0x2000, 4, 10);
    run(0x2004, 6, 20);
    run(0x2000, 4, 10);   // depth 2 ...
    run(0x200E, 2, 2);    // ... tail-calls u
    run(0x4000, 4, 9);    // u returns for depth 2, into depth 1
    run(0x200A, 2, 5);
    run(0x101A, 2, 1);
    EXPECT_EQ(p.depth(), 1u);

    expect_calls(p, {{"main", "rec", 2, (10 + 20 + 10 + 20 + 10 + 3 + 5 + 5) + (10 + 20 + 10 + 2 + 9 + 5)},
                     {"rec", "rec", 3, (10 + 3) + (10 + 20 + 10 + 3 + 5) + (10 + 2 + 9)},
                     {"rec", "u", 1, 9},
                     {"main", "t", 1, 7 + 9},
                     {"t", "u", 1, 9},
                     {"main", "helper", 1, 2},
                     {"main", "a", 1, 4 + 6},
                     {"a", "b", 1, 6}});
    EXPECT_EQ(find(p.functions(), "main").inclusive.cycles, p.total().cycles);
}

TEST(Profile, JumpsBackAndForthAndUnknownCodeStayBounded) {
    Code code;
    code.bl(0x1000, 0x2000);
    code.bl(0x1004, 0x100A);  // a BL to the middle of its own function: a long jump
    code.put(0x100A, {kMovs});
    code.put(0x2000, {kMovs, kB});
    code.put(0x3000, {kMovs, kB});
    code.put(0x9000, {kMovs, kBlxR3});  // outside every function
    CallProfiler p(FunctionTable({{"main", 0x1000, 0x10}, {"p", 0x2000, 0x10}, {"q", 0x3000, 0x10}}), code.fetch());
    p.cycles_spent(0x1004, 4, 1, 1);
    p.cycles_spent(0x100A, 2, 1, 1);
    EXPECT_EQ(p.depth(), 1u);
    p.cycles_spent(0x1000, 4, 1, 1);
    for (int i = 0; i < 1000; ++i) {
        p.cycles_spent(0x2000, 4, 2, 2);
        p.cycles_spent(0x3000, 4, 2, 3);
    }
    EXPECT_LE(p.depth(), 3u);
    p.cycles_spent(0x9000, 4, 2, 4);
    const auto fs = p.functions();
    EXPECT_EQ(find(fs, "p").self.cycles, 2000u);
    EXPECT_EQ(find(fs, "q").self.cycles, 3000u);
    EXPECT_EQ(find(fs, "0x00003010").self.cycles, 4u);  // the gap after q
    EXPECT_EQ(p.total().cycles, 5007u);
}

// callgrind_annotate reads the file with the same totals and function costs.
// callgrind_annotate (Debian's valgrind) on the profile written to a file:
// its output, or nullopt without the tool (a failure under CI).
std::optional<std::string> annotate(const CallProfiler& profiler, const std::string& options) {
    const char* tool = "/usr/bin/callgrind_annotate";
    if (!std::filesystem::exists(tool)) {
        EXPECT_EQ(std::getenv("CI"), nullptr) << "callgrind_annotate missing (Debian package valgrind)";
        return std::nullopt;
    }
    const auto path = std::filesystem::temp_directory_path() / ("scope_sim_profile_" + std::to_string(::getpid()) + ".out");
    {
        std::ofstream file(path);
        profiler.write_callgrind(file, "firmware.elf");
        EXPECT_TRUE(file.flush());
    }
    const std::string command = std::string(tool) + " " + options + " " + path.string() + " 2>&1";
    std::string text;
    FILE* pipe = ::popen(command.c_str(), "r");
    char buffer[4096];
    size_t n;
    while (pipe != nullptr && (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) text.append(buffer, n);
    if (pipe != nullptr) {
        EXPECT_EQ(::pclose(pipe), 0) << text;
    }
    std::filesystem::remove(path);
    EXPECT_EQ(text.find("WARNING"), std::string::npos) << text;
    return text;
}

// Its lines "CYCLES (P%) INSTRUCTIONS (P%)  NAME [OBJECT]", by name.
std::map<std::string, C> figures(const std::string& text) {
    std::map<std::string, C> out;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        line.erase(std::remove(line.begin(), line.end(), ','), line.end());
        unsigned long long cycles = 0, instructions = 0;
        char name[256] = {};
        if (std::sscanf(line.c_str(), " %llu (%*[^)]) %llu (%*[^)]) %255[^[\n]", &cycles, &instructions, name) == 3) {
            std::string n = name;
            while (!n.empty() && n.back() == ' ') n.pop_back();
            out[n] = {cycles, instructions};
        }
    }
    return out;
}

TEST(Profile, CallgrindAnnotateReadsTheFile) {
    CallsAndAnInterrupt run;
    const auto text = annotate(run.profiler, "");
    const auto inclusive_text = annotate(run.profiler, "--inclusive=yes");
    if (!text || !inclusive_text) GTEST_SKIP() << "callgrind_annotate not installed";
    auto self = figures(*text), inclusive = figures(*inclusive_text);
    EXPECT_EQ(self["PROGRAM TOTALS"], (C{168, 15})) << *text;
    EXPECT_EQ(self["???:main"], (C{118, 6})) << *text;
    EXPECT_EQ(self["???:handler"], (C{33, 2})) << *text;
    EXPECT_EQ(inclusive["???:main"], (C{168, 15})) << *inclusive_text;
    EXPECT_EQ(inclusive["???:g"], (C{41, 6})) << *inclusive_text;
    EXPECT_EQ(inclusive["???:f"], (C{13, 5})) << *inclusive_text;
}

TEST(Profile, FunctionTableNamesGapsByTheirStart) {
    FunctionTable t({{"b", 0x2000, 0x10}, {"a", 0x1000, 0x20}});
    EXPECT_EQ(t.function(t.index_of(0x1000)).name, "a");
    EXPECT_EQ(t.function(t.index_of(0x101F)).name, "a");
    EXPECT_EQ(t.function(t.index_of(0x1020)).name, "0x00001020");
    EXPECT_EQ(t.index_of(0x1FFE), t.index_of(0x1020));
    EXPECT_EQ(t.function(t.index_of(0x200F)).name, "b");
    EXPECT_EQ(t.function(t.index_of(0x0800)).name, "0x00000000");
    EXPECT_EQ(t.function(t.index_of(0x9000)).name, "0x00002010");
}

TEST(Profile, FunctionTableOfNoElfIsAnError) {
    std::string error;
    EXPECT_FALSE(FunctionTable::from_elf({'n', 'o'}, error));
    EXPECT_FALSE(error.empty());
    EXPECT_FALSE(FunctionTable::from_elf_file("/no/such.elf", error));
    EXPECT_NE(error.find("/no/such.elf"), std::string::npos);
}

// A .debug_line section made by hand: units of DWARF 3 and 5, 32- or 64-bit.
struct DebugLine {
    std::vector<uint8_t> bytes, line_str;
    static void put(std::vector<uint8_t>& to, uint64_t v, int size) {
        for (int i = 0; i < size; ++i) to.push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
    static void uleb(std::vector<uint8_t>& to, uint64_t v) {
        do {
            to.push_back(static_cast<uint8_t>((v & 0x7F) | (v >= 0x80 ? 0x80 : 0)));
            v >>= 7;
        } while (v);
    }
    static void text(std::vector<uint8_t>& to, const std::string& s) {
        to.insert(to.end(), s.begin(), s.end());
        to.push_back(0);
    }
    uint32_t line_string(const std::string& s) {
        const auto at = static_cast<uint32_t>(line_str.size());
        text(line_str, s);
        return at;
    }

    // A unit: directory names and (name, directory) files, then the program.
    void unit(int version, bool dwarf64, const std::vector<std::string>& dirs,
              const std::vector<std::pair<std::string, int>>& files, const std::vector<uint8_t>& program) {
        const int offset = dwarf64 ? 8 : 4;
        std::vector<uint8_t> h = {2, 1, static_cast<uint8_t>(-5), 14, 13, 0, 1, 1, 1, 1, 0, 0, 0, 1, 0, 0, 1};
        if (version >= 4) h.insert(h.begin() + 1, 1);  // operations per instruction
        if (version >= 5) {
            h.insert(h.end(), {1, 1, 0x1f});  // directories: a path as a line string
            uleb(h, dirs.size());
            for (const auto& d : dirs) put(h, line_string(d), offset);
            h.insert(h.end(), {2, 1, 0x1f, 2, 0x0b});  // files: path, directory index (one byte)
            uleb(h, files.size());
            for (const auto& [name, dir] : files) {
                put(h, line_string(name), offset);
                h.push_back(static_cast<uint8_t>(dir));
            }
        } else {
            for (const auto& d : dirs) text(h, d);
            h.push_back(0);
            for (const auto& [name, dir] : files) {
                text(h, name);
                h.insert(h.end(), {static_cast<uint8_t>(dir), 0, 0});
            }
            h.push_back(0);
        }
        std::vector<uint8_t> body;
        put(body, static_cast<uint64_t>(version), 2);
        if (version >= 5) body.insert(body.end(), {4, 0});
        put(body, h.size(), offset);
        body.insert(body.end(), h.begin(), h.end());
        body.insert(body.end(), program.begin(), program.end());
        if (dwarf64) put(bytes, 0xFFFF'FFFFu, 4);
        put(bytes, body.size(), offset);
        bytes.insert(bytes.end(), body.begin(), body.end());
    }
};

// Line programs: set the address, a special opcode (address and line on),
// advance the line, change the file, copy, advance the address, end.
std::vector<uint8_t> program(uint32_t start) {
    std::vector<uint8_t> p = {0, 5, 2};
    DebugLine::put(p, start, 4);
    p.push_back(1);                                // copy: line 1 at start
    p.push_back(static_cast<uint8_t>(13 + 5 + 14 * 2));  // special: +4 bytes (2 units of 2), line + 0
    p.insert(p.end(), {3, 9, 1});                  // line += 9; copy: line 10 at start + 4
    p.insert(p.end(), {4, 2, 2, 3, 1});            // file 2, address += 6: line 10 in the second file at start + 10
    p.insert(p.end(), {2, 2, 0, 1, 1});            // address += 4, end: the sequence ends at start + 14
    return p;
}

TEST(LineTable, UnitsOfEachVersionAndWidth) {
    DebugLine d;
    // DWARF 3 numbers files from 1 and directories from 1 (0: the compilation directory).
    d.unit(3, false, {"/src/inc"}, {{"a.c", 0}, {"b.h", 1}}, program(0x0800'0100));
    // DWARF 5 numbers both from 0, the compilation directory first; a 64-bit unit.
    d.unit(5, true, {"/src", "/src/lib"}, {{"c.c", 0}, {"c.c", 0}, {"d.h", 1}}, program(0x0800'0200));
    const auto table = sim::LineTable::parse(d.bytes, d.line_str, {});
    struct Case {
        uint32_t address;
        const char* file;  // nullptr: no location
        uint32_t line;
    };
    const Case cases[] = {
        {0x0800'00FE, nullptr, 0},  {0x0800'0100, "a.c", 1},     {0x0800'0102, "a.c", 1},
        {0x0800'0104, "a.c", 10},   {0x0800'010A, "/src/inc/b.h", 10}, {0x0800'010D, "/src/inc/b.h", 10},
        {0x0800'010E, nullptr, 0},  {0x0800'0200, "/src/c.c", 1}, {0x0800'020A, "/src/lib/d.h", 10},
        {0x0800'020E, nullptr, 0},
    };
    for (const Case& c : cases) {
        const auto at = table.at(c.address);
        ASSERT_EQ(at.has_value(), c.file != nullptr) << std::hex << c.address;
        if (!at) continue;
        EXPECT_EQ(*at->file, c.file) << std::hex << c.address;
        EXPECT_EQ(at->line, c.line) << std::hex << c.address;
    }
    EXPECT_EQ(table.files(), 4u);
}

// Every prefix of a good section, and bytes changed one at a time: the
// reader never reads outside them, keeps the units it read whole, and skips
// a unit that cannot be read (here the first, with a line range of 0).
TEST(LineTable, MalformedSectionsGiveWhatCanBeRead) {
    DebugLine d;
    d.unit(3, false, {}, {{"a.c", 0}}, program(0x0800'0100));
    const size_t first = d.bytes.size();
    d.unit(5, false, {"/src"}, {{"b.c", 0}, {"b.c", 0}}, program(0x0800'0200));
    for (size_t n = 0; n <= d.bytes.size(); ++n) {
        const std::vector<uint8_t> cut(d.bytes.begin(), d.bytes.begin() + static_cast<std::ptrdiff_t>(n));
        const auto table = sim::LineTable::parse(cut, d.line_str, {});
        EXPECT_EQ(table.at(0x0800'0100).has_value(), n >= first) << n;
        EXPECT_EQ(table.at(0x0800'0200).has_value(), n == d.bytes.size()) << n;
    }
    for (size_t i = 0; i < d.bytes.size(); ++i) {
        for (uint8_t value : {uint8_t{0}, uint8_t{0x80}, uint8_t{0xFF}}) {
            std::vector<uint8_t> changed = d.bytes;
            changed[i] = value;
            (void)sim::LineTable::parse(changed, d.line_str, {}).at(0x0800'0204);
        }
    }
    std::vector<uint8_t> no_range = d.bytes;
    no_range[4 + 2 + 4 + 3] = 0;  // the first unit's line range
    const auto table = sim::LineTable::parse(no_range, d.line_str, {});
    EXPECT_FALSE(table.at(0x0800'0100));
    EXPECT_TRUE(table.at(0x0800'0200));
}

// The firmware image on the board, with the profiler attached.
using ProfiledImage = simtest::BoardTest;

TEST_F(ProfiledImage, FunctionTableFromItsSymbols) {
    std::string error;
    auto t = FunctionTable::from_elf_file(FIRMWARE_ELF, error);
    ASSERT_TRUE(t) << error;
    std::map<std::string, uint32_t> by_name;
    for (size_t i = 0; i < t->size(); ++i) by_name[t->function(static_cast<uint32_t>(i)).name] = static_cast<uint32_t>(i);
    ASSERT_TRUE(by_name.count("OLED_Refresh_Part()"));  // demangled
    const auto& f = t->function(by_name["OLED_Refresh_Part()"]);
    EXPECT_GT(f.size, 0u);
    EXPECT_EQ(f.start & 1u, 0u);  // the Thumb bit is not part of the address
    EXPECT_EQ(t->index_of(f.start + f.size - 1), by_name["OLED_Refresh_Part()"]);
    EXPECT_TRUE(by_name.count("__divsi3"));       // the sized name, not its alias of size 0
    EXPECT_FALSE(by_name.count("__aeabi_idiv"));
}

// The firmware image under the profiler: every cycle the machine counts is in
// the profile, every exception entry is a call into a handler, and the shadow
// stack stays shallow.
TEST_F(ProfiledImage, AddsUpToTheMachinesCount) {
    struct Entries : sim::ExceptionObserver {
        uint64_t count = 0;
        void exception_entered(const sim::ExceptionEvent&) override { ++count; }
    } entries;
    std::string error;
    auto profiler = CallProfiler::for_image(FIRMWARE_ELF, *machine_, error);
    ASSERT_TRUE(profiler) << error;
    machine_->add_cost_observer(profiler.get());
    machine_->add_exception_observer(profiler.get());
    machine_->add_exception_observer(&entries);
    mic("sine:1000:1");
    run_until(150 * sim::kPicosPerMs);

    const sim::MachineStats stats = machine_->stats();
    EXPECT_EQ(profiler->total(), (C{stats.cycles, stats.instructions}));
    uint64_t handler_calls = 0;
    for (const auto& f : profiler->functions()) {
        EXPECT_NE(f.name.rfind("0x", 0), 0u) << "code outside the image's functions: " << f.name;
        if (f.name.size() > 7 && f.name.compare(f.name.size() - 7, 7, "Handler") == 0) handler_calls += f.calls;
    }
    EXPECT_GT(entries.count, 100u);
    EXPECT_EQ(handler_calls, entries.count);
    EXPECT_EQ(find(profiler->functions(), "Reset_Handler").inclusive, profiler->total());
    EXPECT_LE(profiler->depth(), 16u);
    if (const auto text = annotate(*profiler, "")) {
        EXPECT_EQ(figures(*text)["PROGRAM TOTALS"], (C{stats.cycles, stats.instructions})) << *text;
        // Functions in their source files, from the image's line table.
        EXPECT_NE(text->find("Core/Src/sweep.cpp:Sweep_View()"), std::string::npos) << *text;
    }
    const auto lines = sim::LineTable::from_image(*sim::ElfImage::load_file(FIRMWARE_ELF, error));
    const auto reset = lines.at(*machine_->symbol_address("Reset_Handler") & ~1u);
    ASSERT_TRUE(reset);
    EXPECT_NE(reset->file->find("Core/Startup/"), std::string::npos) << *reset->file;
    EXPECT_GT(reset->line, 0u);
}

}  // namespace
