#pragma once
// Google's token endpoint seen from this side: its two answers as RFC 6749 defines them (the token
// answer of section 5.1, the error answer of section 5.2), how an HTTP answer of the endpoint is read
// into one of them, what a token answer must hold before its token is used (checked_token_for), and
// which error a failed token request becomes (token_error). Pure functions; the request itself is
// google_oauth_transport.hpp's. Microsoft's token answers have their own rules (microsoft_token.hpp).

#include <chrono>
#include <cstdint>
#include <expected>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "quorvane/contracts/credentials.hpp"
#include "quorvane/core/core_error.hpp"
#include "quorvane/core/google_oauth_rules.hpp"
#include "quorvane/http/message.hpp"
#include "quorvane/json/record.hpp"

namespace quorvane::core::google_oauth {

struct TokenResponse {
    contracts::SecretString access_token;
    std::string token_type;                   // compared case-insensitively by the reader's user
    std::optional<std::uint64_t> expires_in;  // seconds
    std::optional<contracts::SecretString> refresh_token;
    std::optional<std::string> scope;  // granted scopes separated by spaces
    friend bool operator==(const TokenResponse&, const TokenResponse&) = default;
};

struct TokenErrorResponse {
    std::string error;  // the RFC 6749 error code, e.g. "invalid_grant"
    std::optional<std::string> error_description;
    std::optional<std::string> error_uri;
    friend bool operator==(const TokenErrorResponse&, const TokenErrorResponse&) = default;
};

// Names the token type and expiry only.
void PrintTo(const TokenResponse& response, std::ostream* out);

// The granted scopes of a `scope` member: the text split at each single space, as RFC 6749 section
// 3.3 delimits them (two spaces in a row give an empty scope, which satisfies nothing).
[[nodiscard]] std::vector<std::string> split_scope(std::string_view scope);

// An access token issued in this process. It lives in memory only.
struct CachedToken {
    contracts::SecretString access_token;
    std::string email;  // the Google address of the identity it was issued for
    // Used only while the monotonic clock is strictly before this instant.
    std::chrono::steady_clock::time_point expires_at;
};

// A token answer that passed checked_token_for, with the scopes it counts as granted.
struct CheckedToken {
    CachedToken token;  // its email is empty: the caller knows whose token it is
    std::vector<std::string> scopes;
};

// A token is refreshed this long before Google says it expires, so that no request goes out with a
// token that expires on the way.
inline constexpr std::chrono::seconds expiry_margin{60};
// Lifetimes outside this range are not answers to our requests: one at or below the margin could not
// be used at all, and Google issues tokens for an hour.
inline constexpr std::uint64_t min_expires_in = 61;
inline constexpr std::uint64_t max_expires_in = 86400;

// Judges a token answer. The granted scopes are the answer's `scope` list, or `previous` (those of
// the grant being refreshed) when it has none; without either: PermissionRequired "Google did not
// confirm the required permissions.". They must satisfy `required` (scopes_valid), else
// PermissionRequired "Google mail permission was not granted. Sign in again to enable mail.". Then
// the token type is bearer (any case), expires_in lies in min_expires_in..max_expires_in and the
// access token is_token_text, else invalid(). The token expires at `now` + expires_in - the margin.
[[nodiscard]] std::expected<CheckedToken, CoreError> checked_token_for(
    const TokenResponse& response, const std::optional<std::vector<std::string>>& previous, ScopeSet required,
    std::chrono::steady_clock::time_point now);

// Why a token request failed short of a server's error object.
enum class TransportFailure : std::uint8_t {
    Network = 0,    // no answer, or a broken body
    Throttled = 1,  // Google answered 429 or 5xx
    Protocol = 2,   // refused here before sending, or an answer that is not acceptable
};

// A failed token request.
struct TokenRequestError {
    // The endpoint answered with an error object.
    struct ServerError {
        TokenErrorResponse response;
        friend bool operator==(const ServerError&, const ServerError&) = default;
    };
    struct Transport {
        TransportFailure failure = TransportFailure::Network;
        friend bool operator==(const Transport&, const Transport&) = default;
    };
    // The body is not the JSON object that was expected.
    struct Unreadable {
        friend bool operator==(const Unreadable&, const Unreadable&) = default;
    };
    // The request could not be built, or the answer was empty or of another content type.
    struct Other {
        friend bool operator==(const Other&, const Other&) = default;
    };

    std::variant<ServerError, Transport, Unreadable, Other> value;
    friend bool operator==(const TokenRequestError&, const TokenRequestError&) = default;
};

// Reads an answer of the token endpoint that came back whole (send_token_request has turned 3xx,
// 429 and 5xx away and bounded the body). Status other than 200: an empty body is Other, an error
// object ServerError, anything else Unreadable. Status 200: a Content-Type, when present, must be
// tabs and printable ASCII beginning with "application/json" in any case (parameters may follow),
// else Other; an empty body is Other; a body that is not a TokenResponse is Unreadable.
[[nodiscard]] std::expected<TokenResponse, TokenRequestError> read_token_answer(const http::Response& answer);

// The error a failed token request is reported with. An error object's code decides ("invalid_grant"
// means the grant is gone, "access_denied" and "admin_policy_enforced" a refused permission,
// "server_error" and "temporarily_unavailable" a passing outage); its description never reaches the
// text. Network and Throttled failures, and the passing outages, are retryable.
[[nodiscard]] CoreError token_error(const TokenRequestError& failure);

}  // namespace quorvane::core::google_oauth

namespace quorvane::core::detail {

// An endpoint reply is always a JSON object; the positional form of stored records is not one.
template <class Record, json::Source Src>
std::expected<Record, json::Error> read_object_only(Src& src, std::string_view name) {
    auto kind = src.peek_kind();
    if (!kind) return std::unexpected(kind.error());
    if (*kind != json::Kind::object) return std::unexpected(src.invalid_type("struct " + std::string(name)));
    return json::RecordCodec<Record>::read(src);
}

}  // namespace quorvane::core::detail

// Object form only; members of other names (an id token, further expiry fields) are skipped.
// Read only: a token is never written back out.
template <>
struct quorvane::json::Codec<quorvane::core::google_oauth::TokenResponse>
    : RecordCodec<quorvane::core::google_oauth::TokenResponse> {
    using R = quorvane::core::google_oauth::TokenResponse;
    static constexpr std::string_view name = "TokenResponse";
    static constexpr auto fields =
        std::tuple{field("access_token", &R::access_token, {.secret = true}),
                   field("token_type", &R::token_type), field("expires_in", &R::expires_in),
                   field("refresh_token", &R::refresh_token, {.secret = true}), field("scope", &R::scope)};
    static void write(Writer&, const R&) = delete;
    template <Source Src>
    static std::expected<R, Error> read(Src& src) {
        return quorvane::core::detail::read_object_only<R>(src, name);
    }
};

template <>
struct quorvane::json::Codec<quorvane::core::google_oauth::TokenErrorResponse>
    : RecordCodec<quorvane::core::google_oauth::TokenErrorResponse> {
    using R = quorvane::core::google_oauth::TokenErrorResponse;
    static constexpr std::string_view name = "TokenErrorResponse";
    static constexpr auto fields =
        std::tuple{field("error", &R::error), field("error_description", &R::error_description),
                   field("error_uri", &R::error_uri)};
    template <Source Src>
    static std::expected<R, Error> read(Src& src) {
        return quorvane::core::detail::read_object_only<R>(src, name);
    }
};
