// The front panel server's request handling on arbitrary bytes, as one
// connection's worth, on a stand-in board: the library's parsing, then the
// Host, Origin and token checks, the bounded body reads and every route's
// own parsing. `@T` in the input stands for the token of the page in
// control (the fuzzer cannot learn it otherwise), so the commands are
// reached too. Every answer is a whole HTTP response, every refusal one
// line, and nothing reaches the board from a request without the token.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "stand_in_board.h"
#include "web/server.h"

namespace {

simtest::StandInBoard& board() {
    static simtest::StandInBoard b;
    return b;
}

sim::web::FrontPanelServer& server() {
    static sim::web::FrontPanelServer s(board());
    return s;
}

// The token of the page in control, claimed by a request of the harness.
std::string claimed_token() {
    static const std::string token = [] {
        const std::string reply = server().serve_bytes(
            "POST /api/control HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nContent-Length: 2\r\n\r\n{}");
        const size_t at = reply.find("{\"token\":\"");
        if (at == std::string::npos) __builtin_trap();
        return reply.substr(at + 10, 32);
    }();
    return token;
}

void check_responses(const std::string& wire) {
    size_t at = 0;
    while (at < wire.size()) {
        if (wire.compare(at, 9, "HTTP/1.1 ") != 0) __builtin_trap();
        const size_t end = wire.find("\r\n\r\n", at);
        if (end == std::string::npos) return;  // cut at the output's limit
        at = wire.find("HTTP/1.1 ", end);
        if (at == std::string::npos) return;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string token = claimed_token();
    // Control is claimed again each time: a request of the fuzzer's may take it.
    const std::string claim = "{\"token\":\"" + token + "\"}";
    (void)server().serve_bytes("POST /api/control HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nContent-Length: " +
                               std::to_string(claim.size()) + "\r\n\r\n" + claim);
    std::string requests(reinterpret_cast<const char*>(data), size);
    const bool with_token = requests.find("@T") != std::string::npos;
    for (size_t at; (at = requests.find("@T")) != std::string::npos;) requests.replace(at, 2, token);
    board().forget_commands();
    check_responses(server().serve_bytes(requests, 64 * 1024));
    if (!with_token && !board().commands().empty()) __builtin_trap();
    return 0;
}
