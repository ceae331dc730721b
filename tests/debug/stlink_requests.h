// Requests of the shared-probe TCP protocol as openocd's ST-Link driver
// frames them, for the tests of the virtual ST-Link.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "debug/stlink_probe.h"

namespace sim::stlink::testing {

inline std::string le32(uint32_t v) {
    std::string out;
    for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
    return out;
}
inline std::string bytes(std::initializer_list<int> list) {
    std::string out;
    for (const int b : list) out += static_cast<char>(b);
    return out;
}
inline uint32_t word_at(std::string_view s, size_t at) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(s.at(at + static_cast<size_t>(i)));
    return v;
}

inline std::string server_version() { return bytes({0x06, 0x01, 0, 0}); }
inline std::string refresh_devices() { return bytes({0x00, 0x00}); }
inline std::string count_devices() { return bytes({0x01}); }
inline std::string device_info(int index = 0) { return bytes({0x02, index, 0, 0}) + le32(41); }
inline std::string open_device(uint32_t id = kDeviceId) { return bytes({0x03, 0, 0, 0}) + le32(id); }
inline std::string close_device() { return bytes({0x04, 0, 0, 0}) + le32(kConnectId); }

// One ST-Link command: `cdb` (up to 16 bytes), direction 0 out / 1 in, the
// data phase's length and, going out, its bytes.
inline std::string command(std::string cdb, int direction, uint32_t length, std::string_view out = {},
                           uint32_t connect_id = kConnectId) {
    cdb.resize(16, '\0');
    return bytes({0x05, 0, 0, 0}) + le32(connect_id) + cdb + bytes({direction, 0, 0, 0}) + le32(length) + std::string(out);
}
inline std::string in(std::initializer_list<int> cdb, uint32_t length) { return command(bytes(cdb), 1, length); }

// Memory commands: `op` READMEM/WRITEMEM_32BIT 0x07/0x08, _16BIT 0x47/0x48, _8BIT 0x0C/0x0D.
inline std::string memory_cdb(int op, uint32_t address, uint32_t length) {
    return bytes({0xF2, op}) + le32(address) + bytes({static_cast<int>(length & 0xFF), static_cast<int>(length >> 8)});
}
inline std::string read_memory(int op, uint32_t address, uint32_t length, uint32_t asked = 0) {
    return command(memory_cdb(op, address, length), 1, asked ? asked : length);
}
inline std::string write_memory(int op, uint32_t address, std::string_view data) {
    return command(memory_cdb(op, address, static_cast<uint32_t>(data.size())), 0, static_cast<uint32_t>(data.size()), data);
}
inline std::string last_status() { return in({0xF2, 0x3E}, 12); }

// The server's replies to the handshake openocd opens with.
inline std::string handshake() {
    return server_version() + refresh_devices() + count_devices() + device_info() + open_device();
}
inline constexpr size_t kHandshakeReply = 16 + 4 + 4 + 45 + 8;

}  // namespace sim::stlink::testing
