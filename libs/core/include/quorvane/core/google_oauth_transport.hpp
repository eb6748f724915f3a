#pragma once
// How the Google sign-in reaches Google: the endpoints it uses (settings of the build), the transport
// every request of one authorization goes through, the OAuth 2.0 client that writes the token
// requests (RFC 6749 sections 4.1.3 and 6, with PKCE's code_verifier of RFC 7636), and the token
// request itself, which is refused unless it goes to the fixed token endpoint.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "quorvane/contracts/credentials.hpp"
#include "quorvane/core/core_error.hpp"
#include "quorvane/core/google_oauth_registration.hpp"
#include "quorvane/core/google_oauth_token.hpp"
#include "quorvane/core/sign_in_http.hpp"
#include "quorvane/http/message.hpp"
#include "quorvane/httpkit/transport.hpp"
#include "quorvane/tls/reach.hpp"
#include "quorvane/url/url.hpp"

namespace quorvane::core::google_oauth {

// Google's endpoints. The program takes them from the build (QUORVANE_GOOGLE_AUTHORIZATION_URL,
// QUORVANE_GOOGLE_TOKEN_URL, QUORVANE_GOOGLE_USERINFO_URL, QUORVANE_GOOGLE_PROFILE_URL, whose
// defaults are Google's published addresses); a client file's own entries never replace them, so a
// changed file cannot send a sign-in, and the client secret with it, anywhere else. Tests point them
// at a scripted server.
struct Endpoints {
    std::string authorization_url;  // the accounts host, "/o/oauth2/v2/auth"
    std::string token_url;          // the OAuth token host, "/token"
    std::string userinfo_url;       // OpenID Connect user information, "/v1/userinfo"
    std::string profile_url;        // the signed-in user's Gmail profile, "/gmail/v1/users/me/profile"

    // The endpoints of this build.
    [[nodiscard]] static Endpoints google();

    friend bool operator==(const Endpoints&, const Endpoints&) = default;
};

// An answer of the token endpoint is small; a longer one is not an answer to our request.
inline constexpr std::size_t max_token_answer_size = 65536;
// The same for the user information and the Gmail profile.
inline constexpr std::size_t max_identity_answer_size = 65536;

// The user information answer (OpenID Connect Core 1.0 section 5.3.2): the members read of it.
struct User {
    std::string sub;
    std::string email;
    bool email_verified = false;
    friend bool operator==(const User&, const User&) = default;
};

// The Gmail profile of the signed-in user: the member read of it.
struct Profile {
    std::string emailAddress;
    friend bool operator==(const Profile&, const Profile&) = default;
};

inline constexpr std::string_view unverified_text = "Google did not verify this account's email address.";
inline constexpr std::string_view mailbox_mismatch_text = "Google account and Gmail mailbox do not match.";
inline constexpr std::string_view mailbox_forbidden_text =
    "Google did not allow access to this mailbox. Check permissions or contact your administrator.";

// The endpoints and how they are reached, as a configuration of the HTTP kit: requests follow no
// redirect and use no proxy (the HTTP layer reads no proxy settings); the reach gives trust anchors,
// the clock and, for tests, host overrides and other time-outs. Cheap to copy; each request goes
// through a kit transport of its own, so that no connection outlives the runtime that made it.
class Transport {
  public:
    // Fails with invalid() when an endpoint is not an https URL.
    [[nodiscard]] static std::expected<Transport, CoreError> create(Endpoints endpoints,
                                                                    tls::Reach reach = {});

    [[nodiscard]] const Endpoints& endpoints() const { return endpoints_; }
    [[nodiscard]] const tls::Reach& reach() const { return settings_.reach(); }
    [[nodiscard]] rt::Clock& clock() const { return settings_.clock(); }

    // A request to `url` with this transport's reach and time-outs and the answer bound.
    [[nodiscard]] http::Request request(std::string method, std::string url) const;

    // Sends a token request. Refused with Protocol before any connection when its URL is not exactly
    // the token endpoint or its method is not POST; Network when no answer came (connection, TLS,
    // time-out, a broken body); Throttled for 429 and 5xx, Protocol for 3xx, both without reading on;
    // Protocol for a body over max_token_answer_size. Any other answer is given whole.
    [[nodiscard]] asio::awaitable<std::expected<http::Response, TransportFailure>> send_token_request(
        http::Request request) const;

    // A GET of `url` with the bearer `token`, for the identity requests. Network "Could not contact
    // Google. Try again." (retryable) when no answer came; 429 and 5xx Throttled, 403
    // PermissionRequired, 401 AuthRequired, other statuses outside 2xx invalid(); a body over
    // max_identity_answer_size invalid(). Otherwise the body.
    [[nodiscard]] asio::awaitable<std::expected<std::string, CoreError>> authorized_get(
        std::string url, contracts::SecretString token) const;

    // Who signed in with `token`: the user information's subject and address (GoogleIdentity::validate
    // passing), which Google must have verified, and whose Gmail mailbox must have the same address
    // (ASCII letters compared without case). IdentityMismatch when it is not verified ("Google did not
    // verify this account's email address.", and the mailbox is not asked) or the mailbox differs
    // ("Google account and Gmail mailbox do not match."); invalid() for an unreadable answer;
    // authorized_get's errors.
    [[nodiscard]] asio::awaitable<std::expected<GoogleIdentity, CoreError>> fetch_identity(
        contracts::SecretString token) const;

    // send_token_request, then read_token_answer.
    [[nodiscard]] asio::awaitable<std::expected<TokenResponse, TokenRequestError>> request_token(
        http::Request request) const;

  private:
    Transport(Endpoints endpoints, tls::Reach reach);

    Endpoints endpoints_;
    httpkit::Settings settings_;
};

// The OAuth 2.0 client of one registration. The client id and secret travel in the request body
// (RFC 6749 section 2.3.1), never as HTTP Basic authentication. The redirect URI is the sign-in's.
struct OAuthClient {
    std::string client_id;
    std::optional<contracts::SecretString> client_secret;
    url::Url authorization_url;
    url::Url token_url;

    // Builds the client of `registration` for `endpoints`; invalid() when an endpoint does not parse.
    [[nodiscard]] static std::expected<OAuthClient, CoreError> create(const GoogleClientConfig& registration,
                                                                      const Endpoints& endpoints);

    // The form body of a refresh (RFC 6749 section 6): grant_type, refresh_token, client_id,
    // client_secret; never a scope or redirect_uri.
    [[nodiscard]] std::string refresh_body(std::string_view refresh_token) const;
    // The form body of a code exchange (section 4.1.3 with RFC 7636's verifier): grant_type, code,
    // code_verifier, client_id, client_secret, redirect_uri.
    [[nodiscard]] std::string code_body(std::string_view code, std::string_view verifier,
                                        std::string_view redirect_uri) const;

    // POST of `body` to the token URL with Accept and Content-Type for a form, made by `transport`.
    [[nodiscard]] http::Request token_request(const Transport& transport, std::string body) const;
};

}  // namespace quorvane::core::google_oauth

// Object form only; other members (a name, a picture) are skipped, a repeated one refused.
template <>
struct quorvane::json::Codec<quorvane::core::google_oauth::User>
    : RecordCodec<quorvane::core::google_oauth::User> {
    using R = quorvane::core::google_oauth::User;
    static constexpr std::string_view name = "User";
    static constexpr auto fields = std::tuple{field("sub", &R::sub), field("email", &R::email),
                                              field("email_verified", &R::email_verified)};
    static void write(Writer&, const R&) = delete;
    template <Source Src>
    static std::expected<R, Error> read(Src& src) {
        return quorvane::core::detail::read_object_only<R>(src, name);
    }
};

template <>
struct quorvane::json::Codec<quorvane::core::google_oauth::Profile>
    : RecordCodec<quorvane::core::google_oauth::Profile> {
    using R = quorvane::core::google_oauth::Profile;
    static constexpr std::string_view name = "Profile";
    static constexpr auto fields = std::tuple{field("emailAddress", &R::emailAddress)};
    static void write(Writer&, const R&) = delete;
    template <Source Src>
    static std::expected<R, Error> read(Src& src) {
        return quorvane::core::detail::read_object_only<R>(src, name);
    }
};
