// A value change dump of the board's digital lines: every pin of the board's
// wiring table (the panel link, the generator output and the button lines),
// one 1-bit wire per pin under its wiring name (PA15_SCK, ...). Timescale
// 1 ps, the machine's own time unit. Written as the run goes, so a long run
// needs no memory. An output's initial value is the level the firmware first
// drives it to (x if it never does), so that no tool reads the set-up of a
// pin as an edge.
#pragma once

#include <array>
#include <cstdio>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "board/wiring.h"
#include "machine.h"

namespace sim {

class VcdWriter : public PinObserver {
public:
    // Opens the file and writes the header; nullptr and `error` on failure.
    static std::unique_ptr<VcdWriter> open(const std::string& path, std::string& error);
    ~VcdWriter() override;

    void pin_changed(Pin pin, bool level, Picos when) override;

    // Writes what is left up to `end` and closes the file.
    bool finish(Picos end, std::string& error);

private:
    explicit VcdWriter(FILE* file);
    void write_change(char id, bool level, Picos when);
    void write_initial_values();
    void flush_body();

    static constexpr size_t kFlushBytes = 1 << 16;
    static constexpr size_t kMaxPendingBytes = 16 << 20;
    FILE* file_;
    std::array<char, std::size(wiring::kPins)> initial_{};  // '0', '1', or 0: not yet driven
    bool initial_written_ = false;
    std::string body_;
    Picos last_time_ = 0;
    bool time_written_ = false;
};

}  // namespace sim
