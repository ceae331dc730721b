// The virtual ST-Link's TCP server on the fake target: bad input of every
// kind gets the status a probe gives or a closed connection, and the board
// goes on and loses nothing; one probe at a time.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <optional>
#include <thread>

#include "debug/stlink_server.h"
#include "fake_target.h"
#include "gdb_client.h"
#include "stlink_requests.h"

namespace sim::stlink::testing {
namespace {

using gdb::testing::FakeTarget;

class ProbeClient {
public:
    explicit ProbeClient(uint16_t port) { fd_ = gdb::testing::connect_loopback(port, connected_); }
    ~ProbeClient() { hang_up(); }
    bool connected() const { return connected_; }
    void send(std::string_view s) { (void)::send(fd_, s.data(), s.size(), MSG_NOSIGNAL); }
    void hang_up() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    // Exactly `n` bytes, or nullopt if they do not come within the time.
    std::optional<std::string> receive(size_t n, int timeout_ms = 5000) {
        std::string out;
        char buffer[4096];
        while (out.size() < n) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, timeout_ms) <= 0) return std::nullopt;
            const ssize_t got = ::recv(fd_, buffer, std::min(sizeof buffer, n - out.size()), 0);
            if (got <= 0) return std::nullopt;
            out.append(buffer, static_cast<size_t>(got));
        }
        return out;
    }
    // The server closed the connection (what it sent before taken and dropped).
    bool closed_by_server(int timeout_ms = 5000) {
        char buffer[65536];
        for (;;) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, timeout_ms) <= 0) return false;
            const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n <= 0) return n == 0 || errno == ECONNRESET;  // (a reset, with requests left unread)
        }
    }

private:
    int fd_ = -1;
    bool connected_ = false;
};

class StlinkServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (uint8_t i = 0; i < 16; ++i) target.ram[i] = i;
        StlinkOptions options;
        options.port = 0;
        options.wait_for_probe = false;
        options.now = [this] { return target.now; };
        options.run_free = [this](Picos until) {
            target.now = until;
            return RunResult{};
        };
        options.stall_timeout = std::chrono::milliseconds(500);
        std::string error;
        server = StlinkServer::listen(target, std::move(options), error);
        ASSERT_TRUE(server) << error;
        board = std::thread([this] {
            while (!stop) server->run_until(target.now + kPicosPerMs);
        });
    }
    void TearDown() override {
        stop = true;
        if (board.joinable()) board.join();  // every client of the test is gone by now
    }
    // A new probe that opens the device and reads RAM: all as it was.
    void expect_board_as_it_was() {
        ProbeClient probe(server->port());
        ASSERT_TRUE(probe.connected());
        probe.send(handshake());
        ASSERT_TRUE(probe.receive(kHandshakeReply)) << "a probe is let in again";
        probe.send(read_memory(0x07, FakeTarget::kRam, 16));
        const auto reply = probe.receive(4 + 16);
        ASSERT_TRUE(reply);
        for (uint8_t i = 0; i < 16; ++i) EXPECT_EQ(static_cast<uint8_t>((*reply)[4 + i]), i) << "RAM as it was";
    }

    FakeTarget target;
    std::unique_ptr<StlinkServer> server;
    std::atomic<bool> stop{false};
    std::thread board;
};

// One bad input each, from a client that opened the device first (or not):
// the reply it gets, or the connection closed; a client may also hang up in
// the middle of a request.
struct BadInput {
    const char* name;
    bool open;
    std::string request;
    std::string reply;  // the bytes expected (empty: none)
    bool closed;        // the server closes the connection
    bool hang_up;       // the client goes away after the request
    int quiet_ms = 0;   // the client reads nothing for so long first
};
void PrintTo(const BadInput& c, std::ostream* os) { *os << c.name; }
class BadInputs : public StlinkServerTest, public ::testing::WithParamInterface<BadInput> {};

TEST_P(BadInputs, GetTheProbesStatusOrAClosedConnectionAndTheBoardGoesOn) {
    const BadInput& c = GetParam();
    {
        ProbeClient probe(server->port());
        ASSERT_TRUE(probe.connected());
        if (c.open) {
            probe.send(handshake());
            ASSERT_TRUE(probe.receive(kHandshakeReply));
        }
        probe.send(c.request);
        std::this_thread::sleep_for(std::chrono::milliseconds(c.quiet_ms));
        if (c.hang_up) {
            probe.hang_up();
        } else {
            if (!c.reply.empty()) {
                EXPECT_EQ(probe.receive(c.reply.size()), c.reply);
            }
            EXPECT_EQ(probe.closed_by_server(c.closed ? 5000 : 100), c.closed);
        }
    }
    expect_board_as_it_was();
}

const std::string kStatusOk = le32(1), kBadParameter = le32(0x1002), kNotAvailable = le32(0x1053);

INSTANTIATE_TEST_SUITE_P(
    Table, BadInputs,
    ::testing::Values(
        BadInput{"ARequestNoRequestStartsWith", false, bytes({0x42, 1, 2, 3}), "", true, false},
        BadInput{"ARequestOpenocdNeverSends", false, bytes({0x07, 0, 0, 0}), "", true, false},
        BadInput{"ADirectionNoCommandHas", true, command(bytes({0xF1}), 7, 6), "", true, false},
        BadInput{"MoreDataOutThanTheServerTakes", true, command(memory_cdb(0x08, FakeTarget::kRam, 0), 0, 20000), "", true,
                 false},
        BadInput{"MoreDataInThanTheServerGives", true, command(memory_cdb(0x07, FakeTarget::kRam, 0), 1, 20000), "", true,
                 false},
        BadInput{"ACommandTheProbeDoesNotHave", true, in({0xAB}, 6), kNotAvailable + std::string(6, '\0'), false, false},
        BadInput{"ADebugCommandTheProbeDoesNotHave", true, in({0xF2, 0x99}, 2), kNotAvailable + std::string(2, '\0'),
                 false, false},
        BadInput{"TraceOutputAskedFor", true, command(bytes({0xF2, 0x42}), 3, 16), kNotAvailable + std::string(16, '\0'),
                 false, false},
        BadInput{"ACommandBeforeTheDeviceIsOpen", false, in({0xF1}, 6), kBadParameter + std::string(6, '\0'), false, false},
        BadInput{"ACommandOfAnotherConnection", true, command(bytes({0xF1}), 1, 6, {}, 0x1234),
                 kBadParameter + std::string(6, '\0'), false, false},
        BadInput{"MemoryNothingAnswersAt", true, read_memory(0x07, 0x3000'0000u, 8) + last_status(),
                 kStatusOk + std::string(8, '\0') + kStatusOk + bytes({0x19}) + std::string(11, '\0'), false, false},
        BadInput{"ALengthFieldBeyondTheDataAskedFor", true, read_memory(0x07, FakeTarget::kRam, 0xFFFC, 4),
                 kStatusOk + bytes({0, 1, 2, 3}), false, false},
        BadInput{"LessDataThanTheWriteSays", true, command(memory_cdb(0x08, FakeTarget::kRam, 8), 0, 4, "\xFF\xFF\xFF\xFF"),
                 kBadParameter, false, false},
        BadInput{"AnNrstLevelThatDoesNotExist", true, in({0xF2, 0x3C, 7}, 2), kStatusOk + bytes({0x81, 0}), false, false},
        BadInput{"TwoRequestsAtOnce", true, in({0xF5}, 2) + in({0xF5}, 2), kStatusOk + bytes({1, 0}) + kStatusOk + bytes({1, 0}),
                 false, false},
        BadInput{"RepliesNeverTaken", true, [] {
                     std::string flood;
                     for (int i = 0; i < 1000; ++i) flood += in({0xF5}, 10236);  // 10 KiB of reply each
                     return flood;
                 }(),
                 "", true, false, 1500},
        BadInput{"AHangUpInsideAHeader", true, command(bytes({0xF1}), 1, 6).substr(0, 20), "", false, true},
        BadInput{"AHangUpInsideTheData", true,
                 command(memory_cdb(0x08, FakeTarget::kRam, 1024), 0, 1024, std::string(100, '\xEE')), "", false, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(StlinkServerTest, OneProbeAtATimeTheNextLetInWhenItLeaves) {
    auto first = std::make_unique<ProbeClient>(server->port());
    first->send(handshake());
    ASSERT_TRUE(first->receive(kHandshakeReply));
    ProbeClient second(server->port());
    EXPECT_TRUE(second.closed_by_server()) << "turned away";
    first.reset();
    expect_board_as_it_was();
}

}  // namespace
}  // namespace sim::stlink::testing
