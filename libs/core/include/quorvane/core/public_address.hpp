#pragma once
// Which resolved addresses remote images may be fetched from. An image URL comes from a message or a
// server, so a name in it must not reach this machine, the local network or anything else that is not
// globally routed: loopback, private, carrier-grade NAT, link-local, multicast, unspecified, reserved
// and documentation ranges are refused, in IPv4 and IPv6 alike, and an IPv6 address that carries an
// IPv4 one (IPv4-mapped, NAT64 well-known prefix, 6to4) is judged by the IPv4 address it carries.

#include <asio/ip/address.hpp>

namespace quorvane::core::images {

// True for a globally routed unicast address.
[[nodiscard]] bool is_public_address(const asio::ip::address& address);

}  // namespace quorvane::core::images
