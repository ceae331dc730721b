#include "output/vcd_writer.h"

#include <algorithm>
#include <cstdio>
#include <iterator>

#include "board/wiring.h"
#include "output/text.h"

namespace sim {

namespace {

constexpr size_t kFlushBytes = 1 << 20;
// Changes held back while an output waits for its first level, at most.
constexpr size_t kMaxPendingBytes = 16 << 20;
// Measured in the sweep view, where the link is busiest: a few million
// edges per simulated second on the clock and data lines; an input changes
// at every sample (about 46,000 a second).
constexpr double kLinkBytesPerSecond = 31e6;
constexpr double kInputBytesPerSecond = 1.2e6;
constexpr double kOtherBytesPerSecond = 0.2e6;

// Every wire of the trace in the order of its scopes: a pin (`pin` its index
// in the wiring table) or an analog input (`input` its index).
struct Wire {
    const char* name;
    const char* part;
    char id;
    int pin = -1, input = -1;
};

const std::vector<Wire>& wires() {
    static const std::vector<Wire> all = [] {
        std::vector<Wire> w;
        // Identifiers: one printable character per wire, pins in table order, then the inputs.
        for (const char* part : {"link", "buttons", "generator"})
            for (size_t i = 0; i < std::size(wiring::kPins); ++i)
                if (std::string(wiring::part_of(wiring::kPins[i].role)) == part)
                    w.push_back({wiring::kPins[i].wire, part, static_cast<char>('!' + i), static_cast<int>(i), -1});
        for (size_t i = 0; i < std::size(wiring::kInputs); ++i)
            w.push_back({wiring::kInputs[i].wire, "inputs", static_cast<char>('!' + std::size(wiring::kPins) + i), -1,
                         static_cast<int>(i)});
        return w;
    }();
    return all;
}

bool chosen(const VcdOptions& options, const char* name) {
    return options.wires.empty() || std::count(options.wires.begin(), options.wires.end(), name);
}

int input_index(int channel) {
    for (size_t i = 0; i < std::size(wiring::kInputs); ++i)
        if (wiring::kInputs[i].channel == channel) return static_cast<int>(i);
    return -1;
}

// A real value as the trace writes it: "r" and the volts to the microvolt.
std::string real_value(double volts) {
    char text[40];
    std::snprintf(text, sizeof text, "r%.6g", volts);
    return text;
}

}  // namespace

bool VcdWriter::is_wire(const std::string& name) {
    return std::any_of(wires().begin(), wires().end(), [&](const Wire& w) { return name == w.name; });
}

std::string VcdWriter::wire_names() {
    std::string names;
    for (const Wire& w : wires()) names.append(names.empty() ? "" : ", ").append(w.name);
    return names;
}

double VcdWriter::expected_bytes(const VcdOptions& options, double seconds) {
    double rate = kOtherBytesPerSecond;
    bool link = false;
    for (const Wire& w : wires()) {
        if (!chosen(options, w.name)) continue;
        if (w.input >= 0) rate += kInputBytesPerSecond;
        link = link || std::string(w.part) == "link";
    }
    return seconds * (link ? kLinkBytesPerSecond : rate);
}

std::unique_ptr<VcdWriter> VcdWriter::open(const std::string& path, std::string& error, const VcdOptions& options) {
    auto file = AtomicFile::create(path, error);
    if (!file) return nullptr;
    std::unique_ptr<VcdWriter> vcd(new VcdWriter(std::move(file), options));
    std::string& b = vcd->buffer_;
    b += "$version scope-sim virtual board $end\n$timescale 1ps $end\n$scope module board $end\n";
    const char* open_part = nullptr;
    for (const Wire& w : wires()) {
        if (!chosen(options, w.name)) continue;
        if (open_part != w.part) {
            if (open_part) b += "$upscope $end\n";
            b.append("$scope module ").append(w.part).append(" $end\n");
            open_part = w.part;
        }
        b.append(w.input >= 0 ? "$var real 64 " : "$var wire 1 ").append(1, w.id).append(1, ' ').append(w.name).append(" $end\n");
    }
    if (open_part) b += "$upscope $end\n";
    b += "$upscope $end\n$enddefinitions $end\n";
    return vcd;
}

std::string VcdWriter::gtkw_text(const std::string& vcd_path, const VcdOptions& options) {
    // GTKWave's trace flags: 0x28 binary, right-justified; 0x8000 an analog
    // step (with 0x20 right-justified); 0x800200 and 0x1000200 a group's
    // first and last blank row.
    std::string t = "[*] GTKWave save file of scope-sim: the board's parts as groups\n";
    // The trace's name goes in quotes on a line of its own: one that a quote,
    // a control character or a byte that is not UTF-8 would break is left
    // out (GTKWave then takes the trace named on its command line).
    if (vcd_path.find('"') == std::string::npos && printable(vcd_path) == vcd_path) {
        t += "[dumpfile] \"" + vcd_path + "\"\n";
    }
    t += "[timestart] " + std::to_string(options.from) + "\n";
    const char* open_part = nullptr;
    for (const Wire& w : wires()) {
        if (!chosen(options, w.name)) continue;
        if (open_part != w.part) {
            if (open_part) t += "@1000200\n-" + std::string(open_part) + "\n";
            t += "@800200\n-" + std::string(w.part) + "\n";
            open_part = w.part;
        }
        t += std::string(w.input >= 0 ? "@8020\n" : "@28\n") + "board." + w.part + "." + w.name + "\n";
    }
    if (open_part) t += "@1000200\n-" + std::string(open_part) + "\n";
    return t;
}

VcdWriter::VcdWriter(std::unique_ptr<AtomicFile> file, const VcdOptions& options)
    : file_(std::move(file)), options_(options) {
    for (const wiring::PinWire& w : wiring::kPins) {
        traced_.push_back(chosen(options, w.wire));
        // Outputs are undriven until the firmware sets them up; the button
        // lines sit at their pull-up.
        level_.push_back(w.board_pull_up ? '1' : 'x');
    }
    for (const wiring::AnalogWire& w : wiring::kInputs) {
        input_traced_.push_back(chosen(options, w.wire));
        input_value_.push_back(real_value(0));  // no source yet: 0 V
    }
}

// The levels at the start of the window. Outputs not yet driven wait for
// their first level, the changes of the others held back meanwhile.
void VcdWriter::begin_window() {
    started_ = true;
    last_time_ = options_.from;
    initial_ = level_;
    initial_inputs_ = input_value_;
    if (all_initial_known()) write_dump();
}

bool VcdWriter::all_initial_known() const {
    for (size_t i = 0; i < traced_.size(); ++i)
        if (traced_[i] && initial_[i] == 'x') return false;
    return true;
}

void VcdWriter::write_dump() {
    dumped_ = true;
    buffer_.append(1, '#').append(std::to_string(options_.from)).append("\n$dumpvars\n");
    for (const Wire& w : wires()) {
        if (w.pin >= 0 && traced_[static_cast<size_t>(w.pin)]) {
            buffer_.append(1, initial_[static_cast<size_t>(w.pin)]).append(1, w.id).append(1, '\n');
        } else if (w.input >= 0 && input_traced_[static_cast<size_t>(w.input)]) {
            buffer_.append(initial_inputs_[static_cast<size_t>(w.input)]).append(1, ' ').append(1, w.id).append(1, '\n');
        }
    }
    buffer_.append("$end\n").append(pending_);
    pending_.clear();
}

void VcdWriter::write_time(std::string& to, Picos when) {
    if (when == last_time_) return;
    to.append(1, '#').append(std::to_string(when)).append(1, '\n');
    last_time_ = when;
}

bool VcdWriter::watches(Pin pin) const { return wiring::pin_index(pin) >= 0; }

void VcdWriter::pin_changed(Pin pin, bool level, Picos when) {
    const int found = wiring::pin_index(pin);
    if (found < 0 || failed()) return;
    const size_t index = static_cast<size_t>(found);
    const bool traced = traced_[index] && in_window(when);
    if (traced && !started_) begin_window();  // the levels before this change
    level_[index] = level ? '1' : '0';
    if (!traced) return;
    if (!dumped_ && initial_[index] == 'x') {
        initial_[index] = level_[index];
        if (all_initial_known()) write_dump();
        return;
    }
    std::string& to = dumped_ ? buffer_ : pending_;
    write_time(to, std::max(when, last_time_));
    to.append(1, level ? '1' : '0').append(1, static_cast<char>('!' + index)).append(1, '\n');
    if (!dumped_ && pending_.size() >= kMaxPendingBytes) write_dump();  // the undriven stay x
    if (buffer_.size() >= kFlushBytes) flush();
}

void VcdWriter::input_sampled(int channel, Picos when, double volts) {
    const int found = input_index(channel);
    if (found < 0 || failed()) return;
    const size_t index = static_cast<size_t>(found);
    std::string value = real_value(volts);
    if (value == input_value_[index]) return;  // a trace holds its value until it changes
    const bool traced = input_traced_[index] && in_window(when);
    if (traced && !started_) begin_window();
    input_value_[index] = value;
    if (!traced) return;
    std::string& to = dumped_ ? buffer_ : pending_;
    write_time(to, std::max(when, last_time_));
    to.append(value).append(1, ' ').append(1, static_cast<char>('!' + std::size(wiring::kPins) + index)).append(1, '\n');
    if (!dumped_ && pending_.size() >= kMaxPendingBytes) write_dump();
    if (buffer_.size() >= kFlushBytes) flush();
}

void VcdWriter::flush() {
    if (failed() || buffer_.empty()) return;
    const uint64_t before = file_->size();
    if (!file_->write(buffer_, failure_)) {
        // Cut back to the last whole line that reached the file.
        const size_t written = static_cast<size_t>(file_->size() - before);
        const size_t line_end = buffer_.rfind('\n', written == 0 ? 0 : written - 1);
        file_->truncate_to(before + (line_end == std::string::npos || written == 0 ? 0 : line_end + 1));
    }
    buffer_.clear();
}

bool VcdWriter::finish(Picos end, std::string& error) {
    if (!file_) return true;
    if (options_.to) end = std::min(end, *options_.to);
    if (!failed()) {
        if (!started_ && end >= options_.from) begin_window();
        if (started_ && !dumped_) write_dump();
        if (started_ && end > last_time_) write_time(buffer_, end);
        flush();
    }
    const bool committed = file_->commit(error);
    file_.reset();
    if (failed()) {
        error = failure_;
        return false;
    }
    return committed;
}

}  // namespace sim
