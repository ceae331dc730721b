// Ctrl-C (SIGINT) and SIGTERM end a run as a fault does: the run stops at the
// next slice, the end-of-run outputs and the summary are written, and the
// program exits with 128 + the signal's number. A second signal ends the
// program at once.
#pragma once

namespace sim {

void install_stop_handlers();
// The signal that asked the run to stop, 0 if none.
int stop_signal();
// Forgets a signal that was seen (a process that runs several sessions).
void clear_stop_signal();
// The signal's name for messages: "SIGINT", "SIGTERM".
const char* stop_signal_name(int signal);

}  // namespace sim
