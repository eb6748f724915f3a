#include <quorvane/httpkit/transport.hpp>

#include <quorvane/text/base64.hpp>

#include <algorithm>
#include <utility>

namespace quorvane::httpkit {

Settings::Settings(tls::Reach reach, Profile profile)
    : reach_(std::move(reach)),
      profile_(std::move(profile)),
      clock_(reach_.clock ? reach_.clock : rt::default_clock()) {}

std::chrono::milliseconds Settings::connect_timeout() const {
    return reach_.connect_timeout.value_or(profile_.connect_timeout);
}

std::chrono::milliseconds Settings::total_timeout() const {
    return reach_.total_timeout.value_or(profile_.total_timeout);
}

http::Request Settings::request(std::string method, std::string url, std::uint64_t max_body,
                                Transfer transfer) const {
    http::Request r;
    r.method = std::move(method);
    r.url = std::move(url);
    if (!profile_.user_agent.empty()) r.headers.push_back({"User-Agent", profile_.user_agent});
    r.connect_timeout = connect_timeout();
    if (transfer == Transfer::large) {
        r.total_timeout = std::chrono::milliseconds(0);
        r.stall_timeout = large_transfer_window;
        r.stall_bytes_per_second = large_transfer_bytes_per_second;
    } else {
        r.total_timeout = total_timeout();
    }
    r.max_response_bytes = max_body;
    r.follow_redirects = false;
    r.trust_anchors = reach_.trust_anchors;
    r.host_overrides = reach_.host_overrides;
    return r;
}

Transport::Transport(asio::any_io_executor executor, tls::Reach reach, Profile profile)
    : Settings(std::move(reach), std::move(profile)), client_(std::move(executor)) {}

asio::awaitable<std::expected<http::Response, http::HttpError>> Transport::send(http::Request request) const {
    return client_.send(std::move(request));
}

asio::awaitable<std::expected<http::Response, http::HttpError>> Transport::stream_lines(
    http::Request request, http::LineHandler on_line, http::HeadHandler on_head) const {
    return client_.stream_lines(std::move(request), std::move(on_line), std::move(on_head));
}

std::string basic_authorization(std::string_view user, std::string_view password) {
    std::string pair(user);
    pair += ':';
    pair += password;
    std::string value =
        "Basic " + text::base64_encode(pair, text::Base64Alphabet::standard, text::Base64Padding::with);
    // The pair holds the password in the clear; it does not stay behind in freed memory.
    std::fill(pair.begin(), pair.end(), '\0');
    return value;
}

void authorize(http::Request& request, const contracts::Credentials& credentials) {
    using contracts::Credentials;
    if (const auto* bearer = credentials.get_if<Credentials::Bearer>()) {
        request.headers.push_back({"Authorization", "Bearer " + std::string(bearer->access_token.reveal())});
    } else if (const auto* password = credentials.get_if<Credentials::Password>()) {
        request.headers.push_back(
            {"Authorization", basic_authorization(password->username.reveal(), password->password.reveal())});
    }
}

bool worth_resending(const http::HttpError& failure) {
    switch (failure.kind) {
        case http::ErrorKind::connect:
        case http::ErrorKind::timeout:
        case http::ErrorKind::transfer:
        case http::ErrorKind::malformed:
            return true;
        default:
            return false;
    }
}

asio::awaitable<std::expected<http::Response, http::HttpError>> send_resending(
    std::shared_ptr<const Transport> transport, http::Request request,
    std::vector<std::chrono::milliseconds> waits) {
    for (std::size_t attempt = 0;; ++attempt) {
        http::Request copy = request;
        auto answer = co_await transport->send(std::move(copy));
        if (answer || !request.repeatable || attempt == waits.size() || !worth_resending(answer.error()))
            co_return answer;
        co_await transport->clock().sleep(waits[attempt]);
    }
}

}  // namespace quorvane::httpkit
