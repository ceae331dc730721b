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

#include <memory>
#include <mutex>
#include <thread>

#include "output/glass_image.h"
#include "web/server.h"
#include "web/wire_format.h"

namespace {

using sim::Picos;
using sim::web::Frame;
using sim::web::LiveStatus;

// Records the commands that reach the board.
class FakeBoard : public sim::web::LiveBoard {
public:
    void set_listener(sim::web::LiveListener* l) override { listener = l; }
    Frame frame() const override { return frame_; }
    LiveStatus status() const override { return {}; }
    void set_input(int channel, sim::SignalSource source, const std::string& spec) override {
        log("input " + std::to_string(channel) + " " + spec + (source.input ? "" : " (no source)"));
    }
    void press(const std::string& button, Picos hold) override {
        log("press " + button + " " + std::to_string(hold / sim::kPicosPerMs) + "ms");
    }
    void drive_button(const std::string& button, bool down) override { log(button + (down ? " down" : " up")); }
    void pause() override { log("pause"); }
    void resume() override { log("resume"); }
    void set_speed(double factor) override { log("speed " + std::to_string(factor)); }
    void single_cycle() override { log("step"); }
    std::string summary_json() override { return "{}"; }

    std::vector<std::string> commands() {
        std::lock_guard lock(mutex_);
        return commands_;
    }

    sim::web::LiveListener* listener = nullptr;
    Frame frame_;

private:
    void log(const std::string& text) {
        std::lock_guard lock(mutex_);
        commands_.push_back(text);
    }
    std::mutex mutex_;
    std::vector<std::string> commands_;
};

class WebServer : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(server_.bind({"127.0.0.1", 0}, port_, error)) << error;
        thread_ = std::thread([this] { server_.serve(); });
        client_ = std::make_unique<httplib::Client>("127.0.0.1", port_);
        // The server may still be starting to listen.
        for (int i = 0; i < 200 && !client_->Get("/api/status"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        token_ = claim("");
        ASSERT_FALSE(token_.empty());
    }
    void TearDown() override {
        server_.stop();
        if (thread_.joinable()) thread_.join();
    }

    std::string claim(const std::string& token) {
        const auto res = client_->Post("/api/control", "{\"token\":\"" + token + "\"}", "application/json");
        if (!res || res->status != 200) return "";
        return res->body.substr(10, res->body.size() - 12);  // {"token":"..."}
    }

    httplib::Result post(const std::string& path, const std::string& body, const std::string& token) {
        return client_->Post(path, {{"X-Control-Token", token}}, body, "application/json");
    }

    FakeBoard board_;
    sim::web::FrontPanelServer server_{board_};
    int port_ = 0;
    std::thread thread_;
    std::unique_ptr<httplib::Client> client_;
    std::string token_;
};

TEST_F(WebServer, BadRequestsGetTheReasonAndReachNothing) {
    const std::string huge(sim::web::kMaxUpload + 1, 'x');
    struct Case {
        std::string path, body;
        int status;
        std::string reason;
    };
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
        EXPECT_EQ(res->status, c.status) << c.path << " " << c.body.substr(0, 60);
        EXPECT_EQ(res->body.substr(0, c.reason.size()), c.reason) << c.path;
        EXPECT_EQ(res->body.find('\n'), res->body.size() - 1) << "one line: " << res->body;
    }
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
    ASSERT_EQ(post("/api/button", "{\"button\": \"ok\"}", token_)->status, 200);
    ASSERT_EQ(post("/api/button", "{\"button\": \"L\", \"action\": \"down\"}", token_)->status, 200);
    ASSERT_EQ(post("/api/button", "{\"button\": \"L\", \"action\": \"up\", \"hold\": \"2s\"}", token_)->status, 200);
    ASSERT_EQ(post("/api/run", "{\"speed\": \"max\", \"action\": \"pause\"}", token_)->status, 200);
    ASSERT_EQ(post("/api/run", "{\"speed\": 0.5}", token_)->status, 200);
    EXPECT_EQ(board_.commands(), (std::vector<std::string>{"input 0 loopback:200", "press OK 600ms", "L down", "L up",
                                                            "speed 0.000000", "pause", "speed 0.500000"}));
}

// A WAV comes as the request's body, never as a path; the glass is saved by
// the writers of --png and --pbm.
TEST_F(WebServer, UploadAndSaves) {
    std::string wav = "RIFF____WAVEfmt ";
    const auto le = [&](uint32_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) wav += static_cast<char>(v >> (8 * i) & 0xFF);
    };
    le(16, 4), le(1, 2), le(1, 2), le(8000, 4), le(16000, 4), le(2, 2), le(16, 2);
    wav += "data";
    le(4, 4), le(0x7FFF, 2), le(0x8000, 2);
    const auto res = client_->Post("/api/wav?input=wave&name=two%22samples.wav", {{"X-Control-Token", token_}}, wav,
                                   "audio/wav");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200) << res->body;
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

TEST_F(WebServer, OnePageControlsTheOthersWatch) {
    EXPECT_EQ(claim(""), "") << "a second page without the token";
    EXPECT_EQ(claim(token_), token_) << "the page in control, again";
    const auto watcher = post("/api/run", "{\"action\": \"pause\"}", "");
    ASSERT_TRUE(watcher);
    EXPECT_EQ(watcher->status, 403);
    EXPECT_EQ(watcher->body, "this page is watching: another page controls the board\n");
    EXPECT_EQ(post("/api/run", "{\"action\": \"pause\"}", "not-the-token")->status, 403);
    EXPECT_TRUE(board_.commands().empty());

    // The owner's token (printed at start-up) takes control from anyone.
    EXPECT_EQ(claim(server_.owner_token()), server_.owner_token());
    EXPECT_EQ(post("/api/run", "{\"action\": \"pause\"}", token_)->status, 403);
    EXPECT_EQ(post("/api/run", "{\"action\": \"pause\"}", server_.owner_token())->status, 200);
    EXPECT_EQ(board_.commands(), std::vector<std::string>{"pause"});
}

TEST_F(WebServer, EventStreamSendsTheCurrentFrameThenChanges) {
    board_.frame_.sequence = 7;
    board_.frame_.glass[0][0] = true;  // top left: the first byte's top bit
    std::string received;
    int frames = 0;
    std::thread board_thread;
    client_->set_read_timeout(5, 0);
    client_->Get("/api/events", [&](const char* data, size_t length) {
        received.append(data, length);
        size_t at = 0;
        frames = 0;
        while ((at = received.find("event: frame", at)) != std::string::npos) ++frames, ++at;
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
    char head[12] = {};
    ASSERT_EQ(read(fd, head, sizeof head), static_cast<ssize_t>(sizeof head));
    ASSERT_EQ(std::string(head, sizeof head), "HTTP/1.1 200") << "the stream is open";

    // Some megabytes, more than the sockets buffer for a reader that never reads:
    // a push that waited for the socket would hang here.
    Frame frame;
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
    EXPECT_FALSE(second.bind({"127.0.0.1", port_}, port, error));
    EXPECT_EQ(error, "cannot listen on 127.0.0.1:" + std::to_string(port_) + ": Address already in use");

    const auto start = std::chrono::steady_clock::now();
    server_.stop();
    thread_.join();
    // The library keeps an idle connection for seconds; stopping ends it.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

TEST(WebWireFormat, Base64) {
    const auto b64 = [](const std::string& s) {
        return sim::web::base64(reinterpret_cast<const unsigned char*>(s.data()), s.size());
    };
    EXPECT_EQ(b64(""), "");
    EXPECT_EQ(b64("f"), "Zg==");
    EXPECT_EQ(b64("fo"), "Zm8=");
    EXPECT_EQ(b64("foo"), "Zm9v");
    EXPECT_EQ(b64("\xff\xfe\xfd"), "//79");
}

TEST(WebServeAddress, Parsed) {
    std::string error;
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
    for (const char* bad : {"", "x", "65536", "-1", "8080.5", ":80", "[::1]80", "host:"}) {
        EXPECT_FALSE(sim::parse_serve_address(bad, error)) << bad;
        EXPECT_NE(error.find("expected [ADDR:]PORT"), std::string::npos) << error;
    }
}

}  // namespace
