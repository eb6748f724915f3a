#include <quorvane/webdav/transport.hpp>

#include <quorvane/text/base64.hpp>
#include <quorvane/text/utf8.hpp>
#include <quorvane/webdav/origin.hpp>

#include <algorithm>
#include <utility>

namespace quorvane::webdav {

namespace {

using contracts::AuthKind;
using contracts::ProviderError;

std::string basic_authorization(const Session& session) {
    std::string pair = session.username;
    pair += ':';
    pair += session.password.reveal();
    std::string value =
        "Basic " + text::base64_encode(pair, text::Base64Alphabet::standard, text::Base64Padding::with);
    std::fill(pair.begin(), pair.end(), '\0');
    return value;
}

}  // namespace

bool is_header_text(std::string_view value) {
    for (const char c : value) {
        const auto b = static_cast<unsigned char>(c);
        if (b != '\t' && (b < 0x20 || b > 0x7E)) return false;
    }
    return true;
}

asio::awaitable<std::expected<Redirected, ProviderError>> follow_redirects(url::Url target, SendHop send,
                                                                           TrustHop trust,
                                                                           RedirectTexts texts, int limit) {
    url::Url current = std::move(target);
    for (int redirects = 0;; ++redirects) {
        auto response = co_await send(current);
        if (!response) co_return std::unexpected(std::move(response.error()));
        if (response->status < 300 || response->status > 399)
            co_return Redirected{std::move(*response), std::move(current)};
        if (redirects == limit)
            co_return std::unexpected(ProviderError::invalid(std::string(texts.too_many)));
        const auto location = response->header("Location");
        if (!location || !is_header_text(*location))
            co_return std::unexpected(ProviderError::invalid(std::string(texts.no_location)));
        // Relative to the URL that was redirected, not to the configured one.
        auto resolved = url::Url::parse(*location, current);
        if (!resolved) co_return std::unexpected(ProviderError::invalid(std::string(texts.invalid)));
        auto next = trust(resolved->href());
        if (!next) co_return std::unexpected(std::move(next.error()));
        current = std::move(*next);
    }
}

ProviderError network(const http::HttpError& error) {
    if (error.kind == http::ErrorKind::too_large) return ProviderError::too_large(max_response_bytes);
    if (error.kind == http::ErrorKind::timeout) return ProviderError::network("CalDAV request timed out");
    return ProviderError::network("CalDAV connection failed");
}

asio::awaitable<std::expected<http::Response, ProviderError>> request(std::shared_ptr<const Session> session,
                                                                      std::string method, url::Url target,
                                                                      Headers headers,
                                                                      std::optional<std::string> body) {
    SendHop send = [session, method, headers,
                    body](url::Url current) -> asio::awaitable<std::expected<http::Response, ProviderError>> {
        if (!url::same_origin(current, session->base))
            co_return std::unexpected(ProviderError::invalid("CalDAV request left configured origin"));
        http::Request outgoing;
        outgoing.method = method;
        outgoing.url = current.href();
        outgoing.headers.push_back({"Authorization", basic_authorization(*session)});
        outgoing.headers.insert(outgoing.headers.end(), headers.begin(), headers.end());
        if (body) outgoing.body = *body;
        outgoing.connect_timeout = session->options.connect_timeout;
        outgoing.total_timeout = session->options.total_timeout;
        outgoing.max_response_bytes = max_response_bytes;
        outgoing.follow_redirects = false;
        outgoing.trust_anchors = session->options.trust_anchors;
        outgoing.host_overrides = session->options.host_overrides;
        auto response = co_await session->client.send(std::move(outgoing));
        if (!response) co_return std::unexpected(network(response.error()));
        co_return std::move(*response);
    };
    TrustHop trust = [session](std::string_view href) { return trusted(session->base, href); };
    auto answered = co_await follow_redirects(std::move(target), std::move(send), std::move(trust));
    if (!answered) co_return std::unexpected(std::move(answered.error()));
    co_return std::move(answered->response);
}

std::optional<ProviderError> status_error(int status) {
    if (status >= 200 && status <= 299) return std::nullopt;
    switch (status) {
        case 401:
            return ProviderError::auth(AuthKind::SignInRequired);
        case 403:
            return ProviderError::auth(AuthKind::PermissionDenied);
        case 404:
            return ProviderError::not_found();
        case 412:
            return ProviderError::conflict();
        default:
            return ProviderError::invalid("CalDAV server rejected the request");
    }
}

std::expected<std::string, ProviderError> read_body(http::Response response) {
    if (auto error = status_error(response.status)) return std::unexpected(std::move(*error));
    // The client refuses a longer body while reading it (network() turns that into TooLarge); this
    // holds the bound for any response handed in.
    if (response.body.size() > max_response_bytes)
        return std::unexpected(ProviderError::too_large(max_response_bytes));
    return std::move(response.body);
}

asio::awaitable<std::expected<Resource, ProviderError>> fetch(std::shared_ptr<const Session> session,
                                                              url::Url target,
                                                              std::optional<std::string> expected_etag) {
    Headers headers;
    if (expected_etag) headers.push_back({"If-Match", *expected_etag});
    auto response = co_await request(session, "GET", std::move(target), std::move(headers), std::nullopt);
    if (!response) co_return std::unexpected(std::move(response.error()));
    if (auto error = status_error(response->status)) co_return std::unexpected(std::move(*error));
    const auto etag = response->header("ETag");
    if (!etag || !is_strong_etag(*etag))
        co_return std::unexpected(ProviderError::invalid("CalDAV resource lacks a strong ETag"));
    std::string received(*etag);
    if (expected_etag && *expected_etag != received) co_return std::unexpected(ProviderError::conflict());
    auto body = read_body(std::move(*response));
    if (!body) co_return std::unexpected(std::move(body.error()));
    if (!text::is_valid_utf8(*body))
        co_return std::unexpected(ProviderError::invalid("Calendar resource is not UTF-8"));
    co_return Resource{std::move(*body), std::move(received)};
}

}  // namespace quorvane::webdav
