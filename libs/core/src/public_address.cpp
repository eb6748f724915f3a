#include "quorvane/core/public_address.hpp"

#include <asio/ip/address_v4.hpp>
#include <asio/ip/address_v6.hpp>

#include <cstdint>

namespace quorvane::core::images {
namespace {

struct Block {
    std::uint32_t network;
    int prefix;
};

// IPv4 ranges that are not globally reachable (IANA special-purpose registry, RFC 6890).
constexpr Block non_public_v4[] = {
    {0x00000000, 8},   // "this network" (RFC 791), the unspecified 0.0.0.0 among it
    {0x0A000000, 8},   // private (RFC 1918)
    {0x64400000, 10},  // shared address space of carrier-grade NAT (RFC 6598)
    {0x7F000000, 8},   // loopback
    {0xA9FE0000, 16},  // link-local (RFC 3927)
    {0xAC100000, 12},  // private (RFC 1918)
    {0xC0000000, 24},  // IETF protocol assignments (RFC 6890)
    {0xC0000200, 24},  // documentation, TEST-NET-1 (RFC 5737)
    {0xC0586300, 24},  // former 6to4 relay anycast (RFC 7526)
    {0xC0A80000, 16},  // private (RFC 1918)
    {0xC6120000, 15},  // benchmarking (RFC 2544)
    {0xC6336400, 24},  // documentation, TEST-NET-2
    {0xCB007100, 24},  // documentation, TEST-NET-3
    {0xE0000000, 4},   // multicast (RFC 5771)
    {0xF0000000, 4},   // reserved (RFC 1112), the limited broadcast 255.255.255.255 among it
};

bool is_public_v4(const asio::ip::address_v4& address) {
    const std::uint32_t value = address.to_uint();
    for (const Block& block : non_public_v4) {
        const std::uint32_t mask = ~std::uint32_t{0} << (32 - block.prefix);
        if ((value & mask) == block.network) return false;
    }
    return true;
}

asio::ip::address_v4 v4_from(const asio::ip::address_v6::bytes_type& bytes, std::size_t offset) {
    return asio::ip::address_v4(asio::ip::address_v4::bytes_type{bytes[offset], bytes[offset + 1],
                                                                 bytes[offset + 2], bytes[offset + 3]});
}

bool is_public_v6(const asio::ip::address_v6& address) {
    const auto b = address.to_bytes();
    const auto zero_until = [&b](std::size_t end) {
        for (std::size_t i = 0; i < end; ++i)
            if (b[i] != 0) return false;
        return true;
    };
    // ::ffff:a.b.c.d reaches a.b.c.d over IPv4 (RFC 4291 section 2.5.5.2).
    if (zero_until(10) && b[10] == 0xff && b[11] == 0xff) return is_public_v4(v4_from(b, 12));
    // 64:ff9b::/96, the NAT64 well-known prefix (RFC 6052): the gateway forwards to the address it carries.
    if (b[0] == 0x00 && b[1] == 0x64 && b[2] == 0xff && b[3] == 0x9b && b[4] == 0 && b[5] == 0 && b[6] == 0 &&
        b[7] == 0 && b[8] == 0 && b[9] == 0 && b[10] == 0 && b[11] == 0)
        return is_public_v4(v4_from(b, 12));
    // 2002:a.b.c.d::/48, 6to4 (RFC 3056): tunnelled to the address it carries.
    if (b[0] == 0x20 && b[1] == 0x02) return is_public_v4(v4_from(b, 2));
    // Only 2000::/3 is allocated global unicast; everything else (::, ::1, the deprecated IPv4-compatible
    // ::/96, 100::/64 discard, fc00::/7 unique local, fe80::/10 link-local, fec0::/10 site-local, ff00::/8
    // multicast, NAT64 local-use 64:ff9b:1::/48) is not globally routed.
    if ((b[0] & 0xe0) != 0x20) return false;
    // 2001::/23, IETF protocol assignments: Teredo, benchmarking, ORCHID and the like (RFC 6890).
    if (b[0] == 0x20 && b[1] == 0x01 && b[2] < 0x02) return false;
    // 2001:db8::/32 and 3fff::/20, documentation (RFC 3849, RFC 9637).
    if (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0x0d && b[3] == 0xb8) return false;
    if (b[0] == 0x3f && b[1] == 0xff && (b[2] & 0xf0) == 0) return false;
    return true;
}

}  // namespace

bool is_public_address(const asio::ip::address& address) {
    return address.is_v4() ? is_public_v4(address.to_v4()) : is_public_v6(address.to_v6());
}

}  // namespace quorvane::core::images
