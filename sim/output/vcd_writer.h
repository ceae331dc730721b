// A value change dump of the board's digital lines: the panel link, the
// generator output and the button lines, one 1-bit wire per pin, named
// after the pin and its use (PA15_SCK, ...). Timescale 1 ps, the machine's
// own time unit. Written as the run goes, so a long run needs no memory.
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "devices/buttons.h"
#include "machine.h"

namespace sim {

class VcdWriter : public PinObserver {
public:
    // Opens the file and writes the header; nullptr and `error` on failure.
    // `buttons`: the scheduled button line changes, written in time order
    // among the output pins' changes.
    static std::unique_ptr<VcdWriter> open(const std::string& path, std::vector<LineChange> buttons,
                                           std::string& error);
    ~VcdWriter() override;

    void pin_changed(Pin pin, bool level, Picos when) override;

    // Writes what is left up to `end` and closes the file.
    bool finish(Picos end, std::string& error);

    struct Wire {
        Pin pin;
        std::string name;
        char id;
        bool button;  // an input line with a pull-up, driven by the button schedule
    };
    static const std::vector<Wire>& wires();

private:
    explicit VcdWriter(FILE* file, std::vector<LineChange> buttons);
    void write_change(const Wire& wire, bool level, Picos when);

    FILE* file_;
    std::vector<LineChange> buttons_;
    size_t next_button_ = 0;
    Picos last_time_ = 0;
    bool time_written_ = false;
};

}  // namespace sim
