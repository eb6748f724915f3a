#pragma once
// The records the resolvers return, and the orderings RFC 2782 (SRV) and RFC 5321 (MX) prescribe.
// The resolvers return records already ordered by priority or preference; picking among records of
// equal priority by weight is a policy of the caller, for which srv_by_priority_then_weight offers
// the deterministic order that does not need randomness.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::dns {

// One SRV record (RFC 2782). `target` is written without the trailing dot; the root name, which
// says "the service is decidedly not available at this domain", is kept as ".".
struct SrvRecord {
    std::uint16_t priority = 0;
    std::uint16_t weight = 0;
    std::uint16_t port = 0;
    std::string target;

    // True for the RFC 2782 "service not available" record (target ".").
    [[nodiscard]] bool is_unavailable() const { return target == "."; }

    friend bool operator==(const SrvRecord&, const SrvRecord&) = default;
};

// The records in the order RFC 2782 has clients try them: by priority, and within one priority a
// random draw weighted by `weight` (a uniform draw when every weight is zero). Unavailable records are
// kept; callers decide what to skip.
[[nodiscard]] std::vector<SrvRecord> weighted_order(std::vector<SrvRecord> records);

// One MX record (RFC 5321 section 5.1). `exchange` is written without the trailing dot; a null MX
// (RFC 7505: the domain accepts no mail) is kept as ".".
struct MxRecord {
    std::uint16_t preference = 0;
    std::string exchange;

    [[nodiscard]] bool is_null() const { return exchange == "."; }

    friend bool operator==(const MxRecord&, const MxRecord&) = default;
};

// Lowest priority first (RFC 2782: "a client MUST attempt to contact the target host with the
// lowest-numbered priority it can reach"); records of equal priority keep their answer order. The
// resolvers return their SRV answers in this order.
void sort_srv_by_priority(std::vector<SrvRecord>& records);

// Lowest priority first and, within a priority, the heavier weight first; records equal in both keep
// their answer order. RFC 2782 asks for a weighted random pick within a priority; this is the
// deterministic reading of it that callers use when every candidate is tried in turn anyway.
void sort_srv_by_priority_then_weight(std::vector<SrvRecord>& records);

// Lowest preference first (RFC 5321 section 5.1: "the lowest-numbered records are the most
// preferred"); equal preferences keep their answer order, where RFC 5321 would allow shuffling.
void sort_mx_by_preference(std::vector<MxRecord>& records);

// A host name as DNS answers may name one (RFC 1123): 1 to 253 bytes of labels of 1 to 63 ASCII
// letters, digits and hyphens, no hyphen at either end of a label, no trailing dot. What a server
// found through DNS or a discovery document must be before anything connects to it.
[[nodiscard]] bool is_host_name(std::string_view host);

inline constexpr std::size_t max_email_address_bytes = 320;

// The domain of a plain e-mail address, whose servers detection then asks DNS about: exactly one "@"
// after a non-empty local part, at most 320 bytes of UTF-8 without control characters or Unicode white
// space, and a domain that is a host name as above. The domain as written (case kept), or nothing.
[[nodiscard]] std::optional<std::string> email_domain(std::string_view email);

}  // namespace quorvane::dns
