#include "debug/gdb_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

#include "chip.h"

namespace sim::gdb {
namespace {

int accept_connection(int listen_fd) {
    const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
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
}

void GdbServer::flush() {
    if (!stub_) return;
    const std::string out = stub_->take_output();
    size_t sent = 0;
    while (sent < out.size()) {
        const ssize_t n = ::send(client_fd_, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) {
            drop_client();  // the client went away: the run goes on without it
            return;
        }
        sent += static_cast<size_t>(n);
    }
}

bool GdbServer::serve_halted() {
    pollfd fds[2] = {{client_fd_, POLLIN, 0}, {listen_fd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) return errno == EINTR;
    // The client first: one that has just left makes room for the one that
    // knocks, who is then let in rather than shown the door.
    if (fds[0].revents) {
        char buffer[4096];
        const ssize_t n = ::recv(client_fd_, buffer, sizeof buffer, 0);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
        if (n <= 0) {
            drop_client();
            return false;
        }
        stub_->receive(std::string_view(buffer, static_cast<size_t>(n)));
        flush();
    }
    if (fds[1].revents && client_fd_ >= 0) turn_away(listen_fd_);
    return true;
}

TargetHalt GdbServer::run_target(Picos until, std::string& from_client, bool& client_closed, bool& connection_waiting) {
    std::atomic<bool> interrupt{false};
    int wake[2];
    if (::pipe2(wake, O_CLOEXEC) != 0) return target_.resume(until, interrupt);
    // The board must not wait on the socket while it runs: a watcher thread
    // does, and raises `interrupt` for the interrupt byte, a client leaving
    // or (with nobody attached) a client arriving.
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
                    from_client.append(buffer, static_cast<size_t>(n));
                    if (std::memchr(buffer, '\x03', static_cast<size_t>(n))) interrupt = true;
                } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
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
    ::close(wake[0]);
    ::close(wake[1]);
    return halt;
}

RunResult GdbServer::run_until(Picos until) {
    while (!killed_) {
        if (client_fd_ < 0) {
            if (listen_fd_ < 0) return {StopReason::Fault, "gdb: the stub is closed"};
            if (!attached_once_ && options_.wait_for_client) {
                // Held at the reset vector until the first client comes.
                pollfd fds[1] = {{listen_fd_, POLLIN, 0}};
                if (::poll(fds, 1, -1) > 0) {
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
            case GdbStub::Action::Detach: drop_client(); break;
            case GdbStub::Action::Kill:
                flush();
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
        flush();
    }
    drop_client();
    if (listen_fd_ >= 0) ::close(listen_fd_);
    listen_fd_ = -1;
}

}  // namespace sim::gdb
