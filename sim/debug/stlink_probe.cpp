/*
 * Answers a client's probe-server requests by turning them into register and memory accesses on
 * the target. Received bytes gather in a buffer, from which one whole request at a time is
 * measured, handled and erased, its reply appended to the output. Debug commands pass through two
 * levels of dispatch, and errors are reported on two levels as well: the return value becomes the
 * server's TCP status, while a status byte in the reply data tells how the probe fared. Memory
 * transfers put no status byte in their data but keep it in last_rw_ for a later command to fetch.
 * The device must be opened before a command can reach the target.
 */
#include "debug/stlink_probe.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "debug_registers.h"

namespace sim::stlink {
namespace {

// What the probe and its server report.
constexpr uint32_t kServerApi = 2, kServerMajor = 2, kServerMinor = 1, kServerBuild = 1;
constexpr unsigned kVersion = 2, kJtagVersion = 37, kSwimVersion = 7;  // V2J37S7
constexpr uint16_t kVid = 0x0483, kPid = 0x3748;
// The upper half, 0x05FA, is the key without which the core ignores a write to AIRCR; bit 2
// requests the system reset.
constexpr uint32_t kAircr = 0xE000'ED0Cu, kSysResetReq = 0x05FA'0004u;

// Requests of the server protocol, by their first byte.
enum : uint8_t {
    kRefreshDeviceList = 0x00, kGetNbDev = 0x01, kGetDevInfo = 0x02, kOpenDev = 0x03, kCloseDev = 0x04,
    kSendUsbCmd = 0x05, kGetServerVersion = 0x06,
};
// With kOut the data follows the header in the request; with the other two the length field says
// how much data the reply must carry.
enum : uint8_t { kOut = 0, kIn = 1, kTraceIn = 3 };

// Copies instead of casting because fields sit at odd offsets, such as the WRITEREG value at cdb +
// 3. The result is the wire value on a little-endian host.
uint32_t le32(const char* p) {
    uint32_t v = 0;
    std::memcpy(&v, p, 4);
    return v;
}
uint32_t le32(const uint8_t* p) { return le32(reinterpret_cast<const char*>(p)); }
uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

void put16(std::string& out, uint16_t v) {
    out += static_cast<char>(v & 0xFF);
    out += static_cast<char>(v >> 8);
}
void put32(std::string& out, uint32_t v) {
    put16(out, static_cast<uint16_t>(v));
    put16(out, static_cast<uint16_t>(v >> 16));
}
void put_le(std::string& out, uint32_t v, unsigned bytes) {
    for (unsigned i = 0; i < bytes; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}
// The status byte of a command's reply, padded to `bytes`.
void status(std::string& in, uint8_t st, unsigned bytes = 2) {
    in += static_cast<char>(st);
    // `bytes` counts the status byte itself, so it must be at least 1; with 0 the subtraction
    // would wrap.
    in.append(bytes - 1, '\0');
}

}  // namespace

void ProbeConnection::receive(std::string_view bytes) {
    input_.append(bytes);
    while (broken_.empty() && output_.size() < kMaxReply) {
        const size_t length = request_length();
        // Zero means either that more bytes are needed or that broken_ has just been set; both
        // leave the input untouched.
        if (length == 0 || input_.size() < length) return;
        // The view points into input_, so the request may be erased only after it has been
        // handled.
        handle(std::string_view(input_).substr(0, length));
        input_.erase(0, length);
    }
}

size_t ProbeConnection::request_length() {
    if (input_.empty()) return 0;
    const uint8_t first = static_cast<uint8_t>(input_[0]);
    switch (first) {
    case kGetNbDev: return 1;
    case kRefreshDeviceList: return 2;
    case kGetServerVersion: return 4;
    case kGetDevInfo:
    case kOpenDev:
    case kCloseDev: return 8;
    case kSendUsbCmd: {
        // The data length is in the last four header bytes, so nothing is decided until all 32 are
        // here.
        if (input_.size() < 32) return 0;
        const uint8_t direction = static_cast<uint8_t>(input_[24]);
        const uint32_t n = le32(&input_[28]);
        // Outgoing data shares the 10240 bytes with its header, so at most 10208 are taken; reply
        // data shares them with the TCP status word, which leaves 10236.
        if (direction != kOut && direction != kIn && direction != kTraceIn) {
            broken_ = "a command with data direction " + std::to_string(direction) + ", which no command has";
        } else if (direction == kOut ? n > kMaxRequest - 32 : n > kMaxReply - 4) {
            broken_ = "a command with " + std::to_string(n) + " bytes of data, more than the server takes";
        }
        // A write of 64 bytes is a request of 96, but a read of 64 is one of 32, since its data
        // travels in the reply.
        return broken_.empty() ? 32 + (direction == kOut ? n : 0) : 0;
    }
    default: {
        char text[96];
        std::snprintf(text, sizeof text, "a request starting with 0x%02x, which no request does", first);
        broken_ = text;
        return 0;
    }
    }
}

// Relies on request_length() having measured the request: the fixed offsets below are read without
// another size check.
void ProbeConnection::handle(std::string_view request) {
    const uint8_t* r = reinterpret_cast<const uint8_t*>(request.data());
    std::string reply;
    switch (r[0]) {
    case kGetServerVersion:
        for (const uint32_t v : {kServerApi, kServerMajor, kServerMinor, kServerBuild}) put32(reply, v);
        break;
    case kRefreshDeviceList: put32(reply, kTcpOk); break;
    case kGetNbDev: put32(reply, 1); break;
    case kGetDevInfo: {
        put32(reply, r[1] == 0 ? kTcpOk : kTcpBadParameter);  // one probe: index 0
        put32(reply, kDeviceId);
        std::string serial(kSerial);
        serial.resize(32, '\0');
        reply += serial;
        put16(reply, kVid);
        put16(reply, kPid);
        reply += '\0';  // not in use: one client at a time
        break;
    }
    case kOpenDev: {
        const bool ours = le32(r + 4) == kDeviceId;
        // An open probe stays open when a later request names an unknown device id.
        open_ = open_ || ours;
        put32(reply, ours ? kTcpOk : kTcpOpenError);
        put32(reply, ours ? kConnectId : 0);
        break;
    }
    case kCloseDev:
        put32(reply, le32(r + 4) == kConnectId ? kTcpOk : kTcpBadParameter);
        release();
        break;
    case kSendUsbCmd: {
        const std::string_view header = request.substr(0, 32);
        const uint8_t direction = r[24];
        const uint32_t n = le32(r + 28);
        std::string in;
        // Without an open device and the matching connection id the command is not run, yet the
        // reply keeps its full length.
        const uint32_t tcp = open_ && le32(r + 4) == kConnectId
                                 ? usb_command(header, direction == kOut ? request.substr(32) : std::string_view{}, in,
                                               direction == kOut ? 0 : n)
                                 : kTcpBadParameter;
        put32(reply, tcp);
        // An outgoing command is answered by the TCP status alone, so anything left in `in` is
        // dropped. Otherwise `in` is padded or cut to n: 2 status bytes with n = 12 gain 10 zeros.
        if (direction != kOut) {
            in.resize(n, '\0');  // exactly the length asked for, whatever happened
            reply += in;
        }
        break;
    }
    default: break;
    }
    output_ += reply;
}

uint32_t ProbeConnection::usb_command(std::string_view header, std::string_view out, std::string& in, uint32_t in_length) {
    // The command block takes up bytes 8 to 23 of the header, just before the direction byte.
    const uint8_t* cdb = reinterpret_cast<const uint8_t*>(header.data()) + 8;
    if (static_cast<uint8_t>(header[24]) == kTraceIn) return kTcpNotAvailable;  // no trace output
    switch (cdb[0]) {
    case 0xF1: {  // GET_VERSION: the version word is big-endian
        // 2 << 12 | 37 << 6 | 7 is 0x2947, sent as 0x29 then 0x47, unlike the little-endian ids
        // after it.
        const unsigned word = (kVersion << 12) | (kJtagVersion << 6) | kSwimVersion;
        in += static_cast<char>(word >> 8);
        in += static_cast<char>(word & 0xFF);
        put16(in, kVid);
        put16(in, kPid);
        return kTcpOk;
    }
    case 0xF5:  // GET_CURRENT_MODE
        in += static_cast<char>(mode_);
        in += '\0';
        return kTcpOk;
    case 0xF3:  // DFU_EXIT
        if (cdb[1] != 0x07) return kTcpNotAvailable;
        mode_ = 1;
        return kTcpOk;
    case 0xF7:  // GET_TARGET_VOLTAGE: 2 * 1650 * 1.2 / 1200 = 3.3 V
        put32(in, 1200);
        put32(in, 1650);
        return kTcpOk;
    case 0xF2: return debug_command(cdb, out, in, in_length);
    default: return kTcpNotAvailable;
    }
}

// Returns kTcpOk even when the target refuses an access, because that failure belongs in the
// probe's status byte. Other TCP codes mean that the command is unknown or lacks data.
uint32_t ProbeConnection::debug_command(const uint8_t* cdb, std::string_view out, std::string& in, uint32_t in_length) {
    const uint32_t address = le32(cdb + 2);
    const auto read_reg = [this](int n) { return target_.read_register(n); };
    const auto write_reg = [this](int n, uint32_t v) { target_.write_register(n, v); };
    switch (cdb[1]) {
    case 0x21:  // DEBUG_EXIT
        mode_ = 1;
        return kTcpOk;
    case 0x30:  // APIV2_ENTER (SWD or JTAG, without reset)
        mode_ = 2;
        status(in, kStOk);
        return kTcpOk;
    case 0x43:  // SWD_SET_FREQ: any speed will do
        status(in, kStOk);
        return kTcpOk;
    case 0x4B:  // INIT_AP
    case 0x4C:  // CLOSE_AP_DBG
        status(in, cdb[2] == 0 ? kStOk : 0x1D);  // AP 0 only
        return kTcpOk;
    case 0x31:  // READ_IDCODES
        status(in, kStOk, 4);
        put32(in, kDpIdcode);
        put32(in, 0);
        return kTcpOk;
    case 0x36: {  // READDEBUGREG
        uint32_t value = 0;
        // The alignment test comes first, so a misaligned address never reaches the bus and is
        // reported like a refused access.
        const bool ok = address % 4 == 0 && target_.read_bus(address, 4, value) == MemoryResult::Ok;
        status(in, ok ? kStOk : kStApError, 4);
        put32(in, value);
        return kTcpOk;
    }
    case 0x35: {  // WRITEDEBUGREG
        const bool ok = address % 4 == 0 && target_.write_bus(address, 4, le32(cdb + 6)) == MemoryResult::Ok;
        status(in, ok ? kStOk : kStApError);
        return kTcpOk;
    }
    case 0x33: {  // READREG
        const auto value = read_selected_register(cdb[2], read_reg);
        status(in, value ? kStOk : kStFault, 4);
        put32(in, value.value_or(0));
        return kTcpOk;
    }
    case 0x34:  // WRITEREG
        status(in, write_selected_register(cdb[2], le32(cdb + 3), write_reg) ? kStOk : kStFault);
        return kTcpOk;
    case 0x3A:  // READALLREGS: r0-r15, xPSR, MSP, PSP, then CONTROL/PRIMASK
        status(in, kStOk, 4);
        // Selector 19 is skipped. The 20 words after the 4-byte status make a reply of 84 bytes.
        for (const uint32_t regsel : {0u, 1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u, 9u, 10u, 11u, 12u, 13u, 14u, 15u, 16u, 17u, 18u, 20u})
            put32(in, read_selected_register(regsel, read_reg).value_or(0));
        return kTcpOk;
    case 0x32:  // RESETSYS
        status(in, reset_system());
        return kTcpOk;
    case 0x3C:  // DRIVE_NRST: 0 low, 1 high, 2 a pulse; the chip resets as the line goes low
        if (cdb[2] > 2) {
            status(in, kStFault);
            return kTcpOk;
        }
        if (cdb[2] == 1) {
            nrst_low_ = false;
            status(in, kStOk);
            return kTcpOk;
        }
        // 0 resets and keeps the line low, so holds_reset() stays true until a 1 arrives; 2 resets
        // and leaves the line high.
        nrst_low_ = cdb[2] == 0;
        status(in, reset_system());
        return kTcpOk;
    // The smaller of the command's length and the reply's room is read, so a command for 1024
    // bytes with room for 512 reads 512.
    case 0x07: last_rw_ = read_memory(address, std::min<uint32_t>(le16(cdb + 6), in_length), 4, in); return kTcpOk;
    case 0x47: last_rw_ = read_memory(address, std::min<uint32_t>(le16(cdb + 6), in_length), 2, in); return kTcpOk;
    case 0x0C: last_rw_ = read_memory(address, std::min<uint32_t>(le16(cdb + 6), in_length), 1, in); return kTcpOk;
    case 0x08:
    case 0x48:
    case 0x0D: {  // WRITEMEM_32BIT, _16BIT, _8BIT: the data follows the header
        const uint16_t length = le16(cdb + 6);
        // Too little data is refused before anything is written, and last_rw_ keeps its earlier
        // value; surplus data is ignored.
        if (out.size() < length) return kTcpBadParameter;
        last_rw_ = write_memory(address, out.substr(0, length), cdb[1] == 0x08 ? 4 : cdb[1] == 0x48 ? 2 : 1);
        return kTcpOk;
    }
    case 0x3E:  // GETLASTRWSTATUS2
        status(in, last_rw_, 12);
        return kTcpOk;
    case 0x3B:  // GETLASTRWSTATUS
        status(in, last_rw_);
        return kTcpOk;
    default: return kTcpNotAvailable;
    }
}

// Appends what it reads until the first refused access. If the second of three words fails, `in`
// holds 4 bytes and handle() fills the other 8 with zeros. A misaligned address or length is
// rejected before any access.
uint8_t ProbeConnection::read_memory(uint32_t address, uint32_t length, unsigned width, std::string& in) {
    if (address % width != 0 || length % width != 0) return kStFault;
    for (uint32_t i = 0; i < length; i += width) {
        uint32_t value = 0;
        if (target_.read_bus(address + i, width, value) != MemoryResult::Ok) return kStApError;  // the rest stays zeros
        put_le(in, value, width);
    }
    return kStOk;
}

// Builds each unit from little-endian bytes, so 0x34 0x12 at width 2 writes 0x1234. Units written
// before a refused one stay written.
uint8_t ProbeConnection::write_memory(uint32_t address, std::string_view data, unsigned width) {
    if (address % width != 0 || data.size() % width != 0) return kStFault;
    for (size_t i = 0; i < data.size(); i += width) {
        uint32_t value = 0;
        for (unsigned k = 0; k < width; ++k) value |= uint32_t{static_cast<uint8_t>(data[i + k])} << (8 * k);
        if (target_.write_bus(address + static_cast<uint32_t>(i), width, value) != MemoryResult::Ok) return kStApError;
    }
    return kStOk;
}

// Resets by writing the chip's own reset register over the bus, so it fails if that write is
// refused.
uint8_t ProbeConnection::reset_system() {
    return target_.write_bus(kAircr, 4, kSysResetReq) == MemoryResult::Ok ? kStOk : kStFault;
}

// Runs both on a close request and when the server drops the client. The open_ test keeps the
// second call from detaching the debugger again.
void ProbeConnection::release() {
    if (open_) target_.attach_debugger(false);
    open_ = false;
    mode_ = 1;
    nrst_low_ = false;
}

}  // namespace sim::stlink
