#include "output/vcd_writer.h"

#include <cerrno>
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
    std::fprintf(file, "$upscope $end\n$enddefinitions $end\n#0\n$dumpvars\n");
    for (size_t i = 0; i < std::size(wiring::kPins); ++i) {
        // Outputs are undriven until the firmware sets them up; the button
        // lines sit at their pull-up.
        std::fprintf(file, "%c%c\n", wiring::kPins[i].board_pull_up ? '1' : 'x', wire_id(i));
    }
    std::fprintf(file, "$end\n");
    return std::unique_ptr<VcdWriter>(new VcdWriter(file));
}

VcdWriter::VcdWriter(FILE* file) : file_(file) {
    time_written_ = true;  // "#0" is in the header
}

VcdWriter::~VcdWriter() {
    if (file_) std::fclose(file_);
}

void VcdWriter::write_change(char id, bool level, Picos when) {
    if (when < last_time_) when = last_time_;
    if (!time_written_ || when != last_time_) {
        std::fprintf(file_, "#%llu\n", static_cast<unsigned long long>(when));
        last_time_ = when;
        time_written_ = true;
    }
    std::fprintf(file_, "%c%c\n", level ? '1' : '0', id);
}

void VcdWriter::pin_changed(Pin pin, bool level, Picos when) {
    if (!file_) return;
    const int index = wiring::pin_index(pin);
    if (index >= 0) write_change(wire_id(static_cast<size_t>(index)), level, when);
}

bool VcdWriter::finish(Picos end, std::string& error) {
    if (!file_) return true;
    if (end > last_time_) std::fprintf(file_, "#%llu\n", static_cast<unsigned long long>(end));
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
