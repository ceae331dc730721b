// Set-up steps of the chip that never complete, on the real image: the
// start-up gives up and ends in Error_Handler with interrupts masked and the
// panel dark, and the board reports that as the firmware halting itself,
// not as a machine fault.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "app/run_options.h"
#include "app/session.h"
#include "board_fixture.h"
#include "devices/quantities.h"

namespace {

using sim::kPicosPerMs;

struct InjectCase {
    const char* fault;
};

class Injected : public simtest::BoardTest, public ::testing::WithParamInterface<InjectCase> {};

TEST_P(Injected, StartUpEndsInErrorHandlerWithThePanelDark) {
    const InjectCase& c = GetParam();
    const auto stats = std::filesystem::temp_directory_path() /
                       ("scope_sim_inject_" + std::to_string(::getpid()) + "_" + c.fault + ".json");
    std::string error;
    const auto options = sim::parse_arguments({"--run", "200ms", "--inject", c.fault, "--stats", stats.string()}, error);
    ASSERT_TRUE(options) << error;
    std::ostringstream out, err;
    EXPECT_EQ(sim::run_board(*options, *board_, out, err), 0) << err.str();
    std::ifstream file(stats);
    std::stringstream json;
    json << file.rdbuf();
    std::filesystem::remove(stats);
    EXPECT_NE(json.str().find("\"stopped_on_fault\": false"), std::string::npos) << json.str();
    EXPECT_NE(json.str().find("\"halted_in\": \"Error_Handler\""), std::string::npos) << json.str();

    // The chip runs on around the halted core, which stays halted.
    const sim::RunResult more = machine_->run_until(250 * kPicosPerMs);
    EXPECT_EQ(more.reason, sim::StopReason::ReachedTime) << more.message;
    ASSERT_TRUE(more.halted);
    EXPECT_EQ(machine_->function_at(more.halted->address), "Error_Handler");
    EXPECT_EQ(machine_->function_at(0x2000'0000u), std::nullopt) << "RAM holds no function";
    EXPECT_GT(more.halted->when, 10 * kPicosPerMs) << "after the start-up's poll bound";
    EXPECT_EQ(err.str(), "scope-sim: firmware halted in Error_Handler at " + sim::readable_duration(more.halted->when) + "\n");
    EXPECT_FALSE(board_->panel().lit());
    EXPECT_EQ(board_->panel().bytes_received(), 0u) << "nothing reached the panel";
}

INSTANTIATE_TEST_SUITE_P(Table, Injected,
                         ::testing::Values(InjectCase{"pll-lock"}, InjectCase{"regulator"}, InjectCase{"adc-ready"},
                                           InjectCase{"adc-channel-config"}),
                         [](const auto& info) {
                             std::string name = info.param.fault;
                             for (char& ch : name)
                                 if (ch == '-') ch = '_';
                             return name;
                         });

}  // namespace
