// The client end of a gdb connection for tests: a TCP socket to the stub,
// packets out, replies in (with a time limit, so a silent stub fails the
// test instead of hanging it).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>

#include "debug/gdb_packet.h"

namespace sim::gdb::testing {

// A socket connected to 127.0.0.1:`port` (`connected` says whether it is).
inline int connect_loopback(uint16_t port, bool& connected) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    return fd;
}

class GdbClient {
public:
    explicit GdbClient(uint16_t port) { fd_ = connect_loopback(port, connected_); }
    ~GdbClient() { close(); }
    GdbClient(const GdbClient&) = delete;
    GdbClient& operator=(const GdbClient&) = delete;

    bool connected() const { return connected_; }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

    void send_raw(std::string_view bytes) { (void)::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }

    // Sends a packet and returns the payload of the next packet back (acks
    // skipped), or nullopt after `timeout_ms` without one or when the stub
    // closes the connection.
    std::optional<std::string> ask(std::string_view payload, int timeout_ms = 5000) {
        send_raw(frame(payload));
        return reply(timeout_ms);
    }
    std::optional<std::string> reply(int timeout_ms = 5000) {
        for (;;) {
            while (auto item = reader_.next()) {
                if (item->kind == Received::Packet) return item->payload;
            }
            if (!read_some(timeout_ms)) return std::nullopt;
        }
    }
    // Everything that arrives within `timeout_ms`, as raw bytes.
    std::string drain(int timeout_ms) {
        std::string all;
        char buffer[4096];
        pollfd fds{fd_, POLLIN, 0};
        while (::poll(&fds, 1, timeout_ms) > 0) {
            const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            all.append(buffer, static_cast<size_t>(n));
        }
        return all;
    }
    // True if the stub closed the connection (within `timeout_ms`).
    bool closed_by_peer(int timeout_ms = 5000) {
        char buffer[256];
        pollfd fds{fd_, POLLIN, 0};
        while (::poll(&fds, 1, timeout_ms) > 0) {
            const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n <= 0) return true;
        }
        return false;
    }

private:
    bool read_some(int timeout_ms) {
        pollfd fds{fd_, POLLIN, 0};
        if (::poll(&fds, 1, timeout_ms) <= 0) return false;
        char buffer[4096];
        const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
        if (n <= 0) return false;
        reader_.feed(std::string_view(buffer, static_cast<size_t>(n)));
        return true;
    }

    int fd_ = -1;
    bool connected_ = false;
    PacketReader reader_;
};

}  // namespace sim::gdb::testing
