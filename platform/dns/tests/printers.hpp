#pragma once
// Readable test failures for the DNS records and errors.

#include <quorvane/dns/error.hpp>
#include <quorvane/dns/records.hpp>

#include <ostream>

namespace quorvane::dns {

inline void PrintTo(const SrvRecord& r, std::ostream* os) {
    *os << "{" << r.priority << " " << r.weight << " " << r.port << " " << r.target << "}";
}
inline void PrintTo(const MxRecord& r, std::ostream* os) {
    *os << "{" << r.preference << " " << r.exchange << "}";
}
inline void PrintTo(const DnsError& e, std::ostream* os) {
    *os << "{code " << static_cast<int>(e.code) << ", \"" << e.message << "\"}";
}

}  // namespace quorvane::dns
