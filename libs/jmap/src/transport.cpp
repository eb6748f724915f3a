#include "quorvane/jmap/transport.hpp"

#include "quorvane/jmap/answers.hpp"

#include <quorvane/contracts/provider_error.hpp>
#include <quorvane/httpkit/answers.hpp>
#include <quorvane/json/codec.hpp>
#include <quorvane/text/utf8.hpp>
#include <quorvane/url/url.hpp>

#include <fmt/format.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace quorvane::jmap::transport {

using contracts::AuthKind;
using contracts::Credentials;
using session::protocol;

namespace {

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
        if (header.value.size() > max_policy_bytes || !httpkit::is_field_text(header.value)) continue;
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

httpkit::Profile jmap_profile() {
    return httpkit::Profile{.user_agent = std::string(user_agent),
                            .connect_timeout = default_connect_timeout,
                            .total_timeout = default_total_timeout};
}

// The table of check_status.
const httpkit::StatusTable& status_table() {
    static const httpkit::StatusTable table(
        {
            httpkit::on_statuses(300, 399,
                                 protocol("JMAP redirect requires an explicitly configured endpoint")),
            httpkit::on_status(401, ProviderError::auth(AuthKind::SignInRequired)),
            httpkit::on_status(403, ProviderError::auth(AuthKind::PermissionDenied)),
            httpkit::on_status(404, ProviderError::not_found()),
            httpkit::on_status(409, ProviderError::conflict()),
            httpkit::on_status(412, ProviderError::conflict()),
            httpkit::on_status(413, ProviderError::too_large(max_blob_bytes)),
            httpkit::on_status(
                429, httpkit::Throttle{.fallback_delay = default_retry_delay, .upload_quota = &upload_quota}),
            httpkit::on_status(503, httpkit::Throttle{.fallback_delay = default_retry_delay}),
            httpkit::on_statuses(500, 599, ProviderError::network("Mail server is temporarily unavailable")),
        },
        protocol("Mail server rejected the request"));
    return table;
}

constexpr httpkit::NetworkTexts network_texts{
    .other = "Mail server connection failed",
    .timeout = "Mail server request timed out",
    .tls = "Cannot establish a trusted HTTPS connection to the mail server",
    .connect = "Could not connect to the mail server",
};

}  // namespace

HttpsClient::HttpsClient(asio::any_io_executor executor, ClientOptions options)
    : httpkit::Transport(std::move(executor), options, jmap_profile()), options_(std::move(options)) {
    options_.connect_timeout = connect_timeout();
    options_.total_timeout = total_timeout();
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
    httpkit::authorize(request, credentials);
}

std::expected<void, ProviderError> check_status(const Answer& answer, text::Instant now) {
    return status_table().check(answer.response, answer.url, now);
}

namespace {

// What an error type says of the account, the server or the record, the same for a whole method and
// for one record; nothing for the types that only say why the server refused.
std::optional<ProviderError> common_reading(std::string_view t) {
    if (t == "notFound" || t == "blobNotFound" || t == "accountNotFound") return ProviderError::not_found();
    if (t == "tooLarge") return ProviderError::too_large(max_blob_bytes);
    if (t == "accountReadOnly") return ProviderError::auth(AuthKind::PermissionDenied);
    if (t == "overQuota") return protocol("Account storage quota is exceeded");
    if (t == "serverFail" || t == "serverUnavailable")
        return ProviderError::network("Mail server could not complete the operation");
    if (t == "stateMismatch" || t == "alreadyExists" || t == "tooManyChanges" ||
        t == "cannotCalculateChanges")
        return ProviderError::conflict();
    if (t == "unknownMethod" || t == "unknownCapability" || t == "accountNotSupportedByMethod")
        return ProviderError::unsupported("JMAP server method");
    return std::nullopt;
}

const std::string* error_type(const json::Value& error) {
    const auto* type = error.find("type");
    return type != nullptr ? type->as_string() : nullptr;
}

// An error type or property name as it may be shown: a name of visible ASCII characters, as RFC 8620
// writes them; nothing for anything else.
std::optional<std::string> shown_name(const json::Value& value) {
    constexpr std::size_t longest = 64;
    const std::string* text = value.as_string();
    if (text == nullptr || text->empty() || text->size() > longest) return std::nullopt;
    for (const char c : *text)
        if (c <= ' ' || c > '~' || c == '"') return std::nullopt;
    return *text;
}

}  // namespace

ProviderError method_error(const json::Value& error) {
    const std::string* t = error_type(error);
    if (t == nullptr) return protocol("JMAP server rejected the operation");
    if (auto reading = common_reading(*t)) return std::move(*reading);
    // The whole call refused under the account's rights: every record of it would be refused alike.
    if (*t == "forbidden") return ProviderError::auth(AuthKind::PermissionDenied);
    return protocol("JMAP server rejected the operation");
}

bool refusal_of_record(const json::Value& error) {
    const std::string* t = error_type(error);
    return t == nullptr || !common_reading(*t);
}

ProviderError set_error(const json::Value& error, std::string_view subject) {
    if (!refusal_of_record(error)) return *common_reading(*error_type(error));
    std::string detail = fmt::format("Server refused the {}", subject);
    if (auto type = shown_name(error["type"])) detail += ": " + *type;
    if (const auto* properties = error["properties"].as_array(); properties != nullptr) {
        constexpr std::size_t most_named = 5;
        std::string named;
        std::size_t count = 0;
        for (const auto& property : *properties) {
            auto name = shown_name(property);
            if (!name) continue;
            if (++count > most_named) {
                named += ", ...";
                break;
            }
            named += (named.empty() ? "" : ", ") + *name;
        }
        if (!named.empty()) detail += " (" + named + ")";
    }
    constexpr std::size_t longest_description = 200;
    if (const std::string* description = error["description"].as_string())
        if (auto shown = server_text(*description, longest_description); !shown.empty())
            detail += ": " + shown;
    return protocol(std::move(detail));
}

std::string server_text(std::string_view text, std::size_t max_characters) {
    std::string out;
    std::string_view rest = text;
    std::size_t count = 0;
    bool space = false;
    while (!rest.empty()) {
        const auto c = text::decode_next(rest);
        if (!c) {
            // A byte that starts no character is skipped, never passed on.
            rest.remove_prefix(1);
            continue;
        }
        if (*c <= 0x20 || (*c >= 0x7F && *c <= 0x9F) || text::is_unicode_white_space(*c)) {
            space = !out.empty();
            continue;
        }
        if (count + (space ? 1 : 0) >= max_characters) {
            out += "...";
            break;
        }
        if (space) {
            out += ' ';
            ++count;
            space = false;
        }
        text::append_utf8(out, *c);
        ++count;
    }
    return out;
}

bool read_only_method(std::string_view method) {
    if (method == "Core/echo") return true;
    const auto slash = method.rfind('/');
    if (slash == std::string_view::npos) return false;
    const std::string_view verb = method.substr(slash + 1);
    return verb == "get" || verb == "query" || verb == "changes" || verb == "queryChanges";
}

ProviderError network(const http::HttpError& failure) {
    return httpkit::network_error(failure, network_texts);
}

ProviderError failure(const http::HttpError& f, std::uint64_t limit) {
    return httpkit::send_failure(f, network_texts, limit);
}

asio::awaitable<std::expected<Answer, http::HttpError>> send_once(std::shared_ptr<HttpsClient> client,
                                                                  http::Request request) {
    std::string url = request.url;
    auto response = co_await client->send(std::move(request));
    if (!response) co_return std::unexpected(std::move(response.error()));
    co_return Answer{std::move(*response), std::move(url)};
}

asio::awaitable<std::expected<Answer, http::HttpError>> send_safe(std::shared_ptr<HttpsClient> client,
                                                                  http::Request request) {
    std::string url = request.url;
    std::vector<std::chrono::milliseconds> waits{client->options().first_resend_wait,
                                                 client->options().second_resend_wait};
    std::shared_ptr<const httpkit::Transport> transport = std::move(client);
    auto response =
        co_await httpkit::send_resending(std::move(transport), std::move(request), std::move(waits));
    if (!response) co_return std::unexpected(std::move(response.error()));
    co_return Answer{std::move(*response), std::move(url)};
}

std::expected<std::string, ProviderError> body(const Answer& answer, std::uint64_t limit, text::Instant now) {
    return httpkit::read_body(status_table(), answer.response, answer.url, limit, now);
}

std::expected<std::string, ProviderError> body(Answer&& answer, std::uint64_t limit, text::Instant now) {
    return httpkit::read_body(status_table(), std::move(answer.response), answer.url, limit, now);
}

std::expected<json::Value, ProviderError> json(const Answer& answer, text::Instant now) {
    return httpkit::read_json(status_table(), answer.response, answer.url, max_json_bytes, now,
                              "Server returned invalid JSON");
}

std::expected<std::string, ProviderError> Connection::envelope(
    std::string_view method, json::Value arguments, const std::vector<std::string>& capabilities) const {
    std::vector<Invocation> one;
    one.push_back(Invocation{std::string(method), std::move(arguments)});
    return envelope(std::move(one), capabilities);
}

std::expected<std::string, ProviderError> Connection::envelope(
    std::vector<Invocation> invocations, const std::vector<std::string>& capabilities) const {
    for (auto& invocation : invocations) {
        auto* object = invocation.arguments.as_object();
        if (object == nullptr) return std::unexpected(protocol("JMAP arguments must be an object"));
        (*object)["accountId"] = session.account_id;
    }
    json::Value::Array using_list{json::Value(capability::core), json::Value(capability::mail)};
    for (const auto& c : capabilities) {
        if (!session.supports(c))
            return std::unexpected(ProviderError::unsupported("JMAP method capability"));
        bool present = false;
        for (const auto& u : using_list)
            present = present || *u.as_string() == c;
        if (!present) using_list.emplace_back(c);
    }
    json::Value::Array method_calls;
    method_calls.reserve(invocations.size());
    for (std::size_t i = 0; i < invocations.size(); ++i) {
        json::Value::Array invocation{json::Value(std::move(invocations[i].method)),
                                      std::move(invocations[i].arguments),
                                      json::Value(fmt::format("qv{}", i))};
        method_calls.emplace_back(std::move(invocation));
    }
    json::Value::Object request;
    request["using"] = json::Value(std::move(using_list));
    request["methodCalls"] = json::Value(std::move(method_calls));
    return json::to_text(json::Value(std::move(request)));
}

namespace {

// One request carrying `invocations`; each call's answer is checked as if it had been sent alone:
// its own error, exactly one answer under its call id and method name, for this account.
asio::awaitable<std::expected<std::vector<Connection::CallResult>, ProviderError>> exchange(
    std::shared_ptr<const Connection> connection, std::vector<Connection::Invocation> invocations,
    std::vector<std::string> capabilities) {
    std::vector<std::string> methods;
    bool repeatable = true;
    for (const auto& invocation : invocations) {
        methods.push_back(invocation.method);
        repeatable = repeatable && read_only_method(invocation.method);
    }
    auto text = connection->envelope(std::move(invocations), capabilities);
    if (!text) co_return std::unexpected(text.error());
    const std::uint64_t request_limit = std::min(connection->session.max_size_request, max_json_bytes);
    if (text->size() > request_limit) co_return std::unexpected(ProviderError::too_large(request_limit));

    http::Request request =
        connection->client->request("POST", connection->session.api_url.href(), max_json_bytes);
    request.headers.push_back({"Content-Type", "application/json"});
    request.body = std::move(*text);
    authenticate(request, connection->credentials);
    // A write (a submission above all) must not be carried out twice because the connection died
    // before the answer: it is not repeatable, so send_safe sends it once and reports such a
    // failure, never resending it.
    request.repeatable = repeatable;
    auto answer = co_await send_safe(connection->client, std::move(request));
    if (!answer) co_return std::unexpected(failure(answer.error(), max_json_bytes));
    auto value = json(*answer, connection->client->clock().now());
    if (!value) co_return std::unexpected(value.error());

    const auto* responses = value->find("methodResponses");
    if (responses == nullptr || !responses->is_array())
        co_return std::unexpected(protocol("JMAP method responses are missing"));
    // A call's first failure is final, as it would end the call sent alone.
    std::vector<std::optional<json::Value>> kept(methods.size());
    std::vector<std::optional<ProviderError>> failed(methods.size());
    const auto fail_open = [&](const ProviderError& error) {
        for (std::size_t i = 0; i < methods.size(); ++i)
            if (!failed[i]) failed[i] = error;
    };
    for (const auto& element : *responses->as_array()) {
        const auto* triple = element.as_array();
        if (triple == nullptr || triple->size() != 3) {
            fail_open(protocol("Malformed JMAP method response"));
            break;
        }
        const auto* call_id = (*triple)[2].as_string();
        const auto* name = (*triple)[0].as_string();
        if (call_id == nullptr || name == nullptr) continue;
        std::size_t i = 0;
        while (i < methods.size() && *call_id != fmt::format("qv{}", i))
            ++i;
        if (i == methods.size() || failed[i]) continue;
        if (*name == "error") {
            failed[i] = method_error((*triple)[1]);
            continue;
        }
        if (*name != methods[i]) continue;
        if (kept[i]) {
            failed[i] = protocol("Duplicate JMAP method response");
            continue;
        }
        if (!(*triple)[1].is_object()) {
            failed[i] = protocol("Malformed JMAP result");
            continue;
        }
        const auto* account = (*triple)[1].find("accountId");
        if (account == nullptr || !account->is_string() ||
            *account->as_string() != connection->session.account_id) {
            failed[i] = protocol("JMAP response belongs to another account");
            continue;
        }
        kept[i] = (*triple)[1];
    }
    std::vector<Connection::CallResult> out;
    out.reserve(methods.size());
    for (std::size_t i = 0; i < methods.size(); ++i) {
        if (failed[i])
            out.emplace_back(std::unexpected(std::move(*failed[i])));
        else
            out.push_back(response_or_invalid(std::move(kept[i])));
    }
    co_return out;
}

}  // namespace

asio::awaitable<std::expected<json::Value, ProviderError>> Connection::call(
    std::string method, json::Value arguments, std::vector<std::string> capabilities) const {
    std::vector<Invocation> one;
    one.push_back(Invocation{std::move(method), std::move(arguments)});
    auto self = shared_from_this();
    auto answers = co_await exchange(self, std::move(one), std::move(capabilities));
    if (!answers) co_return std::unexpected(answers.error());
    co_return std::move(answers->front());
}

asio::awaitable<std::expected<std::vector<Connection::CallResult>, ProviderError>> Connection::calls(
    std::vector<Invocation> invocations) const {
    auto self = shared_from_this();
    std::vector<std::string> capabilities;
    co_return co_await exchange(self, std::move(invocations), std::move(capabilities));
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
    http::Request request = client->request("GET", target->href(), limit, httpkit::Transfer::large);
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
