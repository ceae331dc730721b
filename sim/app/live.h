// Live mode: the glass in the terminal, redrawn in place as the panel
// changes, paced to real time, with the buttons on the keyboard (see keys.h).
#pragma once

#include <string>

#include "app/run_options.h"
#include "board/board.h"

namespace sim {

// True when live mode can run: its input and output are terminals. Else
// `error` says why (one line).
bool live_terminal_ready(std::string& error);

// Runs until q or Ctrl-C (or the end of --run when it is given), then writes
// the outputs asked for. The terminal is put back as it was on every way out.
// Exit status as for a batch run.
int run_live(const RunOptions& options, Board& board, const std::string& image);

}  // namespace sim
