#include <quorvane/webdav/transport.hpp>

#include <quorvane/httpkit/answers.hpp>
#include <quorvane/text/utf8.hpp>
#include <quorvane/webdav/origin.hpp>

#include <utility>

namespace quorvane::webdav {

namespace {

using contracts::AuthKind;
using contracts::ProviderError;

const httpkit::StatusTable& status_table() {
    static const httpkit::StatusTable table(
        {
            httpkit::on_status(401, ProviderError::auth(AuthKind::SignInRequired)),
            httpkit::on_status(403, ProviderError::auth(AuthKind::PermissionDenied)),
            httpkit::on_status(404, ProviderError::not_found()),
            httpkit::on_status(412, ProviderError::conflict()),
        },
        ProviderError::invalid("CalDAV server rejected the request"));
    return table;
}

constexpr httpkit::NetworkTexts network_texts{.other = "CalDAV connection failed",
                                              .timeout = "CalDAV request timed out"};

constexpr httpkit::RedirectTexts redirect_texts{.too_many_redirects = "Too many CalDAV redirects",
                                                .no_location = "CalDAV redirect lacks location",
                                                .invalid_location = "Invalid CalDAV redirect",
                                                .scheme = "CalDAV returned an untrusted URL",
                                                .origin = "CalDAV returned an untrusted URL"};

}  // namespace

httpkit::Transport make_transport(asio::any_io_executor executor, tls::Reach reach) {
    return httpkit::Transport(std::move(executor), std::move(reach),
                              httpkit::Profile{.user_agent = {},
                                               .connect_timeout = default_connect_timeout,
                                               .total_timeout = default_total_timeout});
}

ProviderError network(const http::HttpError& error) {
    return httpkit::send_failure(error, network_texts, max_response_bytes);
}

asio::awaitable<std::expected<http::Response, ProviderError>> request(std::shared_ptr<const Session> session,
                                                                      std::string method, url::Url target,
                                                                      Headers headers,
                                                                      std::optional<std::string> body,
                                                                      httpkit::Transfer transfer) {
    http::Request outgoing =
        session->transport.request(std::move(method), target.href(), max_response_bytes, transfer);
    outgoing.headers.push_back(
        {"Authorization", httpkit::basic_authorization(session->username, session->password.reveal())});
    outgoing.headers.insert(outgoing.headers.end(), headers.begin(), headers.end());
    if (body) outgoing.body = std::move(*body);
    // The first URL is the caller's; each one a redirect names must pass the provider's URL rule.
    // Neither may leave the configured origin.
    httpkit::CheckHop<ProviderError> check =
        [session](url::Url current, int redirects) -> asio::awaitable<std::expected<void, ProviderError>> {
        if (redirects > 0) {
            auto next = trusted(session->base, current.href());
            if (!next) co_return std::unexpected(std::move(next.error()));
        }
        if (!url::same_origin(current, session->base))
            co_return std::unexpected(ProviderError::invalid("CalDAV request left configured origin"));
        co_return std::expected<void, ProviderError>{};
    };
    httpkit::SendHop<ProviderError> send = httpkit::send_through<ProviderError>(
        std::shared_ptr<const httpkit::Transport>(session, &session->transport), &network);
    httpkit::Refuse<ProviderError> refuse = httpkit::refuse_as_invalid(redirect_texts);
    auto answered =
        co_await httpkit::walk<ProviderError>(std::move(target), std::move(outgoing), redirect_rules,
                                              std::move(check), std::move(send), std::move(refuse));
    if (!answered) co_return std::unexpected(std::move(answered.error()));
    co_return std::move(answered->response);
}

std::optional<ProviderError> status_error(int status) {
    auto checked = status_table().check(http::Response{.status = status, .headers = {}, .body = {}}, {}, {});
    if (checked) return std::nullopt;
    return std::move(checked.error());
}

std::expected<std::string, ProviderError> read_body(http::Response response) {
    // The client refuses a longer body while reading it (network() turns that into TooLarge); the
    // bound holds for any response handed in.
    return httpkit::read_body(status_table(), std::move(response), {}, max_response_bytes, {});
}

asio::awaitable<std::expected<Resource, ProviderError>> fetch(std::shared_ptr<const Session> session,
                                                              url::Url target,
                                                              std::optional<std::string> expected_etag) {
    Headers headers;
    if (expected_etag) headers.push_back({"If-Match", *expected_etag});
    auto response = co_await request(session, "GET", std::move(target), std::move(headers), std::nullopt,
                                     httpkit::Transfer::large);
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
