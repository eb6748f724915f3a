#pragma once
// What the loopback receiver reads from the bytes of one request (loopback_callback.hpp): the head
// gathered as it arrives, the request line and the headers it looks at, and the redirect's query. No
// socket and no clock here: the receiver reads and answers, these only read bytes.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "quorvane/url/url.hpp"

namespace quorvane::core::loopback {

// A request head is small: the redirect URL with a code of at most max_code_size bytes and a few
// headers. Anything longer is not the redirect.
inline constexpr std::size_t max_request_size = 8192;
inline constexpr std::size_t max_code_size = 2048;

// The empty line that ends a head.
inline constexpr std::string_view end_of_head = "\r\n\r\n";

// Gathers the bytes of one request head as they are read, in whatever pieces they arrive.
class HeadGatherer {
  public:
    enum class Step : std::uint8_t {
        need_more,  // no empty line yet
        complete,   // the bytes hold an empty line; take() them
        too_large,  // more than max_request_size bytes arrived, whether or not they hold an empty line
    };

    // Adds the next piece read.
    [[nodiscard]] Step feed(std::string_view piece);
    // Every byte fed so far: the head, and whatever arrived after it in the same piece.
    [[nodiscard]] std::string take() { return std::move(bytes_); }

  private:
    std::string bytes_;
};

// The request line's target and the Host header of a head.
struct RequestHead {
    std::string target;
    std::optional<std::string> host;  // the value with white space around it removed
};

// Reads a head (the bytes before its empty line; lines end with CRLF): "GET <target> HTTP/1.1"
// with single spaces and a target that begins with one "/"; then header lines, each with a colon,
// none of them Transfer-Encoding, a Content-Length only of "0", Host at most once. Other headers are
// ignored. nullopt when any of that does not hold.
[[nodiscard]] std::optional<RequestHead> read_head(std::string_view head);

// The pairs of a query, form-urlencoded: split at "&" (empty pieces skipped), a name without "="
// has an empty value, "+" is a space, percent escapes are bytes, and bytes that are not UTF-8 are
// replaced. nullopt when a name occurs twice.
[[nodiscard]] std::optional<std::map<std::string, std::string>> query_pairs(std::string_view query);

// The verdict on one redirect.
struct CallbackResponse {
    enum class Kind : std::uint8_t {
        Code,     // carries the authorization code
        Denied,   // a non-empty `error` parameter: the user or the provider refused
        Invalid,  // not an acceptable callback
    };
    Kind kind = Kind::Invalid;
    std::string code;  // Code only

    friend bool operator==(const CallbackResponse&, const CallbackResponse&) = default;
};

// Whether an authorization code (decoded from the query) is one the sign-in may send on.
using CodeRule = bool (*)(std::string_view code);

// Judges the query of a resolved redirect URL: its query_pairs(), no name twice; `state` present with
// the expected value (compared as SHA-256 digests); then a non-empty `error` without `code` is
// Denied, a `code` that passes `is_code` without `error` is Code, and anything else Invalid.
[[nodiscard]] CallbackResponse parse_response(const url::Url& url, std::string_view expected_state,
                                              CodeRule is_code);

}  // namespace quorvane::core::loopback
