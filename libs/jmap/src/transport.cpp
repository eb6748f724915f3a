#include "quorvane/jmap/transport.hpp"

#include "quorvane/jmap/answers.hpp"

#include <quorvane/contracts/provider_error.hpp>
#include <quorvane/json/codec.hpp>
#include <quorvane/text/base64.hpp>
#include <quorvane/text/utf8.hpp>
#include <quorvane/url/url.hpp>

#include <fmt/format.h>

#include <string>
#include <utility>

namespace quorvane::jmap::transport {

using contracts::AuthKind;
using contracts::Credentials;
using session::protocol;

namespace {

bool visible_ascii(std::string_view value) {
    for (char c : value) {
        const auto u = static_cast<unsigned char>(c);
        if (u != '\t' && (u < 0x20 || u > 0x7E)) return false;
    }
    return true;
}

bool has_control(std::string_view text) {
    std::string_view rest = text;
    while (!rest.empty()) {
        auto c = text::decode_next(rest);
        if (!c || *c <= 0x1F || (*c >= 0x7F && *c <= 0x9F)) return true;
    }
    return false;
}

std::string_view trim_ows(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}

// RFC 9110 field values may repeat; every "ratelimit-policy" line is looked into.
bool upload_quota(const http::Response& response) {
    for (const auto& header : response.headers) {
        if (header.name.size() != 16) continue;
        std::string lower = header.name;
        for (char& c : lower)
            c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
        if (lower != "ratelimit-policy") continue;
        if (header.value.size() > max_policy_bytes || !visible_ascii(header.value)) continue;
        std::string_view rest = header.value;
        for (;;) {
            const auto comma = rest.find(',');
            std::string_view item = rest.substr(0, comma);
            item = trim_ows(item.substr(0, item.find(';')));
            if (item == "\"blob-upload-files\"" || item == "\"blob-upload-bytes\"") return true;
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
    }
    return false;
}

}  // namespace

HttpsClient::HttpsClient(asio::any_io_executor executor, ClientOptions options)
    : client_(std::move(executor)),
      options_(std::move(options)),
      clock_(options_.clock ? options_.clock : rt::default_clock()) {}

http::Request HttpsClient::request(std::string method, std::string url, std::uint64_t max_body) const {
    http::Request r;
    r.method = std::move(method);
    r.url = std::move(url);
    r.headers.push_back({"User-Agent", std::string(user_agent)});
    r.connect_timeout = options_.connect_timeout;
    r.total_timeout = options_.total_timeout;
    r.max_response_bytes = max_body;
    r.follow_redirects = false;
    r.trust_anchors = options_.trust_anchors;
    r.host_overrides = options_.host_overrides;
    return r;
}

asio::awaitable<std::expected<http::Response, http::HttpError>> HttpsClient::send(
    http::Request request) const {
    return client_.send(std::move(request));
}

asio::awaitable<std::expected<http::Response, http::HttpError>> HttpsClient::stream_lines(
    http::Request request, http::LineHandler on_line, http::HeadHandler on_head) const {
    return client_.stream_lines(std::move(request), std::move(on_line), std::move(on_head));
}

std::expected<std::shared_ptr<HttpsClient>, ProviderError> client(asio::any_io_executor executor,
                                                                  ClientOptions options) {
    if (!executor) return std::unexpected(protocol("Cannot create HTTPS client"));
    return std::make_shared<HttpsClient>(std::move(executor), std::move(options));
}

std::expected<void, ProviderError> validate_credentials(const Credentials& credentials) {
    const auto refuse = [] { return std::unexpected(ProviderError::auth(AuthKind::SignInRequired)); };
    if (credentials.is<Credentials::None>()) return refuse();
    if (const auto* bearer = credentials.get_if<Credentials::Bearer>()) {
        if (bearer->access_token.empty() || has_control(bearer->access_token.reveal())) return refuse();
        return {};
    }
    const auto& password = *credentials.get_if<Credentials::Password>();
    const std::string_view user = password.username.reveal();
    if (user.empty() || user.find(':') != std::string_view::npos || has_control(user) ||
        password.password.empty())
        return refuse();
    return {};
}

void authenticate(http::Request& request, const Credentials& credentials) {
    if (const auto* bearer = credentials.get_if<Credentials::Bearer>()) {
        request.headers.push_back({"Authorization", "Bearer " + std::string(bearer->access_token.reveal())});
    } else if (const auto* password = credentials.get_if<Credentials::Password>()) {
        std::string pair(password->username.reveal());
        pair += ':';
        pair += password->password.reveal();
        request.headers.push_back(
            {"Authorization", "Basic " + text::base64_encode(pair, text::Base64Alphabet::standard,
                                                             text::Base64Padding::with)});
        std::fill(pair.begin(), pair.end(), '\0');
    }
}

std::expected<void, ProviderError> check_status(const Answer& answer, text::Instant now) {
    const int status = answer.response.status;
    if (status >= 200 && status <= 299) return {};
    if (status >= 300 && status <= 399)
        return std::unexpected(protocol("JMAP redirect requires an explicitly configured endpoint"));
    switch (status) {
        case 401:
            return std::unexpected(ProviderError::auth(AuthKind::SignInRequired));
        case 403:
            return std::unexpected(ProviderError::auth(AuthKind::PermissionDenied));
        case 404:
            return std::unexpected(ProviderError::not_found());
        case 409:
        case 412:
            return std::unexpected(ProviderError::conflict());
        case 413:
            return std::unexpected(ProviderError::too_large(max_blob_bytes));
        case 429:
        case 503: {
            std::optional<std::string_view> value = answer.response.header("retry-after");
            if (value && !visible_ascii(*value)) value.reset();
            const auto retry = contracts::provider_retry_after(value, now, default_retry_delay);
            ProviderError::Throttled throttled{.server = std::nullopt,
                                               .http_status = static_cast<std::uint16_t>(status),
                                               .server_delay = retry.server_delay,
                                               .upload_quota = status == 429 && upload_quota(answer.response),
                                               .retry_after = retry.delay};
            if (auto u = url::Url::parse(answer.url);
                u && u->host().kind != url::HostKind::none && u->host().kind != url::HostKind::empty)
                throttled.server = u->host().text;
            return std::unexpected(ProviderError(std::move(throttled)));
        }
        default:
            break;
    }
    if (status >= 500 && status <= 599)
        return std::unexpected(ProviderError::network("Mail server is temporarily unavailable"));
    return std::unexpected(protocol("Mail server rejected the request"));
}

ProviderError method_error(const json::Value& error) {
    const auto* type = error.find("type");
    const std::string* t = type != nullptr ? type->as_string() : nullptr;
    if (t == nullptr) return protocol("JMAP server rejected the operation");
    if (*t == "notFound" || *t == "blobNotFound" || *t == "accountNotFound")
        return ProviderError::not_found();
    if (*t == "tooLarge") return ProviderError::too_large(max_blob_bytes);
    if (*t == "forbidden" || *t == "accountReadOnly") return ProviderError::auth(AuthKind::PermissionDenied);
    if (*t == "overQuota") return protocol("Account storage quota is exceeded");
    if (*t == "serverFail" || *t == "serverUnavailable")
        return ProviderError::network("Mail server could not complete the operation");
    if (*t == "stateMismatch" || *t == "alreadyExists" || *t == "tooManyChanges" ||
        *t == "cannotCalculateChanges")
        return ProviderError::conflict();
    if (*t == "unknownMethod" || *t == "unknownCapability" || *t == "accountNotSupportedByMethod")
        return ProviderError::unsupported("JMAP server method");
    return protocol("JMAP server rejected the operation");
}

bool read_only_method(std::string_view method) {
    if (method == "Core/echo") return true;
    const auto slash = method.rfind('/');
    if (slash == std::string_view::npos) return false;
    const std::string_view verb = method.substr(slash + 1);
    return verb == "get" || verb == "query" || verb == "changes" || verb == "queryChanges";
}

bool tls_failure(const http::HttpError& failure) {
    return failure.kind == http::ErrorKind::tls || failure.kind == http::ErrorKind::certificate;
}

ProviderError network(const http::HttpError& failure) {
    if (failure.kind == http::ErrorKind::timeout)
        return ProviderError::network("Mail server request timed out");
    if (tls_failure(failure))
        return ProviderError::network("Cannot establish a trusted HTTPS connection to the mail server");
    if (failure.kind == http::ErrorKind::connect)
        return ProviderError::network("Could not connect to the mail server");
    return ProviderError::network("Mail server connection failed");
}

ProviderError failure(const http::HttpError& f, std::uint64_t limit) {
    if (f.kind == http::ErrorKind::too_large) return ProviderError::too_large(limit);
    return network(f);
}

namespace {

// Resending helps only when no answer came at all for a reason that may pass.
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

}  // namespace

asio::awaitable<std::expected<Answer, http::HttpError>> send_once(std::shared_ptr<HttpsClient> client,
                                                                  http::Request request) {
    std::string url = request.url;
    auto response = co_await client->send(std::move(request));
    if (!response) co_return std::unexpected(std::move(response.error()));
    co_return Answer{std::move(*response), std::move(url)};
}

asio::awaitable<std::expected<Answer, http::HttpError>> send_safe(std::shared_ptr<HttpsClient> client,
                                                                  http::Request request) {
    const std::chrono::milliseconds waits[] = {client->options().first_resend_wait,
                                               client->options().second_resend_wait};
    for (int attempt = 0;; ++attempt) {
        http::Request copy = request;
        auto answer = co_await send_once(client, std::move(copy));
        if (answer || attempt == 2 || !worth_resending(answer.error())) co_return answer;
        co_await client->clock().sleep(waits[attempt]);
    }
}

std::expected<std::string, ProviderError> body(const Answer& answer, std::uint64_t limit, text::Instant now) {
    if (auto ok = check_status(answer, now); !ok) return std::unexpected(ok.error());
    if (answer.response.body.size() > limit) return std::unexpected(ProviderError::too_large(limit));
    return answer.response.body;
}

std::expected<std::string, ProviderError> body(Answer&& answer, std::uint64_t limit, text::Instant now) {
    if (auto ok = check_status(answer, now); !ok) return std::unexpected(ok.error());
    if (answer.response.body.size() > limit) return std::unexpected(ProviderError::too_large(limit));
    return std::move(answer.response.body);
}

std::expected<json::Value, ProviderError> json(const Answer& answer, text::Instant now) {
    auto bytes = body(answer, max_json_bytes, now);
    if (!bytes) return std::unexpected(bytes.error());
    auto value = json::from_text<json::Value>(*bytes);
    if (!value) return std::unexpected(protocol("Server returned invalid JSON"));
    return std::move(*value);
}

std::expected<std::string, ProviderError> Connection::envelope(
    std::string_view method, json::Value arguments, const std::vector<std::string>& capabilities) const {
    auto* object = arguments.as_object();
    if (object == nullptr) return std::unexpected(protocol("JMAP arguments must be an object"));
    (*object)["accountId"] = session.account_id;
    json::Value::Array using_list{json::Value(capability::core), json::Value(capability::mail)};
    for (const auto& c : capabilities) {
        if (!session.supports(c))
            return std::unexpected(ProviderError::unsupported("JMAP method capability"));
        bool present = false;
        for (const auto& u : using_list)
            present = present || *u.as_string() == c;
        if (!present) using_list.emplace_back(c);
    }
    json::Value::Array invocation{json::Value(method), std::move(arguments), json::Value("qv0")};
    json::Value::Object request;
    request["using"] = json::Value(std::move(using_list));
    request["methodCalls"] = json::Value(json::Value::Array{json::Value(std::move(invocation))});
    return json::to_text(json::Value(std::move(request)));
}

asio::awaitable<std::expected<json::Value, ProviderError>> Connection::call(
    std::string method, json::Value arguments, std::vector<std::string> capabilities) const {
    auto self = shared_from_this();
    auto text = envelope(method, std::move(arguments), capabilities);
    if (!text) co_return std::unexpected(text.error());
    const std::uint64_t request_limit = std::min(session.max_size_request, max_json_bytes);
    if (text->size() > request_limit) co_return std::unexpected(ProviderError::too_large(request_limit));

    http::Request request = client->request("POST", session.api_url.href(), max_json_bytes);
    request.headers.push_back({"Content-Type", "application/json"});
    request.body = std::move(*text);
    authenticate(request, credentials);
    // A write (a submission above all) must not be carried out twice because the connection died
    // before the answer: it is sent once, and such a failure reported, never resent.
    request.repeatable = read_only_method(method);
    std::expected<Answer, http::HttpError> answer = std::unexpected(http::HttpError{});
    if (request.repeatable) {
        answer = co_await send_safe(client, std::move(request));
    } else {
        answer = co_await send_once(client, std::move(request));
    }
    if (!answer) co_return std::unexpected(failure(answer.error(), max_json_bytes));
    auto value = json(*answer, client->clock().now());
    if (!value) co_return std::unexpected(value.error());

    const auto* responses = value->find("methodResponses");
    if (responses == nullptr || !responses->is_array())
        co_return std::unexpected(protocol("JMAP method responses are missing"));
    std::optional<json::Value> kept;
    for (const auto& element : *responses->as_array()) {
        const auto* triple = element.as_array();
        if (triple == nullptr || triple->size() != 3)
            co_return std::unexpected(protocol("Malformed JMAP method response"));
        const auto* call_id = (*triple)[2].as_string();
        const auto* name = (*triple)[0].as_string();
        if (call_id == nullptr || *call_id != "qv0" || name == nullptr) continue;
        if (*name == "error") co_return std::unexpected(method_error((*triple)[1]));
        if (*name != method) continue;
        if (kept) co_return std::unexpected(protocol("Duplicate JMAP method response"));
        if (!(*triple)[1].is_object()) co_return std::unexpected(protocol("Malformed JMAP result"));
        const auto* account = (*triple)[1].find("accountId");
        if (account == nullptr || !account->is_string() || *account->as_string() != session.account_id)
            co_return std::unexpected(protocol("JMAP response belongs to another account"));
        kept = (*triple)[1];
    }
    co_return transport::response_or_invalid(std::move(kept));
}

asio::awaitable<std::expected<std::string, ProviderError>> Connection::download(
    std::string blob_id, std::optional<std::uint64_t> expected_size) const {
    auto self = shared_from_this();
    if (expected_size && *expected_size > max_blob_bytes)
        co_return std::unexpected(ProviderError::too_large(max_blob_bytes));
    auto target = session.download_url(blob_id, "message.eml", "message/rfc822");
    if (!target) co_return std::unexpected(target.error());
    const std::uint64_t limit =
        (expected_size && *expected_size < max_blob_bytes) ? *expected_size : max_blob_bytes;
    http::Request request = client->request("GET", target->href(), limit);
    authenticate(request, credentials);
    auto answer = co_await send_safe(client, std::move(request));
    if (!answer) co_return std::unexpected(failure(answer.error(), limit));
    auto bytes = body(std::move(*answer), limit, client->clock().now());
    if (!bytes) co_return std::unexpected(bytes.error());
    if (expected_size && bytes->size() != *expected_size)
        co_return std::unexpected(protocol("Downloaded message size does not match server metadata"));
    co_return std::move(*bytes);
}

}  // namespace quorvane::jmap::transport
