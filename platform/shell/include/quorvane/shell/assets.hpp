#pragma once
// The front end compiled into the program: a table of Brotli-compressed files (RFC 7932), made by
// a generated source at build time, and how one request of the window's `app://` scheme is
// answered from it, with the content-security policy as a response header.
//
// The window never loads anything from outside this table (apart from the debug builds' development
// server), so the policy below is the only thing that stands between a page and the network.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvane::shell {

struct EmbeddedAsset {
    std::string_view path;                     // absolute within the page, e.g. "/assets/index-X.js"
    std::span<const std::uint8_t> compressed;  // Brotli stream
    std::size_t size = 0;                      // bytes once decompressed
};

struct AssetTable {
    std::span<const EmbeddedAsset> files;
    // Hash sources ("'sha256-...'") of the script modules the entry page loads, added to the
    // script sources of every HTML page.
    std::span<const std::string_view> script_hashes;
};

// The policy every answer of the scheme carries. It admits nothing from outside the program: the
// page reaches its back end only through the command bridge (a script message handler, which no
// source list governs), and it can neither rebase its links nor submit a form anywhere.
inline constexpr std::string_view content_security_policy =
    "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; base-uri 'none'; "
    "form-action 'none'";

// The policy an HTML page goes out with: the base policy plus "script-src" holding 'self' and the
// hashes, in their order.
[[nodiscard]] std::string html_content_security_policy(std::span<const std::string_view> script_hashes);

// "'sha256-" + standard Base64 of the digest of `script` + "'".
[[nodiscard]] std::string script_hash_source(std::string_view script);

// The Brotli stream inflated; `expected_size` bounds the output, so a damaged or hostile stream
// cannot make it grow without end. Fails with a short reason.
[[nodiscard]] std::expected<std::string, std::string> brotli_decompress(
    std::span<const std::uint8_t> compressed, std::size_t expected_size);

// Media type by file extension; "application/octet-stream" for an unknown one.
[[nodiscard]] std::string_view content_type_of(std::string_view path);

struct AssetResponse {
    int status = 200;
    std::string content_type;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;  // name, value; in sending order
    friend bool operator==(const AssetResponse&, const AssetResponse&) = default;
};

// The answer for a request path of the scheme: an empty path or "/" is the entry page, a path
// that names no file is the entry page too (the page routes by itself), a query or fragment is
// ignored. Every answer carries the policy; an HTML answer the page's script sources as well.
[[nodiscard]] AssetResponse serve_asset(const AssetTable& table, std::string_view path);

// The entry page's path in the table.
inline constexpr std::string_view entry_page = "/index.html";

}  // namespace quorvane::shell
