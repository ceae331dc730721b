// A stock gdb-multiarch in batch mode against `scope-sim --gdb` on the real
// firmware image: breakpoints in a view, a backtrace through the DMA
// interrupt, globals, a watchpoint a scripted press trips, steps, faults,
// detach and kill; and a hostile byte stream on the stub's socket.
//
// Like the other system tests these are skipped without the image (or
// without gdb-multiarch), except under CI (env CI set), where that fails.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "gdb_client.h"

#ifndef FIRMWARE_ELF
#error "FIRMWARE_ELF must name the firmware image"
#endif
#ifndef SCOPE_SIM
#error "SCOPE_SIM must name the scope-sim program"
#endif

namespace sim::gdb::testing {
namespace {

namespace fs = std::filesystem;

class GdbOnTheBoard : public ::testing::Test {
protected:
    void SetUp() override {
        const bool ci = std::getenv("CI") != nullptr;
        if (!fs::exists(FIRMWARE_ELF)) {
            if (ci) FAIL() << "firmware image missing: " << FIRMWARE_ELF;
            GTEST_SKIP() << "firmware image not built: " << FIRMWARE_ELF;
        }
        if (!on_path("gdb-multiarch")) {
            if (ci) FAIL() << "gdb-multiarch not installed (tools/install-deps.sh debug)";
            GTEST_SKIP() << "gdb-multiarch not installed (tools/install-deps.sh debug)";
        }
        dir_ = fs::temp_directory_path() /
               ("scope_sim_gdb_" + std::to_string(::getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir_);
    }
    void TearDown() override {
        if (!HasFailure() && !dir_.empty() && !std::getenv("KEEP_GDB_LOGS")) fs::remove_all(dir_);
    }

    // Starts scope-sim with the stub on a free port; returns that port, or 0.
    uint16_t start_board(std::vector<std::string> args) {
        args.insert(args.begin(), {SCOPE_SIM, "--elf", FIRMWARE_ELF, "--gdb", "0"});
        board_ = std::make_unique<Child>(args, dir_ / "board.out", dir_ / "board.err");
        if (!board_->started()) return 0;
        const std::regex listening("listening on 127\\.0\\.0\\.1:([0-9]+)");
        for (int i = 0; i < 1000; ++i) {
            std::smatch match;
            const std::string err = read_file(dir_ / "board.err");
            if (std::regex_search(err, match, listening)) return static_cast<uint16_t>(std::stoi(match[1]));
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return 0;
    }

    // gdb in batch mode on the image, one -ex per command; its output.
    std::string run_gdb(uint16_t port, const std::vector<std::string>& commands) {
        std::vector<std::string> args = {"/usr/bin/timeout", "60", "gdb-multiarch", "-nx", "-batch", FIRMWARE_ELF,
                                         "-ex", "target remote 127.0.0.1:" + std::to_string(port)};
        for (const std::string& command : commands) {
            args.push_back("-ex");
            args.push_back(command);
        }
        Child gdb(args, dir_ / "gdb.out", dir_ / "gdb.out");
        EXPECT_TRUE(gdb.started());
        EXPECT_EQ(gdb.wait(90), 0) << read_file(dir_ / "gdb.out");
        return read_file(dir_ / "gdb.out");
    }

    std::string board_errors() { return read_file(dir_ / "board.err"); }

    fs::path dir_;
    std::unique_ptr<Child> board_;
};

#define EXPECT_HAS(text, part) EXPECT_NE((text).find(part), std::string::npos) << "no '" << (part) << "' in:\n" << (text)

TEST_F(GdbOnTheBoard, BreakInAViewBacktraceThroughTheDmaInterruptReadAGlobalAndDetach) {
    const uint16_t port = start_board({"--run", "100ms", "--stats", (dir_ / "debugged.json").string()});
    ASSERT_NE(port, 0) << board_errors();
    const std::string out = run_gdb(port, {"break Sweep_View", "continue", "bt", "print Mode", "print/x $xpsr",
                                           "info registers sp", "delete", "detach"});
    EXPECT_HAS(out, "Breakpoint 1, Sweep_View");
    EXPECT_TRUE(std::regex_search(out, std::regex("#[0-9]+ +0x[0-9a-f]+ in HAL_ADC_ConvCpltCallback")))
        << out;
    EXPECT_HAS(out, "DMA1_Channel1_IRQHandler");
    EXPECT_HAS(out, "<signal handler called>");
    EXPECT_HAS(out, "$1 = 0 '\\000'");  // Mode: the sweep view
    EXPECT_HAS(out, "[Inferior 1 (Remote target) detached]");
    ASSERT_EQ(board_->wait(60), 0) << board_errors();

    // Halting and going on changes nothing of the run: the same figures as
    // the run without a debugger.
    Child plain({SCOPE_SIM, "--elf", FIRMWARE_ELF, "--run", "100ms", "--stats", (dir_ / "plain.json").string()},
                dir_ / "plain.out", dir_ / "plain.err");
    ASSERT_EQ(plain.wait(60), 0);
    // (All but the wall clock and the command line.)
    const std::regex wall("\"(wall_seconds|speed)\": *[0-9.e+-]+,?|\"inputs\": [^\n]*");
    EXPECT_EQ(std::regex_replace(read_file(dir_ / "debugged.json"), wall, ""),
              std::regex_replace(read_file(dir_ / "plain.json"), wall, ""));
}

TEST_F(GdbOnTheBoard, WatchASettingAScriptedPressChangesThenStepAndKill) {
    const uint16_t port = start_board({"--run", "2s", "--press", "D@5ms", "--png", (dir_ / "end.png").string()});
    ASSERT_NE(port, 0) << board_errors();
    const std::string out = run_gdb(
        port, {"watch Channal", "continue", "info symbol $pc", "delete", "stepi", "p $pc", "next", "next", "kill"});
    EXPECT_HAS(out, "Hardware watchpoint 1: Channal");
    EXPECT_HAS(out, "Old value = 0 '\\000'");
    EXPECT_HAS(out, "New value = 1 '\\001'");
    EXPECT_HAS(out, "HAL_GPIO_EXTI_Falling_Callback");
    EXPECT_HAS(out, "[Inferior 1 (Remote target) killed]");
    // Killed: the run ends there and its outputs are written.
    EXPECT_EQ(board_->wait(30), 0) << board_errors();
    EXPECT_TRUE(fs::exists(dir_ / "end.png"));
}

TEST_F(GdbOnTheBoard, AFaultIsASegvStopWithTheBoardsReasonAndTheStateStaysReadable) {
    const uint16_t port = start_board({"--run", "100ms"});
    ASSERT_NE(port, 0) << board_errors();
    const std::string out =
        run_gdb(port, {"monitor help", "x/x 0x08000000", "set {int}0x08000100 = 5", "set var $pc = 0x30000000",
                       "continue", "stepi", "stepi", "p $sp", "x/x 0x20000000", "monitor reset halt",
                       "maintenance flush register-cache", "info symbol $pc", "detach"});
    EXPECT_HAS(out, "monitor reset");
    EXPECT_HAS(out, "Writing to flash memory forbidden in this context");
    EXPECT_HAS(out, "Program received signal SIGSEGV");
    EXPECT_HAS(out, "0x20000000 <");  // RAM reads after the fault
    EXPECT_HAS(out, "Reset_Handler");
    const std::string errors = board_errors();
    EXPECT_HAS(errors, "scope-sim: machine stopped at");
    // Each step meets the fault again: gdb hears of it each time, stderr once.
    EXPECT_EQ(errors.find("machine stopped at"), errors.rfind("machine stopped at")) << errors;
    EXPECT_EQ(board_->wait(60), 0) << errors;
}

TEST_F(GdbOnTheBoard, HostileBytesOnTheSocketGetProtocolErrorsAndTheBoardServesOn) {
    const uint16_t port = start_board({"--run", "20ms"});
    ASSERT_NE(port, 0) << board_errors();
    {
        GdbClient client(port);
        ASSERT_TRUE(client.connected());
        client.send_raw("$?#00");
        EXPECT_EQ(client.drain(200), "-");
        client.send_raw(std::string("\x00\xff garbage }}}##", 16));
        client.send_raw("$" + std::string(kMaxPacket * 2, 'X') + "#00");
        EXPECT_EQ(client.reply(), "E01");
        EXPECT_EQ(client.ask("m30000000,4"), "E01");
        EXPECT_EQ(client.ask("M8000000,2:0000"), "E01");
        EXPECT_EQ(client.ask("X20000000,4:}"), "E01");
        EXPECT_EQ(client.ask("Z0,zz,2"), "E01");
        EXPECT_EQ(client.ask("vFrobnicate"), "");
        const auto stop = client.ask("?");
        ASSERT_TRUE(stop);
        EXPECT_EQ(stop->substr(0, 3), "T05");
    }
    // That client left: the run goes on to its end, and a real gdb may come.
    EXPECT_EQ(board_->wait(60), 0) << board_errors();
}

}  // namespace
}  // namespace sim::gdb::testing
