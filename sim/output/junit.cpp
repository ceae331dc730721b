/*
 * Builds a JUnit XML report as one string, from totals over all suites down to an element for each
 * case. Names, files and messages pass through xml_text(), so whatever bytes they hold, the
 * document stays well-formed.
 */
#include "output/junit.h"

#include <cstdio>

#include "output/text.h"

namespace sim {

namespace {

// Three decimals: 0.0004 prints as "0.000". The total is summed before rounding, so it can differ
// from the sum of the printed suite times.
std::string seconds(double s) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", s);
    return text;
}

}  // namespace

std::string xml_text(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        const size_t n = utf8_length_at(text, i);
        // U+FFFE and U+FFFF: well-formed UTF-8, but no character of XML.
        const bool nonchar = n == 3 && (text.compare(i, 3, "\xEF\xBF\xBE") == 0 || text.compare(i, 3, "\xEF\xBF\xBF") == 0);
        // A length of 0 marks a byte that starts no valid UTF-8 sequence; it is escaped alone and
        // reading resumes at the next byte. Carriage returns are escaped too, only tab and newline
        // pass.
        if (n == 0 || nonchar || (c < 0x20 && c != '\t' && c != '\n') || c == 0x7F) {
            for (const size_t end = i + (nonchar ? 3 : 1); i < end; ++i) {
                char escaped[8];
                // Plain text and not a character reference, since XML 1.0 forbids most control
                // characters even as references. A carriage return becomes the four characters
                // \x0D.
                std::snprintf(escaped, sizeof escaped, "\\x%02X", static_cast<unsigned char>(text[i]));
                out += escaped;
            }
            continue;
        }
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&apos;"; break;
            // Multi-byte characters end up here whole, as their first byte matches none of the
            // cases above.
            default: out.append(text, i, n);
        }
        i += n;
    }
    return out;
}

std::string junit_xml(const std::vector<SuiteResult>& suites) {
    const auto count = [](const SuiteResult& s, CaseResult::Outcome o) {
        size_t n = 0;
        // The comparison adds 1 for a match and 0 otherwise.
        for (const CaseResult& c : s.cases) n += c.outcome == o;
        return n;
    };
    size_t tests = 0, failures = 0, errors = 0;
    double total = 0;
    for (const SuiteResult& s : suites) {
        tests += s.cases.size();
        failures += count(s, CaseResult::Outcome::Failed);
        errors += count(s, CaseResult::Outcome::Error);
        total += s.seconds;
    }
    std::string x = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    x += "<testsuites name=\"scope-sim scenarios\" tests=\"" + std::to_string(tests) + "\" failures=\"" +
         std::to_string(failures) + "\" errors=\"" + std::to_string(errors) + "\" time=\"" + seconds(total) + "\">\n";
    for (const SuiteResult& s : suites) {
        x += "  <testsuite name=\"" + xml_text(s.name) + "\" tests=\"" + std::to_string(s.cases.size()) +
             "\" failures=\"" + std::to_string(count(s, CaseResult::Outcome::Failed)) + "\" errors=\"" +
             std::to_string(count(s, CaseResult::Outcome::Error)) + "\" skipped=\"0\" time=\"" + seconds(s.seconds) +
             "\" file=\"" + xml_text(s.file) + "\">\n";
        for (const CaseResult& c : s.cases) {
            x += "    <testcase classname=\"" + xml_text(s.name) + "\" name=\"" + xml_text(c.name) + "\" file=\"" +
                 xml_text(s.file) + "\" line=\"" + std::to_string(c.line) + "\" time=\"0\"";
            if (c.outcome == CaseResult::Outcome::Passed) {
                x += "/>\n";
                continue;
            }
            const char* tag = c.outcome == CaseResult::Outcome::Failed ? "failure" : "error";
            // The message appears twice: XML readers turn newlines in an attribute into spaces,
            // while the element's text keeps them.
            x += ">\n      <" + std::string(tag) + " message=\"" + xml_text(c.message) + "\">" + xml_text(c.message) +
                 "</" + tag + ">\n    </testcase>\n";
        }
        x += "  </testsuite>\n";
    }
    x += "</testsuites>\n";
    return x;
}

}  // namespace sim
