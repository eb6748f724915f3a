#pragma once
// The one error type of the URL layer: why a text is not a URL, or why an edit was refused.

#include <cstdint>
#include <string>

namespace quorvane::url {

struct UrlError {
    enum class Code : std::uint8_t {
        relative_without_base,      // no scheme, and no base to resolve against
        unsupported_scheme,         // "file": outside the subset this parser implements
        empty_host,                 // a special URL, or userinfo, without a host
        invalid_domain,             // a forbidden code point or a name IDNA refuses
        invalid_ipv4,               // a host that ends in a number but is no IPv4 address
        invalid_ipv6,               // a bracketed host that is no IPv6 address
        invalid_port,               // a port that is not digits or above 65535
        cannot_have_path_segments,  // a path edit on a URL with an opaque path ("mailto:x")
        dot_segment,                // "." or ".." pushed as a path segment
    };

    Code code = Code::relative_without_base;
    std::string message;

    friend bool operator==(const UrlError&, const UrlError&) = default;
};

}  // namespace quorvane::url
