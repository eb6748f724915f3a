// Checks that keep a request's own fields from changing its meaning on the wire: a CR or LF in a
// header value would let a caller-supplied string (a token, a subject) add headers or a second
// request (RFC 9110 section 5.5 forbids them; curl would send them as they are).
#include "quorvane/http/client.hpp"

#include <fmt/format.h>

extern "C" {
#include <arpa/inet.h>
#include <netinet/in.h>
}

#include <algorithm>
#include <cctype>

namespace quorvane::http {
namespace {

// RFC 9110 section 5.6.2: tchar.
bool is_tchar(char c) {
    if (std::isalnum(static_cast<unsigned char>(c)) != 0) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_token(std::string_view text) {
    return !text.empty() && std::ranges::all_of(text, is_tchar);
}

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    return std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
        return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
    });
}

HttpError invalid(std::string detail) {
    return HttpError{.kind = ErrorKind::invalid_request, .detail = std::move(detail)};
}

}  // namespace

std::expected<void, HttpError> check_request(const Request& request) {
    if (!is_token(request.method)) return std::unexpected(invalid("the method is not an HTTP token"));
    if (!starts_with_ignoring_case(request.url, "http://") &&
        !starts_with_ignoring_case(request.url, "https://"))
        return std::unexpected(invalid("the URL is not an http or https URL"));
    // Control characters and spaces are never valid in a URL (RFC 3986); the URL is not quoted
    // because it may carry credentials or tokens in its query.
    const bool bad_url_char = std::ranges::any_of(request.url, [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u <= 0x20 || u == 0x7f;
    });
    if (bad_url_char) return std::unexpected(invalid("the URL contains a space or a control character"));
    for (const Header& header : request.headers) {
        if (!is_token(header.name)) return std::unexpected(invalid("a header name is not an HTTP token"));
        if (header.value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
            // The name is a token, so it is safe to show; the value may be a secret.
            return std::unexpected(
                invalid(fmt::format("the value of header {} contains CR, LF or NUL", header.name)));
        }
    }
    for (const HostOverride& o : request.host_overrides) {
        const auto bad = [](const std::string& s) {
            return s.empty() || s.find_first_of(std::string_view(":\r\n\0 ", 5)) != std::string::npos;
        };
        // IPv6 literals come bracketed, so a colon is only allowed inside brackets.
        const bool bracketed = o.address.size() > 2 && o.address.front() == '[' && o.address.back() == ']';
        if (bad(o.host) || (!bracketed && bad(o.address)) || o.to_port == 0)
            return std::unexpected(invalid("a host override is incomplete or malformed"));
    }
    for (const std::string& address : request.pinned_addresses) {
        in6_addr parsed{};
        const bool literal =
            address.find('\0') == std::string::npos && (::inet_pton(AF_INET, address.c_str(), &parsed) == 1 ||
                                                        ::inet_pton(AF_INET6, address.c_str(), &parsed) == 1);
        if (!literal) return std::unexpected(invalid("a pinned address is not an IP address"));
    }
    return {};
}

}  // namespace quorvane::http
