#include "output/vcd_writer.h"

#include <algorithm>
#include <iterator>

#include "board/wiring.h"

namespace sim {

namespace {

// Wire identifiers: one printable character per wire, in table order.
char wire_id(size_t index) { return static_cast<char>('!' + index); }

constexpr size_t kFlushBytes = 1 << 20;
// Changes held back while an output waits for its first level, at most.
constexpr size_t kMaxPendingBytes = 16 << 20;
// Measured in the sweep view, where the link is busiest: a few million
// edges per simulated second on the clock and data lines.
constexpr double kLinkBytesPerSecond = 31e6;
constexpr double kOtherBytesPerSecond = 0.2e6;

bool is_link(wiring::Role role) {
    return role == wiring::Role::PanelClock || role == wiring::Role::PanelData || role == wiring::Role::PanelDc;
}

}  // namespace

bool VcdWriter::is_wire(const std::string& name) {
    return std::any_of(std::begin(wiring::kPins), std::end(wiring::kPins),
                       [&](const wiring::PinWire& w) { return name == w.wire; });
}

std::string VcdWriter::wire_names() {
    std::string names;
    for (const wiring::PinWire& w : wiring::kPins) names.append(names.empty() ? "" : ", ").append(w.wire);
    return names;
}

double VcdWriter::expected_bytes(const VcdOptions& options, double seconds) {
    bool link = false;
    for (const wiring::PinWire& w : wiring::kPins)
        if (is_link(w.role) && (options.wires.empty() || std::count(options.wires.begin(), options.wires.end(), w.wire)))
            link = true;
    return seconds * (link ? kLinkBytesPerSecond : kOtherBytesPerSecond);
}

std::unique_ptr<VcdWriter> VcdWriter::open(const std::string& path, std::string& error, const VcdOptions& options) {
    auto file = AtomicFile::create(path, error);
    if (!file) return nullptr;
    std::unique_ptr<VcdWriter> vcd(new VcdWriter(std::move(file), options));
    std::string& b = vcd->buffer_;
    b += "$version scope-sim virtual board $end\n$timescale 1ps $end\n$scope module board $end\n";
    for (size_t i = 0; i < std::size(wiring::kPins); ++i)
        if (vcd->traced_[i]) b.append("$var wire 1 ").append(1, wire_id(i)).append(1, ' ').append(wiring::kPins[i].wire).append(" $end\n");
    b += "$upscope $end\n$enddefinitions $end\n";
    return vcd;
}

VcdWriter::VcdWriter(std::unique_ptr<AtomicFile> file, const VcdOptions& options)
    : file_(std::move(file)), options_(options) {
    for (const wiring::PinWire& w : wiring::kPins) {
        traced_.push_back(options.wires.empty() || std::count(options.wires.begin(), options.wires.end(), w.wire));
        // Outputs are undriven until the firmware sets them up; the button
        // lines sit at their pull-up.
        level_.push_back(w.board_pull_up ? '1' : 'x');
    }
}

// The levels at the start of the window. Outputs not yet driven wait for
// their first level, the changes of the others held back meanwhile.
void VcdWriter::begin_window() {
    started_ = true;
    last_time_ = options_.from;
    initial_ = level_;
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
    for (size_t i = 0; i < traced_.size(); ++i)
        if (traced_[i]) buffer_.append(1, initial_[i]).append(1, wire_id(i)).append(1, '\n');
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
    const bool traced = traced_[index] && when >= options_.from && !(options_.to && when >= *options_.to);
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
    to.append(1, level ? '1' : '0').append(1, wire_id(index)).append(1, '\n');
    if (!dumped_ && pending_.size() >= kMaxPendingBytes) write_dump();  // the undriven stay x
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
