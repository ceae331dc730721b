// Signals, as every mode of the program takes them:
// - SIGINT (Ctrl-C), SIGTERM and SIGHUP end a run as a fault does: the run
//   stops at the next slice (also while it waits for gdb, or for a client
//   that does not read), the end-of-run outputs and the summary are written,
//   and the program exits with 128 + the signal's number. A second one ends
//   the program at once. A SIGHUP inherited as ignored (nohup) stays ignored.
// - Every other signal that ends the program (SIGQUIT, SIGUSR1, SIGALRM, an
//   abort, ...) still does, as that signal: first the temporary files of
//   outputs not yet in place are removed and the terminal is put back.
// - SIGPIPE is ignored: a write to a closed pipe fails (EPIPE) and is
//   reported as any failed write.
#pragma once

namespace sim {

void install_stop_handlers();
// The signal that asked the run to stop, 0 if none.
int stop_signal();
// Forgets a signal that was seen (a process that runs several sessions).
void clear_stop_signal();
// The signal's name for messages: "SIGINT", "SIGTERM", "SIGHUP".
const char* stop_signal_name(int signal);

// Called (from a signal handler: async-signal-safe only) before the program
// ends on a signal; live mode puts the terminal back with it. Null: none.
void set_fatal_cleanup(void (*cleanup)());

}  // namespace sim
