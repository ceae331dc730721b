// The stub's TCP server on the fake target: waiting for the first client,
// running without one, Ctrl-C, detach and kill, one client at a time, and
// a hostile byte stream on a real socket.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <atomic>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "debug/gdb_server.h"
#include "fake_target.h"
#include "gdb_client.h"
#include "stub_fixture.h"

namespace sim::gdb::testing {
namespace {

constexpr Picos kForever = ~Picos{0};

class GdbServerTest : public ::testing::Test {
protected:
    void start(bool wait_for_client) {
        ServerOptions options;
        options.wait_for_client = wait_for_client;
        options.memory_map = test_memory_map();
        options.now = [this] { return target.now; };
        options.on_fault = [this](const TargetHalt& halt) { faults.push_back(halt.message); };
        options.stop_requested = [this] { return stop.load(); };
        options.stall_timeout = stall_timeout;
        options.on_note = [this](const std::string& note) {
            std::lock_guard lock(notes_mutex);
            notes.push_back(note);
        };
        std::string error;
        server = GdbServer::listen(target, std::move(options), error);
        ASSERT_TRUE(server) << error;
        ASSERT_NE(server->port(), 0);
    }
    // The board's run in its own thread, as the session runs it.
    std::future<RunResult>& run(Picos until) {
        running_ = std::async(std::launch::async, [this, until] { return server->run_until(until); });
        return running_;
    }
    // A test that failed half-way leaves the run going, and the future would
    // wait for it for ever: end it as gdb would, with a kill; a run that will
    // not end fails the test program rather than hang it.
    void TearDown() override {
        if (!running_.valid() || done(running_, 0)) return;
        // (A client that comes while the test's own is still being let go may
        // be turned away: try again.)
        for (int i = 0; i < 20 && !done(running_, 0); ++i) {
            GdbClient gdb(server->port());
            gdb.send_raw(frame("k"));
            gdb.closed_by_peer(500);
            done(running_, 500);
        }
        if (!done(running_, 0)) {
            std::fprintf(stderr, "the server's run did not end after a kill\n");
            std::_Exit(1);
        }
    }
    static bool done(std::future<RunResult>& run, int timeout_ms = 5000) {
        return run.wait_for(std::chrono::milliseconds(timeout_ms)) == std::future_status::ready;
    }

    FakeTarget target;
    std::vector<std::string> faults;
    std::atomic<bool> stop{false};
    std::chrono::milliseconds stall_timeout{10'000};
    std::mutex notes_mutex;
    std::vector<std::string> notes;
    std::unique_ptr<GdbServer> server;
    std::future<RunResult> running_;
};

std::string pc_field(uint32_t pc) { return "0f:" + le_hex(pc) + ";"; }

TEST_F(GdbServerTest, HoldsTheTargetUntilAClientComesAndRunsOnAfterDetach) {
    start(/*wait_for_client=*/true);
    const Picos end = 1000 * FakeTarget::kInstruction;
    auto& running = run(end);
    EXPECT_FALSE(done(running, 50));
    GdbClient gdb(server->port());
    ASSERT_TRUE(gdb.connected());
    gdb.send_raw("+");
    EXPECT_NE(gdb.ask("qSupported:swbreak+")->find("PacketSize=4000"), std::string::npos);
    EXPECT_EQ(gdb.ask("QStartNoAckMode"), "OK");
    // Not one instruction ran before the client came.
    EXPECT_NE(gdb.ask("?")->find(pc_field(FakeTarget::kLoopStart)), std::string::npos);
    EXPECT_EQ(gdb.ask("Z0,8000110,2"), "OK");
    const auto stop = gdb.ask("vCont;c");
    ASSERT_TRUE(stop);
    EXPECT_EQ(stop->substr(0, 3), "T05");
    EXPECT_NE(stop->find(pc_field(0x0800'0110)), std::string::npos);
    EXPECT_NE(stop->find("swbreak:;"), std::string::npos);
    EXPECT_EQ(gdb.ask("D"), "OK");
    EXPECT_TRUE(gdb.closed_by_peer());
    ASSERT_TRUE(done(running));
    EXPECT_EQ(running.get().reason, StopReason::ReachedTime);
    EXPECT_GE(target.now, end);
    EXPECT_TRUE(target.breakpoints.empty());  // the client's breakpoints went with it
}

TEST_F(GdbServerTest, InterruptByteHaltsARunningTargetAndKillEndsTheRun) {
    start(true);
    auto& running = run(kForever);
    GdbClient gdb(server->port());
    EXPECT_EQ(gdb.ask("vCont;c", 100), std::nullopt);  // running: no stop yet
    gdb.send_raw("\x03");
    const auto stop = gdb.reply();
    ASSERT_TRUE(stop);
    EXPECT_EQ(stop->substr(0, 3), "T02");
    EXPECT_EQ(gdb.ask("qC"), "QC1");  // halted and answering
    gdb.send_raw(frame("k"));
    ASSERT_TRUE(done(running));
    EXPECT_EQ(running.get().reason, StopReason::ReachedTime);
    EXPECT_TRUE(server->killed());
    EXPECT_TRUE(gdb.closed_by_peer());
}

TEST_F(GdbServerTest, WithoutWaitingItRunsAtOnceAndAClientAttachingHaltsIt) {
    start(/*wait_for_client=*/false);
    auto& running = run(kForever);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    GdbClient gdb(server->port());
    const auto stop = gdb.ask("?");
    ASSERT_TRUE(stop);
    EXPECT_EQ(stop->substr(0, 3), "T05");
    EXPECT_FALSE(done(running, 20));
    EXPECT_EQ(gdb.ask("vKill;a410"), "OK");
    ASSERT_TRUE(done(running));
    EXPECT_GT(target.resumes, 0);
    EXPECT_GT(target.now, 0u);
}

TEST_F(GdbServerTest, RunsToAnEndWithNobodyAttached) {
    start(false);
    auto& running = run(50 * FakeTarget::kInstruction);
    ASSERT_TRUE(done(running));
    EXPECT_EQ(running.get().reason, StopReason::ReachedTime);
    EXPECT_EQ(target.now, 50 * FakeTarget::kInstruction);
}

TEST_F(GdbServerTest, OneClientAtATimeAndANewOneAfterTheFirstLeaves) {
    start(true);
    auto& running = run(kForever);
    {
        GdbClient first(server->port());
        EXPECT_EQ(first.ask("qC"), "QC1");
        GdbClient second(server->port());
        EXPECT_TRUE(second.closed_by_peer());
        EXPECT_EQ(first.ask("qC"), "QC1");
        EXPECT_EQ(first.ask("vCont;c", 50), std::nullopt);
        // Leaving without a word: the run goes on without the client.
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    GdbClient again(server->port());
    const auto stop = again.ask("?");
    ASSERT_TRUE(stop);
    EXPECT_EQ(stop->substr(0, 3), "T05");
    again.send_raw(frame("k"));
    ASSERT_TRUE(done(running));
}

TEST_F(GdbServerTest, MalformedStreamOnTheSocketGetsProtocolErrorsAndServingGoesOn) {
    start(true);
    auto& running = run(kForever);
    GdbClient gdb(server->port());
    EXPECT_EQ(gdb.ask("qC"), "QC1");
    gdb.send_raw("$qC#00");
    EXPECT_EQ(gdb.drain(100), "-");
    gdb.send_raw("\x01\x02 garbage ##$$}}");
    gdb.send_raw("$" + std::string(kMaxPacket + 100, 'M') + "#00");
    EXPECT_EQ(gdb.reply(), "E01");
    EXPECT_EQ(gdb.ask("m50000000,4"), "E01");
    EXPECT_EQ(gdb.ask("M8000000,4:00000000"), "E01");
    EXPECT_EQ(gdb.ask("vBogus"), "");
    EXPECT_EQ(gdb.ask("qC"), "QC1");
    gdb.send_raw(frame("k"));
    ASSERT_TRUE(done(running));
}

TEST_F(GdbServerTest, TimeReachedWhileTheClientWaitsAndTheEndOfTheRunTellsIt) {
    start(true);
    GdbClient gdb(server->port());
    auto& running = run(10 * FakeTarget::kInstruction);
    EXPECT_EQ(gdb.ask("vCont;c", 100), std::nullopt);
    ASSERT_TRUE(done(running));  // a shot's time, say: the client still waits
    EXPECT_EQ(running.get().reason, StopReason::ReachedTime);
    EXPECT_EQ(target.now, 10 * FakeTarget::kInstruction);
    run(20 * FakeTarget::kInstruction);
    ASSERT_TRUE(done(running));
    EXPECT_EQ(target.now, 20 * FakeTarget::kInstruction);
    server->finish();
    EXPECT_EQ(gdb.reply(), "W00");
}

TEST_F(GdbServerTest, FaultIsAStopForTheClientAndEndsTheRunWithoutOne) {
    start(true);
    target.script.push_back({HaltReason::Fault, 0x5000'0000, "read of unmapped 0x50000000"});
    target.script.push_back({HaltReason::Fault, 0x5000'0000, "read of unmapped 0x50000000"});
    auto& running = run(kForever);
    {
        GdbClient gdb(server->port());
        const auto stop = gdb.ask("c");
        ASSERT_TRUE(stop);
        EXPECT_EQ(stop->substr(0, 3), "T0b");
        EXPECT_EQ(gdb.ask("m20000000,4"), "00000000");  // the state can be looked at
        EXPECT_EQ(gdb.ask("D"), "OK");
    }
    ASSERT_TRUE(done(running));
    const RunResult result = running.get();
    EXPECT_EQ(result.reason, StopReason::Fault);
    EXPECT_EQ(result.message, "read of unmapped 0x50000000");
    EXPECT_EQ(faults, std::vector<std::string>{"read of unmapped 0x50000000"});
}

// A client that asks for megabytes and reads none of them: dropped once it
// has taken nothing for the stall timeout, and the run goes on to its end.
TEST_F(GdbServerTest, AClientThatStopsReadingIsDroppedAndTheRunGoesOn) {
    stall_timeout = std::chrono::milliseconds(300);
    start(true);
    auto& running = run(1000 * FakeTarget::kInstruction);
    GdbClient gdb(server->port());
    std::string many;
    for (int i = 0; i < 2000; ++i) many += frame("m8000000,800");  // 8 MiB of replies
    gdb.send_raw(many);
    ASSERT_TRUE(done(running, 10'000)) << "the run waits for a client that does not read";
    EXPECT_EQ(running.get().reason, StopReason::ReachedTime);
    EXPECT_TRUE(gdb.closed_by_peer());
    std::lock_guard lock(notes_mutex);
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_NE(notes[0].find("the client took nothing of its replies for 0.3 s: dropped"), std::string::npos) << notes[0];
}

// A stop request (a signal) ends every wait of the server at once: for the
// first client, halted under one, and blocked on one that does not read.
TEST_F(GdbServerTest, AStopRequestEndsEveryWait) {
    struct Case {
        const char* name;
        int packets;  // sent by a client (none: no client)
    };
    for (const Case& c : {Case{"waiting for the first client", -1}, Case{"halted", 1}, Case{"output blocked", 2000}}) {
        target = FakeTarget();
        stop = false;
        start(true);
        auto& running = run(kForever);
        std::optional<GdbClient> gdb;
        if (c.packets >= 0) {
            gdb.emplace(server->port());
            std::string many;
            for (int i = 0; i < c.packets; ++i) many += frame("m8000000,800");
            gdb->send_raw(many);
        }
        EXPECT_FALSE(done(running, 200)) << c.name;
        stop = true;
        const auto asked = std::chrono::steady_clock::now();
        ASSERT_TRUE(done(running, 2000)) << c.name << ": the stop request was not seen";
        EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(1)) << c.name;
        EXPECT_EQ(running.get().reason, StopReason::ReachedTime);
        EXPECT_FALSE(server->killed());
        server->finish();
    }
}

// Packets while the target runs: a few are kept for the stop, the rest
// dropped, and Ctrl-C after them still halts it.
TEST_F(GdbServerTest, PacketsWhileRunningAreBoundedAndCtrlCStillHalts) {
    start(true);
    auto& running = run(kForever);
    GdbClient gdb(server->port());
    EXPECT_EQ(gdb.ask("vCont;c", 100), std::nullopt);
    std::string many;
    for (int i = 0; i < 20000; ++i) many += frame("m8000000,800");
    gdb.send_raw(many);
    gdb.send_raw("\x03");
    const auto stop_reply = gdb.reply();
    ASSERT_TRUE(stop_reply);
    EXPECT_EQ(stop_reply->substr(0, 3), "T02");
    size_t answered = 0;
    while (gdb.reply(500)) ++answered;
    EXPECT_LE(answered, ::sim::gdb::GdbStub::kMaxPending);
    EXPECT_EQ(gdb.ask("qC"), "QC1");
    gdb.send_raw(frame("k"));
    ASSERT_TRUE(done(running));
}

}  // namespace
}  // namespace sim::gdb::testing
