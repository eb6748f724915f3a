#include "quorvane/core/google_oauth_transport.hpp"

#include <utility>
#include <vector>

#include <asio/this_coro.hpp>

#include "quorvane/url/percent.hpp"

namespace quorvane::core::google_oauth {

namespace {

// An endpoint is kept as the text its parsed form serialises to, so that the token request's URL,
// rendered from the parsed form, can be compared with it byte for byte.
bool is_endpoint(std::string_view text) {
    auto parsed = url::Url::parse(text);
    return parsed && parsed->scheme() == "https" && parsed->href() == text;
}

using FormPairs = std::vector<std::pair<std::string, std::string>>;

void add_client_credentials(FormPairs& pairs, const OAuthClient& client) {
    pairs.emplace_back("client_id", client.client_id);
    if (client.client_secret)
        pairs.emplace_back("client_secret", std::string(client.client_secret->reveal()));
}

}  // namespace

Transport::Transport(Endpoints endpoints, tls::Reach reach)
    : endpoints_(std::move(endpoints)), settings_(std::move(reach), sign_in_http_profile()) {}

std::expected<Transport, CoreError> Transport::create(Endpoints endpoints, tls::Reach reach) {
    for (const std::string* endpoint : {&endpoints.authorization_url, &endpoints.token_url,
                                        &endpoints.userinfo_url, &endpoints.profile_url}) {
        if (!is_endpoint(*endpoint)) return std::unexpected(invalid());
    }
    return Transport(std::move(endpoints), std::move(reach));
}

http::Request Transport::request(std::string method, std::string url) const {
    http::Request request = settings_.request(std::move(method), std::move(url), max_token_answer_size);
    // Nothing is sent twice on its own: a code can be exchanged once, and the caller decides.
    request.repeatable = false;
    return request;
}

asio::awaitable<std::expected<http::Response, TransportFailure>> Transport::send_token_request(
    http::Request request) const {
    if (request.url != endpoints_.token_url || request.method != "POST")
        co_return std::unexpected(TransportFailure::Protocol);
    auto executor = co_await asio::this_coro::executor;
    const httpkit::Transport transport(std::move(executor), settings_.reach(), sign_in_http_profile());
    auto answer = co_await transport.send(std::move(request));
    if (!answer) {
        // The bound is checked as the body arrives, whatever its announced length.
        if (answer.error().kind == http::ErrorKind::too_large)
            co_return std::unexpected(TransportFailure::Protocol);
        co_return std::unexpected(TransportFailure::Network);
    }
    const int status = answer->status;
    if (status == 429 || (status >= 500 && status <= 599))
        co_return std::unexpected(TransportFailure::Throttled);
    if (status >= 300 && status <= 399) co_return std::unexpected(TransportFailure::Protocol);
    co_return std::move(*answer);
}

asio::awaitable<std::expected<TokenResponse, TokenRequestError>> Transport::request_token(
    http::Request request) const {
    auto answer = co_await send_token_request(std::move(request));
    if (!answer) co_return std::unexpected(TokenRequestError{TokenRequestError::Transport{answer.error()}});
    co_return read_token_answer(*answer);
}

std::expected<OAuthClient, CoreError> OAuthClient::create(const GoogleClientConfig& registration,
                                                          const Endpoints& endpoints) {
    auto authorization_url = url::Url::parse(endpoints.authorization_url);
    auto token_url = url::Url::parse(endpoints.token_url);
    if (!authorization_url || !token_url) return std::unexpected(invalid());
    return OAuthClient{.client_id = registration.client_id,
                       .client_secret = registration.client_secret,
                       .authorization_url = std::move(*authorization_url),
                       .token_url = std::move(*token_url)};
}

std::string OAuthClient::refresh_body(std::string_view refresh_token) const {
    FormPairs pairs{{"grant_type", "refresh_token"}, {"refresh_token", std::string(refresh_token)}};
    add_client_credentials(pairs, *this);
    return url::form_urlencode(pairs);
}

std::string OAuthClient::code_body(std::string_view code, std::string_view verifier,
                                   std::string_view redirect_uri) const {
    FormPairs pairs{{"grant_type", "authorization_code"},
                    {"code", std::string(code)},
                    {"code_verifier", std::string(verifier)}};
    add_client_credentials(pairs, *this);
    pairs.emplace_back("redirect_uri", std::string(redirect_uri));
    return url::form_urlencode(pairs);
}

http::Request OAuthClient::token_request(const Transport& transport, std::string body) const {
    http::Request request = transport.request("POST", token_url.href());
    request.headers = {{"Accept", "application/json"}, {"Content-Type", "application/x-www-form-urlencoded"}};
    request.body = std::move(body);
    return request;
}

}  // namespace quorvane::core::google_oauth
