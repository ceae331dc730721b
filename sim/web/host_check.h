// Which Host and Origin headers name this server, whatever address it is
// bound to: this machine's names (localhost and names under .localhost, its
// host name, the name it was bound by) and addresses (loopback, its
// interfaces', the bound one, however an address is written: 127.1,
// [::ffff:127.0.0.1], LOCALHOST) with the port it listens on. A page whose
// site only resolves here (DNS rebinding) names another host and is refused.
#pragma once

#include <netinet/in.h>

#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace sim::web {

class HostCheck {
public:
    HostCheck() = default;
    // For a server bound to `bound` (a name, an address or a wildcard, as
    // given) on `port`.
    HostCheck(const std::string& bound, int port);

    // "name:port", "[v6]:port", or a name alone for port 80.
    bool host_allowed(std::string_view host) const;
    // "http://" and a host as above; "null" and other schemes are not.
    bool origin_allowed(std::string_view origin) const;
    // How to reach the page, for a refusal: "127.0.0.1:8080".
    const std::string& page_host() const { return page_host_; }

private:
    bool address_allowed(const std::string& name) const;

    int port_ = 0;
    std::string page_host_;
    std::set<std::string> names_;        // lower case, no trailing dot
    std::vector<in6_addr> addresses_;    // IPv4 ones mapped (::ffff:a.b.c.d)
};

// Whether two tokens are equal, in a time that does not depend on where
// they differ.
bool same_token(std::string_view a, std::string_view b);

}  // namespace sim::web
