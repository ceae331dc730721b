/*
 * Gathers, once at construction, the names and addresses that mean this machine, then judges
 * request headers against them. An Origin is stripped to its host part and handed to the Host
 * check, which splits off the port, tries the names and falls back on the addresses. Addresses are
 * stored and compared as sixteen-byte IPv6 values, so different spellings of one come down to the
 * same bytes. The checks only read what the constructor stored. The token comparison stands apart
 * and shares nothing with them.
 */
#include "web/host_check.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <optional>

namespace sim::web {
namespace {

std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// A name as compared: lower case, without the one trailing dot of a fully
// qualified name.
std::string plain_name(std::string_view text) {
    std::string name = lower(text);
    if (!name.empty() && name.back() == '.') name.pop_back();
    return name;
}

in6_addr mapped(const in_addr& v4) {
    in6_addr a{};
    // These two bytes and the IPv4 octets behind them make ::ffff:a.b.c.d; in_addr is in network
    // order, so the first octet lands in byte 12, where loopback() looks for it.
    a.s6_addr[10] = a.s6_addr[11] = 0xFF;
    std::memcpy(&a.s6_addr[12], &v4, 4);
    return a;
}

// The address a host names when it is an address literal, IPv4 ones mapped.
std::optional<in6_addr> literal(const std::string& host) {
    in6_addr v6{};
    if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) return v6;
    // inet_aton also takes the shorter forms a client may send: 127.1,
    // 0x7f.0.0.1, 2130706433.
    in_addr v4{};
    if (inet_aton(host.c_str(), &v4) == 1) return mapped(v4);
    return std::nullopt;
}

bool loopback(const in6_addr& a) { return IN6_IS_ADDR_LOOPBACK(&a) || (IN6_IS_ADDR_V4MAPPED(&a) && a.s6_addr[12] == 127); }

bool same(const in6_addr& a, const in6_addr& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

}  // namespace

HostCheck::HostCheck(const std::string& bound, int port) : port_(port) {
    names_.insert("localhost");
    char host[256] = "";
    // The array starts zeroed and its last byte is withheld, so a truncated name still ends in a
    // null.
    if (gethostname(host, sizeof host - 1) == 0 && host[0] != '\0') {
        names_.insert(plain_name(host));
        addrinfo hints{};
        hints.ai_flags = AI_CANONNAME;
        addrinfo* found = nullptr;
        if (getaddrinfo(host, nullptr, &hints, &found) == 0) {
            if (found && found->ai_canonname) names_.insert(plain_name(found->ai_canonname));
            freeaddrinfo(found);
        }
    }
    const auto bound_address = literal(bound);
    if (bound_address) {
        addresses_.push_back(*bound_address);
    } else if (!bound.empty()) {
        names_.insert(plain_name(bound));
    }
    ifaddrs* interfaces = nullptr;
    if (getifaddrs(&interfaces) == 0) {
        for (const ifaddrs* i = interfaces; i != nullptr; i = i->ifa_next) {
            // An interface may be listed without an address.
            if (!i->ifa_addr) continue;
            if (i->ifa_addr->sa_family == AF_INET) {
                addresses_.push_back(mapped(reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr));
            } else if (i->ifa_addr->sa_family == AF_INET6) {
                addresses_.push_back(reinterpret_cast<const sockaddr_in6*>(i->ifa_addr)->sin6_addr);
            }
        }
        freeifaddrs(interfaces);
    }
    const std::string p = ":" + std::to_string(port);
    // A wildcard is nowhere a browser can go, so loopback is named instead; bound to "::1" on
    // 8080, the last branch gives "[::1]:8080".
    if (bound.empty() || bound == "0.0.0.0") {
        page_host_ = "127.0.0.1" + p;
    } else if (bound == "::") {
        page_host_ = "[::1]" + p;
    } else {
        page_host_ = (bound.find(':') != std::string::npos ? "[" + bound + "]" : bound) + p;
    }
}

bool HostCheck::address_allowed(const std::string& name) const {
    const auto address = literal(name);
    if (!address) return false;
    if (loopback(*address)) return true;
    return std::any_of(addresses_.begin(), addresses_.end(), [&](const in6_addr& a) { return same(a, *address); });
}

bool HostCheck::host_allowed(std::string_view header) const {
    const std::string host = lower(header);
    std::string name, port_text;
    bool bracketed = false;
    if (!host.empty() && host[0] == '[') {
        const size_t close = host.find(']');
        if (close == std::string::npos) return false;
        // "[::1]:8080" has close at 4, so name becomes "::1", rest ":8080" and port_text "8080".
        name = host.substr(1, close - 1);
        const std::string rest = host.substr(close + 1);
        if (!rest.empty() && rest[0] != ':') return false;
        if (!rest.empty()) port_text = rest.substr(1);
        bracketed = true;
        if (rest == ":") return false;
    } else {
        const size_t colon = host.find(':');
        if (colon != host.rfind(':')) return false;  // an IPv6 address needs its brackets
        name = host.substr(0, colon);
        if (colon != std::string::npos) {
            port_text = host.substr(colon + 1);
            if (port_text.empty()) return false;
        }
    }
    int port = 80;
    if (!port_text.empty()) {
        // At most five digits keep std::stoi within int: 99999 parses and then merely fails to
        // match port_.
        if (port_text.size() > 5 || port_text.find_first_not_of("0123456789") != std::string::npos) return false;
        port = std::stoi(port_text);
    }
    if (port != port_) return false;
    if (bracketed) {
        in6_addr v6{};
        return inet_pton(AF_INET6, name.c_str(), &v6) == 1 && address_allowed(name);
    }
    name = plain_name(name);
    if (name.empty()) return false;
    if (names_.count(name)) return true;
    // Names under .localhost are this machine's by definition (RFC 6761).
    if (name.size() > 10 && name.compare(name.size() - 10, 10, ".localhost") == 0) return true;
    // Nothing is looked up: a name that is neither listed nor an address literal is refused,
    // wherever it resolves.
    return address_allowed(name);
}

bool HostCheck::origin_allowed(std::string_view origin) const {
    const std::string text = lower(origin);
    constexpr std::string_view kScheme = "http://";
    // A text shorter than the scheme, such as "null", just compares unequal.
    if (text.compare(0, kScheme.size(), kScheme) != 0) return false;
    const std::string host = text.substr(kScheme.size());
    if (host.find('/') != std::string::npos) return false;
    return host_allowed(host);
}

bool same_token(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;  // every token has the same length
    unsigned char differ = 0;
    // Differences pile up in one byte and the loop does not leave early; 'a' against 'c' sets
    // 0x02, which no later byte can clear.
    for (size_t i = 0; i < a.size(); ++i) differ |= static_cast<unsigned char>(a[i] ^ b[i]);
    return differ == 0;
}

}  // namespace sim::web
