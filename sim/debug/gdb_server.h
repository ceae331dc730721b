// The gdb stub on a TCP port of 127.0.0.1: one client at a time, the others
// turned away; the target runs under the client's control (halts, steps,
// breakpoints) while the board's run goes on to its end.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "debug/gdb_stub.h"
#include "debug_target.h"
#include "machine.h"

namespace sim::gdb {

// The STM32G031's address space as gdb is to see it: flash and its alias at
// 0 (read-only to gdb), RAM, and the peripheral and system spaces (listed, or gdb refuses
// them by itself; holes in them still answer with an error).
std::vector<MemoryRegion> chip_memory_map();

struct ServerOptions {
    uint16_t port = 0;  // 0: any free port (see port())
    // Hold the target until a client attaches before the first instruction;
    // false: run at once and let a client attach (and halt it) later.
    bool wait_for_client = true;
    std::vector<MemoryRegion> memory_map;
    std::function<Picos()> now;             // the board's virtual time
    std::function<void(const TargetHalt&)> on_fault;  // a Fault halt, before the client hears of it
    // Asked between waits (every wait is short): true ends run_until() at
    // once, whatever the client does (a stop signal).
    std::function<bool()> stop_requested;
    // A client that takes none of what it is sent for this long is dropped
    // (the run goes on without it); `on_note` hears why, in one line.
    std::chrono::milliseconds stall_timeout{10'000};
    std::function<void(const std::string&)> on_note;
};

class GdbServer {
public:
    // Listens; null with a one-line reason in `error` if the port cannot be had.
    static std::unique_ptr<GdbServer> listen(DebugTarget& target, ServerOptions options, std::string& error);
    ~GdbServer();
    GdbServer(const GdbServer&) = delete;
    GdbServer& operator=(const GdbServer&) = delete;

    uint16_t port() const { return port_; }
    int listen_fd() const { return listen_fd_; }
    // The target no longer waits for a first client (another debugger came first).
    void stop_waiting() { options_.wait_for_client = false; }

    // Runs the board to virtual time `until` with the client in control of the
    // target: returns when that time is reached (also while a client holds the
    // target halted there), when the client ended the run (killed()), on a
    // fault no client is attached to see (StopReason::Fault), or as soon as
    // stop_requested() says so (before `until`, also while the target waits
    // for the first client or is halted).
    RunResult run_until(Picos until);
    bool killed() const { return killed_; }

    // The run is over: a client waiting for a stop hears that the program
    // exited; the connection and the port close.
    void finish();

private:
    GdbServer(DebugTarget& target, ServerOptions options, int listen_fd, uint16_t port);

    void attach(int fd);
    void drop_client();
    // Sends what the socket takes now, without waiting; false when the client
    // went away or stalled (it is dropped then).
    bool flush();
    // Sends the rest for at most `limit` (a last word before the connection closes).
    void flush_for(std::chrono::milliseconds limit);
    bool stopping() const { return options_.stop_requested && options_.stop_requested(); }
    void serve_halted();
    TargetHalt run_target(Picos until, std::string& from_client, bool& client_closed, bool& connection_waiting);

    DebugTarget& target_;
    ServerOptions options_;
    int listen_fd_ = -1;
    uint16_t port_ = 0;
    int client_fd_ = -1;
    std::unique_ptr<GdbStub> stub_;
    std::string out_;       // taken from the stub, not yet sent
    size_t out_sent_ = 0;   // ... of which this much went
    std::optional<std::chrono::steady_clock::time_point> stalled_since_;  // output waits, none taken since
    bool attached_once_ = false;
    bool killed_ = false;
};

}  // namespace sim::gdb
