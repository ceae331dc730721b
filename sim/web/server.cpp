/*
 * Puts one board behind an HTTP server: pages watch it through an event stream, ask for pictures,
 * status and line views, and send commands as POST requests. The constructor registers the routes
 * and then makes the server the board's listener, so each change of picture or status is turned
 * into a message and queued for every open stream, whose own thread writes it to the socket. A
 * POST passes the Host, Origin and control-token checks before any of its body is read, then a
 * parser checks the content before the board is called. One page at a time holds control, by a
 * token that lapses when the page is no longer seen. Call bind() before serve(), which blocks
 * until stop() is called from another thread.
 */
#include "web/server.h"

#include <httplib.h>

#include <nlohmann/json.hpp>

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string_view>

#include "devices/buttons.h"
#include "devices/quantities.h"
#include "output/glass_image.h"
#include "output/text.h"
#include "output/vcd_writer.h"
#include "web/assets.h"
#include "web/host_check.h"
#include "web/timeline.h"
#include "web/http_connections.h"
#include "web/wire_format.h"

namespace sim::web {
namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

// A page not seen for this long (no open event stream, no command) gives up control.
constexpr auto kControlLapse = std::chrono::seconds(10);
// An idle event stream sends a comment this often, so a closed page is noticed.
constexpr auto kKeepAlive = std::chrono::seconds(1);

// Each of the four rounds writes eight hex digits and a terminating null, and the next round
// starts on that null. The last null lands at index 32, which is why the buffer holds 33
// characters for a 32-digit token.
std::string random_token() {
    std::random_device device;
    char text[33];
    for (int i = 0; i < 4; ++i) std::snprintf(text + 8 * i, 9, "%08x", static_cast<unsigned>(device()));
    return text;
}

// One open event stream. The board's thread puts messages in; the stream's
// own server thread takes them out and writes them to the socket. Frames are
// kept in a short queue that drops the oldest; of the status only the latest.
struct Subscriber {
    // A page that reads slowly skips pictures instead of making the queue grow: with three
    // waiting, a fourth pushes out the oldest. Each message carries a whole picture, so a skipped
    // one does not spoil those after it.
    static constexpr size_t kFramesKept = 3;
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::string> frames;
    std::optional<std::string> status;
    // The token the page gave when it opened the stream. It is set before the subscriber joins the
    // set and not changed afterwards, so controller_present() reads it without taking this
    // subscriber's mutex.
    std::string token;
    uint64_t dropped = 0;

    void push_frame(const std::string& message) {
        {
            std::lock_guard lock(mutex);
            if (frames.size() == kFramesKept) {
                frames.pop_front();
                ++dropped;
            }
            frames.push_back(message);
        }
        // Notified after the lock is released, so the woken stream thread does not run straight
        // into a mutex that is still held here.
        wake.notify_one();
    }
    void push_status(const std::string& message) {
        {
            std::lock_guard lock(mutex);
            // Overwrites a status not yet sent: the page needs the present state, not each step
            // towards it.
            status = message;
        }
        wake.notify_one();
    }
};

// The name an upload is shown by: UTF-8, at most 64 bytes cut between
// characters, no control characters, quotes or backslashes.
std::string upload_name(const std::string& given) {
    std::string name(cut_utf8(valid_utf8(given), 64));
    for (char& c : name) {
        // Only single-byte characters are replaced, one for one. The bytes of a longer UTF-8
        // character are all 0x80 or above, so none of them matches and the name stays valid and no
        // longer than the cut made it.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F || c == '"' || c == '\\') c = '_';
    }
    return name.empty() ? "upload" : name;
}

// Why the address cannot be bound, as the system says it: the server's own
// bind reports only that it failed, so the same bind is tried again here.
std::string bind_failure(const std::string& host, int port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* found = nullptr;
    if (const int status = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found); status != 0) {
        // getaddrinfo reports failures in its own codes, not in errno, so they need gai_strerror
        // rather than strerror.
        return gai_strerror(status);
    }
    // Stays the answer only if the lookup yields no address to try. Otherwise the loop replaces
    // it, and when several addresses fail, the reason of the last one is reported.
    std::string why = "refused";
    for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
        const int fd = ::socket(a->ai_family, a->ai_socktype, a->ai_protocol);
        if (fd < 0) {
            why = std::strerror(errno);
            continue;
        }
        int yes = 1;
        // The same option the server sets on its own sockets, so this attempt meets the same
        // conditions. Without it a port with connections still winding down could be reported as
        // in use although that did not stop the server.
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        // Listening is tried too, because an address conflict can show up there even after bind
        // has succeeded.
        const bool bound = ::bind(fd, a->ai_addr, a->ai_addrlen) == 0 && ::listen(fd, 1) == 0;
        // Taken before the close below, which may overwrite errno.
        if (!bound) why = std::strerror(errno);
        ::close(fd);
        if (bound) {
            why = "refused by the server (the address binds here)";
            break;
        }
    }
    freeaddrinfo(found);
    return why;
}

// Replaces whatever content the response had by one line of plain text. The error handler set in
// routes() leaves a response with a body alone, so this reason is what the client gets.
void reply_error(httplib::Response& res, int status, const std::string& reason) {
    res.status = status;
    res.set_content(reason + "\n", "text/plain; charset=utf-8");
}

// A refusal that leaves the rest of the request unread: the connection ends
// with the response.
httplib::Server::HandlerResponse refuse(httplib::Response& res, int status, const std::string& reason) {
    reply_error(res, status, reason);
    res.set_header("Connection", "close");
    // The header tells the client, and close_after() ends the connection on this side. If it
    // stayed open, the unread rest of the body would be taken for the start of the next request.
    if (Connection* connection = current_connection()) connection->close_after();
    return httplib::Server::HandlerResponse::Handled;
}

std::string size_text(size_t bytes) {
    // The shifts round down: 1048576 bytes give "1 MiB", 65536 give "64 KiB", and anything under
    // 1024 gives "0 KiB".
    return bytes >= (1u << 20) ? std::to_string(bytes >> 20) + " MiB" : std::to_string(bytes >> 10) + " KiB";
}

// The body of a request, read only now (after every check that needs none of
// it) and only as far as `limit`: nullopt, the reply made and the connection
// to end, when it is longer or broken. A request with neither a length nor
// chunks has no body.
std::optional<std::string> read_body(const httplib::Request& req, httplib::Response& res,
                                     const httplib::ContentReader& reader, size_t limit, const char* what) {
    std::string encoding = req.get_header_value("Transfer-Encoding");
    for (char& c : encoding) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const bool chunked = encoding.find("chunked") != std::string::npos;
    std::string body;
    // An empty string, not nullopt: no body is a valid request here, and the handler decides what
    // it means. /api/control takes it as a page without a token.
    if (!chunked && !req.has_header("Content-Length")) return body;
    if (!chunked) {
        const std::string length = req.get_header_value("Content-Length");
        // Nineteen digits at most keep std::stoull from throwing: the largest such number,
        // 9999999999999999999, is still below 2^64. The digits-only test also refuses signs and
        // spaces, which stoull would accept.
        if (length.empty() || length.size() > 19 || length.find_first_not_of("0123456789") != std::string::npos) {
            refuse(res, 400, "bad Content-Length '" + echo(length, 40) + "'");
            return std::nullopt;
        }
        // A declared length over the limit is refused before a single byte of the body is read.
        if (std::stoull(length) > limit) {
            refuse(res, 413, std::string(what) + " too large: at most " + size_text(limit));
            return std::nullopt;
        }
    }
    // Chunked: the body and its framing, however small the chunks, no more than twice that.
    if (Connection* connection = current_connection()) connection->limit_body(chunked ? 2 * limit + 65536 : limit);
    bool too_large = false;
    const bool read = reader([&](const char* data, size_t n) {
        // body.size() never exceeds limit, so the subtraction cannot wrap, whereas adding n to the
        // size might. With a limit of 100 and 90 bytes held, a piece of 10 is taken and one of 11
        // stops the reading.
        if (n > limit - body.size()) {
            too_large = true;
            return false;
        }
        body.append(data, n);
        return true;
    });
    const Connection* connection = current_connection();
    // Excess shows in two ways: the receiver above turned a piece down, or the connection's own
    // allowance ran out and the read failed. Both have to be tested before the plain failure
    // below, since returning false from the receiver makes the read fail as well.
    if (too_large || (!read && connection && connection->body_exhausted())) {
        refuse(res, 413, std::string(what) + " too large: at most " + size_text(limit));
        return std::nullopt;
    }
    if (!read) {
        refuse(res, 400, std::string(what) + " cut short or malformed");
        return std::nullopt;
    }
    return body;
}

}  // namespace

// The board's thread, the server's request threads and the caller of stop() all meet here. Where
// locks nest, the order is control_mutex, then subscribers_mutex, then a subscriber's own mutex;
// taking them the other way round could deadlock.
struct FrontPanelServer::Impl : LiveListener {
    LiveBoard& board;
    PanelHttpServer http;
    // Set by stop() and not cleared again, so a stream that starts afterwards ends on its first
    // turn.
    std::atomic<bool> stopping{false};
    // Stays 0 until bind() succeeds, which is how serve_bytes() tells whether a real address has
    // been set.
    std::atomic<int> port{0};  // bound
    // Made once for each server and never changed, so it can be read without a lock. claim()
    // accepts it at any time, even while another page is in control.
    const std::string owner = random_token();

    std::mutex subscribers_mutex;
    // Shared ownership: the set holds one reference and the stream's callbacks hold the others, so
    // a subscriber outlives its removal from the set for as long as its stream still uses it.
    std::set<std::shared_ptr<Subscriber>> subscribers;

    // Control: the token of the page in control (empty: nobody), and when it
    // was last seen.
    std::mutex control_mutex;
    std::string controller;
    Clock::time_point controller_seen;

    // The Host and Origin headers that name this server (set at bind).
    HostCheck hosts;
    // Routes that command the board: the page in control only.
    std::set<std::string> commands;

    explicit Impl(LiveBoard& b) : board(b) {}

    void frame_changed(const Frame& frame) override {
        // The text is built once, before the lock, and then copied to each stream. The empty line
        // at the end closes an event-stream message, so the JSON itself has to stay on one line.
        const std::string message = "event: frame\ndata: " + frame_json(frame) + "\n\n";
        std::lock_guard lock(subscribers_mutex);
        for (const auto& s : subscribers) s->push_frame(message);
    }
    void status_changed(const LiveStatus& status) override {
        const std::string message = "event: status\ndata: " + status_json(status) + "\n\n";
        std::lock_guard lock(subscribers_mutex);
        // A stream that has not sent its last status yet gets this one in its place, unlike
        // frames, which queue.
        for (const auto& s : subscribers) s->push_status(message);
    }

    // The caller holds control_mutex. An open stream with the controller's token counts as
    // presence however long ago the last command was; without one, presence ends ten seconds after
    // the last claim or command. A page silent for 12 seconds thus keeps control while its stream
    // is open and loses it otherwise.
    bool controller_present() {
        if (controller.empty()) return false;
        {
            std::lock_guard lock(subscribers_mutex);
            for (const auto& s : subscribers) {
                if (s->token == controller) return true;
            }
        }
        return Clock::now() - controller_seen < kControlLapse;
    }

    // The token the page may use from now on, or nullopt while another page controls.
    std::optional<std::string> claim(const std::string& token) {
        std::lock_guard lock(control_mutex);
        // The test for an empty token matters while nobody is in control: controller is empty then
        // too, the two would compare equal, and the page would be granted an empty token.
        const bool known = same_token(token, owner) || (!token.empty() && same_token(token, controller));
        if (known || !controller_present()) {
            // An unknown token is not adopted: its page gets a fresh one. Whenever the value
            // changes, the former controller's token stops matching and its next command is
            // refused, as when the owner's token takes over from another page.
            controller = known ? token : random_token();
            controller_seen = Clock::now();
            return controller;
        }
        return std::nullopt;
    }

    // Whether the request comes from the page in control; else a 403 that
    // says why. (Before any of the body is read.)
    bool in_control(const httplib::Request& req, httplib::Response& res) {
        const std::string token = req.get_header_value("X-Control-Token");
        std::lock_guard lock(control_mutex);
        // A request without the header yields an empty token, which would equal an empty
        // controller, hence the first test. The owner's token gets no special treatment here: it
        // works only after claim() has made it the controller.
        if (controller.empty() || !same_token(token, controller)) {
            refuse(res, 403,
                   controller_present() ? "this page is watching: another page controls the board"
                                        : "this page does not control the board: take control first");
            return false;
        }
        // Every accepted command restarts the ten seconds, so a page that sends commands without
        // an open stream keeps control.
        controller_seen = Clock::now();
        return true;
    }

    static std::optional<json> body_object(const std::string& text, httplib::Response& res) {
        // In this helper and the ones below, nullopt means that the error reply has already been
        // made, so a caller just returns.
        json body;
        try {
            body = json::parse(text);
        } catch (const json::exception& e) {
            // nlohmann's text: "[json.exception.parse_error.101] parse error at ...",
            // "[json.exception.out_of_range.406] number overflow parsing '1e999999'".
            std::string what = e.what();
            if (const size_t at = what.find("] "); at != std::string::npos) what = what.substr(at + 2);
            reply_error(res, 400, "bad JSON: " + echo(what, 160));
            return std::nullopt;
        }
        // Arrays, strings and bare numbers are valid JSON too, but the handlers look members up by
        // name, which needs an object.
        if (!body.is_object()) {
            reply_error(res, 400, "bad JSON: expected an object");
            return std::nullopt;
        }
        return body;
    }

    // A string member; absent gives `fallback` (nullopt: required).
    static std::optional<std::string> text_member(const json& body, const char* name, httplib::Response& res,
                                                  std::optional<std::string> fallback = std::nullopt) {
        const auto it = body.find(name);
        if (it == body.end()) {
            // A reply is made only when there is no fallback, so nullopt from this function still
            // means that the client has been answered.
            if (!fallback) reply_error(res, 400, std::string("missing \"") + name + "\"");
            return fallback;
        }
        // A number is passed on as its text, so {"speed": 2} and {"speed": "2"} take the same path
        // through the parser that follows.
        if (it->is_number()) return it->dump();
        if (!it->is_string()) {
            reply_error(res, 400, std::string("\"") + name + "\" must be a string");
            return std::nullopt;
        }
        return it->get<std::string>();
    }

    static std::optional<int> input_channel(const std::string& name, httplib::Response& res) {
        // The numbers are the ADC channels that LiveBoard::set_input() expects.
        if (name == "mic" || name == "Mic") return 4;
        if (name == "wave" || name == "Wave") return 0;
        reply_error(res, 400, "input '" + echo(name, 40) + "': expected mic or wave");
        return std::nullopt;
    }

    // Requests that compute from the recording, at most kMaxHeavy at once.
    static constexpr int kMaxHeavy = 2;
    // Counts the requests holding a Busy now, including those about to be turned away.
    std::atomic<int> heavy{0};
    struct Busy {
        std::atomic<int>& count;
        bool taken;
        // Adding and comparing use one atomic result, so two requests cannot take the same place.
        // The first two get 1 and 2 and go on; a third gets 3 and is refused. The destructor takes
        // one off in either case, so a refused request leaves no count behind.
        explicit Busy(std::atomic<int>& c) : count(c), taken(++c <= kMaxHeavy) {}
        ~Busy() { --count; }
        explicit operator bool() const { return taken; }
    };

    // A number parameter within [low, high] (absent: `fallback`); else a 400.
    static std::optional<double> number_param(const httplib::Request& req, const char* name, double low, double high,
                                              double fallback, httplib::Response& res) {
        // The fallback is returned without a range check, so only values from the request are held
        // to the limits.
        if (!req.has_param(name)) return fallback;
        const std::string text = req.get_param_value(name);
        const auto value = parse_number(text);
        if (!value || *value < low || *value > high) {
            char range[64];
            std::snprintf(range, sizeof range, "%g to %g", low, high);
            reply_error(res, 400, std::string(name) + " '" + echo(text, 40) + "': expected a number from " + range);
            return std::nullopt;
        }
        return value;
    }

    // The window a request asks for, in ps: from= and to=, or span= (the
    // last span of the recording; default one second).
    static std::optional<std::pair<Picos, Picos>> window_of(const httplib::Request& req, httplib::Response& res,
                                                            const LineRecording& recording) {
        const double limit = static_cast<double>(kMaxDuration);
        // Either parameter alone selects this form: a missing from means 0, a missing to means the
        // end of the recording. With a recording that ends at 2 s, from=500000000000 gives the
        // window from 0.5 s to 2 s.
        if (req.has_param("from") || req.has_param("to")) {
            const auto from = number_param(req, "from", 0, limit, 0, res);
            if (!from) return std::nullopt;
            const auto to = number_param(req, "to", 0, limit, static_cast<double>(recording.end), res);
            if (!to) return std::nullopt;
            if (*to <= *from) {
                reply_error(res, 400, "to must be after from");
                return std::nullopt;
            }
            return std::pair{static_cast<Picos>(*from), static_cast<Picos>(*to)};
        }
        const auto span = number_param(req, "span", 1, 10.0 * kPicosPerSecond, kPicosPerSecond, res);
        if (!span) return std::nullopt;
        // An empty recording ends at 0; raising that to 1 ps keeps the window from being empty.
        const Picos end = std::max<Picos>(recording.end, 1);
        const Picos length = static_cast<Picos>(*span);
        // A recording shorter than the span is taken from 0: an end at 0.4 s with the default span
        // of 1 s gives 0 to 0.4 s, and an end at 5 s gives 4 s to 5 s.
        return std::pair{end > length ? end - length : 0, end};
    }

    // A view of the recording over the window the request asks for.
    using LinesHandler = void (*)(const httplib::Request&, httplib::Response&, const LineRecording&, Picos from, Picos to);
    // The handlers are plain function pointers and so cannot capture the server: they work only on
    // what they are passed. The recording is fetched once for each request, so the window and the
    // answer come from the same data.
    void lines_view(const char* path, LinesHandler handle) {
        http.Get(path, [this, handle](const httplib::Request& req, httplib::Response& res) {
            const Busy busy(heavy);
            if (!busy) return reply_error(res, 503, "busy: too many views of the lines at once, try again");
            const LineRecording recording = board.recording();
            const auto window = window_of(req, res, recording);
            // Without a window, window_of() has already made the 400 reply.
            if (window) handle(req, res, recording, window->first, window->second);
        });
    }

    // The last seconds= seconds (default 1, at most 10) as a VCD, as far
    // as the recording reaches back; its window in X-Trace-From/-To (ps).
    void serve_trace(const httplib::Request& req, httplib::Response& res) {
        // Held until this function returns, so it covers writing the trace but not sending it: the
        // content provider runs later.
        const Busy busy(heavy);
        if (!busy) return reply_error(res, 503, "busy: too many views of the lines at once, try again");
        const auto seconds = number_param(req, "seconds", 0.001, 10, 1, res);
        if (!seconds) return;
        const LineRecording recording = board.recording();
        const Picos to = recording.end;
        const Picos length = static_cast<Picos>(*seconds * kPicosPerSecond);
        // The later of the two starts wins. If the recording runs from 27 s to 30 s, seconds=5
        // gives 27 s to 30 s and seconds=2 gives 28 s to 30 s. The window used is reported in the
        // headers, because it may be shorter than the one asked for.
        const Picos from = std::max(recording.begin(), to > length ? to - length : 0);
        std::error_code ec;
        const std::string base = (std::filesystem::temp_directory_path(ec) / "scope-sim-trace-XXXXXX").string();
        // mkdtemp writes the chosen name over the six X characters, so it needs a writable copy
        // that ends in a null.
        std::vector<char> pattern(base.begin(), base.end());
        pattern.push_back('\0');
        const char* made = mkdtemp(pattern.data());
        if (!made) return reply_error(res, 500, std::string("cannot make a folder for the trace: ") + std::strerror(errno));
        const std::string path = std::string(made) + "/trace.vcd";
        std::string error;
        // The end is kept at least 1 ps after the start, so an empty recording still yields a
        // window with some length.
        const bool written = write_recording_vcd(recording, from, std::max(to, from + 1), path, error);
        const auto size = written ? std::filesystem::file_size(path, ec) : 0;
        // Decided while ec still holds the result of file_size(); the removal below overwrites it.
        auto file = written && !ec ? std::make_shared<std::ifstream>(path, std::ios::binary) : nullptr;
        // The file stays open for the reply; its folder goes now.
        std::filesystem::remove_all(made, ec);
        // Checked only after the folder has been removed, so a failed trace leaves no files behind
        // either.
        if (!file || !*file) return reply_error(res, 500, written ? "cannot read the trace back" : error);
        res.set_header("Content-Disposition", "attachment; filename=\"trace.vcd\"");
        res.set_header("X-Trace-From", std::to_string(from));
        res.set_header("X-Trace-To", std::to_string(to));
        res.set_content_provider(
            static_cast<size_t>(size), "text/plain; charset=utf-8",
            [file](size_t offset, size_t length, httplib::DataSink& sink) {
                char buffer[64 << 10];
                // A read that reaches the end of the file sets the stream's fail state, and seekg
                // would then do nothing on the next call.
                file->clear();
                file->seekg(static_cast<std::streamoff>(offset));
                // At most 64 KiB for each call; the library calls again with the next offset until
                // the announced size is sent. Reading nothing returns false, which breaks the
                // transfer off instead of repeating it forever.
                file->read(buffer, static_cast<std::streamsize>(std::min(length, sizeof buffer)));
                const std::streamsize got = file->gcount();
                return got > 0 && sink.write(buffer, static_cast<size_t>(got));
            });
    }

    void serve_events(const httplib::Request& req, httplib::Response& res) {
        {
            std::lock_guard lock(subscribers_mutex);
            // Each open stream occupies a server thread for as long as the page stays open, hence
            // a fixed ceiling.
            if (subscribers.size() >= kMaxStreams) {
                refuse(res, 503, "too many pages watch this board (at most " + std::to_string(kMaxStreams) + "): close some");
                return;
            }
        }
        auto subscriber = std::make_shared<Subscriber>();
        // Ties the stream to its page: while it equals the controller's token, the open stream
        // alone keeps that page in control.
        subscriber->token = req.get_param_value("token");
        // The current picture and status first, then the changes.
        subscriber->push_frame("event: frame\ndata: " + frame_json(board.frame()) + "\n\n");
        subscriber->push_status("event: status\ndata: " + status_json(board.status()) + "\n\n");
        {
            std::lock_guard lock(subscribers_mutex);
            // From here on the board's thread may push to this subscriber; the first picture and
            // status are already queued ahead of whatever it adds.
            subscribers.insert(subscriber);
        }
        res.set_header("Cache-Control", "no-store");
        const Connection* connection = current_connection();
        // For a replayed connection the wait is zero, so the provider takes what is queued, or
        // sends the idle comment, without waiting for the board.
        const auto keep_alive = connection && connection->replayed() ? std::chrono::seconds(0) : kKeepAlive;
        res.set_chunked_content_provider(
            "text/event-stream",
            [this, subscriber, keep_alive](size_t, httplib::DataSink& sink) {
                std::string out;
                {
                    std::unique_lock lock(subscriber->mutex);
                    // The condition is tested before sleeping, so messages queued earlier go out
                    // at once. The mutex is released during the wait, which lets the board's
                    // thread push.
                    subscriber->wake.wait_for(lock, keep_alive, [&] {
                        return stopping.load() || !subscriber->frames.empty() || subscriber->status.has_value();
                    });
                    // Everything waiting goes out in one write, frames oldest first and then the
                    // status. It is moved into a local string so that a slow socket write does not
                    // hold the mutex the board's thread needs.
                    for (const std::string& frame : subscriber->frames) out += frame;
                    subscriber->frames.clear();
                    if (subscriber->status) out += *subscriber->status;
                    subscriber->status.reset();
                }
                if (stopping) return false;
                // A line that starts with a colon is a comment in an event stream and the page
                // ignores it. Its purpose is the write itself: once the page has gone, the write
                // fails and the stream ends.
                if (out.empty()) out = ": idle\n\n";
                return sink.write(out.data(), out.size());
            },
            [this, subscriber](bool) {
                // Runs when the stream ends, for whatever reason. It frees the place under
                // kMaxStreams and stops the stream from counting as a sign of its page's presence.
                std::lock_guard lock(subscribers_mutex);
                subscribers.erase(subscriber);
            });
    }

    // Called once, by the constructor, before any request is served. post() fills the set of
    // commands during this call, and request threads later read that set without a lock.
    void routes() {
        for (const Asset& asset : assets()) {
            // Keeps a reference to the asset, so what assets() returns has to outlive the server.
            const auto serve = [&asset](const httplib::Request&, httplib::Response& res) {
                res.set_content(reinterpret_cast<const char*>(asset.data), asset.size, asset.mime);
                // The browser may store the asset but has to ask again before using it, so a page
                // does not keep running with a stale script.
                res.set_header("Cache-Control", "no-cache");
            };
            http.Get("/" + std::string(asset.path), serve);
            if (std::string_view(asset.path) == "index.html") http.Get("/", serve);
        }
        http.Get("/api/events", [this](const httplib::Request& req, httplib::Response& res) { serve_events(req, res); });
        http.Get("/api/status", [this](const httplib::Request&, httplib::Response& res) {
            res.set_content(status_json(board.status()), "application/json");
        });
        http.Get("/api/glass.pbm", [this](const httplib::Request&, httplib::Response& res) {
            res.set_content(pbm_text(board.frame().glass), "image/x-portable-bitmap");
        });
        http.Get("/api/glass.png", [this](const httplib::Request&, httplib::Response& res) {
            std::string error;
            const auto png = png_bytes(board.frame().glass, error);
            if (!png) return reply_error(res, 500, error);
            res.set_content(reinterpret_cast<const char*>(png->data()), png->size(), "image/png");
        });
        http.Get("/api/summary.json", [this](const httplib::Request&, httplib::Response& res) {
            // May hold this request's thread for a few seconds while the board is asked; the other
            // requests have threads of their own.
            const std::string summary = board.summary_json();
            if (summary.empty()) return reply_error(res, 503, "the board did not answer");
            res.set_content(summary, "application/json");
        });

        // The board's recent lines: the timeline of a window, a measurement
        // of one wire, a trace of the last seconds. Computed here, on the
        // request's own thread, from what the board has handed over; a few
        // at a time (503 beyond).
        lines_view("/api/timeline", [](const httplib::Request& req, httplib::Response& res, const LineRecording& recording,
                                       Picos from, Picos to) {
            const auto columns = number_param(req, "columns", 1, kMaxColumns, 800, res);
            if (!columns) return;
            res.set_header("Cache-Control", "no-store");
            res.set_content(timeline_json(recording, from, to, static_cast<int>(*columns)), "application/json");
        });
        lines_view("/api/measure", [](const httplib::Request& req, httplib::Response& res, const LineRecording& recording,
                                      Picos from, Picos to) {
            const std::string wire = req.get_param_value("wire");
            const auto measured = measure_json(recording, wire, from, to);
            if (!measured) return reply_error(res, 400, "wire '" + echo(wire, 40) + "': expected one of " + VcdWriter::wire_names());
            res.set_content(*measured, "application/json");
        });
        http.Get("/api/trace.vcd", [this](const httplib::Request& req, httplib::Response& res) { serve_trace(req, res); });

        // Not a command route: a page has to be able to ask for control before it holds any. An
        // empty body and a missing token mean the same, a page that is new here. The reply carries
        // the token to send as X-Control-Token from then on.
        post("/api/control", kMaxJsonBody, false, [this](const httplib::Request&, httplib::Response& res, const std::string& text) {
            std::string token;
            if (!text.empty()) {
                const auto body = body_object(text, res);
                if (!body) return;
                const auto t = text_member(*body, "token", res, "");
                if (!t) return;
                token = *t;
            }
            const auto granted = claim(token);
            if (!granted) return reply_error(res, 409, "another page controls the board: this one watches");
            res.set_content(json{{"token", *granted}}.dump(), "application/json");
        });

        // The text is parsed into a source before the board is touched, so a bad signal leaves the
        // present input running.
        post("/api/input", kMaxJsonBody, true, [this](const httplib::Request&, httplib::Response& res, const std::string& text) {
            const auto body = body_object(text, res);
            if (!body) return;
            const auto input = text_member(*body, "input", res);
            if (!input) return;
            const auto channel = input_channel(*input, res);
            if (!channel) return;
            const auto spec = text_member(*body, "signal", res);
            if (!spec) return;
            // Files are never named by the page: a WAV comes as an upload.
            if (spec->rfind("wav:", 0) == 0) {
                return reply_error(res, 400, "signal '" + echo(*spec, 80) + "': the page cannot name a file; upload the WAV");
            }
            std::string error;
            auto source = parse_signal(*spec, error);
            if (!source) return reply_error(res, 400, error);
            board.set_input(*channel, std::move(*source), *spec);
            res.set_content("{}", "application/json");
        });

        // The body is the WAV file itself, not JSON, so the channel and the name come as URL
        // parameters. The name serves only for messages and for the spec shown in the status; no
        // file is opened by it.
        post("/api/wav", kMaxUpload, true, [this](const httplib::Request& req, httplib::Response& res, const std::string& body) {
            const auto channel = input_channel(req.get_param_value("input"), res);
            if (!channel) return;
            std::string name = upload_name(req.get_param_value("name"));
            std::string error;
            const std::vector<unsigned char> bytes(body.begin(), body.end());
            auto wav = parse_wav(bytes, "'" + name + "'", error);
            if (!wav) return reply_error(res, 400, error);
            board.set_input(*channel, wav_source(std::move(*wav)), "wav:" + name + " (upload)");
            res.set_content("{}", "application/json");
        });

        post("/api/button", kMaxJsonBody, true, [this](const httplib::Request&, httplib::Response& res, const std::string& text) {
            const auto body = body_object(text, res);
            if (!body) return;
            const auto name = text_member(*body, "button", res);
            if (!name) return;
            if (!button_pin(*name)) return reply_error(res, 400, "button '" + echo(*name, 40) + "': expected OK, L, R, U or D");
            const auto action = text_member(*body, "action", res, "press");
            if (!action) return;
            // Checked for every action, although only a press uses it: a bad hold is refused with
            // down and up as well.
            const auto hold_text = text_member(*body, "hold", res, format_duration(kDefaultHold));
            if (!hold_text) return;
            std::string why;
            const auto hold = parse_duration(*hold_text, why);
            if (!hold) return reply_error(res, 400, "hold '" + echo(*hold_text, 40) + "': " + why);
            // A hold of zero would be no press at all, and the upper bound keeps a single request
            // from holding a button down for very long.
            if (*hold == 0 || *hold > 60 * kPicosPerSecond) {
                return reply_error(res, 400, "hold '" + echo(*hold_text, 40) + "': above 0 and at most 60s");
            }
            if (*action != "press" && *action != "down" && *action != "up") {
                return reply_error(res, 400, "action '" + echo(*action, 40) + "': expected press, down or up");
            }
            std::string canonical = *name;
            // The board is given the upper-case name whatever the page sent. The cast matters
            // because std::toupper is undefined for negative values, which a plain char can have.
            for (char& c : canonical) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            if (*action == "press") {
                board.press(canonical, *hold);
            } else {
                board.drive_button(canonical, *action == "down");
            }
            res.set_content("{}", "application/json");
        });

        // Both members are checked before either is applied, so {"speed": 5, "action": "jump"}
        // gets a 400 and the speed stays as it was.
        post("/api/run", kMaxJsonBody, true, [this](const httplib::Request&, httplib::Response& res, const std::string& text) {
            const auto body = body_object(text, res);
            if (!body) return;
            std::optional<double> speed;
            if (body->contains("speed")) {
                const auto text = text_member(*body, "speed", res);
                if (!text) return;
                if (*text == "max") {
                    // 0 is the board's value for running as fast as possible. It can be asked for
                    // only by the word "max"; the number 0 falls below the range and is refused.
                    speed = 0;
                } else {
                    speed = parse_number(*text);
                    // The small margin lets values through that rounding has put just outside the
                    // limits.
                    if (!speed || *speed < 0.1 - 1e-9 || *speed > 10 + 1e-9) {
                        return reply_error(res, 400, "speed '" + echo(*text, 40) + "': expected a number from 0.1 to 10, or max");
                    }
                }
            }
            std::optional<std::string> action;
            if (body->contains("action")) {
                action = text_member(*body, "action", res);
                if (!action) return;
                if (*action != "pause" && *action != "resume" && *action != "step") {
                    return reply_error(res, 400, "action '" + echo(*action, 40) + "': expected pause, resume or step");
                }
            }
            if (!speed && !action) return reply_error(res, 400, "expected \"action\" or \"speed\"");
            // The speed goes first, so a resume or step in the same request already runs at the
            // new pace. An absent action compares unequal to each of the three words, so nothing
            // more happens.
            if (speed) board.set_speed(*speed);
            if (action == "pause") board.pause();
            if (action == "resume") board.resume();
            if (action == "step") board.single_cycle();
            res.set_content("{}", "application/json");
        });

        // Before a route and before any body: the Host (a page of another
        // site that only resolves here is refused), the Origin of every
        // command (a page of another site cannot post to this one), and the
        // token of the page in control.
        http.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
            const std::string host = req.get_header_value("Host");
            // Applies to every method, so reading the picture or opening the event stream needs an
            // accepted Host as well.
            if (!hosts.host_allowed(host)) {
                return refuse(res, 403, "Host '" + echo(host, 80) + "' is not this machine: open the page at " +
                                            hosts.page_host());
            }
            if (req.method == "GET" || req.method == "HEAD") return httplib::Server::HandlerResponse::Unhandled;
            const std::string origin = req.get_header_value("Origin");
            // A request with no Origin at all passes, as command-line tools send none; one that is
            // present has to name this server. Sec-Fetch-Site is set by the browser itself and
            // catches a cross-site request whose Origin is missing.
            if ((req.has_header("Origin") && !hosts.origin_allowed(origin)) ||
                req.get_header_value("Sec-Fetch-Site") == "cross-site") {
                return refuse(res, 403, "a page of another site (" + echo(origin.empty() ? "unnamed" : origin, 80) +
                                            ") cannot command the board");
            }
            // The path has to be one that post() registered as a command. On failure in_control()
            // has already written the 403, so Handled ends the request here. /api/control is not
            // in the set and goes through without a token.
            if (commands.count(req.path) && !in_control(req, res)) return httplib::Server::HandlerResponse::Handled;
            return httplib::Server::HandlerResponse::Unhandled;
        });
        http.set_error_handler([](const httplib::Request& req, httplib::Response& res) {
            // The library also calls this for error replies the routes have made; those carry
            // their own reason and are kept.
            if (!res.body.empty()) return;
            if (res.status == 404) return reply_error(res, 404, "no such route: " + echo(req.method, 16) + " " + echo(req.path, 80));
            if (res.status == 413) {
                return reply_error(res, 413, "upload too large: at most " + std::to_string(kMaxUpload >> 20) + " MiB");
            }
            if (res.status == 405) return reply_error(res, 405, "method not allowed: " + echo(req.method, 16) + " " + echo(req.path, 80));
            reply_error(res, res.status, "bad request");
        });
        http.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr ep) {
            std::string what = "internal error";
            try {
                // An exception_ptr cannot be read directly: rethrowing it is the way to reach the
                // message. Anything not derived from std::exception keeps the general text.
                if (ep) std::rethrow_exception(ep);
            } catch (const std::exception& e) {
                what = e.what();
            } catch (...) {
            }
            reply_error(res, 500, echo(what, 160));
        });
        // The library's ceiling for all routes, set to the largest body accepted; read_body()
        // applies the limit of each route.
        http.set_payload_max_length(kMaxUpload);
        // SO_REUSEADDR only: the library's default, SO_REUSEPORT, would let a
        // second server bind the same port and share its connections.
        http.set_socket_options([](socket_t sock) {
            int yes = 1;
            setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        });
    }

    // A route that takes a body: read only once the checks before it have
    // passed, and only as far as `limit`. `command`: for the page in control only.
    using BodyHandler = std::function<void(const httplib::Request&, httplib::Response&, const std::string& body)>;
    void post(const char* path, size_t limit, bool command, BodyHandler handle) {
        if (command) commands.insert(path);
        const char* what = limit == kMaxUpload ? "upload" : "request body";
        // Taking a ContentReader makes the library hand over the request before its body has been
        // read, which is what lets read_body() refuse early. Without a body the reply has been
        // made and the handler is not called.
        http.Post(path, [limit, what, handle = std::move(handle)](const httplib::Request& req, httplib::Response& res,
                                                                 const httplib::ContentReader& reader) {
            const auto body = read_body(req, res, reader, limit, what);
            if (body) handle(req, res, *body);
        });
    }
};

// The board is kept by reference and has to outlive the server. The routes are in place before the
// board learns of its listener, and the server has to be built before the board starts, since the
// listener must be set by then.
FrontPanelServer::FrontPanelServer(LiveBoard& board) : impl_(std::make_unique<Impl>(board)) {
    impl_->routes();
    board.set_listener(impl_.get());
}

// Detaches the listener before impl_ is destroyed, or the board would be left pointing at freed
// memory. serve_front_panel() stops a started runner before it gets here.
FrontPanelServer::~FrontPanelServer() {
    stop();
    impl_->board.set_listener(nullptr);
}

// Returns with the address held but nothing served yet. With port 0 the system picks a free port,
// which is then returned in port; that value is meaningful only when the result is true.
bool FrontPanelServer::bind(const ServeAddress& address, int& port, std::string& error) {
    bool bound = false;
    if (address.port == 0) {
        port = impl_->http.bind_to_any_port(address.host);
        bound = port > 0;
    } else if (impl_->http.bind_to_port(address.host, address.port)) {
        port = address.port;
        bound = true;
    }
    if (bound) {
        impl_->port = port;
        // Whatever the address, only this machine's names and addresses are
        // taken as the Host: a page of another site whose name resolves here
        // cannot drive the board from the user's browser.
        impl_->hosts = HostCheck(address.host, port);
        return true;
    }
    error = "cannot listen on " + address.host + ":" + std::to_string(address.port) + ": " +
            bind_failure(address.host, address.port);
    return false;
}

// Blocks the calling thread until stop() is called, and needs a bind() that succeeded.
void FrontPanelServer::serve() { impl_->http.listen_after_bind(); }

// May be called from another thread and repeatedly: serve_front_panel() calls it until serve() has
// returned, and the destructor calls it once more. The flag is set before the streams are woken,
// so a woken stream sees it and ends rather than waiting out its keep-alive second.
void FrontPanelServer::stop() {
    impl_->stopping = true;
    {
        std::lock_guard lock(impl_->subscribers_mutex);
        for (const auto& s : impl_->subscribers) s->wake.notify_all();
    }
    impl_->http.stop();
    // Browsers keep idle connections open for their next requests: ended
    // here, their threads see the end at once.
    impl_->http.close_connections();
}

void FrontPanelServer::set_header_deadline(std::chrono::milliseconds deadline) { impl_->http.set_header_deadline(deadline); }

std::string FrontPanelServer::serve_bytes(std::string_view requests, size_t output_limit) {
    if (impl_->port == 0) impl_->hosts = HostCheck("127.0.0.1", 8080);
    return impl_->http.serve_bytes(requests, output_limit);
}

// The reference stays valid for the life of the server, and the value does not change in that
// time.
const std::string& FrontPanelServer::owner_token() const { return impl_->owner; }

}  // namespace sim::web
