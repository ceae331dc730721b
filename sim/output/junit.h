// The results of scenario runs as JUnit XML, the report CI systems read:
// one test suite per scenario file, one test case per expectation (named by
// its line, time and what it expects), with the failure's text (the actual
// pictures' paths in it); a run that could not go on is an error case.
#pragma once

#include <string>
#include <vector>

namespace sim {

struct CaseResult {
    std::string name;      // "walk.scenario:12: at 1.4s: expect glass walk_roll.pbm"
    int line = 0;
    enum class Outcome { Passed, Failed, Error } outcome = Outcome::Passed;
    std::string message;   // for Failed and Error: one line
};

struct SuiteResult {
    std::string name;  // the scenario's file name without its folder and suffix
    std::string file;  // as given
    double seconds = 0;
    std::vector<CaseResult> cases;
};

std::string junit_xml(const std::vector<SuiteResult>& suites);

// Text for XML: &, <, >, " and ' as entities, control characters other than
// tab and newline and the two noncharacters U+FFFE and U+FFFF (which XML 1.0
// cannot carry) as \xHH bytes, and bytes that are not UTF-8 as \xHH too.
std::string xml_text(const std::string& text);

}  // namespace sim
