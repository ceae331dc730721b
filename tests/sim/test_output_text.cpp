// Text from outside in every writer: names that are not UTF-8, that hold a
// newline, an escape sequence or a C1 control, cut anywhere. Each writer
// either carries it (escaped) or replaces what it cannot; none throws, none
// lets it start a line of its own.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "devices/panel.h"
#include "output/junit.h"
#include "output/summary_json.h"
#include "output/text.h"
#include "output/vcd_writer.h"
#include "profile/call_profiler.h"
#include "web/wire_format.h"

namespace {

using sim::cut_utf8;
using sim::is_valid_utf8;

// Names an image's symbols, a file name or an upload may carry.
const std::vector<std::string> kForeign = {
    "plain",
    "\xff",                                  // not UTF-8 at all
    "Error_Handler\xc3",                     // cut inside a character
    "\xed\xa0\x80",                          // a surrogate
    "\xc0\xaf",                              // an overlong '/'
    "evil\nfn=(99) injected",                // a line of its own
    "bell\x07 escape\x1b[2J",                // terminal controls
    "c1 \xc2\x9b" "31m",                     // CSI as a C1 control
    "\xd0\x96\xd0\xb8\xd0\xb7\xd0\xbd\xd1\x8c",  // Cyrillic, well formed
    "odd\xef\xbf\xbf",                        // U+FFFF: UTF-8, but no character of XML
};

TEST(ForeignText, Utf8CheckedCutAndReplaced) {
    struct Case {
        std::string text;
        size_t max;
        std::string cut;
    };
    const std::string zhe = "\xd0\x96";  // two bytes
    const std::string euro = "\xe2\x82\xac";  // three
    const std::string clef = "\xf0\x9d\x84\x9e";  // four
    const Case cases[] = {
        {"abc", 2, "ab"},
        {"x" + zhe, 2, "x"},  // not inside the character
        {"x" + zhe, 3, "x" + zhe},
        {euro + euro, 5, euro},
        {clef, 3, ""},
        {"a\xff" "b", 2, "a\xff"},  // a stray byte counts as one
        {"short", 80, "short"},
    };
    for (const Case& c : cases) EXPECT_EQ(cut_utf8(c.text, c.max), c.cut) << c.text << " " << c.max;

    for (const std::string& good : {std::string("plain"), zhe + euro + clef, std::string("\x7f")}) {
        EXPECT_TRUE(is_valid_utf8(good)) << good;
    }
    for (const std::string& bad : {std::string("\xff"), std::string("\xc3"), std::string("\xed\xa0\x80"),
                                   std::string("\xc0\xaf"), std::string("\xf4\x90\x80\x80"), std::string("\x80")}) {
        EXPECT_FALSE(is_valid_utf8(bad)) << bad;
        EXPECT_TRUE(is_valid_utf8(sim::valid_utf8(bad)));
    }
    EXPECT_EQ(sim::valid_utf8("a\xff" "b"), "a\xef\xbf\xbd" "b");
    EXPECT_EQ(sim::printable("a\tb\x7f\x01z\xff\xc2\x9b" + zhe), "a\\tb\\x7F\\x01z\\xFF\\xC2\\x9B" + zhe);
    EXPECT_EQ(sim::echo(std::string(200, 'x'), 10), "xxxxxxxxxx...");
    EXPECT_EQ(sim::echo("x" + std::string(40, 'y') + zhe, 42), "x" + std::string(40, 'y') + "...");
}

// Every line of a terminal, a message or a profile: no control character, UTF-8.
void expect_one_printable_line(const std::string& text, const std::string& from) {
    EXPECT_TRUE(is_valid_utf8(text)) << from;
    for (const char c : text) EXPECT_FALSE(static_cast<unsigned char>(c) < 0x20 || c == 0x7f) << from;
    EXPECT_EQ(text.find("\xc2\x9b"), std::string::npos) << from;
}

// XML 1.0 holds tab, newline, carriage return and the characters from U+0020
// on, except U+FFFE and U+FFFF (the surrogates are no UTF-8 at all).
bool xml_characters_only(const std::string& text) {
    for (size_t i = 0; i < text.size();) {
        const size_t n = sim::utf8_length_at(text, i);
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (n == 0 || (c < 0x20 && c != '\t' && c != '\n' && c != '\r')) return false;
        if (text.compare(i, n, "\xef\xbf\xbe") == 0 || text.compare(i, n, "\xef\xbf\xbf") == 0) return false;
        i += n;
    }
    return true;
}

TEST(ForeignText, EveryWriterCarriesIt) {
    for (const std::string& name : kForeign) {
        SCOPED_TRACE(sim::printable(name));
        expect_one_printable_line(sim::printable(name), "printable");

        // The summary: a JSON document whatever the names in it.
        sim::RunSummary summary;
        summary.inputs = {name, "", {"--elf", name}, name};
        summary.fault = true;
        summary.fault_message = "fault in " + name;
        summary.halted_in = name;
        const std::string json = sim::summary_json(summary, sim::Panel{});
        nlohmann::json parsed;
        ASSERT_NO_THROW(parsed = nlohmann::json::parse(json));
        EXPECT_EQ(parsed["halted_in"], sim::valid_utf8(name));
        EXPECT_EQ(parsed["inputs"]["arguments"][1], sim::valid_utf8(name));

        // The page's status: made on the board's thread, where nothing may throw.
        sim::web::LiveStatus status;
        status.mic = status.wave = status.halted_in = status.fault_message = name;
        status.fault = true;
        std::string status_text;
        ASSERT_NO_THROW(status_text = sim::web::status_json(status));
        EXPECT_TRUE(nlohmann::json::accept(status_text));

        // The profile: a name on its own line, escaped; nothing else starts a line.
        sim::CallProfiler profiler(sim::FunctionTable({{name, 0x1000, 0x10}}), [](uint32_t) { return std::optional<uint16_t>(0); });
        profiler.cycles_spent(0x1000, 4, 2, 7);
        std::ostringstream profile;
        profiler.write_callgrind(profile, "image " + name);
        std::istringstream lines(profile.str());
        int names = 0;
        for (std::string line; std::getline(lines, line);) {
            expect_one_printable_line(line, "profile line " + line);
            if (line.rfind("fn=", 0) == 0) ++names;
            EXPECT_NE(line.rfind("fn=(99)", 0), 0u) << "injected: " << line;
        }
        EXPECT_EQ(names, 1);

        // The scenarios' JUnit report: XML's characters only, the names inside their attributes.
        sim::SuiteResult suite{name, name + ".scenario", 0.1, {}};
        suite.cases.push_back({name + ":2: expect glass", 2, sim::CaseResult::Outcome::Failed, "failed in " + name});
        const std::string report = sim::junit_xml({suite});
        EXPECT_TRUE(xml_characters_only(report)) << sim::printable(report);
        EXPECT_EQ(std::count(report.begin(), report.end(), '<'), 9) << report;

        // The trace's save file names the trace on one line, or not at all.
        const std::string gtkw = sim::VcdWriter::gtkw_text("trace " + name + ".vcd", {});
        std::istringstream gtkw_lines(gtkw);
        int dumpfiles = 0;
        for (std::string line; std::getline(gtkw_lines, line);) {
            expect_one_printable_line(line, "gtkw line " + line);
            EXPECT_NE(line.rfind("fn=", 0), 0u) << line;
            if (line.rfind("[dumpfile]", 0) == 0) ++dumpfiles;
        }
        EXPECT_EQ(dumpfiles, sim::printable(name) == name ? 1 : 0);
    }
}

}  // namespace
