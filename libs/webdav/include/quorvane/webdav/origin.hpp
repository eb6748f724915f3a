#pragma once
// Which URLs the CalDAV provider will ever request. Every URL that comes from outside the
// configured one (an href in an answer, a redirect target, a remote id read back from storage) is
// checked here, so that a server cannot send our Basic credentials to another host, downgrade the
// scheme, or smuggle a path that a proxy would read differently from the server.
// Also the strong ETag form every stored or compared ETag has.

#include <quorvane/contracts/provider_error.hpp>
#include <quorvane/url/url.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace quorvane::webdav {

// `href` (absolute, or relative to `base`) resolved against `base`, when it keeps the origin of
// `base`, is https, carries no user name, password, query or fragment, and has no encoded slash,
// backslash, NUL, LF or CR in its path (any letter case). A same-origin URL outside the base path
// is accepted. Failures (Invalid): "Invalid CalDAV resource URL" when the text does not parse,
// "CalDAV returned an untrusted URL" otherwise.
// `texts` replaces the two failure texts (the destination's DAV client has its own).
struct UrlTexts {
    std::string_view invalid = "Invalid CalDAV resource URL";
    std::string_view untrusted = "CalDAV returned an untrusted URL";
};
[[nodiscard]] std::expected<url::Url, contracts::ProviderError> trusted(const url::Url& base,
                                                                        std::string_view href,
                                                                        const UrlTexts& texts = {});

// True for an entity tag of the form "..." (RFC 9110 section 8.8.3, strong), quotes included:
// at least two characters, a double quote at each end, and between them only 0x21 and 0x23-0x7E.
[[nodiscard]] bool is_strong_etag(std::string_view value);

// `value` when it is a strong ETag, else nullopt.
[[nodiscard]] std::optional<std::string> strong_etag(const std::optional<std::string>& value);

}  // namespace quorvane::webdav
