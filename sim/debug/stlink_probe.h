// The virtual ST-Link's protocol for one connection, as openocd's ST-Link
// driver speaks it to a shared-access probe server over TCP: requests in,
// replies out, the debug commands carried out on a DebugTarget. Knows
// nothing of sockets or time (stlink_server.h has those).
//
// The framing has no length field: the first byte of a request says how
// long it is (and a command's header how much data follows), and every
// reply has exactly the length the client expects, also when the target
// access fails. What cannot be framed (a first byte no request starts with,
// a direction no command has, a request or reply longer than the protocol
// allows) breaks the connection: the server closes it.
//
// The probe reports itself as an ST-LINK/V2 (0483:3748) with firmware
// V2J37S7 behind a server of API 2, so that openocd uses the 16-bit memory
// commands and the 12-byte status of the last memory access. A memory
// access that the target refuses leaves the rest of the command undone (its
// data zeros) and status 0x19 (a sticky AP error) for GETLASTRWSTATUS2; a
// command the probe does not have gets TCP status 0x1053 ("not available").
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "debug_target.h"

namespace sim::stlink {

inline constexpr size_t kMaxRequest = 10240;  // the most a request or a reply may take
inline constexpr size_t kMaxReply = 10240;
inline constexpr uint32_t kDpIdcode = 0x0BC1'1477u;  // the SW-DP of a Cortex-M0+
inline constexpr uint32_t kDeviceId = 1;             // the one probe the server has
inline constexpr uint32_t kConnectId = 0x5C0E'0001u;  // what opening it gives
inline constexpr char kSerial[] = "VIRTUALBOARD0001";

// TCP status words of the server.
inline constexpr uint32_t kTcpOk = 1, kTcpBadParameter = 0x1002, kTcpOpenError = 0x1003, kTcpNotAvailable = 0x1053;
// Status bytes of the probe (data[0] of a command's reply).
inline constexpr uint8_t kStOk = 0x80, kStFault = 0x81, kStApError = 0x19;

class ProbeConnection {
public:
    explicit ProbeConnection(DebugTarget& target) : target_(target) {}

    // Takes bytes from the client and answers the whole requests in them,
    // until the replies waiting to be sent reach kMaxReply: the rest waits
    // for the next call (with no bytes, once the replies are taken).
    void receive(std::string_view bytes);
    // What the client is to be sent since the last call.
    std::string take_output() { return std::exchange(output_, {}); }
    // Bytes taken and not yet answered (at most a request's worth is read
    // ahead: see the server).
    size_t unanswered() const { return input_.size(); }

    // The connection cannot go on (see above): the reason, or empty.
    const std::string& broken() const { return broken_; }
    // Bytes of a request not yet complete.
    bool partial() const { return !input_.empty(); }
    // NRST held low: the chip stays in reset until it is released.
    bool holds_reset() const { return nrst_low_; }
    // The client is gone: the debugger leaves the core (it runs on).
    void release();

private:
    size_t request_length();  // 0 while not known yet (or broken)
    void handle(std::string_view request);
    uint32_t usb_command(std::string_view header, std::string_view out, std::string& in, uint32_t in_length);
    uint32_t debug_command(const uint8_t* cdb, std::string_view out, std::string& in, uint32_t in_length);
    uint8_t read_memory(uint32_t address, uint32_t length, unsigned width, std::string& in);
    uint8_t write_memory(uint32_t address, std::string_view data, unsigned width);
    uint8_t reset_system();

    DebugTarget& target_;
    std::string input_, output_;
    std::string broken_;
    bool open_ = false;
    uint8_t mode_ = 1;  // 1 mass storage, 2 debug (after the enter command)
    uint8_t last_rw_ = kStOk;
    bool nrst_low_ = false;
};

}  // namespace sim::stlink
