#include <quorvane/httpkit/answers.hpp>

#include <quorvane/json/codec.hpp>
#include <quorvane/url/url.hpp>

#include <utility>

namespace quorvane::httpkit {

using contracts::ProviderError;

bool is_field_text(std::string_view value) {
    for (const char c : value) {
        const auto b = static_cast<unsigned char>(c);
        if (b != '\t' && (b < 0x20 || b > 0x7E)) return false;
    }
    return true;
}

namespace {

// The answer's Retry-After as a reading takes it: absent when missing or not field text.
std::optional<std::string_view> retry_after_field(const http::Response& response) {
    std::optional<std::string_view> value = response.header("Retry-After");
    if (value && !is_field_text(*value)) value.reset();
    return value;
}

}  // namespace

contracts::RetryAfter retry_after(const http::Response& response, text::Instant now,
                                  std::chrono::milliseconds fallback) {
    return contracts::provider_retry_after(retry_after_field(response), now, fallback);
}

StatusRule on_status(int status, std::variant<ProviderError, Throttle> error) {
    return StatusRule{.first = status, .last = status, .error = std::move(error)};
}

StatusRule on_statuses(int first, int last, std::variant<ProviderError, Throttle> error) {
    return StatusRule{.first = first, .last = last, .error = std::move(error)};
}

StatusTable::StatusTable(std::vector<StatusRule> rules, ProviderError otherwise)
    : rules_(std::move(rules)), otherwise_(std::move(otherwise)) {}

namespace {

ProviderError throttled(const Throttle& throttle, const http::Response& response, std::string_view url,
                        text::Instant now) {
    const contracts::RetryAfter delay =
        throttle.read_delay != nullptr
            ? throttle.read_delay(retry_after_field(response), throttle.fallback_delay)
            : retry_after(response, now, throttle.fallback_delay);
    ProviderError::Throttled error{
        .server = std::nullopt,
        .http_status = static_cast<std::uint16_t>(response.status),
        .server_delay = delay.server_delay,
        .upload_quota = throttle.upload_quota != nullptr && throttle.upload_quota(response),
        .retry_after = delay.delay,
    };
    if (auto u = url::Url::parse(url);
        u && u->host().kind != url::HostKind::none && u->host().kind != url::HostKind::empty)
        error.server = u->host().text;
    return ProviderError(std::move(error));
}

}  // namespace

std::expected<void, ProviderError> StatusTable::check(const http::Response& response, std::string_view url,
                                                      text::Instant now) const {
    const int status = response.status;
    if (status >= 200 && status <= 299) return {};
    for (const auto& rule : rules_) {
        if (status < rule.first || status > rule.last) continue;
        if (const auto* throttle = std::get_if<Throttle>(&rule.error))
            return std::unexpected(throttled(*throttle, response, url, now));
        return std::unexpected(std::get<ProviderError>(rule.error));
    }
    return std::unexpected(otherwise_);
}

namespace {

// The status check and the bound, before the body is taken.
std::expected<void, ProviderError> readable(const StatusTable& statuses, const http::Response& response,
                                            std::string_view url, std::uint64_t limit, text::Instant now) {
    if (auto ok = statuses.check(response, url, now); !ok) return ok;
    if (response.body.size() > limit) return std::unexpected(ProviderError::too_large(limit));
    return {};
}

}  // namespace

std::expected<std::string, ProviderError> read_body(const StatusTable& statuses,
                                                    const http::Response& response, std::string_view url,
                                                    std::uint64_t limit, text::Instant now) {
    if (auto ok = readable(statuses, response, url, limit, now); !ok)
        return std::unexpected(std::move(ok.error()));
    return response.body;
}

std::expected<std::string, ProviderError> read_body(const StatusTable& statuses, http::Response&& response,
                                                    std::string_view url, std::uint64_t limit,
                                                    text::Instant now) {
    if (auto ok = readable(statuses, response, url, limit, now); !ok)
        return std::unexpected(std::move(ok.error()));
    return std::move(response.body);
}

std::expected<json::Value, ProviderError> read_json(const StatusTable& statuses,
                                                    const http::Response& response, std::string_view url,
                                                    std::uint64_t limit, text::Instant now,
                                                    std::string_view invalid_json) {
    if (auto ok = readable(statuses, response, url, limit, now); !ok)
        return std::unexpected(std::move(ok.error()));
    auto value = json::from_text<json::Value>(response.body);
    if (!value) return std::unexpected(ProviderError::invalid(std::string(invalid_json)));
    return std::move(*value);
}

bool tls_failure(const http::HttpError& failure) {
    return failure.kind == http::ErrorKind::tls || failure.kind == http::ErrorKind::certificate;
}

ProviderError network_error(const http::HttpError& failure, const NetworkTexts& texts) {
    std::string_view text = texts.other;
    if (failure.kind == http::ErrorKind::timeout && !texts.timeout.empty()) text = texts.timeout;
    if (tls_failure(failure) && !texts.tls.empty()) text = texts.tls;
    if (failure.kind == http::ErrorKind::connect && !texts.connect.empty()) text = texts.connect;
    return ProviderError::network(std::string(text));
}

ProviderError send_failure(const http::HttpError& failure, const NetworkTexts& texts, std::uint64_t limit) {
    if (failure.kind == http::ErrorKind::too_large) return ProviderError::too_large(limit);
    return network_error(failure, texts);
}

}  // namespace quorvane::httpkit
