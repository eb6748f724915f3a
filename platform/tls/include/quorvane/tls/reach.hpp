#pragma once
// How a component reaches its servers: which roots their certificates must chain to, where a host
// name really connects, which clock measures waits, and how long a connection and a request may
// take. One record for every network component, so that a test points any of them at loopback the
// same way. The product takes the defaults.

#include <quorvane/runtime/clock.hpp>
#include <quorvane/text/ascii.hpp>
#include <quorvane/tls/trust_anchors.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::tls {

// Sends connections for `host`:`port` to `address`:`to_port` instead of resolving the host, while
// the URL, the Host header and TLS name verification keep the original host. This is how tests point
// a client at a loopback server without touching the names a provider uses.
struct HostOverride {
    std::string host;
    std::uint16_t port = 443;
    std::string address = "127.0.0.1";
    std::uint16_t to_port = 0;
    friend bool operator==(const HostOverride&, const HostOverride&) = default;
};

struct Reach {
    TrustAnchors trust_anchors = TrustAnchors::system();
    // Tests only.
    std::vector<HostOverride> host_overrides;
    std::shared_ptr<rt::Clock> clock = rt::default_clock();
    // Unset: the component's own limit, which its header names.
    std::optional<std::chrono::milliseconds> connect_timeout;
    std::optional<std::chrono::milliseconds> total_timeout;

    // The override for `host`:`port`, if any; host names compare without regard to case, as DNS
    // and curl's connect-to rule compare them.
    [[nodiscard]] const HostOverride* override_for(std::string_view host, std::uint16_t port) const {
        for (const auto& o : host_overrides)
            if (o.port == port && text::equals_ignoring_ascii_case(o.host, host)) return &o;
        return nullptr;
    }
};

}  // namespace quorvane::tls
