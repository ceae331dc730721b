// The gdb stub on a TCP port of 127.0.0.1: one client at a time, the others
// turned away; the target runs under the client's control (halts, steps,
// breakpoints) while the board's run goes on to its end.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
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
    // target halted there), when the client ended the run (killed()), or on a
    // fault no client is attached to see (StopReason::Fault).
    RunResult run_until(Picos until);
    bool killed() const { return killed_; }

    // The run is over: a client waiting for a stop hears that the program
    // exited; the connection and the port close.
    void finish();

private:
    GdbServer(DebugTarget& target, ServerOptions options, int listen_fd, uint16_t port);

    void attach(int fd);
    void drop_client();
    void flush();
    bool serve_halted();
    TargetHalt run_target(Picos until, std::string& from_client, bool& client_closed, bool& connection_waiting);

    DebugTarget& target_;
    ServerOptions options_;
    int listen_fd_ = -1;
    uint16_t port_ = 0;
    int client_fd_ = -1;
    std::unique_ptr<GdbStub> stub_;
    bool attached_once_ = false;
    bool killed_ = false;
};

}  // namespace sim::gdb
