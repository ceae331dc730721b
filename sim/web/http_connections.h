// The front panel's HTTP server as it takes connections, around the
// library's request handling: each connection on a thread of its own, at
// most kMaxConnections at once (503 beyond); a request's line and headers
// within kHeaderDeadline of its first byte and kMaxHeaderBytes; a connection idle between
// requests closed after kIdleTimeout; a body read only as far as its
// handler allows. Routes and their checks are set on it as on any
// httplib::Server.
#pragma once

#include <httplib.h>

#include <chrono>
#include <cstddef>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

namespace sim::web {

inline constexpr size_t kMaxConnections = 256;
inline constexpr std::chrono::seconds kHeaderDeadline{10};
inline constexpr size_t kMaxHeaderBytes = 64u << 10;  // the request line and the headers
inline constexpr std::chrono::seconds kIdleTimeout{5};
// One read of a body, or one write, waits no longer.
inline constexpr std::chrono::seconds kIoTimeout{5};
// Requests on one connection before it is closed (the client opens another).
inline constexpr size_t kRequestsPerConnection = 1000;

// What a handler may say about the connection its request came on.
class Connection {
public:
    virtual ~Connection() = default;
    // The response ends the connection: the rest of the request (a body not
    // read) is never looked at.
    virtual void close_after() = 0;
    // At most this many more bytes of the body are read.
    virtual void limit_body(size_t bytes) = 0;
    // A read stopped at that limit.
    virtual bool body_exhausted() const = 0;
    // Bytes given at once rather than a socket (serve_bytes()): nothing
    // more will come, so nothing waits for it.
    virtual bool replayed() const = 0;
};

// The connection of the request this thread handles, or null.
Connection* current_connection();

class PanelHttpServer : public httplib::Server {
public:
    PanelHttpServer();
    ~PanelHttpServer() override;
    PanelHttpServer(const PanelHttpServer&) = delete;
    PanelHttpServer& operator=(const PanelHttpServer&) = delete;

    // The requests of one connection as bytes in, the responses out, through
    // the same handling as a socket's (for tests and fuzzing); the output
    // stops at `output_limit` bytes (an event stream ends there).
    std::string serve_bytes(std::string_view requests, size_t output_limit = size_t{1} << 20);

    // Ends every open connection at once (stop() waits for their threads).
    void close_connections();

    // The deadline for a request's line and headers (tests shorten it).
    void set_header_deadline(std::chrono::milliseconds deadline) { header_deadline_ = deadline; }

private:
    class Stream;
    class SocketStream;
    class MemoryStream;

    bool process_and_close_socket(socket_t sock) override;
    void serve(Stream& stream);

    std::mutex mutex_;
    std::set<int> sockets_;  // of the open connections
    bool closing_ = false;   // close_connections() was called: no more are served
    std::chrono::milliseconds header_deadline_{kHeaderDeadline};
};

}  // namespace sim::web
