#include "output/vcd_writer.h"

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <iterator>

#include "board/wiring.h"

namespace sim {

namespace {

// Wire identifiers: one printable character per wire, in table order.
char wire_id(size_t index) { return static_cast<char>('!' + index); }

}  // namespace

std::unique_ptr<VcdWriter> VcdWriter::open(const std::string& path, std::string& error) {
    FILE* file = std::fopen(path.c_str(), "w");
    if (!file) {
        error = "cannot write '" + path + "': " + std::strerror(errno);
        return nullptr;
    }
    std::fprintf(file, "$version scope-sim virtual board $end\n$timescale 1ps $end\n$scope module board $end\n");
    for (size_t i = 0; i < std::size(wiring::kPins); ++i)
        std::fprintf(file, "$var wire 1 %c %s $end\n", wire_id(i), wiring::kPins[i].wire);
    std::fprintf(file, "$upscope $end\n$enddefinitions $end\n");
    return std::unique_ptr<VcdWriter>(new VcdWriter(file));
}

VcdWriter::VcdWriter(FILE* file) : file_(file) {
    time_written_ = true;  // "#0" opens the initial values
    // The button lines sit at their pull-up; an output is undriven until the
    // firmware first drives it.
    for (size_t i = 0; i < std::size(wiring::kPins); ++i) {
        if (wiring::kPins[i].board_pull_up) initial_[i] = '1';
    }
}

VcdWriter::~VcdWriter() {
    if (file_) std::fclose(file_);
}

void VcdWriter::write_initial_values() {
    std::string head = "#0\n$dumpvars\n";
    for (size_t i = 0; i < std::size(wiring::kPins); ++i) {
        head += initial_[i] ? initial_[i] : 'x';
        head += wire_id(i);
        head += '\n';
    }
    head += "$end\n";
    std::fwrite(head.data(), 1, head.size(), file_);
    initial_written_ = true;
}

void VcdWriter::flush_body() {
    if (!initial_written_) write_initial_values();
    std::fwrite(body_.data(), 1, body_.size(), file_);
    body_.clear();
}

void VcdWriter::write_change(char id, bool level, Picos when) {
    if (when < last_time_) when = last_time_;
    if (!time_written_ || when != last_time_) {
        body_ += '#';
        body_ += std::to_string(when);
        body_ += '\n';
        last_time_ = when;
        time_written_ = true;
    }
    body_ += level ? '1' : '0';
    body_ += id;
    body_ += '\n';
    // Until every output has been driven the initial values are still open;
    // the body waits for them (up to a bound, then the undriven stay x).
    if (initial_written_ ? body_.size() >= kFlushBytes : body_.size() >= kMaxPendingBytes) flush_body();
}

void VcdWriter::pin_changed(Pin pin, bool level, Picos when) {
    if (!file_) return;
    const int index = wiring::pin_index(pin);
    if (index < 0) return;
    if (!initial_written_ && !initial_[index]) {
        // An output's first level is its value from the start: tools that read
        // x as 0 would otherwise see an edge where the firmware set the pin up.
        initial_[index] = level ? '1' : '0';
        bool all = true;
        for (char v : initial_) all = all && v;
        if (all) flush_body();
        return;
    }
    write_change(wire_id(static_cast<size_t>(index)), level, when);
}

bool VcdWriter::finish(Picos end, std::string& error) {
    if (!file_) return true;
    if (end > last_time_ || !initial_written_) {
        body_ += '#';
        body_ += std::to_string(std::max(end, last_time_));
        body_ += '\n';
    }
    flush_body();
    const bool ok = std::ferror(file_) == 0;
    const bool closed = std::fclose(file_) == 0;
    file_ = nullptr;
    if (!ok || !closed) {
        error = "writing the VCD file failed";
        return false;
    }
    return true;
}

}  // namespace sim
