// scope-sim --serve: the board on its own thread behind the front panel
// server, until SIGINT, SIGTERM or SIGHUP.
#pragma once

#include <ostream>
#include <string>

#include "app/run_options.h"

namespace sim::web {

// Prints the page's address on `out` ("front panel: http://..."), errors on
// `err`. Exit status as run_session's: 2 when the image cannot be loaded or
// the address cannot be bound, 128 + the signal that ended it (SIGINT,
// SIGTERM or SIGHUP: the usual way out), 1 when it ended otherwise after the
// board stopped on a fault, else 0.
int serve_front_panel(const RunOptions& options, const std::string& elf, std::ostream& out, std::ostream& err);

}  // namespace sim::web
