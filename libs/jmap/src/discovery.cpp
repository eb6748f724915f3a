#include "quorvane/jmap/discovery.hpp"

#include "quorvane/jmap/answers.hpp"
#include "quorvane/jmap/session.hpp"
#include "quorvane/jmap/wire.hpp"

#include <quorvane/httpkit/answers.hpp>
#include <quorvane/httpkit/redirects.hpp>
#include <quorvane/json/codec.hpp>
#include <quorvane/text/utf8.hpp>

namespace quorvane::jmap::discovery {

using contracts::ProviderError;
using session::protocol;

namespace {

// Any 3xx is a redirect, only to https; its Location and URL are checked before the limit, so that
// the sixth redirect to a refused URL is reported as that.
constexpr httpkit::RedirectRules discovery_redirects{.statuses = httpkit::RedirectStatuses::any_3xx,
                                                     .max_redirects = max_redirects,
                                                     .limit_check = httpkit::LimitCheck::before_request,
                                                     .scheme = httpkit::SchemeRule::https_only,
                                                     .origin = httpkit::OriginRule::any};
constexpr httpkit::RedirectTexts discovery_redirect_texts{
    .too_many_redirects = "Too many account discovery redirects",
    .no_location = "Discovery redirect has no destination",
    .invalid_location = "Invalid discovery redirect",
    .scheme = "Endpoints must use HTTPS without embedded credentials or fragments",
    .origin = {},
};
// One text for every failure to get an answer; a body over the bound is TooLarge, which read_json
// reports for a body handed in as well.
constexpr httpkit::NetworkTexts discovery_network_texts{.other = "Account discovery connection failed"};

}  // namespace

asio::awaitable<std::expected<transport::Answer, ProviderError>> fetch(
    std::shared_ptr<transport::HttpsClient> client, url::Url url) {
    http::Request request = client->request("GET", url.href(), transport::max_json_bytes);
    request.headers.push_back({"Accept", "application/json"});
    // Each URL a redirect names must be an endpoint the provider would take.
    httpkit::CheckHop<ProviderError> check = httpkit::redirect_targets<ProviderError>(&session::https_url);
    httpkit::SendHop<ProviderError> send =
        httpkit::send_through<ProviderError>(std::move(client), [](const http::HttpError& error) {
            return httpkit::send_failure(error, discovery_network_texts, transport::max_json_bytes);
        });
    httpkit::Refuse<ProviderError> refuse = httpkit::refuse_as_invalid(discovery_redirect_texts);
    auto walked =
        co_await httpkit::walk<ProviderError>(std::move(url), std::move(request), discovery_redirects,
                                              std::move(check), std::move(send), std::move(refuse));
    if (!walked) co_return std::unexpected(std::move(walked.error()));
    co_return transport::Answer{std::move(walked->response), walked->url.href()};
}

std::expected<json::Value, ProviderError> read_json(const transport::Answer& answer, text::Instant now) {
    return transport::json(answer, now);
}

asio::awaitable<std::optional<ProbeResult>> probe(url::Url url, std::string email,
                                                  std::shared_ptr<transport::HttpsClient> client) {
    auto answer = co_await fetch(client, std::move(url));
    if (!answer) co_return std::nullopt;
    const auto result = [&](std::string method) {
        std::map<std::string, std::string> endpoints{{"jmap_session_url", answer->url}};
        return ProbeResult{settings(email, std::move(endpoints)), {std::move(method)}};
    };
    const int status = answer->response.status;
    if (status == 401) {
        std::string challenge;
        if (auto value = answer->response.header("www-authenticate");
            value && httpkit::is_field_text(*value)) {
            challenge = std::string(*value);
            for (char& c : challenge)
                c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
        }
        const bool bearer = challenge.find("bearer") != std::string::npos;
        const bool basic = challenge.find("basic") != std::string::npos;
        co_return result(bearer && !basic ? "oauth" : "password");
    }
    if (status < 200 || status > 299) co_return std::nullopt;
    auto value = read_json(*answer, client->clock().now());
    if (!value) co_return std::nullopt;
    const auto* capabilities = value->find("capabilities");
    if (capabilities == nullptr || !capabilities->is_object() ||
        capabilities->find(capability::mail) == nullptr)
        co_return std::nullopt;
    co_return result("password");
}

std::expected<std::string, ProviderError> email_domain(std::string_view email) {
    const auto invalid = [] { return std::unexpected(protocol("Enter a valid email address")); };
    const auto at = email.rfind('@');
    if (at == std::string_view::npos) return invalid();
    const std::string_view local = email.substr(0, at);
    const std::string_view domain = email.substr(at + 1);
    if (local.empty() || local.find('@') != std::string_view::npos || email.size() > 320 || domain.empty())
        return invalid();
    if (!text::is_valid_utf8(email)) return invalid();
    std::string_view rest = email;
    while (!rest.empty()) {
        auto c = text::decode_next(rest);
        if (!c || *c <= 0x1F || (*c >= 0x7F && *c <= 0x9F) || text::is_unicode_white_space(*c))
            return invalid();
    }
    if (domain.find_first_of("/?#%:[\\]") != std::string_view::npos) return invalid();
    auto parsed = session::https_url("https://" + std::string(domain));
    if (!parsed) return std::unexpected(parsed.error());
    if (parsed->host().kind == url::HostKind::none || parsed->host().text.empty())
        return std::unexpected(protocol("Email domain is missing"));
    const std::string& host = parsed->host().text;
    if (bad_label(host)) return std::unexpected(protocol("Invalid email domain"));
    return host;
}

std::expected<AutoconfigResult, ProviderError> parse_autoconfig(const json::Value& document,
                                                                std::string_view email) {
    auto config = Autoconfig::decode(document);
    if (!config) return std::unexpected(protocol("Invalid Quorvane autoconfig response"));
    bool methods_ok = !config->auth.empty();
    for (const auto& m : config->auth)
        methods_ok = methods_ok && (m == "password" || m == "oauth");
    if (config->provider != "vantrel" || !methods_ok)
        return std::unexpected(protocol("Unsupported Quorvane autoconfig provider or authentication"));
    std::map<std::string, std::string> endpoints;
    auto session_url = session::https_url(config->jmap_session_url);
    if (!session_url) return std::unexpected(session_url.error());
    endpoints["jmap_session_url"] = session_url->href();
    const std::pair<std::string_view, const std::optional<std::string>*> optional_urls[] = {
        {"meet_api", &config->meet_api},
        {"portal_url", &config->portal_url},
        {"caldav_url", &config->caldav_url},
        {"carddav_url", &config->carddav_url}};
    for (const auto& [key, value] : optional_urls) {
        if (!*value) continue;
        auto checked = session::https_url(**value);
        if (!checked) return std::unexpected(checked.error());
        endpoints[std::string(key)] = checked->href();
    }
    return AutoconfigResult{settings(email, std::move(endpoints)), std::move(config->auth)};
}

contracts::AccountSettings settings(std::string_view email, std::map<std::string, std::string> endpoints) {
    return contracts::AccountSettings{.kind = contracts::AccountKind::Vantrel,
                                      .email = std::string(email),
                                      .display_name = std::string(email),
                                      .colour = std::string(colour),
                                      .sync_window = contracts::SyncWindow::All{},
                                      .endpoints = std::move(endpoints)};
}

}  // namespace quorvane::jmap::discovery
