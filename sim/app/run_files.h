// The files one run reads and writes, checked before it starts: every output
// can be written, and no output is the same file as an input (the image, a
// WAV file, the scenario file, a scenario's expected pictures) or as another
// output (the pictures a failed expectation writes beside its own included;
// with --update the expected pictures are outputs). Files are compared by device and inode (a name not yet made by its
// folder's and its own name), so "x", "./x" and a link to x are one file.
// Devices and pipes are streams, not files: they may be named twice.
#pragma once

#include <string>

#include "app/run_options.h"

namespace sim {

// `elf`: the image's path, empty when the run has none. On the first problem
// returns false with a one-line reason in `error`.
bool check_run_files(const RunOptions& options, const std::string& elf, std::string& error);

// "roll.pbm" -> "roll.actual": where a failed expectation of that picture
// writes the glass (the caller adds ".pbm" and ".png").
std::string actual_stem(const std::string& expected);

}  // namespace sim
