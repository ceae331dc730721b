// The front panel in a browser: an HTTP server with one page (built into the
// program), a stream of server-sent events carrying the glass and the status,
// and a small JSON API for the buttons, the inputs and the run control.
//
// Routes (bodies are JSON objects; errors are 4xx with a one-line text/plain reason):
//   GET  /, /index.html, /app.js, /style.css   the page
//   GET  /api/events                 text/event-stream: "frame" (glass, base64 of
//                                    128 x 64 bits, rows from the top, MSB first)
//                                    and "status" events, each sent only on a change
//   GET  /api/status                 the status as JSON
//   GET  /api/glass.png, .pbm        the glass, by the same writers as --png/--pbm
//   GET  /api/summary.json           the run's summary, as --stats writes it
//   POST /api/control  {token?}      take control: {"token": ...}; 409 while another page has it
//   POST /api/input    {input, signal}          input "mic" or "wave", a signal spec
//   POST /api/wav?input=mic|wave     body: a WAV file (at most kMaxUpload bytes)
//   POST /api/button   {button, action: "press"|"down"|"up", hold?}
//   POST /api/run      {action: "pause"|"resume"|"step"} or {speed: "0.1".."10"|"max"}
// Commands (the POSTs but /api/control) need the header X-Control-Token of
// the page in control; the other pages watch. Before any body is read: the
// Host must name this machine (whatever the bind: a page of another site
// that resolves here is refused), a POST's Origin, if any, this server, and a
// command's token the controller's. Bodies are read as far as their limit
// (kMaxJsonBody, kMaxUpload), chunked or not; past it, 413 and the
// connection ends. At most kMaxStreams event streams and kMaxConnections
// (http_connections.h) connections at once: 503 beyond.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "app/run_options.h"
#include "web/live_board.h"

namespace sim::web {

inline constexpr size_t kMaxUpload = 8u << 20;
inline constexpr size_t kMaxJsonBody = 64u << 10;
// Event streams open at once (pages watching); one more gets 503. The
// connections are capped too (http_connections.h).
inline constexpr size_t kMaxStreams = 128;

class FrontPanelServer {
public:
    // `board` must outlive the server. The server becomes the board's listener.
    explicit FrontPanelServer(LiveBoard& board);
    ~FrontPanelServer();
    FrontPanelServer(const FrontPanelServer&) = delete;
    FrontPanelServer& operator=(const FrontPanelServer&) = delete;

    // Binds; on failure false and a one-line reason. Returns the bound port in `port`.
    bool bind(const ServeAddress& address, int& port, std::string& error);
    // Serves until stop() (from another thread or a signal handler's helper thread).
    void serve();
    void stop();

    // A page opened with #token=THIS controls the board whoever else does.
    const std::string& owner_token() const;

    // The requests of one connection given as bytes, and the responses, as
    // the server bound to 127.0.0.1:8080 (or where it is bound) answers them:
    // for tests and fuzzing without sockets. An event stream ends where the
    // output reaches `output_limit`.
    std::string serve_bytes(std::string_view requests, size_t output_limit = size_t{1} << 20);
    // The deadline for a request's line and headers (default 10 s; tests shorten it).
    void set_header_deadline(std::chrono::milliseconds deadline);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace sim::web
