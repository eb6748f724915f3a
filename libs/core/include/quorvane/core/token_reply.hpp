#pragma once
// The replies of Google's token endpoint as RFC 6749 defines them: the access-token reply
// (section 5.1) and the error reply (section 5.2). Only their reading is here; what a sign-in
// accepts (token type, lifetimes, scopes) is decided by the sign-in. Microsoft's token replies are
// judged member by member by its own sign-in rules and do not use these records.

#include <cstdint>
#include <expected>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "quorvane/contracts/credentials.hpp"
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
