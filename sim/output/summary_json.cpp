/*
 * Writes a run's figures as JSON, reads single scalars back out of JSON text, and computes a
 * file's SHA-256. The writer builds the document by hand in one string, in a fixed field order;
 * free text goes through json_string, so quotes, control characters and broken UTF-8 cannot spoil
 * it. The reader works the other way: json_field splits a dotted path, and a JsonWalker moves one
 * position forward through the text, skipping each value whose key does not match. Calls share no
 * state, so they may come in any order.
 */
#include "output/summary_json.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "devices/analog_sources.h"
#include "output/text.h"

namespace sim {

CycleFigures cycle_figures(const CycleHistogram& cycles) {
    return {static_cast<size_t>(cycles.count()), cycles.min(), cycles.median(), cycles.max()};
}

std::string json_string(const std::string& text) {
    // JSON carries Unicode only: bytes that are not UTF-8 (a symbol name of
    // the image, a file name) become the replacement character.
    std::string out = "\"";
    // The bytes are taken as unsigned: as a signed char, a byte of 0x80 or more would be negative
    // and fall into the control branch below. After valid_utf8 such bytes belong to whole
    // characters and are copied one by one.
    for (unsigned char c : valid_utf8(text)) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char buffer[8];
            std::snprintf(buffer, sizeof buffer, "\\u%04x", c);
            out += buffer;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

std::string summary_json(const RunSummary& summary, const Panel& panel) {
    const auto u = [](uint64_t v) { return std::to_string(v); };
    // Fixed notation with six decimals, never an exponent. A time resolves to a microsecond, so
    // 0.0000004 s is written as 0.000000.
    const auto seconds = [](double v) {
        char buffer[32];
        std::snprintf(buffer, sizeof buffer, "%.6f", v);
        return std::string(buffer);
    };
    // Picos count picoseconds, so 1,500,000,000,000 of them are 1.5 s. The same factor turns the
    // other simulated times below into seconds.
    const double simulated = static_cast<double>(summary.simulated) * 1e-12;
    const MachineStats& stats = summary.stats;

    std::string j = "{\n";
    j += "  \"schema_version\": " + std::to_string(kSummarySchemaVersion) + ",\n";
    j += "  \"inputs\": {\"image\": " + json_string(summary.inputs.image) + ", \"image_sha256\": " +
         json_string(summary.inputs.image_sha256) + ", \"arguments\": [";
    // The separator goes before each argument but the first, which leaves no trailing comma;
    // without arguments the list is [].
    for (size_t i = 0; i < summary.inputs.arguments.size(); ++i) {
        j += (i ? ", " : "") + json_string(summary.inputs.arguments[i]);
    }
    j += "], \"script\": " + (summary.inputs.script.empty() ? std::string("null") : json_string(summary.inputs.script)) +
         "},\n";
    j += "  \"simulated_seconds\": " + seconds(simulated) + ",\n";
    j += "  \"core\": " + json_string(stats.core) + ",\n";
    j += "  \"wall_seconds\": " + seconds(summary.wall_seconds) + ",\n";
    // Simulated seconds per wall second: 2 s simulated in 0.5 s gives 4.000000. A wall time of
    // zero gives 0, since the division would yield an infinity or a NaN, which JSON has no number
    // for.
    j += "  \"speed\": " + seconds(summary.wall_seconds > 0 ? simulated / summary.wall_seconds : 0.0) + ",\n";
    j += "  \"stopped_on_fault\": " + std::string(summary.fault ? "true" : "false") + ",\n";
    // The fault text and the interruption are left out when they do not apply, so json_field
    // returns nullopt for them, while stopped_on_fault is present in either case.
    if (summary.fault) j += "  \"fault\": " + json_string(summary.fault_message) + ",\n";
    if (!summary.interrupted.empty()) j += "  \"interrupted\": " + json_string(summary.interrupted) + ",\n";
    // Unlike the optional fields above, halted_in is written as null when there was no halt;
    // halted_seconds then is absent, as its time would mean nothing.
    j += "  \"halted_in\": " + (summary.halted_in ? json_string(*summary.halted_in) : std::string("null")) + ",\n";
    if (summary.halted_in)
        j += "  \"halted_seconds\": " + seconds(static_cast<double>(summary.halted_when) * 1e-12) + ",\n";
    j += "  \"cycles\": " + u(stats.cycles) + ",\n";
    j += "  \"instructions\": " + u(stats.instructions) + ",\n";
    j += "  \"capture_cycles\": {";
    // `first` picks the separator before an entry and, after the loop, whether the closing bracket
    // gets a line of its own. An empty collection thus stays {} on one line. The issues and
    // presses below reuse it and must set it back to true.
    bool first = true;
    for (const auto& [view, handler] : summary.probe.capture_cycles_by_view) {
        const CycleFigures f = cycle_figures(handler.cycles);
        // A view that never ran has no figures.
        const auto figure = [&](uint64_t v) { return f.count ? u(v) : std::string("null"); };
        // The count stays a number even when it is 0; the three figures beside it then become
        // null, so a reader can tell "not measured" from a measured 0.
        j += std::string(first ? "\n" : ",\n") + "    " + json_string(view) + ": {\"count\": " + u(f.count) +
             ", \"min_cycles\": " + figure(f.min) + ", \"median_cycles\": " + figure(f.median) +
             ", \"max_cycles\": " + figure(f.max) + "}";
        first = false;
    }
    j += std::string(first ? "" : "\n  ") + "},\n";
    j += "  \"last_capture_cycle_seconds\": " + seconds(static_cast<double>(summary.probe.last_capture_cycle) * 1e-12) + ",\n";
    j += "  \"panel\": {\n";
    j += "    \"bytes\": " + u(panel.bytes_received()) + ",\n";
    j += "    \"command_bytes\": " + u(panel.commands_received()) + ",\n";
    j += "    \"data_bytes\": " + u(panel.data_received()) + ",\n";
    j += "    \"display_lit\": " + std::string(panel.lit() ? "true" : "false") + ",\n";
    j += "    \"timing_faults\": " + u(panel.issue_count(IssueKind::Timing)) + ",\n";
    j += "    \"framing_warnings\": " + u(panel.issue_count(IssueKind::Framing)) + ",\n";
    j += "    \"protocol_warnings\": " + u(panel.issue_count(IssueKind::Protocol)) + ",\n";
    j += "    \"notes\": " + u(panel.issue_count(IssueKind::Note)) + ",\n";
    j += "    \"run_ended_mid_transfer\": " + std::string(panel.ended_mid_transfer() ? "true" : "false") + ",\n";
    j += "    \"issues\": [";
    first = true;
    for (const PanelIssue& issue : panel.issues()) {
        char when[32];
        // Nine decimals here, against six elsewhere, keep nanoseconds apart: 1,234,567 ps is
        // written as 0.000001235, where six decimals would leave 0.000001.
        std::snprintf(when, sizeof when, "%.9f", static_cast<double>(issue.when) * 1e-12);
        // The kind's name goes between the quotes unescaped, so issue_kind_name must return text
        // without quotes, backslashes or control characters. The issue's text is free and passes
        // through json_string.
        j += std::string(first ? "\n" : ",\n") + "      {\"kind\": \"" + issue_kind_name(issue.kind) +
             "\", \"seconds\": " + when + ", \"text\": " + json_string(issue.text) + "}";
        first = false;
    }
    j += std::string(first ? "" : "\n    ") + "]\n";
    j += "  },\n";
    // The gap is scaled by 1e-6 because it is given in microseconds, not seconds: 2,500,000 ps
    // becomes 2.500000.
    j += "  \"generator\": {\"steps\": " + u(summary.probe.generator_steps) +
         ", \"longest_gap_us\": " + seconds(static_cast<double>(summary.probe.longest_generator_gap) * 1e-6) +
         ", \"last_step_seconds\": " + seconds(static_cast<double>(summary.probe.last_generator_step) * 1e-12) + "},\n";
    j += "  \"presses\": [";
    first = true;
    // A moment that did not come about is null, not 0, which would read as the very start of the
    // run.
    const auto when = [&](const std::optional<Picos>& t) {
        return t ? seconds(static_cast<double>(*t) * 1e-12) : std::string("null");
    };
    for (const PressRecord& p : summary.presses) {
        j += std::string(first ? "\n" : ",\n") + "    {\"button\": " + json_string(p.button) +
             ", \"seconds\": " + when(p.at) + ", \"held_seconds\": " + when(p.held) +
             ", \"acted\": " + (p.acted ? "true" : "false") + ", \"handled_seconds\": " + when(p.handled) +
             ", \"reread_seconds\": " + when(p.reread) + ", \"later_handlings\": " + std::to_string(p.later_handlings) +
             ", \"why\": " + (p.why.empty() ? std::string("null") : json_string(p.why)) + "}";
        first = false;
    }
    j += std::string(first ? "" : "\n  ") + "],\n";
    j += "  \"press_count\": " + u(summary.press_count) + ",\n";
    // The last field, hence no comma after it; one added below must bring the comma here.
    j += "  \"peak_stack_bytes\": " + u(stats.peak_stack_bytes) + "\n";
    j += "}\n";
    return j;
}

namespace {

// A reader of the JSON this program writes (and any other well-formed JSON):
// walks the document and picks out one field.
class JsonWalker {
public:
    explicit JsonWalker(const std::string& text) : text_(text) {}

    // Finds `path` (split at dots) from the value at the current position.
    std::optional<std::string> find(const std::vector<std::string>& path, size_t depth) {
        // On entry `depth` parts of the path have been matched and the position is at the value
        // they lead to. For "panel.bytes" the document is depth 0, the panel object depth 1 and
        // the number depth 2, where the search ends.
        space();
        if (at_ >= text_.size()) return std::nullopt;
        if (depth == path.size()) {
            if (text_[at_] == '{' || text_[at_] == '[') return std::nullopt;
            // The scalar is cut out of the text as written: a string keeps its quotes and escapes,
            // and 1.500000 keeps its zeros.
            const size_t start = at_;
            if (!skip_value()) return std::nullopt;
            return text_.substr(start, at_ - start);
        }
        if (text_[at_] != '{') return std::nullopt;
        ++at_;
        for (;;) {
            space();
            if (at_ < text_.size() && text_[at_] == '}') return std::nullopt;
            const auto key = string();
            space();
            if (!key || at_ >= text_.size() || text_[at_] != ':') return std::nullopt;
            ++at_;
            // The first key that matches decides. If its value does not hold the rest of the path
            // the whole search fails; later keys of this object are not tried.
            if (*key == path[depth]) return find(path, depth + 1);
            if (!skip_value()) return std::nullopt;
            space();
            if (at_ < text_.size() && text_[at_] == ',') {
                ++at_;
            } else {
                return std::nullopt;
            }
        }
    }

private:
    // The cast matters: std::isspace is undefined for a negative char other than EOF, which a byte
    // of a UTF-8 character can be.
    void space() {
        while (at_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[at_]))) ++at_;
    }
    std::optional<std::string> string() {
        if (at_ >= text_.size() || text_[at_] != '"') return std::nullopt;
        std::string out;
        for (++at_; at_ < text_.size() && text_[at_] != '"'; ++at_) {
            // Stepping over the backslash keeps an escaped quote from ending the string. The
            // character after it is taken as it stands.
            if (text_[at_] == '\\') ++at_;
            if (at_ < text_.size()) out += text_[at_];
        }
        if (at_ >= text_.size()) return std::nullopt;
        ++at_;
        return out;
    }
    // Moves past one value of any kind, nested ones by recursion, and returns false where the text
    // breaks off or a separator is missing. On false the position is somewhere inside the value,
    // so callers give up.
    bool skip_value() {
        space();
        if (at_ >= text_.size()) return false;
        const char c = text_[at_];
        if (c == '"') return string().has_value();
        if (c == '{' || c == '[') {
            const char close = c == '{' ? '}' : ']';
            ++at_;
            space();
            if (at_ < text_.size() && text_[at_] == close) return ++at_, true;
            for (;;) {
                if (c == '{') {
                    if (!string()) return false;
                    space();
                    if (at_ >= text_.size() || text_[at_] != ':') return false;
                    ++at_;
                }
                if (!skip_value()) return false;
                space();
                if (at_ < text_.size() && text_[at_] == ',') {
                    ++at_;
                    // string() does not skip white space itself, so the position must be on the
                    // next key's quote before the loop comes round.
                    space();
                } else if (at_ < text_.size() && text_[at_] == close) {
                    return ++at_, true;
                } else {
                    return false;
                }
            }
        }
        // A number, true, false or null is taken as the run of characters up to a delimiter,
        // without a look at its spelling. An empty run, as after the colon in {"a":}, is a
        // failure.
        const size_t start = at_;
        while (at_ < text_.size() && !std::isspace(static_cast<unsigned char>(text_[at_])) && text_[at_] != ',' &&
               text_[at_] != '}' && text_[at_] != ']') {
            ++at_;
        }
        return at_ > start;
    }

    const std::string& text_;
    size_t at_ = 0;
};

}  // namespace

// Each dot separates, so a key that itself contains a dot cannot be reached. An empty path has one
// empty part and looks for the key "".
std::optional<std::string> json_field(const std::string& json, const std::string& dotted) {
    std::vector<std::string> path;
    size_t start = 0;
    for (size_t dot; (dot = dotted.find('.', start)) != std::string::npos; start = dot + 1) {
        path.push_back(dotted.substr(start, dot - start));
    }
    path.push_back(dotted.substr(start));
    return JsonWalker(json).find(path, 0);
}

std::string file_sha256(const std::string& path) {
    std::vector<unsigned char> bytes;
    std::string error;
    // An empty file that read_file accepts is still hashed, as one block of padding, so "" stands
    // for a failed read alone.
    if (!read_file(path, bytes, error)) return "";
    static constexpr uint32_t k[64] = {
        0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
        0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
        0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
        0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
        0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
        0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
        0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
        0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};
    uint32_t h[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    // The length must be taken before the padding grows `bytes`.
    const uint64_t bits = static_cast<uint64_t>(bytes.size()) * 8;
    // A 0x80 byte, zeros up to 56 modulo 64, then the length in bits as 8 bytes, highest first,
    // fill whole blocks. A 3-byte file takes 52 zeros and one block; a 56-byte file has no room
    // left for the length and takes two.
    bytes.push_back(0x80);
    while (bytes.size() % 64 != 56) bytes.push_back(0);
    for (int i = 7; i >= 0; --i) bytes.push_back(static_cast<unsigned char>(bits >> (8 * i)));
    // `n` must be 1 to 31, since a shift by 32 is undefined; the calls below use 2 to 25.
    const auto rotr = [](uint32_t x, int n) { return (x >> n) | (x << (32 - n)); };
    for (size_t block = 0; block < bytes.size(); block += 64) {
        uint32_t w[64];
        for (int i = 0; i < 16; ++i) {
            const unsigned char* p = &bytes[block + 4 * i];
            // Words are big-endian whatever the host: bytes 61 62 63 80 give 0x61626380.
            w[i] = uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
        }
        for (int i = 16; i < 64; ++i) {
            const uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
            const uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
            w[i] = w[i - 16] + s0 + w[i - 7] + s1;
        }
        uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], hh = h[7];
        for (int i = 0; i < 64; ++i) {
            const uint32_t t1 = hh + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + k[i] + w[i];
            const uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
            // The shift runs from the last variable to the first, so each takes its neighbour's
            // old value; t1 and t2 are computed beforehand for the same reason.
            hh = g;
            g = f;
            f = e;
            e = d + t1;
            d = c;
            c = b;
            b = a;
            a = t1 + t2;
        }
        h[0] += a;
        h[1] += b;
        h[2] += c;
        h[3] += d;
        h[4] += e;
        h[5] += f;
        h[6] += g;
        h[7] += hh;
    }
    // Each snprintf writes 8 digits and a terminator that the next one overwrites; the last lands
    // in hex[64], hence 65 bytes.
    char hex[65];
    for (int i = 0; i < 8; ++i) std::snprintf(hex + 8 * i, 9, "%08x", h[i]);
    return std::string(hex, 64);
}

}  // namespace sim
