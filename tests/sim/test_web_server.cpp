// The front panel server against a stand-in board: requests are checked as
// the command line checks its arguments, only the page in control commands,
// and a client that stops reading never holds up the board.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <httplib.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "output/glass_image.h"
#include "stand_in_board.h"
#include "web/board_runner.h"
#include "web/host_check.h"
#include "web/http_connections.h"
#include "web/server.h"
#include "web/wire_format.h"

namespace {

using sim::Picos;
using sim::web::Frame;
using sim::web::LiveStatus;

using FakeBoard = simtest::StandInBoard;

class WebServer : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        // Port 0 lets the system choose a free port, which bind() hands back in port_. The bind
        // comes before the thread and the client because both depend on it: serve() needs the
        // bound socket, and the client is built with the chosen port.
        ASSERT_TRUE(server_.bind({"127.0.0.1", 0}, port_, error)) << error;
        thread_ = std::thread([this] { server_.serve(); });
        client_ = std::make_unique<httplib::Client>("127.0.0.1", port_);
        // The server may still be starting to listen.
        for (int i = 0; i < 200 && !client_->Get("/api/status"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // An empty token claims a board that nobody controls yet. The check after it also catches
        // a server that never came up: the waiting loop gives up silently after 200 tries, and
        // claim() then returns an empty string.
        token_ = claim("");
        ASSERT_FALSE(token_.empty());
    }
    // gtest also calls this after a failed SetUp or when a test has stopped the server itself, so
    // the thread may never have started or may be joined already; hence the joinable() test. A
    // thread still joinable when the fixture is destroyed would end the whole test program.
    void TearDown() override {
        server_.stop();
        if (thread_.joinable()) thread_.join();
    }

    // Asks for control with the given token and returns the token granted, or an empty string when
    // the server refuses or does not answer. The token is pasted into the JSON unescaped, so it
    // must hold no quotes or backslashes.
    std::string claim(const std::string& token) {
        const auto res = client_->Post("/api/control", "{\"token\":\"" + token + "\"}", "application/json");
        if (!res || res->status != 200) return "";
        // Cuts by position: 10 characters of {"token":" in front and 2 of "} behind, 12 in all. A
        // body of 28 characters therefore yields a token of 16. Added spaces or a final newline in
        // the reply would shift the cut.
        return res->body.substr(10, res->body.size() - 12);  // {"token":"..."}
    }

    // Sends the token header even when the token is empty. The result tests false when no response
    // came at all, so callers that want a clear failure assert it before they read the status.
    httplib::Result post(const std::string& path, const std::string& body, const std::string& token) {
        return client_->Post(path, {{"X-Control-Token", token}}, body, "application/json");
    }

    // The server is built from the board, so the board has to be declared first: members are
    // constructed in this order and destroyed in reverse, which keeps the board alive for as long
    // as the server.
    FakeBoard board_;
    sim::web::FrontPanelServer server_{board_};
    int port_ = 0;
    std::thread thread_;
    std::unique_ptr<httplib::Client> client_;
    std::string token_;
};

// Every row is posted with the controlling token, so a refusal comes from the route, size or
// argument checks and not from a lack of control. The board's command list is looked at after all
// the refusals, and must still be empty.
TEST_F(WebServer, BadRequestsGetTheReasonAndReachNothing) {
    const std::string huge(sim::web::kMaxUpload + 1, 'x');
    struct Case {
        std::string path, body;
        int status;
        // Compared as a prefix of the body. A reason ending in a newline fixes the whole body,
        // because the loop also requires the first newline to be the last character; one without
        // it leaves the tail of the message open.
        std::string reason;
    };
    // Values are checked as text: the JSON number 5 is refused as the unknown signal kind '5'. A
    // hold needs a unit, so "5" is not a duration, while "0" is one but out of range. The huge
    // body is one byte over the limit, the smallest size that must give 413.
    const Case cases[] = {
        {"/api/nothing", "{}", 404, "no such route: POST /api/nothing\n"},
        {"/api/input", "{\"input\": ", 400, "bad JSON: "},
        {"/api/input", "[1, 2]", 400, "bad JSON: expected an object\n"},
        {"/api/input", "{\"signal\": \"dc:1\"}", 400, "missing \"input\"\n"},
        {"/api/input", "{\"input\": \"pa3\", \"signal\": \"dc:1\"}", 400, "input 'pa3': expected mic or wave\n"},
        {"/api/input", "{\"input\": \"mic\", \"signal\": \"sine:1000\"}", 400,
         "signal 'sine:1000': expected sine:HZ:AMPL[:OFFSET]\n"},
        {"/api/input", "{\"input\": \"mic\", \"signal\": 5}", 400, "signal '5': unknown kind '5'"},
        {"/api/input", "{\"input\": \"wave\", \"signal\": \"wav:/etc/hostname\"}", 400,
         "signal 'wav:/etc/hostname': the page cannot name a file; upload the WAV\n"},
        {"/api/wav?input=mic&name=a.wav", "RIFF....WAVE", 400, "WAV file 'a.wav': no format chunk before the data\n"},
        {"/api/wav?input=mic", huge, 413, "upload too large: at most 8 MiB\n"},
        {"/api/button", "{\"button\": \"X\"}", 400, "button 'X': expected OK, L, R, U or D\n"},
        {"/api/button", "{\"button\": \"D\", \"hold\": \"5\"}", 400, "hold '5': not a duration"},
        {"/api/button", "{\"button\": \"D\", \"hold\": \"0\"}", 400, "hold '0': above 0 and at most 60s\n"},
        {"/api/button", "{\"button\": \"D\", \"action\": \"tap\"}", 400, "action 'tap': expected press, down or up\n"},
        {"/api/run", "{\"speed\": \"11\"}", 400, "speed '11': expected a number from 0.1 to 10, or max\n"},
        {"/api/run", "{\"action\": \"rewind\"}", 400, "action 'rewind': expected pause, resume or step\n"},
        {"/api/run", "{}", 400, "expected \"action\" or \"speed\"\n"},
    };
    for (const Case& c : cases) {
        const auto res = post(c.path, c.body, token_);
        ASSERT_TRUE(res) << c.path;
        // The body is cut to 60 characters in the message because one row carries more than 8 MiB.
        EXPECT_EQ(res->status, c.status) << c.path << " " << c.body.substr(0, 60);
        EXPECT_EQ(res->body.substr(0, c.reason.size()), c.reason) << c.path;
        EXPECT_EQ(res->body.find('\n'), res->body.size() - 1) << "one line: " << res->body;
    }
    // The connection arrives on loopback and the port is right; the foreign name in the Host
    // header is enough for the refusal.
    const auto elsewhere = client_->Get("/", {{"Host", "example.test:" + std::to_string(port_)}});
    ASSERT_TRUE(elsewhere);
    EXPECT_EQ(elsewhere->status, 403);
    EXPECT_EQ(elsewhere->body, "Host 'example.test:" + std::to_string(port_) + "' is not this machine: open the page at 127.0.0.1:" +
                                   std::to_string(port_) + "\n");
    const auto get = client_->Get("/nothing.html");
    ASSERT_TRUE(get);
    EXPECT_EQ(get->status, 404);
    EXPECT_EQ(get->body, "no such route: GET /nothing.html\n");
    EXPECT_TRUE(board_.commands().empty());

    // The server goes on taking good requests.
    ASSERT_EQ(post("/api/input", "{\"input\": \"wave\", \"signal\": \"loopback:200\"}", token_)->status, 200);
    ASSERT_EQ(post("/api/input", "{\"input\": \"MIC\", \"signal\": \"dc:1\"}", token_)->status, 200);  // any case
    ASSERT_EQ(post("/api/button", "{\"button\": \"ok\"}", token_)->status, 200);
    ASSERT_EQ(post("/api/button", "{\"button\": \"L\", \"action\": \"down\"}", token_)->status, 200);
    ASSERT_EQ(post("/api/button", "{\"button\": \"L\", \"action\": \"up\", \"hold\": \"2s\"}", token_)->status, 200);
    ASSERT_EQ(post("/api/run", "{\"speed\": \"max\", \"action\": \"pause\"}", token_)->status, 200);
    ASSERT_EQ(post("/api/run", "{\"speed\": 0.5}", token_)->status, 200);
    // The exact list shows the translation: wave is input 0 and mic input 4, a press without a
    // hold lasts 600 ms, and the hold sent with "up" leaves no trace. Speed "max" arrives as 0.
    // When one request carries both speed and action, the speed reaches the board first, whatever
    // their order in the JSON.
    EXPECT_EQ(board_.commands(), (std::vector<std::string>{"input 0 loopback:200", "input 4 dc:1", "press OK 600ms", "L down", "L up",
                                                            "speed 0.000000", "pause", "speed 0.500000"}));
}

// A small WAV file: 8 kHz, 16-bit, mono, two samples.
std::string two_sample_wav() {
    // The underscores fill the place of the RIFF length. The uploads in this file are accepted
    // with them, so that field does not have to be right here.
    std::string wav = "RIFF____WAVEfmt ";
    // Appends the low `bytes` bytes of v, lowest first, as WAV stores its numbers: 8000 is 0x1F40
    // and becomes 40 1F 00 00.
    const auto le = [&](uint32_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) wav += static_cast<char>(v >> (8 * i) & 0xFF);
    };
    // The format chunk is 16 bytes long: PCM, one channel, 8000 samples a second, 16000 bytes a
    // second (8000 times 2), 2 bytes a frame, 16 bits a sample. The rate fields must agree with
    // each other if one of them is changed.
    le(16, 4), le(1, 2), le(1, 2), le(8000, 4), le(16000, 4), le(2, 2), le(16, 2);
    wav += "data";
    // Four bytes of data are two 16-bit samples, the largest value (32767) and the smallest
    // (-32768).
    le(4, 4), le(0x7FFF, 2), le(0x8000, 2);
    return wav;
}

// A WAV comes as the request's body, never as a path; the glass is saved by
// the writers of --png and --pbm.
TEST_F(WebServer, UploadAndSaves) {
    const std::string wav = two_sample_wav();
    const auto res = client_->Post("/api/wav?input=wave&name=two%22samples.wav", {{"X-Control-Token", token_}}, wav,
                                   "audio/wav");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200) << res->body;
    // The %22 in the query is a double quote; it reaches the board as an underscore, so the name
    // cannot break out of a quoted string.
    EXPECT_EQ(board_.commands(), std::vector<std::string>{"input 0 wav:two_samples.wav (upload)"});

    board_.frame_.glass[10][20] = true;
    const auto pbm = client_->Get("/api/glass.pbm");
    ASSERT_TRUE(pbm);
    EXPECT_EQ(pbm->body, sim::pbm_text(board_.frame_.glass));
    const auto png = client_->Get("/api/glass.png");
    ASSERT_TRUE(png);
    std::string error;
    const auto expected = sim::png_bytes(board_.frame_.glass, error);
    ASSERT_TRUE(expected) << error;
    EXPECT_EQ(png->body, std::string(expected->begin(), expected->end()));
    EXPECT_EQ(png->get_header_value("Content-Type"), "image/png");
}

// SetUp has already claimed control, so the first claim here comes from a second page. Four pause
// commands are posted in this test, and the one sent with the owner's token after its claim is the
// one that reaches the board.
TEST_F(WebServer, OnePageControlsTheOthersWatch) {
    EXPECT_EQ(claim(""), "") << "a second page without the token";
    // Claiming again with the token in force returns the same token rather than a new one, so a
    // page can repeat its claim without losing control.
    EXPECT_EQ(claim(token_), token_) << "the page in control, again";
    const auto watcher = post("/api/run", "{\"action\": \"pause\"}", "");
    ASSERT_TRUE(watcher);
    EXPECT_EQ(watcher->status, 403);
    EXPECT_EQ(watcher->body, "this page is watching: another page controls the board\n");
    EXPECT_EQ(post("/api/run", "{\"action\": \"pause\"}", "not-the-token")->status, 403);
    EXPECT_TRUE(board_.commands().empty());

    // The owner's token (printed at start-up) takes control from anyone.
    EXPECT_EQ(claim(server_.owner_token()), server_.owner_token());
    // The takeover ends the former page's control: the token that worked until now is refused like
    // an unknown one.
    EXPECT_EQ(post("/api/run", "{\"action\": \"pause\"}", token_)->status, 403);
    EXPECT_EQ(post("/api/run", "{\"action\": \"pause\"}", server_.owner_token())->status, 200);
    EXPECT_EQ(board_.commands(), std::vector<std::string>{"pause"});
}

// Get() blocks until the receiver returns false, so the change has to be pushed while the request
// is still running. The receiver starts a thread for it once the first frame is in, which also
// proves that the current frame is sent without waiting for a change.
TEST_F(WebServer, EventStreamSendsTheCurrentFrameThenChanges) {
    board_.frame_.sequence = 7;
    board_.frame_.glass[0][0] = true;  // top left: the first byte's top bit
    std::string received;
    int frames = 0;
    std::thread board_thread;
    client_->set_read_timeout(5, 0);
    client_->Get("/api/events", [&](const char* data, size_t length) {
        received.append(data, length);
        // Counted again from the start on each call, because an event's name may be split between
        // two pieces of data and would be missed if each piece were searched alone.
        size_t at = 0;
        frames = 0;
        while ((at = received.find("event: frame", at)) != std::string::npos) ++frames, ++at;
        // The receiver can run several times while one frame is in; joinable() keeps it from
        // starting a second thread, since assigning over a running one would end the program.
        if (frames == 1 && !board_thread.joinable()) {
            board_thread = std::thread([this] {
                Frame next;
                next.sequence = 8;
                next.glass[63][127] = true;  // bottom right: the last byte's lowest bit
                board_.listener->frame_changed(next);
            });
        }
        return frames < 2;
    });
    if (board_thread.joinable()) board_thread.join();
    ASSERT_EQ(frames, 2) << received;
    EXPECT_NE(received.find("\"sequence\":7"), std::string::npos);
    // The glass is 128 x 64 bits, 1024 bytes, sent as base64. A first byte of 0x80 followed by
    // zeros encodes as gAAA. 1024 is 3 x 341 + 1, so the last byte stands alone: 0x01 becomes AQ
    // with two padding signs, which the check of the second frame looks for.
    EXPECT_NE(received.find("\"glass\":\"gAAA"), std::string::npos) << received;
    EXPECT_NE(received.find("\"sequence\":8"), std::string::npos);
    EXPECT_NE(received.find("AAAAAQ==\""), std::string::npos) << received;
    EXPECT_NE(received.find("event: status"), std::string::npos);
}

// A page that stops reading: the board's pushes return at once and drop the
// oldest frames; the server goes on answering others.
TEST_F(WebServer, StalledClientNeverHoldsUpTheBoard) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    // A failed ASSERT returns from the test at once, so closing is left to this guard. It points
    // at the local descriptor, and its deleter closes the socket and frees no memory.
    const std::unique_ptr<const int, void (*)(const int*)> closer(&fd, [](const int* f) { close(*f); });
    const timeval patience{10, 0};  // a server that never answers fails the test, not hangs it
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port_));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    const std::string request = "GET /api/events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\n\r\n";
    ASSERT_EQ(write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
    // Twelve bytes are exactly "HTTP/1.1 200". Reading them proves that the stream is open before
    // the pushes start; after this the socket is never read again.
    char head[12] = {};
    ASSERT_EQ(read(fd, head, sizeof head), static_cast<ssize_t>(sizeof head));
    ASSERT_EQ(std::string(head, sizeof head), "HTTP/1.1 200") << "the stream is open";

    // Some megabytes, more than the sockets buffer for a reader that never reads:
    // a push that waited for the socket would hang here.
    Frame frame;
    // Each round flips one pixel, so consecutive frames differ. The glass alone takes 1368
    // characters of base64, which makes about 2.7 MB over 2000 frames.
    for (int i = 0; i < 2000; ++i) {
        frame.sequence = static_cast<uint64_t>(i);
        frame.glass[i % 64][i % 128] = !frame.glass[i % 64][i % 128];
        board_.listener->frame_changed(frame);
        board_.listener->status_changed(LiveStatus{});
    }
    const auto res = client_->Get("/api/glass.pbm");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body.substr(0, 10), "P1\n128 64\n");
}

TEST_F(WebServer, StopsAtOnceWithConnectionsOpenAndABindSaysWhyNot) {
    // A connection kept open for the next request, as a browser keeps it.
    client_->set_keep_alive(true);
    ASSERT_TRUE(client_->Get("/api/status"));
    FakeBoard other;
    sim::web::FrontPanelServer second(other);
    int port = 0;
    std::string error;
    // server_ still holds port_, so the second bind must fail and give the system's reason in its
    // message.
    EXPECT_FALSE(second.bind({"127.0.0.1", port_}, port, error));
    EXPECT_EQ(error, "cannot listen on 127.0.0.1:" + std::to_string(port_) + ": Address already in use");

    const auto start = std::chrono::steady_clock::now();
    // stop() makes serve() return and join() waits for that, so the time measured covers the whole
    // shutdown. TearDown then calls stop() a second time and finds nothing left to join.
    server_.stop();
    thread_.join();
    // The library keeps an idle connection for seconds; stopping ends it.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

// `body` as chunks of at most 64 KiB.
std::string chunked(const std::string& body) {
    // Each piece is preceded by its length in hex: 100002 bytes become chunks of 10000 (65536) and
    // 86a2 (34466). A chunk of length zero ends the body, so an empty body is just the terminator.
    std::string out;
    for (size_t at = 0; at < body.size(); at += 65536) {
        const std::string piece = body.substr(at, 65536);
        char size[16];
        std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
        out += size + piece + "\r\n";
    }
    return out + "0\r\n\r\n";
}

// The status and the body of the first response in `wire`.
std::pair<int, std::string> first_response(const std::string& wire) {
    // Text that is no HTTP/1.1 response gives status 0 and its first 80 characters, for the
    // failure message. Otherwise the number starts after the 9 characters of "HTTP/1.1 ", and
    // everything behind the first blank line counts as the body, so `wire` should hold a single
    // response.
    if (wire.rfind("HTTP/1.1 ", 0) != 0) return {0, wire.substr(0, 80)};
    const size_t body = wire.find("\r\n\r\n");
    return {std::atoi(wire.c_str() + 9), body == std::string::npos ? "" : wire.substr(body + 4)};
}

// Requests no page sends: each is refused with the reason, before anything
// reaches the board, and before the body that does not matter is read.
TEST_F(WebServer, HostileRequestsAreRefusedWithTheirReason) {
    const std::string host = "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n";
    const std::string token = "X-Control-Token: " + token_ + "\r\n";
    // Writes the request out by hand, with the length counted from the body, and hides the
    // fixture's post(): the token is sent only if `headers` contains it.
    const auto post = [&](const std::string& path, const std::string& headers, const std::string& body) {
        return "POST " + path + " HTTP/1.1\r\n" + host + headers + "Content-Length: " + std::to_string(body.size()) +
               "\r\n\r\n" + body;
    };
    // A chunked body announces no total length, so the size limits have to act while it is being
    // read and not on a header.
    const auto post_chunked = [&](const std::string& path, const std::string& headers, const std::string& body) {
        return "POST " + path + " HTTP/1.1\r\n" + host + headers + "Transfer-Encoding: chunked\r\n\r\n" + chunked(body);
    };
    // One ASCII letter and 40 letters of two bytes, 81 bytes in all. The single byte in front puts
    // the 64-byte limit in the middle of a letter: the expected name is cut to 63 bytes, 1 + 31 x
    // 2, so that no half letter remains.
    const std::string cyrillic = "x" + [] {
        std::string forty;
        for (int i = 0; i < 40; ++i) forty += "\xd0\x96";
        return forty;
    }();
    std::string cyrillic_query;
    // unsigned char matters: a signed byte above 0x7F would be widened to a negative int and print
    // as eight hex digits, which do not fit the buffer of a percent sign, two digits and the
    // terminator.
    for (const unsigned char c : cyrillic) {
        char hex[4];
        std::snprintf(hex, sizeof hex, "%%%02X", c);
        cyrillic_query += hex;
    }
    struct Case {
        const char* what;
        std::string request;
        int status;
        std::string reason;  // the start of the body
        std::vector<std::string> commands;
    };
    // The rows also fix the order of the checks. A foreign origin is refused even with the right
    // token. The upload of 200 MiB without a token gets 403 and not 413, so control is checked
    // before size. The terabyte is refused on its header alone, as no body follows it. A stray
    // byte 0xFF in a name is no UTF-8 and becomes the replacement character.
    const Case cases[] = {
        {"a foreign page takes control", post("/api/control", "Origin: http://evil.example\r\nContent-Type: text/plain\r\n", ""),
         403, "a page of another site (http://evil.example) cannot command the board\n", {}},
        {"a sandboxed page", post("/api/control", "Origin: null\r\n", ""), 403, "a page of another site (null)", {}},
        {"a cross-site fetch without Origin", post("/api/run", token + "Sec-Fetch-Site: cross-site\r\n", "{\"action\":\"pause\"}"),
         403, "a page of another site (unnamed)", {}},
        {"a foreign page with the token", post("/api/run", token + "Origin: http://127.0.0.1.evil.example:80\r\n", "{\"action\":\"pause\"}"),
         403, "a page of another site", {}},
        {"the page itself", post("/api/run", token + "Origin: http://127.0.0.1:" + std::to_string(port_) + "\r\n", "{\"action\":\"pause\"}"),
         200, "{}", {"pause"}},
        {"a rebound name", "GET / HTTP/1.1\r\nHost: evil.example:" + std::to_string(port_) + "\r\n\r\n", 403,
         "Host 'evil.example:" + std::to_string(port_) + "' is not this machine", {}},
        {"this machine in capitals", "GET /api/status HTTP/1.1\r\nHost: LOCALHOST:" + std::to_string(port_) + "\r\n\r\n", 200, "{", {}},
        {"the page by its file name", "GET /index.html HTTP/1.1\r\n" + host + "\r\n", 200, "<!DOCTYPE html>", {}},
        {"a number no double holds", post("/api/run", token, "{\"speed\": 1e999999}"), 400, "bad JSON: number overflow", {}},
        {"a name of 60 KB", post("/api/button", token, "{\"button\": \"" + std::string(60000, 'Q') + "\"}"), 400,
         "button 'QQQQ", {}},
        {"a chunked command of 100 KB", post_chunked("/api/button", token, std::string(100000, ' ') + "{}"), 413,
         "request body too large: at most 64 KiB\n", {}},
        {"a chunked upload of 9 MiB", post_chunked("/api/wav?input=mic", token, std::string(9u << 20, 'w')), 413,
         "upload too large: at most 8 MiB\n", {}},
        {"a length of a terabyte", "POST /api/wav?input=mic HTTP/1.1\r\n" + host + token + "Content-Length: 1099511627776\r\n\r\n",
         413, "upload too large: at most 8 MiB\n", {}},
        {"a length that is no number", "POST /api/run HTTP/1.1\r\n" + host + token + "Content-Length: 12abc\r\n\r\n", 400,
         "bad Content-Length '12abc'", {}},
        {"an upload without the token", "POST /api/wav?input=mic HTTP/1.1\r\n" + host + "Content-Length: 209715200\r\n\r\n",
         403, "this page is watching: another page controls the board\n", {}},
        {"an upload named by a stray byte", post("/api/wav?input=mic&name=%ff", token, two_sample_wav()), 200, "{}",
         {"input 4 wav:\xef\xbf\xbd (upload)"}},
        {"an upload named past 64 bytes", post("/api/wav?input=wave&name=" + cyrillic_query, token, two_sample_wav()), 200, "{}",
         {"input 0 wav:" + cyrillic.substr(0, 63) + " (upload)"}},
    };
    for (const Case& c : cases) {
        // The rows share one board, so the list is emptied first and each row is compared with its
        // own commands alone.
        board_.forget_commands();
        const auto [status, body] = first_response(server_.serve_bytes(c.request));
        EXPECT_EQ(status, c.status) << c.what << ": " << body.substr(0, 200);
        EXPECT_EQ(body.substr(0, c.reason.size()), c.reason) << c.what;
        // A refusal must stay under 300 bytes even when the request held a name of 60000 letters;
        // a success may be a whole page, hence the larger limit.
        EXPECT_LT(body.size(), status == 200 ? size_t{1} << 20 : 300u) << c.what << ": the reason echoes a little";
        EXPECT_EQ(board_.commands(), c.commands) << c.what;
    }

    // Nobody in control: the refusal says so rather than blame another page.
    FakeBoard idle;
    // The fixture's server already has a page in control, so the case of nobody in control needs a
    // fresh server. It is never bound; serve_bytes() works without a socket.
    sim::web::FrontPanelServer nobody(idle);
    const auto [status, body] = first_response(nobody.serve_bytes(
        "POST /api/run HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nContent-Length: 19\r\n\r\n{\"action\":\"pause\"}"));
    EXPECT_EQ(status, 403);
    EXPECT_EQ(body, "this page does not control the board: take control first\n");
}

// A raw connection to the server: bytes out, bytes in (with a deadline).
class RawClient {
public:
    // An ASSERT cannot be used in a constructor, so a failed connection is remembered in
    // connected_ and shows up when send_text() returns false. The receive timeout of ten seconds
    // turns a silent server into a failed test instead of a hang.
    explicit RawClient(int port) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        const timeval patience{10, 0};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    }
    ~RawClient() { close(fd_); }
    // A copy would close the same descriptor a second time.
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    // MSG_NOSIGNAL makes a connection the server has already closed an error return; otherwise
    // SIGPIPE would end the test program. A partly sent text counts as a failure too.
    bool send_text(const std::string& text) {
        return connected_ && ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
    }
    // What comes until `enough` bytes are in, or the server closes, or the deadline.
    std::string receive(size_t enough = 1) {
        // The result can be longer than `enough`, since a read takes whatever has arrived, and
        // shorter after a close or a timeout. Callers therefore compare a prefix.
        std::string in;
        char buffer[4096];
        while (in.size() < enough) {
            const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            in.append(buffer, static_cast<size_t>(n));
        }
        return in;
    }
    // Drops whatever still arrives until the server closes in an orderly way (a read of 0). An
    // error, such as the timeout or a reset, gives false.
    bool closed_by_server() {
        char buffer[4096];
        for (;;) {
            const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
            if (n == 0) return true;
            if (n < 0) return false;
        }
    }

private:
    int fd_ = -1;
    bool connected_ = false;
};

// The token is looked at before a byte of the body is read: a page not in
// control that announces 200 MiB is refused on its headers.
TEST_F(WebServer, TheTokenIsCheckedBeforeABodyIsRead) {
    // The headers promise a chunked body and no chunk follows. A server that read the body first
    // would stay silent until the client's timeout, and the reply would be empty.
    RawClient page(port_);
    ASSERT_TRUE(page.send_text("POST /api/wav?input=mic HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                               "\r\nTransfer-Encoding: chunked\r\n\r\n"));
    const std::string reply = page.receive(12);
    EXPECT_EQ(reply.substr(0, 12), "HTTP/1.1 403") << reply;
}

// Pages that hold event streams open, connections that send their headers a
// byte at a time, and more connections than the server takes: each beyond
// the cap gets a 503, the slow ones are cut off at the deadline, and the
// page in control is answered all along.
TEST_F(WebServer, StreamsConnectionsAndSlowHeadersAreBounded) {
    // Shortened before any connection is opened, so the slow ones are cut off well within the ten
    // seconds a RawClient waits.
    server_.set_header_deadline(std::chrono::milliseconds(500));
    const std::string host = "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n";
    const auto press = [&] {
        const auto res = post("/api/button", "{\"button\": \"OK\"}", token_);
        return res ? res->status : 0;
    };
    {
        // The block's end closes the streams and the slow connections, so that they do not take up
        // places when the connections are counted further down.
        std::vector<std::unique_ptr<RawClient>> streams;
        for (size_t i = 0; i < sim::web::kMaxStreams; ++i) {
            streams.push_back(std::make_unique<RawClient>(port_));
            ASSERT_TRUE(streams.back()->send_text("GET /api/events HTTP/1.1\r\n" + host + "\r\n"));
            // Waiting for the status line makes sure this stream is open before the next is tried,
            // so one_more is certain to come after the full number.
            ASSERT_EQ(streams.back()->receive(12).substr(0, 12), "HTTP/1.1 200") << i;
        }
        RawClient one_more(port_);
        ASSERT_TRUE(one_more.send_text("GET /api/events HTTP/1.1\r\n" + host + "\r\n"));
        // Asks for 400 bytes to get the reason as well as the status line; a shorter reply ends
        // when the server closes.
        const std::string refused = one_more.receive(400);
        EXPECT_EQ(refused.substr(0, 12), "HTTP/1.1 503");
        EXPECT_NE(refused.find("too many pages watch this board (at most 128)"), std::string::npos) << refused;
        EXPECT_EQ(press(), 200) << "the page in control, with every stream open";

        std::vector<std::unique_ptr<RawClient>> slow;
        for (int i = 0; i < 40; ++i) {
            slow.push_back(std::make_unique<RawClient>(port_));
            ASSERT_TRUE(slow.back()->send_text("GET / HTTP/1.1\r\nHo"));
        }
        EXPECT_EQ(press(), 200) << "the page in control, with slow headers coming";
        for (auto& s : slow) EXPECT_TRUE(s->closed_by_server()) << "cut off at the header deadline";
    }
    // (A stream's thread sees its page gone at its next keep-alive.)
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    // More connections than the server takes: the ones beyond get a 503 at once.
    std::vector<std::unique_ptr<RawClient>> open;
    int refused = 0;
    // Each connection stays open after its answer and so keeps its place. The loop ends at the
    // first 503; the four extra tries leave room for a few places becoming free meanwhile.
    for (size_t i = 0; i < sim::web::kMaxConnections + 4 && refused == 0; ++i) {
        open.push_back(std::make_unique<RawClient>(port_));
        ASSERT_TRUE(open.back()->send_text("GET /api/status HTTP/1.1\r\n" + host + "\r\n"));
        const std::string reply = open.back()->receive(12);
        if (reply.rfind("HTTP/1.1 503", 0) == 0) ++refused;
        else ASSERT_EQ(reply.substr(0, 12), "HTTP/1.1 200") << i;
    }
    EXPECT_EQ(refused, 1);
    // The list includes the refused connection. The margin of four allows for other connections
    // that still hold a place, such as the fixture's own client.
    EXPECT_GE(open.size(), sim::web::kMaxConnections - 4);
    open.clear();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(press(), 200) << "once they are gone, the page in control again";
}

TEST(WebHostCheck, ThisMachinesNamesAndAddressesWhateverTheBind) {
    char hostname[256] = "";
    // One byte less than the zeroed buffer, so the name stays terminated even if it is cut.
    gethostname(hostname, sizeof hostname - 1);
    for (const char* bound : {"127.0.0.1", "127.1", "127.0.0.2", "localhost", "LOCALHOST", "::ffff:127.0.0.1", "0.0.0.0", "::", "::1"}) {
        const sim::web::HostCheck hosts(bound, 8080);
        struct Case {
            std::string host;
            bool allowed;
        };
        const Case cases[] = {
            {"127.0.0.1:8080", true},      {"localhost:8080", true},     {"LOCALHOST:8080", true},
            {"localhost.:8080", true},     {"[::1]:8080", true},         {"[::ffff:127.0.0.1]:8080", true},
            {"[::ffff:7f00:1]:8080", true}, {"127.1:8080", true},        {"127.0.0.2:8080", true},
            {"app.localhost:8080", true},  {std::string(hostname) + ":8080", true},
            {"evil.example:8080", false},  {"127.0.0.1.evil.example:8080", false}, {"localhost.evil.example:8080", false},
            {"127.0.0.1:8081", false},     {"127.0.0.1", false},         {"127.0.0.1:", false},
            {"[::1]", false},              {"::1:8080", false},          {"[127.0.0.1]:8080", false},
            {"", false},                   {":8080", false},             {"8.8.8.8:8080", false},
        };
        for (const Case& c : cases) EXPECT_EQ(hosts.host_allowed(c.host), c.allowed) << bound << " / " << c.host;
        EXPECT_TRUE(hosts.origin_allowed("http://127.0.0.1:8080")) << bound;
        EXPECT_TRUE(hosts.origin_allowed("http://LocalHost:8080")) << bound;
        // An origin is a scheme, host and port and nothing more: https, a path behind the port,
        // "null" and an empty text all fail.
        for (const char* origin : {"null", "https://127.0.0.1:8080", "http://evil.example:8080", "http://127.0.0.1:8080/x", ""}) {
            EXPECT_FALSE(hosts.origin_allowed(origin)) << bound << " / " << origin;
        }
    }
    // Port 80 may go unnamed.
    EXPECT_TRUE(sim::web::HostCheck("127.0.0.1", 80).host_allowed("localhost"));
    EXPECT_TRUE(sim::web::same_token("abcd", "abcd"));
    EXPECT_FALSE(sim::web::same_token("abcd", "abce"));
    // A correct beginning is not enough; the lengths must match as well.
    EXPECT_FALSE(sim::web::same_token("abcd", "abc"));
}

// Whatever throws on the board's thread (here a page's listener, the first
// time it is told of the status) stops the board as a fault; the thread goes
// on taking commands and answering.
TEST(WebBoardRunner, WhatThrowsOnTheBoardsThreadIsAFaultAndTheThreadGoesOn) {
    if (!std::filesystem::exists(FIRMWARE_ELF)) {
        if (std::getenv("CI") != nullptr) FAIL() << "firmware image missing: " << FIRMWARE_ELF;
        GTEST_SKIP() << "firmware image not built: " << FIRMWARE_ELF;
    }
    std::string error;
    auto board = sim::Board::load(FIRMWARE_ELF, error);
    ASSERT_TRUE(board) << error;
    struct Listener : sim::web::LiveListener {
        // Atomic because the calls come from the board's thread. Only the first one throws, so the
        // status that reports the fault can still be delivered.
        std::atomic<int> statuses{0};
        void frame_changed(const Frame&) override {}
        void status_changed(const LiveStatus&) override {
            if (statuses++ == 0) throw std::runtime_error("a writer failed");
        }
    } listener;
    sim::web::BoardRunner runner(std::move(board), "dc:1", "");
    // Set before start(), so that the first status already reaches the listener. The listener is
    // declared before the runner and therefore outlives it.
    runner.set_listener(&listener);
    runner.start();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The fault appears on another thread, so it is polled for at most ten seconds; the checks
    // below then fail if it never came.
    while (!runner.status().fault && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const LiveStatus status = runner.status();
    EXPECT_TRUE(status.fault);
    EXPECT_EQ(status.fault_message, "the board's thread stopped: a writer failed");
    const std::string summary = runner.summary_json();
    EXPECT_NE(summary.find("\"fault\": \"the board's thread stopped: a writer failed\""), std::string::npos) << summary;
    runner.stop();
}

TEST(WebWireFormat, Base64) {
    const auto b64 = [](const std::string& s) {
        return sim::web::base64(reinterpret_cast<const unsigned char*>(s.data()), s.size());
    };
    EXPECT_EQ(b64(""), "");
    EXPECT_EQ(b64("f"), "Zg==");
    EXPECT_EQ(b64("fo"), "Zm8=");
    EXPECT_EQ(b64("foo"), "Zm9v");
    // These bytes split into the values 63, 63, 59 and 61, which shows the standard alphabet with
    // its slash and not the URL variant.
    EXPECT_EQ(b64("\xff\xfe\xfd"), "//79");
}

TEST(WebServeAddress, Parsed) {
    std::string error;
    // A port alone means loopback, so the board is not offered to the network unless an address is
    // given.
    auto a = sim::parse_serve_address("8080", error);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->host, "127.0.0.1");
    EXPECT_EQ(a->port, 8080);
    a = sim::parse_serve_address("0.0.0.0:80", error);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->host, "0.0.0.0");
    a = sim::parse_serve_address("[::1]:9000", error);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->host, "::1");
    EXPECT_EQ(a->port, 9000);
    // 65536 is one past the largest port. The others lack a part or a separator: no address before
    // the colon, no colon after the bracket, no port after the colon.
    for (const char* bad : {"", "x", "65536", "-1", "8080.5", ":80", "[::1]80", "host:"}) {
        EXPECT_FALSE(sim::parse_serve_address(bad, error)) << bad;
        EXPECT_NE(error.find("expected [ADDR:]PORT"), std::string::npos) << error;
    }
}

}  // namespace
