// The debuggers' options on the command line: the gdb stub's and the virtual probe's.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/run_options.h"

namespace {

// Each command line refused with its one-line error.
void expect_refused(const std::vector<std::pair<std::vector<std::string>, std::string>>& bad) {
    for (const auto& [args, message] : bad) {
        // A fresh string for each entry, so that a message left by one cannot satisfy the next.
        std::string error;
        // EXPECT rather than ASSERT: one wrong entry is reported and the rest are still tried.
        EXPECT_FALSE(sim::parse_arguments(args, error)) << message;
        EXPECT_EQ(error, message);
    }
}

TEST(GdbArguments, PortAndNowaitAndTheirErrors) {
    std::string error;
    auto options = sim::parse_arguments({"--gdb", "3333", "--gdb-nowait"}, error);
    ASSERT_TRUE(options) << error;
    EXPECT_EQ(options->gdb_port, 3333);
    EXPECT_TRUE(options->gdb_nowait);
    // Port 0 is a valid value and must be kept as given, not taken for a missing option.
    options = sim::parse_arguments({"--gdb", "0"}, error);
    ASSERT_TRUE(options) << error;
    EXPECT_EQ(options->gdb_port, 0);
    EXPECT_FALSE(options->gdb_nowait);
    // With no arguments the port is absent, which differs from the 0 above.
    EXPECT_FALSE(sim::parse_arguments({}, error)->gdb_port);

    // The bad values are one past the range, a negative number, trailing text, nothing, and a
    // number too big for 32 bits. A missing value gets a message of its own, unlike an empty one.
    expect_refused({
        {{"--gdb", "65536"}, "--gdb 65536: not a TCP port (0 to 65535)"},
        {{"--gdb", "-1"}, "--gdb -1: not a TCP port (0 to 65535)"},
        {{"--gdb", "33a"}, "--gdb 33a: not a TCP port (0 to 65535)"},
        {{"--gdb", ""}, "--gdb : not a TCP port (0 to 65535)"},
        {{"--gdb", "999999999999"}, "--gdb 999999999999: not a TCP port (0 to 65535)"},
        {{"--gdb"}, "option --gdb needs a value (PORT)"},
        {{"--gdb", "3333", "--live"}, "--gdb and --live do not go together"},
        {{"--gdb", "3333", "--serve", "0"}, "--gdb and --serve do not go together"},
        {{"--gdb-nowait"}, "--gdb-nowait needs --gdb PORT"},
    });
}

TEST(StlinkArguments, AddressNowaitErasedAndTheirErrors) {
    std::string error;
    auto options = sim::parse_arguments({"--stlink", "7184"}, error);
    ASSERT_TRUE(options) << error;
    ASSERT_TRUE(options->stlink);
    // A port alone means the loopback address.
    EXPECT_EQ(options->stlink->host, "127.0.0.1");
    EXPECT_EQ(options->stlink->port, 7184);
    EXPECT_FALSE(options->stlink_nowait);
    EXPECT_FALSE(options->erased);
    // The brackets keep the colons of an IPv6 address apart from the one before the port:
    // "[::1]:0" gives host "::1" and port 0. The line also shows that --gdb and --stlink may be
    // combined, and that --speed is accepted with --stlink.
    options = sim::parse_arguments({"--stlink", "[::1]:0", "--stlink-nowait", "--gdb", "0", "--erased", "--speed", "max"},
                                   error);
    ASSERT_TRUE(options) << error;
    EXPECT_EQ(options->stlink->host, "::1");
    EXPECT_EQ(options->stlink->port, 0);
    // gdb_port was given as 0, so being true here means that it is present, not that it is
    // nonzero.
    EXPECT_TRUE(options->stlink_nowait && options->erased && options->gdb_port);

    // "localhost:" has a host but no port; its message shows two colons because the argument's own
    // is followed by the message's.
    expect_refused({
        {{"--stlink", "65536"}, "--stlink 65536: expected [ADDR:]PORT with a port from 0 to 65535"},
        {{"--stlink", "localhost:"}, "--stlink localhost:: expected [ADDR:]PORT with a port from 0 to 65535"},
        {{"--stlink"}, "option --stlink needs a value ([ADDR:]PORT)"},
        {{"--stlink", "0", "--live"}, "--stlink and --live do not go together"},
        {{"--stlink", "0", "--serve", "0"}, "--stlink and --serve do not go together"},
        {{"--stlink-nowait"}, "--stlink-nowait needs --stlink [ADDR:]PORT"},
        {{"--speed", "2"}, "--speed needs --live or --stlink (a run without them goes as fast as it can)"},
    });
}

}  // namespace
