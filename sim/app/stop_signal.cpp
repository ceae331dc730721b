#include "app/stop_signal.h"

#include <atomic>
#include <csignal>

#include "output/atomic_file.h"

namespace sim {
namespace {

volatile std::sig_atomic_t g_signal = 0;
std::atomic<void (*)()> g_cleanup{nullptr};

// Ends the program as `signal` does by default, leaving nothing behind.
void end_as(int signal) {
    remove_temporary_files();
    if (void (*cleanup)() = g_cleanup.load()) cleanup();
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(signal, &action, nullptr);
    // Delivered with the default action once this handler returns (the
    // signal is blocked while it runs).
    raise(signal);
}

void on_stop(int signal) {
    if (g_signal != 0) {
        end_as(signal);  // the second one: at once
        return;
    }
    g_signal = signal;
}

void on_fatal(int signal) { end_as(signal); }

void handle(int signal, void (*handler)(int), bool unless_ignored) {
    struct sigaction old {};
    sigaction(signal, nullptr, &old);
    if (unless_ignored && old.sa_handler == SIG_IGN) return;
    // A handler set already (the sanitizers' for faults) is left in place.
    if (handler == on_fatal && old.sa_handler != SIG_DFL) return;
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    // No SA_RESTART: a blocking call returns EINTR and its loop looks at the flag.
    action.sa_flags = 0;
    sigaction(signal, &action, nullptr);
}

}  // namespace

void install_stop_handlers() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, nullptr);
    handle(SIGINT, on_stop, false);
    handle(SIGTERM, on_stop, false);
    handle(SIGHUP, on_stop, true);
    for (const int signal : {SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU, SIGXFSZ, SIGIO, SIGPWR,
                             SIGSTKFLT, SIGSYS, SIGTRAP, SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL}) {
        handle(signal, on_fatal, true);
    }
}

int stop_signal() { return g_signal; }

void clear_stop_signal() { g_signal = 0; }

const char* stop_signal_name(int signal) {
    switch (signal) {
        case SIGINT: return "SIGINT";
        case SIGTERM: return "SIGTERM";
        case SIGHUP: return "SIGHUP";
        default: return "a signal";
    }
}

void set_fatal_cleanup(void (*cleanup)()) { g_cleanup = cleanup; }

}  // namespace sim
