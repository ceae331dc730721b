#include "output/vcd_writer.h"

#include <cerrno>
#include <cstring>

namespace sim {

const std::vector<VcdWriter::Wire>& VcdWriter::wires() {
    static const std::vector<Wire> kWires = {
        {{'A', 6}, "PA6_DC", '!', false},   {{'A', 15}, "PA15_SCK", '"', false},
        {{'B', 3}, "PB3_MOSI", '#', false}, {{'A', 7}, "PA7_RES", '$', false},
        {{'A', 1}, "PA1_PWM", '%', false},  {{'B', 0}, "PB0_OK", '&', true},
        {{'B', 1}, "PB1_L", '\'', true},    {{'A', 8}, "PA8_R", '(', true},
        {{'A', 11}, "PA11_U", ')', true},   {{'C', 6}, "PC6_D", '*', true},
    };
    return kWires;
}

std::unique_ptr<VcdWriter> VcdWriter::open(const std::string& path, std::vector<LineChange> buttons,
                                           std::string& error) {
    FILE* file = std::fopen(path.c_str(), "w");
    if (!file) {
        error = "cannot write '" + path + "': " + std::strerror(errno);
        return nullptr;
    }
    std::fprintf(file, "$version scope-sim virtual board $end\n$timescale 1ps $end\n$scope module board $end\n");
    for (const Wire& wire : wires()) std::fprintf(file, "$var wire 1 %c %s $end\n", wire.id, wire.name.c_str());
    std::fprintf(file, "$upscope $end\n$enddefinitions $end\n#0\n$dumpvars\n");
    for (const Wire& wire : wires()) {
        // Outputs are undriven until the firmware sets them up; the button
        // lines sit at their pull-up.
        std::fprintf(file, "%c%c\n", wire.button ? '1' : 'x', wire.id);
    }
    std::fprintf(file, "$end\n");
    return std::unique_ptr<VcdWriter>(new VcdWriter(file, std::move(buttons)));
}

VcdWriter::VcdWriter(FILE* file, std::vector<LineChange> buttons) : file_(file), buttons_(std::move(buttons)) {
    time_written_ = true;  // "#0" is in the header
}

VcdWriter::~VcdWriter() {
    if (file_) std::fclose(file_);
}

void VcdWriter::write_change(const Wire& wire, bool level, Picos when) {
    if (when < last_time_) when = last_time_;
    if (!time_written_ || when != last_time_) {
        std::fprintf(file_, "#%llu\n", static_cast<unsigned long long>(when));
        last_time_ = when;
        time_written_ = true;
    }
    std::fprintf(file_, "%c%c\n", level ? '1' : '0', wire.id);
}

void VcdWriter::pin_changed(Pin pin, bool level, Picos when) {
    if (!file_) return;
    while (next_button_ < buttons_.size() && buttons_[next_button_].when <= when) {
        const LineChange& change = buttons_[next_button_++];
        for (const Wire& wire : wires()) {
            if (wire.pin == change.pin) write_change(wire, change.level, change.when);
        }
    }
    for (const Wire& wire : wires()) {
        if (wire.pin == pin) {
            write_change(wire, level, when);
            return;
        }
    }
}

bool VcdWriter::finish(Picos end, std::string& error) {
    if (!file_) return true;
    while (next_button_ < buttons_.size() && buttons_[next_button_].when <= end) {
        const LineChange& change = buttons_[next_button_++];
        for (const Wire& wire : wires()) {
            if (wire.pin == change.pin) write_change(wire, change.level, change.when);
        }
    }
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
