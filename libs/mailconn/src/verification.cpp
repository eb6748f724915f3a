#include "quorvane/mailconn/verification.hpp"

#include <quorvane/mailconn/endpoint.hpp>
#include <quorvane/mailconn/smtp_connection.hpp>
#include <quorvane/runtime/timeout.hpp>

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace quorvane::mailconn::connection {
namespace {

using contracts::AccountSettings;
using contracts::ProviderError;

bool is_case(const ProviderError& e, auto tag) {
    return std::holds_alternative<decltype(tag)>(e.value());
}

}  // namespace

contracts::Async<AccountSettings> verify_mail_settings(AccountSettings settings,
                                                       contracts::Credentials credentials,
                                                       std::string_view protocol, tls::Reach reach,
                                                       ConnectAttempt connect) {
    const std::string url_key = std::string(protocol) + "_url";
    const std::string host_key = std::string(protocol) + "_host";
    AccountSettings working = settings;
    auto smtp_plans = plans(settings, "smtp");
    if (!smtp_plans) co_return std::unexpected(smtp_plans.error());
    // connect needs an outgoing URL; the first plan stands in until the outgoing check below.
    working.endpoints[std::string(contracts::endpoint::smtp_url)] = smtp_plans->endpoints.front().url("smtp");
    auto incoming_plans = plans(settings, protocol);
    if (!incoming_plans) co_return std::unexpected(incoming_plans.error());

    ProviderError remembered = ProviderError::network("Mail server could not be reached");
    std::optional<Endpoint> incoming;
    for (const auto& endpoint : incoming_plans->endpoints) {
        if (endpoint.security == Security::Plain && !incoming_plans->allow_unencrypted)
            co_return std::unexpected(ProviderError::insecure_connection("incoming mail"));
        AccountSettings candidate = working;
        candidate.endpoints[url_key] = endpoint.url(protocol);
        auto attempt = connect(std::move(candidate), credentials);
        auto outcome = co_await rt::with_timeout(settings_attempt_limit, std::move(attempt), reach.clock);
        if (outcome && *outcome) {
            incoming = endpoint;
            break;
        }
        ProviderError error =
            outcome ? outcome->error() : ProviderError::network("Mail connection attempt timed out");
        // A wrong password or a broken certificate is not hidden by trying other ports.
        if (is_case(error, ProviderError::Auth{}) || is_case(error, ProviderError::Tls{}) ||
            is_case(error, ProviderError::Unsupported{}))
            co_return std::unexpected(std::move(error));
        remembered = std::move(error);
    }
    if (!incoming) co_return std::unexpected(std::move(remembered));

    auto outgoing = co_await verify_smtp(settings, credentials, reach);
    if (!outgoing) co_return std::unexpected(outgoing.error());

    working.endpoints.erase(host_key);
    working.endpoints.erase(std::string(contracts::endpoint::smtp_host));
    working.endpoints[url_key] = incoming->url(protocol);
    working.endpoints[std::string(contracts::endpoint::smtp_url)] = outgoing->url("smtp");
    if (incoming->security != Security::Plain && outgoing->security != Security::Plain)
        working.endpoints.erase(std::string(contracts::endpoint::allow_unencrypted));
    co_return working;
}

}  // namespace quorvane::mailconn::connection
