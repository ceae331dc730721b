/*
 * Turns the text of a scenario file into a Scenario, stopping at the first error with a message
 * that gives its file and line. A Parser cuts the text into lines and words and passes each line
 * that has words to command(), where the first word is run or a time and the second picks the
 * handler. Handlers add to the one Scenario the parser holds, or return false with the reason in
 * why_, to which parse() adds the position. The functions at the end put an expectation into
 * words, judge a summary value against a check, and load a file.
 */
#include "app/scenario.h"

#include <cctype>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <sstream>

#include "app/run_options.h"
#include "devices/panel.h"
#include "devices/quantities.h"
#include "output/text.h"

namespace sim {
namespace {

// Splits at any white space, so the carriage return of a CRLF file vanishes with the blanks. There
// is no quoting: a file name with a space in it becomes two words and fails the word counts
// further on.
std::vector<std::string> split_words(const std::string& line) {
    std::vector<std::string> words;
    std::istringstream in(line);
    for (std::string word; in >> word;) words.push_back(word);
    return words;
}

// Accepts dotted names whose parts are non-empty and made of lower-case letters, digits and
// underscores. This is a check of form; it does not tell whether the summary has such a field.
bool is_stat_name(const std::string& name) {
    if (name.empty() || name.front() == '.' || name.back() == '.') return false;
    for (size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        // Reading name[i - 1] is in range because a leading dot was refused above, so a dot found
        // here has i of at least 1. In "a..b" the second dot, at i = 2, sees the first and the
        // name is refused.
        if (c == '.' && name[i - 1] == '.') return false;
        if (!(std::islower(static_cast<unsigned char>(c)) || std::isdigit(static_cast<unsigned char>(c)) || c == '_' ||
              c == '.')) {
            return false;
        }
    }
    return true;
}

// The whole word must match, so "<=" is never taken for "<" and the order of the rows does not
// matter. The operator has to stand between blanks: "a==0" reaches the parser as one word.
std::optional<CompareOp> parse_op(const std::string& text) {
    static const std::pair<const char*, CompareOp> kOps[] = {
        {"==", CompareOp::Equal}, {"!=", CompareOp::NotEqual},    {"<", CompareOp::Less},
        {"<=", CompareOp::LessEqual}, {">", CompareOp::Greater}, {">=", CompareOp::GreaterEqual},
    };
    for (const auto& [name, op] : kOps) {
        if (text == name) return op;
    }
    return std::nullopt;
}

bool is_literal(const std::string& value) { return value == "true" || value == "false" || value == "null"; }

// A word of the file as a message shows it: escaped, and cut when long.
std::string echoed(const std::string& word) { return echo(word, 64); }

// Holds the state of one pass over one text. Make a new one for each file: the line and command
// counters are not reset, and parse() moves the result out.
class Parser {
public:
    Parser(const std::string& file) : file_(file) {
        // Empty when the file is named without a folder; resolve() then leaves relative paths as
        // they are, to be taken from the working directory.
        folder_ = std::filesystem::path(file).parent_path();
        scenario_.file = file;
    }

    std::optional<Scenario> parse(std::string_view text, std::string& error) {
        // A byte-order mark some editors put first says only "UTF-8".
        if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
        while (!text.empty()) {
            const size_t end = text.find('\n');
            std::string_view line = text.substr(0, end);
            // The last line may lack its newline: the rest of the text is then dropped whole,
            // which ends the loop.
            text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
            // Counted before blank lines and comments are skipped, so messages give the line an
            // editor shows. The first line is 1, which leaves 0 free to mean "not given yet" in
            // first_of().
            ++line_;
            // A # starts a comment wherever it stands, even inside a word, so a path in a scenario
            // cannot contain one. The cut comes before the length check, which is why a long
            // comment does not count against the limit.
            line = line.substr(0, line.find('#'));
            if (line.size() > kMaxLineBytes) {
                error = origin().where() + ": longer than " + std::to_string(kMaxLineBytes) + " bytes before a comment";
                return std::nullopt;
            }
            const std::vector<std::string> words = split_words(std::string(line));
            if (words.empty()) continue;
            // Lines without words have been skipped by now and do not count. Exactly kMaxCommands
            // commands pass; the next one is refused.
            if (++commands_ > kMaxCommands) {
                error = origin().where() + ": more than " + std::to_string(kMaxCommands) +
                        " commands, the limit of a scenario file";
                return std::nullopt;
            }
            if (!command(words)) {
                error = origin().where() + ": " + why_;
                return std::nullopt;
            }
        }
        return std::move(scenario_);
    }

private:
    SourceLine origin() const { return {file_, line_}; }

    // Returns false so that a handler can record its reason and leave in one statement. The reason
    // carries no position, because parse() puts that in front.
    bool fail(std::string why) {
        why_ = std::move(why);
        return false;
    }

    // For "tests/roll.scenario", "roll.png" becomes "tests/roll.png". The terminal's "-" and
    // absolute paths must stay untouched, or "-" would turn into a file in that folder.
    std::string resolve(const std::string& path) const {
        if (path == "-" || std::filesystem::path(path).is_absolute() || folder_.empty()) return path;
        return (folder_ / path).string();
    }

    // The limits are inclusive and apply to the whole line, with its time and command name: "1.4s
    // shot roll.png" counts as 3. Handlers that receive args check the size themselves, without
    // those two words.
    bool count(const std::vector<std::string>& words, size_t from, size_t to, const char* usage) {
        if (words.size() < from || words.size() > to) return fail(std::string("expected: ") + usage);
        return true;
    }

    bool command(const std::vector<std::string>& words) {
        if (words[0] == "run") {
            if (!count(words, 2, 2, "run DURATION")) return false;
            if (!first_of("run", run_line_)) return false;
            std::string why;
            const auto d = parse_duration(words[1], why);
            if (!d) return fail("run " + echoed(words[1]) + ": " + why);
            scenario_.run = *d;
            return true;
        }
        std::string why;
        const auto at = parse_duration(words[0], why);
        if (!at) {
            // A word that starts with a digit was meant as a time, so it gets the reason from
            // parse_duration; another word gets a hint at what may stand here. Index 0 exists
            // because split_words() yields no empty words.
            if (!std::isdigit(static_cast<unsigned char>(words[0][0]))) {
                return fail("'" + echoed(words[0]) + "': expected a time (0, 250ms, 1.5s) or run");
            }
            return fail("time " + echoed(words[0]) + ": " + why);
        }
        if (words.size() < 2) return fail("a time and no command");
        const std::string& name = words[1];
        const std::vector<std::string> args(words.begin() + 2, words.end());
        if (name == "mic" || name == "wave") return source(name, *at, args);
        if (name == "press") return press(*at, args);
        if (name == "shot") {
            if (!count(words, 3, 3, "TIME shot FILE.png|FILE.pbm|-")) return false;
            const std::string& path = args[0];
            if (path != "-" && !has_picture_suffix(path)) {
                return fail("shot " + echoed(path) + ": file must end in .png or .pbm, or be - for the terminal");
            }
            scenario_.shots.push_back({*at, resolve(path), origin()});
            return true;
        }
        if (name == "expect") return expect(*at, args);
        if (name == "bounce" || name == "vcd" || name == "stats") {
            if (!count(words, 3, 3, name == "bounce" ? "0 bounce DURATION" : name == "vcd" ? "0 vcd FILE" : "0 stats FILE")) {
                return false;
            }
            if (*at != 0) return fail(name + " applies to the whole run: give it at time 0");
            if (!first_of(name, name == "bounce" ? bounce_line_ : name == "vcd" ? vcd_line_ : stats_line_)) return false;
            if (name == "bounce") {
                const auto d = parse_duration(args[0], why);
                if (!d) return fail("bounce " + echoed(args[0]) + ": " + why);
                if (*d > kMaxBounce) return fail("bounce " + echoed(args[0]) + ": at most 100ms");
                scenario_.bounce = *d;
            } else {
                (name == "vcd" ? scenario_.vcd : scenario_.stats) = resolve(args[0]);
            }
            return true;
        }
        return fail("unknown command '" + echoed(name) + "' (mic, wave, press, shot, expect, bounce, vcd, stats, run)");
    }

    // Ignores case, so "Roll.PNG" passes, and wants at least one character before the suffix.
    // Compare pbm_name(), which takes lower case only.
    static bool has_picture_suffix(const std::string& path) {
        if (path.size() <= 4) return false;
        std::string suffix = path.substr(path.size() - 4);
        for (char& c : suffix) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return suffix == ".png" || suffix == ".pbm";
    }

    bool source(const std::string& name, Picos at, const std::vector<std::string>& args) {
        if (args.size() != 1) return fail("expected: TIME " + name + " SIGNAL");
        std::string spec = args[0];
        // The path inside the signal has to be resolved before parse_signal sees it, since WAV
        // files are read during parsing. The stored spec is the resolved one too.
        if (spec.rfind("wav:", 0) == 0) spec = "wav:" + resolve(spec.substr(4));
        std::string why;
        auto parsed = parse_signal(spec, why);
        if (!parsed) return fail(name + ": " + why);
        scenario_.sources.push_back({at, name == "mic" ? 4 : 0, spec, std::move(*parsed), origin()});
        return true;
    }

    bool press(Picos at, const std::vector<std::string>& args) {
        if (args.empty() || args.size() > 2) return fail("expected: TIME press BUTTON [HOLD]");
        const auto pin = button_pin(args[0]);
        if (!pin) return fail("press: unknown button '" + echoed(args[0]) + "' (OK, L, R, U, D)");
        Press p;
        p.button = args[0];
        for (char& c : p.button) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        p.pin = *pin;
        p.at = at;
        p.hold = kDefaultHold;
        if (args.size() == 2) {
            // A hold of zero is refused along with one that does not parse. Without the word, the
            // default set above stays.
            const auto hold = parse_duration(args[1]);
            if (!hold || *hold == 0) return fail("press: bad hold '" + echoed(args[1]) + "' (e.g. 600ms)");
            p.hold = *hold;
        }
        scenario_.presses.push_back({p, origin()});
        return true;
    }

    // Fills the expectation step by step and stores it at the end, so a command that fails a check
    // leaves nothing behind in the scenario.
    bool expect(Picos at, const std::vector<std::string>& args) {
        Expectation e;
        e.at = at;
        e.origin = origin();
        const std::string what = args.empty() ? "" : args[0];
        if (what == "glass") {
            if (args.size() != 2) return fail("expected: TIME expect glass FILE.pbm");
            if (!pbm_name(args[1])) return false;
            e.kind = Expectation::Kind::Glass;
            e.path = resolve(args[1]);
        } else if (what == "region") {
            if (args.size() != 6) return fail("expected: TIME expect region X Y W H FILE.pbm");
            // Each number is checked as a number before anything adds two of
            // them: no sum of values from the file can wrap.
            int64_t box[4];
            for (int i = 0; i < 4; ++i) {
                const auto n = parse_number(args[1 + i]);
                // The comparison with floor() also turns away NaN, which is unequal to everything,
                // itself included.
                if (!n || *n < 0 || *n != std::floor(*n)) return fail("region: '" + echoed(args[1 + i]) + "' is not a whole number");
                // Converting a double too large for int64_t is undefined, so big values, infinity
                // among them, are cut to 1,000,000 first. That is still far outside the glass, and
                // the check below refuses it.
                box[i] = *n > 1e6 ? 1'000'000 : static_cast<int64_t>(*n);
            }
            // The far edge may touch the border: on a glass 128 wide, X 120 with W 8 gives 128 and
            // passes, while W 9 gives 129 and fails. An empty region is refused.
            if (box[2] == 0 || box[3] == 0 || box[0] + box[2] > kGlassWidth || box[1] + box[3] > kGlassHeight) {
                return fail("region " + echoed(args[1]) + " " + echoed(args[2]) + " " + echoed(args[3]) + " " +
                            echoed(args[4]) + ": not inside the 128 x 64 glass");
            }
            e.kind = Expectation::Kind::Region;
            e.x = static_cast<int>(box[0]);
            e.y = static_cast<int>(box[1]);
            e.width = static_cast<int>(box[2]);
            e.height = static_cast<int>(box[3]);
            if (!pbm_name(args[5])) return false;
            e.path = resolve(args[5]);
        } else if (what == "stats") {
            if (args.size() != 4) return fail("expected: TIME expect stats NAME OP VALUE");
            if (!is_stat_name(args[1])) return fail("stats: '" + echoed(args[1]) + "' is not a field name (e.g. panel.timing_faults)");
            const auto op = parse_op(args[2]);
            if (!op) return fail("stats: '" + echoed(args[2]) + "' is not a comparison (==, !=, <, <=, >, >=)");
            const bool literal = is_literal(args[3]);
            if (!literal && !parse_number(args[3])) return fail("stats: '" + echoed(args[3]) + "' is not a number, true, false or null");
            // true, false and null have no order, so the four ordering operators are refused here,
            // before anything runs.
            if (literal && *op != CompareOp::Equal && *op != CompareOp::NotEqual) {
                return fail("stats: " + args[3] + " compares with == or != only");
            }
            e.kind = Expectation::Kind::Stats;
            // The value stays as text; stats_check_holds() parses it again when the summary is
            // there to compare.
            e.stats = {args[1], *op, args[3]};
        } else {
            return fail("expected: TIME expect glass|region|stats ...");
        }
        scenario_.expectations.push_back(std::move(e));
        return true;
    }

    bool pbm_name(const std::string& path) {
        if (path.size() > 4 && path.compare(path.size() - 4, 4, ".pbm") == 0) return true;
        return fail("expect: '" + echoed(path) + "': the expected picture is a .pbm file");
    }

    // Settings of the whole run are given once: a second one is an error,
    // not a silent winner.
    bool first_of(const std::string& name, int& line) {
        // `line` is the caller's counter for this setting: 0 until the setting is seen, then the
        // line that gave it.
        if (line != 0) return fail("a second " + name + " (the first is on line " + std::to_string(line) + ")");
        line = line_;
        return true;
    }

    std::string file_;
    std::filesystem::path folder_;
    Scenario scenario_;
    int line_ = 0;
    size_t commands_ = 0;
    int run_line_ = 0, bounce_line_ = 0, vcd_line_ = 0, stats_line_ = 0;
    std::string why_;
};

}  // namespace

// Shows the picture without its folder, so the text is the same wherever the scenario lies.
std::string expectation_text(const Expectation& x) {
    const std::string picture = std::filesystem::path(x.path).filename().string();
    switch (x.kind) {
        case Expectation::Kind::Glass: return "expect glass " + picture;
        case Expectation::Kind::Region:
            return "expect region " + std::to_string(x.x) + " " + std::to_string(x.y) + " " + std::to_string(x.width) +
                   " " + std::to_string(x.height) + " " + picture;
        case Expectation::Kind::Stats:
            return "expect stats " + x.stats.name + " " + compare_op_text(x.stats.op) + " " + x.stats.value;
    }
    return "expect";
}

const char* compare_op_text(CompareOp op) {
    switch (op) {
        case CompareOp::Equal: return "==";
        case CompareOp::NotEqual: return "!=";
        case CompareOp::Less: return "<";
        case CompareOp::LessEqual: return "<=";
        case CompareOp::Greater: return ">";
        case CompareOp::GreaterEqual: return ">=";
    }
    return "?";
}

// Compares as numbers when both sides are numbers: for "< 10" an actual "5" passes, though as text
// "5" sorts after "10". Otherwise the texts are compared, and ordering operators fail: an actual
// "null" passes "!= 0" but neither "== 0" nor "< 0".
bool stats_check_holds(const StatsCheck& check, const std::string& actual) {
    const auto want = parse_number(check.value);
    const auto have = parse_number(actual);
    if (!want || !have) {
        // true, false, null, or a number compared with one of them.
        const bool equal = check.value == actual;
        return check.op == CompareOp::Equal ? equal : check.op == CompareOp::NotEqual && !equal;
    }
    switch (check.op) {
        case CompareOp::Equal: return *have == *want;
        case CompareOp::NotEqual: return *have != *want;
        case CompareOp::Less: return *have < *want;
        case CompareOp::LessEqual: return *have <= *want;
        case CompareOp::Greater: return *have > *want;
        case CompareOp::GreaterEqual: return *have >= *want;
    }
    return false;
}

std::optional<Scenario> parse_scenario(std::string_view text, const std::string& file, std::string& error) {
    return Parser(file).parse(text, error);
}

std::optional<Scenario> load_scenario(const std::string& file, std::string& error) {
    std::vector<unsigned char> bytes;
    // "-": the standard input, named so in messages; paths from the working directory.
    const bool input = file == "-";
    if (!read_file(input ? "/dev/stdin" : file, bytes, error, kMaxScenarioBytes)) {
        // Tells a file over the size limit from other read failures by the wording of read_file's
        // message, so the two must change together.
        if (error.find("larger than") != std::string::npos) error += ", the limit for a scenario file";
        return std::nullopt;
    }
    // The temporary string lives until the call returns, and the parser copies its words out of
    // it, so the result holds no view into the text.
    return parse_scenario(std::string(bytes.begin(), bytes.end()), input ? "(standard input)" : file, error);
}

}  // namespace sim
