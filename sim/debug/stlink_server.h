// The virtual ST-Link on a TCP port (openocd's TCP backend of its ST-Link
// driver connects to 127.0.0.1:7184 by default): one probe at a time, the
// others turned away. While a probe is attached it controls the core
// through the debug registers: the core runs while DHCSR says so, paced to
// real time (see StlinkOptions::pace), and stands still while halted, but
// for a flash operation in progress, which takes its time. Without a probe
// the board runs as it would without the server.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "debug/stlink_probe.h"
#include "debug_target.h"
#include "machine.h"

namespace sim::stlink {

struct StlinkOptions {
    std::string host = "127.0.0.1";
    uint16_t port = 7184;  // 0: any free port (see port())
    // Hold the board at the reset vector until the first probe attaches.
    bool wait_for_probe = true;
    std::function<Picos()> now;                // the board's virtual time
    std::function<RunResult(Picos)> run_free;  // runs the board with no probe attached
    // Pacing while time moves under a probe: pace_start(now) when it starts
    // to move (a resume, a flash operation), then pace(now, step) says how
    // far it may have got by now (at most `step` further). Unset: unpaced.
    std::function<void(Picos)> pace_start;
    std::function<Picos(Picos now, Picos step)> pace;
    std::function<void(const std::string&)> on_fault;  // a fault while a probe is attached
    std::function<void(const std::string&)> on_note;   // a connection closed for bad input, and why
    // Asked between waits (every wait is short): true ends run_until() at
    // once, whatever the probe does (a stop signal).
    std::function<bool()> stop_requested;
    // A client that takes none of its replies for this long is dropped.
    std::chrono::milliseconds stall_timeout{10'000};
};

class StlinkServer {
public:
    // Listens; null with a one-line reason in `error` if the address cannot be had.
    static std::unique_ptr<StlinkServer> listen(DebugTarget& target, StlinkOptions options, std::string& error);
    ~StlinkServer();
    StlinkServer(const StlinkServer&) = delete;
    StlinkServer& operator=(const StlinkServer&) = delete;

    uint16_t port() const { return port_; }
    int listen_fd() const { return listen_fd_; }
    bool attached() const { return client_fd_ >= 0; }
    // A connection waits to be let in.
    bool knocking() const;
    // The board waits for a first probe; no longer, once another debugger came first.
    bool waiting() const { return !attached_once_ && options_.wait_for_probe; }
    void stop_waiting() { options_.wait_for_probe = false; }

    // Runs the board to virtual time `until`: returns when it is reached,
    // when stop_requested() (time has not reached `until` then), or on a
    // fault with no probe attached (StopReason::Fault).
    // A run the image halted itself in comes back as soon as it is known.
    RunResult run_until(Picos until);

    // The run is over: the connection and the port close.
    void finish();

private:
    StlinkServer(DebugTarget& target, StlinkOptions options, int listen_fd, uint16_t port);
    void admit();
    void drop();
    // Waits up to `timeout_ms` (-1: a short while) for the client and
    // serves it; false when a stop is requested.
    bool serve(int timeout_ms);
    void receive();
    void flush();
    bool stopping() const { return options_.stop_requested && options_.stop_requested(); }
    void fault(const DebugHalt& halt);

    DebugTarget& target_;
    StlinkOptions options_;
    int listen_fd_ = -1;
    uint16_t port_ = 0;
    int client_fd_ = -1;
    std::unique_ptr<ProbeConnection> connection_;
    std::string out_;  // replies not yet taken by the socket
    std::optional<std::chrono::steady_clock::time_point> stalled_since_;
    bool attached_once_ = false;
    bool moving_ = false;  // time moves under the probe (pacing started)
    std::string fault_told_;
};

}  // namespace sim::stlink
