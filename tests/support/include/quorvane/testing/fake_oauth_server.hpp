#pragma once
// A scripted OAuth 2.0 authorization server written for tests from RFC 6749, RFC 7636 (PKCE) and RFC
// 7009 (revocation), FakeOAuthServer: Google's authorization, token, revocation, user information and
// Gmail profile endpoints and Microsoft's authorize and token endpoints, as routes on the in-process
// HTTPS server of fake_http_server.hpp with a certificate of the test CA.
//
// Two layers, as for the scripted JMAP server. OAuthScript is the whole state as plain values (the
// registered clients, the user who signs in, the codes and tokens issued, the answer variants queued):
// a test sets it before or between requests, and the same script drives the server in another process
// (tools/fake_oauth_server). OAuthScript::answer() is the behaviour: one received request in, one reply
// out. The HTTP layer keeps the request log and plays queued HTTP faults (fake_http_server.hpp).
//
// The authorization endpoints answer as a browser sees them: a 302 to the client's redirect URI with
// the code and state (or an error), or first, when the script asks for it, a consent page whose Allow
// and Cancel buttons post the user's choice back to the endpoint, which then redirects the same way
// (a refusal as error=access_denied). The token endpoints check what a real server checks: the code's
// client, redirect URI and PKCE verifier (S256), the refresh token's client, the client secret in the
// body where the client has one; a refusal is an RFC 6749 section 5.2 error object.

#include <quorvane/testing/fake_http_server.hpp>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::testing {

// How one answer departs from a plain success. Queued per endpoint family; each request takes the
// first one queued.
enum class OAuthVariant {
    normal,
    // Authorization endpoints (the redirect back to the client).
    wrong_state,    // the state comes back changed
    access_denied,  // the user refused: error=access_denied
    // Token endpoints.
    invalid_grant,       // 400 {"error":"invalid_grant"} (the grant is also revoked)
    denied,              // 400 {"error":"access_denied"}
    server_error,        // 400 {"error":"server_error"}
    throttled,           // 429 with Retry-After
    unavailable,         // 503 with Retry-After
    redirect,            // 302 to another address
    json_capitals,       // the success with "APPLICATION/JSON; charset=UTF-8"
    text_plain,          // the success as text/plain
    empty_body,          // 200 with nothing
    over_bound,          // the success padded to one byte over 65,536
    expires_in_text,     // "expires_in":"3599"
    refresh_token_null,  // "refresh_token":null
    no_scope,            // the success without "scope"
    narrow_scope,        // "scope" granting only "openid"
};

// "normal", "wrong_state", ...: the names of the standalone server's commands; nullopt when unknown.
[[nodiscard]] std::optional<OAuthVariant> oauth_variant_named(std::string_view name);

struct OAuthScript {
    static constexpr const char* google_authorization_path = "/o/oauth2/v2/auth";
    static constexpr const char* google_token_path = "/token";
    static constexpr const char* google_revocation_path = "/revoke";
    static constexpr const char* google_userinfo_path = "/v1/userinfo";
    static constexpr const char* gmail_profile_path = "/gmail/v1/users/me/profile";
    static constexpr const char* microsoft_authorize_path = "/organizations/oauth2/v2.0/authorize";
    static constexpr const char* microsoft_token_path = "/organizations/oauth2/v2.0/token";

    // The token answers are bounded at this size by the clients.
    static constexpr std::size_t answer_bound = 65536;
    // Graph's resource prefix, which Microsoft puts before granted permissions.
    static constexpr const char* graph_prefix = "https://graph.microsoft.com/";

    std::string origin;  // "https://localhost:<port>", set by the server

    // The registered clients. Google's installed-app client has a secret, Microsoft's public one none.
    std::string google_client_id = "000000000000-fakefakefakefakefakefakefakefake.apps.googleusercontent.com";
    std::optional<std::string> google_client_secret = "FAKE-000000000000000000000000000000";
    std::string microsoft_client_id = "00000000-0000-4000-a000-000000000002";

    // Who signs in at the authorization endpoints.
    struct User {
        std::string subject = "110248495921238986420";  // Google's "sub" or Microsoft's user id
        std::string email = "ann@example.com";
        std::string mailbox;  // the Gmail profile's address; `email` when empty
        bool email_verified = true;
    };
    User user;

    // Google grants scopes as asked for; Microsoft with the resource prefix unless this is false.
    bool microsoft_scope_prefix = true;
    // A refresh answers with a new refresh token (and the old one stays valid).
    bool rotate_refresh_tokens = false;
    std::uint64_t expires_in = 3599;
    // The authorization endpoints show a consent page and wait for the user's choice, as for a user
    // who signs in to the app for the first time; off, they redirect at once, as for one who agreed
    // before.
    bool consent_page = false;
    std::string retry_after = "7";

    // What the server issued. Codes are used once; refresh tokens live until revoked.
    struct Issued {
        std::string client_id;
        std::string scope;  // as granted, space-separated
        User user;
        std::string redirect_uri;    // codes only
        std::string code_challenge;  // codes only: S256
        bool revoked = false;
    };
    std::map<std::string, Issued> codes;
    std::map<std::string, Issued> refresh_tokens;
    std::map<std::string, User> access_tokens;
    // The authorization requests waiting on a consent page, by the token in the page's form.
    struct PendingConsent {
        std::string family;  // "google-authorization" or "microsoft-authorize"
        std::string query;   // the authorization request's query, as sent
    };
    std::map<std::string, PendingConsent> consents;
    // The access tokens to hand out next, in order, before numbered ones: a test names them when
    // another scripted server (Graph, Gmail) must accept them.
    std::deque<std::string> next_access_tokens;
    std::uint64_t issued = 0;  // numbers the codes and tokens

    // Answer variants queued per family (an authorization request with a consent page takes its variant
    // when the choice is posted): "google-authorization", "google-token", "microsoft-authorize",
    // "microsoft-token".
    std::map<std::string, std::deque<OAuthVariant>> variants;
    // Token requests that were answered with a success, by family.
    std::map<std::string, std::size_t> tokens_granted;

    // A grant as a completed sign-in leaves it: the refresh token the server now knows for `user`,
    // the client and the scope.
    std::string issue_google_refresh_token(std::string scope);
    std::string issue_microsoft_refresh_token(std::string scope);

    // The behaviour of the server for one request that no HTTP fault took.
    [[nodiscard]] FakeReply answer(const ReceivedRequest& request);
};

class FakeOAuthServer {
  public:
    // HTTPS on 127.0.0.1 with a test-CA certificate for "localhost" and 127.0.0.1, and for
    // `extra_names` (the published host names, for clients pointed here by host overrides), on `port`
    // (0: one the system chooses, which every test outside a network namespace of its own must take).
    [[nodiscard]] static std::unique_ptr<FakeOAuthServer> start(std::vector<std::string> extra_names = {},
                                                                std::uint16_t port = 0);
    // The same, as `listen` says.
    [[nodiscard]] static std::unique_ptr<FakeOAuthServer> start(const FakeListen& listen);

    [[nodiscard]] std::string origin() const;
    [[nodiscard]] std::uint16_t port() const;
    // origin() + path.
    [[nodiscard]] std::string url(std::string_view path) const;

    // Changes or reads the script under the server's lock.
    void script(const std::function<void(OAuthScript&)>& change);
    // Queues `variant` for the next request of `family` (see OAuthScript::variants).
    void queue(std::string family, OAuthVariant variant);

    [[nodiscard]] std::vector<ReceivedRequest> requests() const;
    [[nodiscard]] std::vector<ReceivedRequest> requests_to(std::string_view path) const;
    [[nodiscard]] FakeHttpServer& http() { return *http_; }

  private:
    FakeOAuthServer() = default;
    std::unique_ptr<FakeHttpServer> http_;
    std::shared_ptr<std::mutex> mutex_ = std::make_shared<std::mutex>();
    std::shared_ptr<OAuthScript> script_ = std::make_shared<OAuthScript>();
};

// What a browser does once the user agreed: asks the authorization request `url` (trusting the test
// CA) and, when that answers with a redirect, asks the redirect's target (the sign-in's loopback
// listener). "<status> <body>" of that last answer, or "<no redirect>" or "<no answer>". Blocking.
[[nodiscard]] std::string follow_authorization(const std::string& url);

// The fields of a form body or a query (application/x-www-form-urlencoded), decoded; a name given
// twice keeps its first value.
[[nodiscard]] std::map<std::string, std::string> oauth_form_fields(std::string_view encoded);
// The S256 code challenge of a PKCE verifier (RFC 7636 section 4.2): BASE64URL(SHA256(verifier)).
[[nodiscard]] std::string pkce_s256(std::string_view verifier);

}  // namespace quorvane::testing
