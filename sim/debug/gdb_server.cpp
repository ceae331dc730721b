#include "debug/gdb_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

#include "chip.h"

namespace sim::gdb {
namespace {

using Clock = std::chrono::steady_clock;

// Every wait is at most this long, so that a stop request is seen soon.
constexpr int kPollMs = 100;
// While the target runs, the client's bytes kept for the stop at most (gdb
// sends none but the interrupt byte, which is seen beyond this too).
constexpr size_t kMaxBytesWhileRunning = 2 * kMaxPacket;
// The last word to a client that goes (W00, a kill's ack) waits no longer.
constexpr std::chrono::milliseconds kLastWord{1000};

int accept_connection(int listen_fd) {
    // Non-blocking: the stub never waits on a client that does not read.
    const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) return -1;
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// One client at a time: a second one is let in and shown the door at once.
void turn_away(int listen_fd) {
    const int fd = accept_connection(listen_fd);
    if (fd >= 0) ::close(fd);
}

}  // namespace

std::vector<MemoryRegion> chip_memory_map() {
    return {
        {0, kFlashSize, true},  // flash seen again at 0 (boot from main flash)
        {kFlashBase, kFlashSize, true},
        {kRamBase, kRamSize, false},
        {0x4000'0000u, 0x2000'0000u, false},  // APB, AHB and the IOPORT
        {0xE000'0000u, 0x0010'0000u, false},  // the private peripheral bus
    };
}

std::unique_ptr<GdbServer> GdbServer::listen(DebugTarget& target, ServerOptions options, std::string& error) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        error = std::string("gdb: cannot open a socket: ") + std::strerror(errno);
        return nullptr;
    }
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(options.port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 4) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        error = "gdb: cannot listen on 127.0.0.1:" + std::to_string(options.port) + ": " + std::strerror(errno);
        ::close(fd);
        return nullptr;
    }
    return std::unique_ptr<GdbServer>(new GdbServer(target, std::move(options), fd, ntohs(address.sin_port)));
}

GdbServer::GdbServer(DebugTarget& target, ServerOptions options, int listen_fd, uint16_t port)
    : target_(target), options_(std::move(options)), listen_fd_(listen_fd), port_(port) {}

GdbServer::~GdbServer() { finish(); }

void GdbServer::attach(int fd) {
    client_fd_ = fd;
    target_.attach_debugger(true);  // BKPT halts now
    stub_ = std::make_unique<GdbStub>(target_, options_.memory_map, options_.on_fault);
    attached_once_ = true;
}

void GdbServer::drop_client() {
    if (stub_) {
        stub_->release();
        target_.attach_debugger(false);
    }
    stub_.reset();
    if (client_fd_ >= 0) ::close(client_fd_);
    client_fd_ = -1;
    out_.clear();
    out_sent_ = 0;
    stalled_since_.reset();
}

bool GdbServer::flush() {
    while (stub_) {
        if (out_sent_ == out_.size()) {
            out_ = stub_->take_output();
            out_sent_ = 0;
            if (out_.empty()) {
                // Room again: answer what waited for it.
                stub_->resume_answering();
                out_ = stub_->take_output();
                if (out_.empty()) break;
            }
        }
        const ssize_t n = ::send(client_fd_, out_.data() + out_sent_, out_.size() - out_sent_, MSG_NOSIGNAL);
        if (n > 0) {
            out_sent_ += static_cast<size_t>(n);
            stalled_since_.reset();
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            const auto now = Clock::now();
            if (!stalled_since_) stalled_since_ = now;
            if (now - *stalled_since_ < options_.stall_timeout) return true;
            if (options_.on_note) {
                char seconds[32];
                std::snprintf(seconds, sizeof seconds, "%g", static_cast<double>(options_.stall_timeout.count()) / 1000);
                options_.on_note(std::string("gdb: the client took nothing of its replies for ") + seconds +
                                 " s: dropped; the run goes on without it");
            }
        }
        drop_client();  // the client went away or stalled: the run goes on without it
        return false;
    }
    out_.clear();
    out_sent_ = 0;
    stalled_since_.reset();
    return true;
}

void GdbServer::flush_for(std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (stub_ && flush() && out_sent_ < out_.size() && Clock::now() < deadline && !stopping()) {
        pollfd fds{client_fd_, POLLOUT, 0};
        ::poll(&fds, 1, kPollMs);
    }
}

void GdbServer::serve_halted() {
    // The client's packets only when the stub can take them; its replies as
    // the socket takes them.
    const bool reading = stub_->ready_for_input();
    const bool writing = out_sent_ < out_.size();
    pollfd fds[2] = {{client_fd_, static_cast<short>((reading ? POLLIN : 0) | (writing ? POLLOUT : 0)), 0},
                     {listen_fd_, POLLIN, 0}};
    if (::poll(fds, 2, kPollMs) <= 0) {
        if (writing) flush();  // a stall is noticed even without a wake
        return;
    }
    // The client first: one that has just left makes room for the one that
    // knocks, who is then let in rather than shown the door.
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
        char buffer[4096];
        const ssize_t n = ::recv(client_fd_, buffer, sizeof buffer, 0);
        if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) {
            drop_client();
            return;
        }
        if (n > 0) stub_->receive(std::string_view(buffer, static_cast<size_t>(n)));
    }
    if (stub_ && !flush()) return;
    if (fds[1].revents && client_fd_ >= 0) turn_away(listen_fd_);
}

TargetHalt GdbServer::run_target(Picos until, std::string& from_client, bool& client_closed, bool& connection_waiting) {
    std::atomic<bool> interrupt{false};
    int wake[2];
    if (::pipe2(wake, O_CLOEXEC) != 0) return target_.resume(until, interrupt);
    // The board must not wait on the socket while it runs: a watcher thread
    // does, and raises `interrupt` for the interrupt byte, a client leaving
    // or (with nobody attached) a client arriving.
    bool interrupt_dropped = false;
    std::thread watcher([&] {
        bool watch_listen = true;
        for (;;) {
            pollfd fds[3];
            nfds_t count = 0;
            fds[count++] = {wake[0], POLLIN, 0};
            int client = -1, listener = -1;
            if (client_fd_ >= 0 && !client_closed) {
                client = static_cast<int>(count);
                fds[count++] = {client_fd_, POLLIN, 0};
            }
            if (watch_listen) {
                listener = static_cast<int>(count);
                fds[count++] = {listen_fd_, POLLIN, 0};
            }
            if (::poll(fds, count, -1) < 0) {
                if (errno == EINTR) continue;
                interrupt = true;
                return;
            }
            if (fds[0].revents) return;
            if (client >= 0 && fds[client].revents) {
                char buffer[4096];
                const ssize_t n = ::recv(client_fd_, buffer, sizeof buffer, 0);
                if (n > 0) {
                    const size_t room = kMaxBytesWhileRunning - std::min(kMaxBytesWhileRunning, from_client.size());
                    const size_t kept = std::min(static_cast<size_t>(n), room);
                    from_client.append(buffer, kept);
                    if (std::memchr(buffer, '\x03', static_cast<size_t>(n))) {
                        interrupt = true;
                        // Past the bound, the interrupt byte is all that counts of them.
                        if (std::memchr(buffer + kept, '\x03', static_cast<size_t>(n) - kept)) interrupt_dropped = true;
                    }
                } else if (n == 0 || (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) {
                    client_closed = true;
                    interrupt = true;
                }
            }
            if (listener >= 0 && fds[listener].revents) {
                if (client_fd_ >= 0 && !client_closed) {
                    turn_away(listen_fd_);
                } else {
                    connection_waiting = true;
                    watch_listen = false;
                    interrupt = true;
                }
            }
        }
    });
    TargetHalt halt{HaltReason::Fault, 0, "the board threw"};
    try {
        halt = target_.resume(until, interrupt);
    } catch (const std::exception& e) {
        halt.message = e.what();
    }
    while (::write(wake[1], "x", 1) < 0 && errno == EINTR) {
    }
    watcher.join();
    if (interrupt_dropped) from_client += '\x03';
    ::close(wake[0]);
    ::close(wake[1]);
    return halt;
}

RunResult GdbServer::run_until(Picos until) {
    while (!killed_) {
        if (stopping()) return {};
        if (client_fd_ < 0) {
            if (listen_fd_ < 0) return {StopReason::Fault, "gdb: the stub is closed"};
            if (!attached_once_ && options_.wait_for_client) {
                // Held at the reset vector until the first client comes.
                pollfd fds[1] = {{listen_fd_, POLLIN, 0}};
                if (::poll(fds, 1, kPollMs) > 0) {
                    const int fd = accept_connection(listen_fd_);
                    if (fd >= 0) attach(fd);
                }
                continue;
            }
            std::string bytes;
            bool closed = false, waiting = false;
            const TargetHalt halt = run_target(until, bytes, closed, waiting);
            if (halt.reason == HaltReason::Fault) return {StopReason::Fault, halt.message};
            if (waiting) {
                // A client attaching halts the target, as a probe does.
                const int fd = accept_connection(listen_fd_);
                if (fd >= 0) attach(fd);
                continue;
            }
            if (halt.reason == HaltReason::ReachedTime) return {};
            continue;
        }
        switch (stub_->action()) {
            case GdbStub::Action::None:
                if (options_.now() >= until) return {};
                serve_halted();
                break;
            case GdbStub::Action::Continue: {
                if (stub_->interrupt_requested()) {
                    stub_->halted({HaltReason::Interrupted, 0, {}});
                    flush();
                    break;
                }
                if (options_.now() >= until) return {};
                std::string bytes;
                bool closed = false, waiting = false;
                TargetHalt halt = run_target(until, bytes, closed, waiting);
                if (stalled_since_) stalled_since_ = Clock::now();  // the run was no wait for the client
                if (!bytes.empty()) stub_->receive(bytes);
                if (closed) {
                    drop_client();
                    if (halt.reason == HaltReason::Fault) return {StopReason::Fault, halt.message};
                    break;
                }
                if (halt.reason == HaltReason::ReachedTime && !stub_->interrupt_requested()) return {};
                if (halt.reason == HaltReason::ReachedTime ||
                    (halt.reason == HaltReason::Interrupted && stub_->interrupt_requested())) {
                    halt = {HaltReason::Interrupted, 0, {}};
                } else if (halt.reason == HaltReason::Interrupted) {
                    break;  // not for the client: run on
                }
                stub_->halted(halt);
                flush();
                break;
            }
            case GdbStub::Action::Detach:
                flush_for(kLastWord);
                drop_client();
                break;
            case GdbStub::Action::Kill:
                flush_for(kLastWord);
                drop_client();
                killed_ = true;
                break;
        }
    }
    return {};
}

void GdbServer::finish() {
    if (stub_ && client_fd_ >= 0) {
        stub_->exited();
        flush_for(kLastWord);
    }
    drop_client();
    if (listen_fd_ >= 0) ::close(listen_fd_);
    listen_fd_ = -1;
}

}  // namespace sim::gdb
