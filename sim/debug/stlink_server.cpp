#include "debug/stlink_server.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "debug_registers.h"

namespace sim::stlink {
namespace {

// How far the core runs at a time under a probe, and the board without
// one, before the server looks at its socket again.
constexpr Picos kStep = kPicosPerMs;
constexpr Picos kFreeSlice = kPicosPerMs;
// Every wait is at most this long, so that a stop request is seen soon.
constexpr int kPollMs = 100;

int accept_connection(int listen_fd) {
    const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return -1;
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

bool readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR));
}

}  // namespace

std::unique_ptr<StlinkServer> StlinkServer::listen(DebugTarget& target, StlinkOptions options, std::string& error) {
    const std::string where = options.host + ":" + std::to_string(options.port);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string port = std::to_string(options.port);
    if (const int rc = ::getaddrinfo(options.host.c_str(), port.c_str(), &hints, &found); rc != 0) {
        error = "stlink: cannot listen on " + where + ": " + ::gai_strerror(rc);
        return nullptr;
    }
    int fd = -1;
    std::string why = "no address";
    for (addrinfo* a = found; a != nullptr && fd < 0; a = a->ai_next) {
        fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) {
            why = std::strerror(errno);
            continue;
        }
        const int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (::bind(fd, a->ai_addr, a->ai_addrlen) != 0 || ::listen(fd, 4) != 0) {
            why = std::strerror(errno);
            ::close(fd);
            fd = -1;
        }
    }
    ::freeaddrinfo(found);
    if (fd < 0) {
        error = "stlink: cannot listen on " + where + ": " + why;
        return nullptr;
    }
    sockaddr_storage bound{};
    socklen_t size = sizeof bound;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &size);
    const uint16_t actual = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                                               : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    return std::unique_ptr<StlinkServer>(new StlinkServer(target, std::move(options), fd, actual));
}

StlinkServer::StlinkServer(DebugTarget& target, StlinkOptions options, int listen_fd, uint16_t port)
    : target_(target), options_(std::move(options)), listen_fd_(listen_fd), port_(port) {}

StlinkServer::~StlinkServer() { finish(); }

bool StlinkServer::knocking() const { return listen_fd_ >= 0 && readable(listen_fd_); }

void StlinkServer::admit() {
    // What the client attached has sent first: it may be its leaving.
    while (client_fd_ >= 0 && readable(client_fd_)) receive();
    const int fd = accept_connection(listen_fd_);
    if (fd < 0) return;
    if (client_fd_ >= 0) {  // one probe at a time
        ::close(fd);
        return;
    }
    client_fd_ = fd;
    connection_ = std::make_unique<ProbeConnection>(target_);
    attached_once_ = true;
    moving_ = false;
}

void StlinkServer::drop() {
    if (connection_) connection_->release();
    connection_.reset();
    if (client_fd_ >= 0) ::close(client_fd_);
    client_fd_ = -1;
    out_.clear();
    stalled_since_.reset();
}

void StlinkServer::flush() {
    while (!out_.empty()) {
        const ssize_t n = ::send(client_fd_, out_.data(), out_.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        if (n <= 0) {
            drop();  // the client went away: the board goes on without it
            return;
        }
        out_.erase(0, static_cast<size_t>(n));
        stalled_since_.reset();
    }
    if (out_.empty()) {
        // Requests that waited for the replies before them to be taken.
        if (connection_->unanswered() == 0) return;
        connection_->receive({});
        out_ = connection_->take_output();
        if (!out_.empty()) flush();
        return;
    }
    const auto now = std::chrono::steady_clock::now();
    if (!stalled_since_) stalled_since_ = now;
    if (now - *stalled_since_ < options_.stall_timeout) return;
    if (options_.on_note) options_.on_note("stlink: dropped a client that takes none of its replies");
    drop();
}

bool StlinkServer::serve(int timeout_ms) {
    // Bytes of the client only while its replies are taken (and no more
    // than a request ahead); the replies as the socket takes them.
    const bool writing = !out_.empty();
    const bool reading = !writing && connection_->unanswered() < kMaxRequest;
    pollfd fds[2] = {{client_fd_, static_cast<short>((reading ? POLLIN : 0) | (writing ? POLLOUT : 0)), 0},
                     {listen_fd_, POLLIN, 0}};
    const int wait = timeout_ms < 0 || timeout_ms > kPollMs ? kPollMs : timeout_ms;
    const int ready = ::poll(fds, 2, wait);
    // The client first: one that has just left makes room for the one that
    // knocks, who is then let in rather than turned away.
    if (ready > 0 && reading && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) receive();
    if (client_fd_ >= 0 && writing) flush();  // (a stall is noticed even without a wake)
    if (ready > 0 && fds[1].revents) admit();
    return !stopping();
}

void StlinkServer::receive() {
    char buffer[kMaxRequest];
    const ssize_t n = ::recv(client_fd_, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n <= 0) {
        drop();  // gone, maybe in the middle of a request
        return;
    }
    connection_->receive(std::string_view(buffer, static_cast<size_t>(n)));
    out_ += connection_->take_output();
    flush();
    if (connection_ && !connection_->broken().empty()) {
        if (options_.on_note) options_.on_note("stlink: closed the connection: " + connection_->broken());
        drop();
    }
}

void StlinkServer::fault(const DebugHalt& halt) {
    // The core halts where the fault stopped it, for the probe to look at;
    // running on meets the same fault again.
    if (halt.message != fault_told_ && options_.on_fault) options_.on_fault(halt.message);
    fault_told_ = halt.message;
    target_.write_bus(CoreDebug::kBase + CoreDebug::DHCSR, 4, dhcsr::kKey | dhcsr::kDebugen | dhcsr::kHalt);
}

RunResult StlinkServer::run_until(Picos until) {
    static const std::atomic<bool> kNoInterrupt{false};
    for (;;) {
        if (client_fd_ < 0) {
            if (listen_fd_ < 0) return {StopReason::Fault, "stlink: the server is closed"};
            if (!attached_once_ && options_.wait_for_probe) {
                if (stopping()) return {};
                pollfd fds[1] = {{listen_fd_, POLLIN, 0}};
                if (::poll(fds, 1, kPollMs) > 0) admit();
                continue;
            }
            if (knocking()) {
                admit();
                continue;
            }
            if (options_.now() >= until) return {};
            // No probe: short slices, so that one that comes is let in soon.
            const RunResult result = options_.run_free(std::min(until, options_.now() + kFreeSlice));
            if (result.reason == StopReason::Fault || result.halted) return result;
            continue;
        }
        // A probe is attached: its requests first, the core between them.
        if (!serve(0)) return {};
        if (client_fd_ < 0) continue;
        const DebugTarget::ProbeState state = target_.probe_state();
        const bool halted = state.halted || connection_->holds_reset();
        if (halted && !state.busy) {
            moving_ = false;
            if (!serve(-1)) return {};  // time stands still until the probe asks for something
            continue;
        }
        if (!halted && state.step) {
            const DebugHalt h = target_.step();
            if (h.reason == HaltReason::Fault) fault(h);
            continue;
        }
        const Picos now = options_.now();
        if (now >= until) return {};
        if (!moving_ && options_.pace_start) options_.pace_start(now);
        moving_ = true;
        const Picos allowed = std::min(until, options_.pace ? options_.pace(now, kStep) : now + kStep);
        if (allowed <= now) {
            if (!serve(1)) return {};  // ahead of the wall clock: wait a little
            continue;
        }
        if (halted) {
            target_.run_halted(allowed);
            continue;
        }
        const DebugHalt h = target_.resume(allowed, kNoInterrupt);
        if (h.reason == HaltReason::Fault) fault(h);
    }
}

void StlinkServer::finish() {
    drop();
    if (listen_fd_ >= 0) ::close(listen_fd_);
    listen_fd_ = -1;
}

}  // namespace sim::stlink
