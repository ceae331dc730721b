// Debian's openocd and gdb on the virtual board: openocd programs an erased
// board through the virtual ST-Link with the project's own command (program,
// verify, reset), after which the flash holds firmware.bin and the board
// sends the panel the same bytes as a board started from the ELF; and the
// commands an IDE's debug extension sends, replayed through gdb/MI against
// our stub and against openocd's gdb server: launch (reset, load, reset,
// break in a view, continue, the stack through the interrupt, reset again)
// and attach (halt, the stack, a global, detach).
//
// Like the other system tests these are skipped without the image (or
// without openocd and gdb-multiarch), except under CI (env CI set).
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <regex>
#include <thread>

#include "board/board.h"
#include "board/pacer.h"
#include "child_process.h"
#include "chip.h"
#include "debug/stlink_server.h"

namespace sim::stlink::testing {
namespace {

namespace fs = std::filesystem;
using gdb::testing::Child;
using gdb::testing::on_path;
using gdb::testing::read_file;

#define EXPECT_HAS(text, part) EXPECT_NE((text).find(part), std::string::npos) << "no '" << (part) << "' in:\n" << (text)

// openocd as `make flash` runs it, with the virtual probe's TCP backend
// added (and no servers of its own on fixed ports, so that tests can run
// side by side).
std::vector<std::string> openocd(uint16_t probe_port, const std::vector<std::string>& commands) {
    std::vector<std::string> args = {"openocd", "-f", "interface/stlink.cfg", "-c",
                                     "hla_stlink_backend tcp " + std::to_string(probe_port), "-f", "target/stm32g0x.cfg",
                                     "-c", "tcl_port disabled", "-c", "telnet_port disabled"};
    for (const std::string& c : commands) args.insert(args.end(), {"-c", c});
    return args;
}

uint16_t free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof a;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size);
    ::close(fd);
    return ntohs(a.sin_port);
}

// The first match of `pattern`'s group 1 in the file, waited for.
std::string wait_for(const fs::path& file, const std::string& pattern, double seconds = 30) {
    const std::regex re(pattern);
    for (int i = 0; i < seconds * 100; ++i) {
        std::smatch match;
        const std::string text = read_file(file);
        if (std::regex_search(text, match, re)) return match[1];
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return {};
}

class OnTheBoard : public ::testing::Test {
protected:
    void SetUp() override {
        const bool ci = std::getenv("CI") != nullptr;
        for (const char* program : {"openocd", "gdb-multiarch"}) {
            if (on_path(program)) continue;
            if (ci) FAIL() << program << " not installed (tools/install-deps.sh debug)";
            GTEST_SKIP() << program << " not installed (tools/install-deps.sh debug)";
        }
        if (!fs::exists(FIRMWARE_ELF)) {
            if (ci) FAIL() << "firmware image missing: " << FIRMWARE_ELF;
            GTEST_SKIP() << "firmware image not built: " << FIRMWARE_ELF;
        }
        std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        for (char& c : name)
            if (c == '/') c = '_';
        dir_ = fs::temp_directory_path() / ("scope_sim_stlink_" + std::to_string(::getpid()) + "_" + name);
        fs::create_directories(dir_);
    }
    void TearDown() override {
        if (!HasFailure() && !dir_.empty() && !std::getenv("KEEP_GDB_LOGS")) fs::remove_all(dir_);
    }
    fs::path dir_;
};

TEST_F(OnTheBoard, OpenocdProgramsAnErasedBoardWhichThenRunsTheProgrammedImage) {
    constexpr Picos kCompared = 300 * kPicosPerMs;
    std::string error;
    auto reference = Board::load(FIRMWARE_ELF, error, true);
    auto board = Board::load(FIRMWARE_ELF, error, true);
    ASSERT_TRUE(reference && board) << error;
    ASSERT_EQ(reference->run_until(kCompared).reason, StopReason::ReachedTime);
    board->machine().erase_flash();

    Pacer pacer(1.0);
    StlinkOptions options;
    options.port = 0;
    options.now = [&] { return board->now(); };
    options.run_free = [&](Picos until) { return board->run_until(until); };
    options.pace_start = [&](Picos now) { pacer.start(now); };
    options.pace = [&](Picos now, Picos step) { return pacer.allowed(now, step); };
    std::vector<std::string> faults;
    options.on_fault = [&](const std::string& message) { faults.push_back(message); };
    auto server = StlinkServer::listen(*board->machine().debug_target(), std::move(options), error);
    ASSERT_TRUE(server) << error;
    std::atomic<bool> done{false};
    std::thread run([&] {
        while (!done) server->run_until(board->now() + kPicosPerMs);
    });
    Child flasher(openocd(server->port(), {"gdb_port disabled", std::string("program ") + FIRMWARE_ELF + " verify reset exit"}),
                  dir_ / "openocd.log", dir_ / "openocd.log");
    const int status = flasher.wait(180);
    done = true;
    run.join();
    const std::string log = read_file(dir_ / "openocd.log");
    ASSERT_EQ(status, 0) << log;
    EXPECT_HAS(log, "** Verified OK **");
    EXPECT_TRUE(faults.empty()) << faults.front();

    // The flash holds firmware.bin, the rest erased.
    std::string bin = read_file(fs::path(FIRMWARE_ELF).replace_extension(".bin"));
    ASSERT_FALSE(bin.empty());
    bin.resize(kFlashSize, '\xFF');
    const std::vector<uint8_t> flash = board->machine().read_memory(kFlashBase, kFlashSize);
    EXPECT_TRUE(std::equal(flash.begin(), flash.end(), bin.begin(), bin.end(),
                           [](uint8_t a, char b) { return a == static_cast<uint8_t>(b); }));

    // The same bytes at the same times after the start of the image as a
    // board started from the ELF (nothing on the link before it).
    for (int i = 0; i < 100 && board->panel().log().empty(); ++i) board->run_until(board->now() + 10 * kPicosPerMs);
    ASSERT_FALSE(board->panel().log().empty());
    const Picos offset = board->panel().log().front().when - reference->panel().log().front().when;
    ASSERT_EQ(board->run_until(offset + kCompared).reason, StopReason::ReachedTime);
    const auto& got = board->panel().log();
    const auto& want = reference->panel().log();
    ASSERT_GE(want.size(), 1048u + 28 + 1048) << "the start-up's refreshes";
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        ASSERT_EQ(got[i].value, want[i].value) << "byte " << i;
        ASSERT_EQ(got[i].data, want[i].data) << "byte " << i;
        ASSERT_EQ(got[i].when - offset, want[i].when) << "byte " << i;
    }
}

// An IDE's debug session replayed: gdb/MI commands from a file, against
// our stub or openocd's gdb server on the board.
enum class Server { Stub, Openocd };
struct IdeCase {
    const char* name;
    Server server;
    bool launch;  // launch (the board erased, the image loaded), else attach to a running board
    // The restart: openocd's "reset init" leaves the PLL driving the core,
    // which the image's clock set-up refuses (as on a board).
    const char* restart = "monitor reset halt";
};
void PrintTo(const IdeCase& c, std::ostream* os) { *os << c.name; }
class IdeSessions : public OnTheBoard, public ::testing::WithParamInterface<IdeCase> {};

TEST_P(IdeSessions, ReplayedCommandsDoWhatTheIdeWants) {
    const IdeCase& c = GetParam();
    std::vector<std::string> board_args = {SCOPE_SIM, "--elf", FIRMWARE_ELF, "--run", "600s"};
    if (c.launch) board_args.push_back("--erased");
    if (c.server == Server::Stub) {
        board_args.insert(board_args.end(), {"--gdb", "0"});
        if (!c.launch) board_args.push_back("--gdb-nowait");
    } else {
        board_args.insert(board_args.end(), {"--stlink", "0"});
        if (!c.launch) board_args.push_back("--stlink-nowait");
    }
    Child board(board_args, dir_ / "board.out", dir_ / "board.err");
    const std::string listening = wait_for(dir_ / "board.err", "listening on 127\\.0\\.0\\.1:([0-9]+)");
    ASSERT_FALSE(listening.empty()) << read_file(dir_ / "board.err");
    uint16_t port = static_cast<uint16_t>(std::stoi(listening));
    std::unique_ptr<Child> server;
    if (c.server == Server::Openocd) {
        const uint16_t gdb_port = free_port();
        server = std::make_unique<Child>(openocd(port, {"gdb_port " + std::to_string(gdb_port)}), dir_ / "openocd.log",
                                         dir_ / "openocd.log");
        ASSERT_FALSE(wait_for(dir_ / "openocd.log", "(Listening on port [0-9]+ for gdb)").empty())
            << read_file(dir_ / "openocd.log");
        port = gdb_port;
    }
    const std::string target = "-target-select extended-remote 127.0.0.1:" + std::to_string(port) + "\n";
    const std::string script =
        c.launch ? target +
                       "-interpreter-exec console \"monitor reset halt\"\n"
                       "-target-download\n"
                       "-interpreter-exec console \"monitor reset halt\"\n"
                       "-break-insert -f Sweep_View\n"
                       "-exec-continue\n"
                       "-stack-list-frames\n"
                       "-interpreter-exec console \"" + c.restart + "\"\n"
                       "-exec-continue\n"
                       "-break-delete\n"
                       "-target-detach\n"
                       "-gdb-exit\n"
                 : target +
                       "-interpreter-exec console \"monitor halt\"\n"
                       "-stack-list-frames\n"
                       "-data-evaluate-expression Mode\n"
                       "-target-detach\n"
                       "-gdb-exit\n";
    std::ofstream(dir_ / "commands.mi") << script;
    Child gdb({"gdb-multiarch", "--interpreter=mi2", "-nx", "-q", FIRMWARE_ELF}, dir_ / "gdb.out", dir_ / "gdb.out",
              dir_ / "commands.mi");
    ASSERT_EQ(gdb.wait(240), 0) << read_file(dir_ / "gdb.out");
    const std::string out = read_file(dir_ / "gdb.out");
    EXPECT_EQ(out.find("^error"), std::string::npos) << out;
    EXPECT_HAS(out, "^connected");
    EXPECT_HAS(out, "^done,stack=[frame={level=\"0\"");
    if (c.launch) {
        EXPECT_TRUE(std::regex_search(out, std::regex("\\^done,address=\"0x[0-9a-f]+\",load-size=\"[0-9]+\""))) << out;
        const std::regex hit("\\*stopped,reason=\"breakpoint-hit\"[^\n]*func=\"Sweep_View\"");
        const auto hits = std::distance(std::sregex_iterator(out.begin(), out.end(), hit), std::sregex_iterator());
        EXPECT_EQ(hits, 2) << "before and after the reset:\n" << out;
        EXPECT_HAS(out, "func=\"DMA1_Channel1_IRQHandler\"");
        EXPECT_HAS(out, "func=\"<signal handler called>\"");
    } else {
        EXPECT_HAS(out, "^done,value=\"0 '\\\\000'\"");  // Mode: the sweep view
    }
    EXPECT_NE(board.wait(0.01), 1) << read_file(dir_ / "board.err");  // no fault
}

INSTANTIATE_TEST_SUITE_P(Table, IdeSessions,
                         ::testing::Values(IdeCase{"LaunchOnOurStub", Server::Stub, true, "monitor reset init"},
                                           IdeCase{"AttachToOurStub", Server::Stub, false},
                                           IdeCase{"LaunchOnOpenocd", Server::Openocd, true},
                                           IdeCase{"AttachToOpenocd", Server::Openocd, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace sim::stlink::testing
