#pragma once
// The rules of Graph requests that need no server: where the service lives, the fixed headers and
// limits of every read, how a path is built under the base URL, which paging and delta links may be
// followed, how Retry-After and a refusal's error body are read, and the identity reply. The request
// executor that applies them (GraphProvider::get) lives with the provider object.
//
// Writes (POST, PATCH, DELETE) do not go through here; they have their own path.

#include <quorvane/contracts/provider_error.hpp>
#include <quorvane/json/value.hpp>
#include <quorvane/tls/reach.hpp>
#include <quorvane/url/url.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::graph {

using contracts::ProviderError;

// The one text of every refusal of malformed Graph data, reference, cursor or link.
inline constexpr std::string_view invalid_text = "Invalid Microsoft Graph response or continuation";

// Every read asks for immutable item ids (they survive a move between folders) and for all
// date-times in UTC; the readers of messages and events rely on both.
inline constexpr std::string_view prefer_header = R"(IdType="ImmutableId", outlook.timezone="UTC")";
// Writes ask for immutable ids too, so that a message keeps its id when it moves; no time-zone
// preference, since nothing they send back is read as a time.
inline constexpr std::string_view write_prefer_header = R"(IdType="ImmutableId")";

inline constexpr std::chrono::seconds connect_timeout{10};
inline constexpr std::chrono::seconds total_timeout{90};

// A JSON answer is one page of at most this many bytes.
inline constexpr std::uint64_t max_json_bytes = 4194304;
// A message's MIME download; also the largest message the migration takes.
inline constexpr std::uint64_t max_mime_bytes = 104857600;
// Of a refusal only the error code is read, which sits at the start of a small object; nothing is
// read of an answer whose status alone decides.
inline constexpr std::size_t max_error_body = 8192;
inline constexpr std::size_t max_error_code = 128;
// Graph's skip and delta tokens are long but far below this; a longer link is not Graph's.
inline constexpr std::size_t max_link_bytes = 32768;
inline constexpr std::size_t max_identity_id = 128;
inline constexpr std::size_t max_identity_address = 320;
inline constexpr std::chrono::seconds default_retry_delay{60};
// The answers a listing that gathers pages (the mail folder tree, a collection of calendars or
// events) reads before it fails with TooLarge: what it gathers stays in memory until the last page,
// and the page and item bounds alone would let a thousand pages of 4 MiB through. The folder tree
// counts the full paths it builds as well.
inline constexpr std::uint64_t max_listing_bytes = 268435456;

// Where the provider sends its requests: the product's is the build setting with the system's trust
// anchors; tests give the scripted server's origin and the test CA.
struct Endpoint {
    std::string base_url;  // absolute https URL whose path is "/v1.0/"
    tls::Reach reach;
    std::uint64_t listing_bytes = max_listing_bytes;  // tests make it small
};
// The base URL of the build setting and the system's trust anchors.
[[nodiscard]] Endpoint production_endpoint();

[[nodiscard]] ProviderError invalid();

// `base` with each segment appended as one path segment (a "/" or "%" inside it escaped). A segment
// "." or ".." is refused, not skipped: it would move the path elsewhere.
[[nodiscard]] std::expected<url::Url, ProviderError> build_url(const url::Url& base,
                                                               const std::vector<std::string>& segments);

// The path of `current` written in OData key syntax for its mail folder or calendar
// (/v1.0/me/mailFolders('A''B')/messages/delta for /v1.0/me/mailFolders/A'B/messages/delta), which
// is how Graph writes the links of a delta round; nullopt when the path names neither.
[[nodiscard]] std::optional<std::string> key_syntax_path(std::string_view path);

// `link` ("@odata.nextLink" or "@odata.deltaLink" of an answer to `current`) as the next URL to
// request: on the base URL's origin, on the same path (or its key-syntax form), without user
// information or fragment. Its query, which carries Graph's token, is not looked into.
[[nodiscard]] std::expected<url::Url, ProviderError> check_continuation(const url::Url& base,
                                                                        std::string_view link,
                                                                        const url::Url& current);

// The delay of a 429 or 503 (delay-seconds only: Graph sends no dates). `value` is absent when the
// header is missing or not plain text; an unusable value gives `fallback`; 0 becomes 1 second.
[[nodiscard]] contracts::RetryAfter read_retry_after(std::optional<std::string_view> value,
                                                     std::chrono::milliseconds fallback);

// The same for a refused write, where a delay of 0 stays 0 seconds.
[[nodiscard]] contracts::RetryAfter write_retry_after(std::optional<std::string_view> value,
                                                      std::chrono::milliseconds fallback);

// The refusal of a status that no rule names: Invalid "Microsoft Graph rejected the request (HTTP
// {status}, {code})" with the error code of the body's "error" object when it reads as one, else
// without the code. Only the first max_error_body bytes of `body` are looked at.
[[nodiscard]] ProviderError rejection(int status, std::string_view body);

// A walk over the pages of a collection notes each page it requests: Invalid for a page requested
// before in the walk (a link that loops), `too_many` once the walk holds more than `max_pages`.
[[nodiscard]] std::expected<void, ProviderError> note_page(std::set<std::string>& requested,
                                                           const url::Url& page, std::size_t max_pages,
                                                           const ProviderError& too_many);
// The "value" array of a page; Invalid when there is none.
[[nodiscard]] std::expected<const json::Value::Array*, ProviderError> page_values(const json::Value& page);

// One JSON document (white space around it allowed, fewer than 128 levels of nesting).
[[nodiscard]] std::expected<json::Value, ProviderError> parse_json(std::string_view body);

// The signed-in user of a "me" reply: its id and its address ("mail", else "userPrincipalName").
struct GraphIdentity {
    std::string id;
    std::string address;
    friend bool operator==(const GraphIdentity&, const GraphIdentity&) = default;
};
[[nodiscard]] std::expected<GraphIdentity, ProviderError> read_identity(const json::Value& reply);

// Shared tests of texts that Graph hands over.
// A control character: U+0000 to U+001F or U+007F to U+009F (bytes that are not UTF-8 count too).
[[nodiscard]] bool contains_control(std::string_view text);
[[nodiscard]] bool contains_line_break(std::string_view text);

// The member `name` of `value` as a non-empty string; Invalid otherwise.
[[nodiscard]] std::expected<std::string, ProviderError> string(const json::Value& value,
                                                               std::string_view name);

// Whether `object`'s "changeKey" is not `expected`; false when no key is expected.
[[nodiscard]] bool change_key_differs(const std::optional<std::string>& expected, const json::Value& object);

}  // namespace quorvane::graph
