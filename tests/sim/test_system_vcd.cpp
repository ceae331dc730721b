// The VCD as other tools read it: sigrok's VCD input and SPI decoder (the
// panel link: SCK idles high and SDIN is taken on its rising edges, mode 3;
// no chip select) give back the bytes the panel model received, in order.
// Skipped without sigrok-cli, unless env CI is set.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "board_fixture.h"
#include "output/vcd_writer.h"

namespace {

using sim::kPicosPerMs;

struct PipeCloser {
    void operator()(FILE* f) const { pclose(f); }
};

std::string command_output(const std::string& command) {
    std::unique_ptr<FILE, PipeCloser> pipe(popen(command.c_str(), "r"));
    if (!pipe) return "";
    std::string text;
    char buffer[4096];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe.get())) > 0;) text.append(buffer, n);
    return text;
}

class VcdDecode : public simtest::BoardTest {};

TEST_F(VcdDecode, SigrokSpiDecodeEqualsThePanelsByteLog) {
    if (std::system("command -v sigrok-cli >/dev/null 2>&1") != 0) {
        if (std::getenv("CI") != nullptr) FAIL() << "sigrok-cli missing (tools/install-deps.sh systest)";
        GTEST_SKIP() << "sigrok-cli not installed";
    }
    const std::string path =
        (std::filesystem::temp_directory_path() / ("scope_sim_sigrok_" + std::to_string(getpid()) + ".vcd")).string();
    std::string error;
    auto vcd = sim::VcdWriter::open(path, error);
    ASSERT_TRUE(vcd) << error;
    board_->add_observer(vcd.get());
    mic("sine:1000:1");
    run_until(60 * kPicosPerMs);  // start-up, the first pictures
    ASSERT_TRUE(vcd->finish(board_->now(), error)) << error;

    // Every change of the board falls on a 64 MHz cycle (15.625 ns): sampling
    // at that rate loses nothing.
    const std::string decoded = command_output(
        "sigrok-cli -I vcd:downsample=15625 -i '" + path +
        "' -P spi:clk=PA15_SCK:mosi=PB3_MOSI:cpol=1:cpha=1:bitorder=msb-first:wordsize=8 -A spi=mosi-data 2>&1");
    std::filesystem::remove(path);
    std::vector<int> bytes;
    std::istringstream lines(decoded);
    for (std::string line; std::getline(lines, line);) {
        unsigned value = 0;
        if (std::sscanf(line.c_str(), "spi-1: %x", &value) == 1) bytes.push_back(static_cast<int>(value));
    }
    const auto& log = panel().log();
    ASSERT_GT(log.size(), 2000u) << "start-up and a picture";
    ASSERT_EQ(bytes.size(), log.size()) << decoded.substr(0, 300);
    for (size_t i = 0; i < log.size(); ++i) {
        ASSERT_EQ(bytes[i], log[i].value) << "byte " << i;
    }
}

}  // namespace
