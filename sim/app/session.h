// One run of the virtual board as the command line asks for it: load the
// image, attach the panel, the signals, the buttons and the trace, run to
// each screenshot and to the end, and write the outputs.
#pragma once

#include <ostream>

#include "app/run_options.h"
#include "board/board.h"

namespace sim {

// Exit status: 0 the run completed, 1 the machine stopped on a fault,
// 2 the image or an output file could not be read or written.
// `out` gets terminal pictures, `err` one-line errors and the panel's issues.
int run_session(const RunOptions& options, const std::string& elf, std::ostream& out, std::ostream& err);

// The same on a board that is already assembled.
int run_board(const RunOptions& options, Board& board, std::ostream& out, std::ostream& err);

}  // namespace sim
