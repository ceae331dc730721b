// The front panel in a browser: an HTTP server with one page (built into the
// program), a stream of server-sent events carrying the glass and the status,
// and a small JSON API for the buttons, the inputs and the run control.
//
// Routes (bodies are JSON objects; errors are 4xx with a one-line text/plain reason):
//   GET  /, /app.js, /style.css      the page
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
// the page in control; the other pages watch.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "app/run_options.h"
#include "web/live_board.h"

namespace sim::web {

inline constexpr size_t kMaxUpload = 8u << 20;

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

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace sim::web
