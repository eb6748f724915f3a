#include "quorvane/core/google_oauth_token.hpp"

#include <algorithm>
#include <ostream>

#include "quorvane/httpkit/answers.hpp"
#include "quorvane/json/codec.hpp"
#include "quorvane/text/ascii.hpp"

namespace quorvane::core::google_oauth {

void PrintTo(const TokenResponse& response, std::ostream* out) {
    *out << "TokenResponse(" << response.token_type;
    if (response.expires_in) *out << ", expires in " << *response.expires_in << " s";
    *out << ", tokens redacted)";
}

std::vector<std::string> split_scope(std::string_view scope) {
    const auto pieces = text::split(scope, ' ');
    return {pieces.begin(), pieces.end()};
}

std::expected<CheckedToken, CoreError> checked_token_for(
    const TokenResponse& response, const std::optional<std::vector<std::string>>& previous, ScopeSet required,
    std::chrono::steady_clock::time_point now) {
    std::vector<std::string> granted;
    if (response.scope) {
        granted = split_scope(*response.scope);
    } else if (previous) {
        granted = *previous;
    } else {
        return std::unexpected(error("PermissionRequired", permissions_unconfirmed_text, false));
    }
    if (!scopes_valid(granted, required))
        return std::unexpected(error("PermissionRequired", mail_permission_missing_text, false));
    const bool lifetime_ok = response.expires_in && *response.expires_in >= min_expires_in &&
                             *response.expires_in <= max_expires_in;
    if (!lifetime_ok || !text::equals_ignoring_ascii_case(response.token_type, "bearer") ||
        !is_token_text(response.access_token.reveal())) {
        return std::unexpected(invalid());
    }
    const auto lifetime = std::chrono::seconds(static_cast<std::int64_t>(*response.expires_in));
    return CheckedToken{.token = CachedToken{.access_token = response.access_token,
                                             .email = {},
                                             .expires_at = now + lifetime - expiry_margin},
                        .scopes = std::move(granted)};
}

std::expected<TokenResponse, TokenRequestError> read_token_answer(const http::Response& answer) {
    if (answer.status != 200) {
        if (answer.body.empty()) return std::unexpected(TokenRequestError{TokenRequestError::Other{}});
        auto refusal = json::from_text<TokenErrorResponse>(answer.body);
        if (!refusal) return std::unexpected(TokenRequestError{TokenRequestError::Unreadable{}});
        return std::unexpected(TokenRequestError{TokenRequestError::ServerError{std::move(*refusal)}});
    }
    // A Content-Type, when present, names JSON in any case; parameters may follow.
    const auto type = answer.header("Content-Type");
    const bool json_type = !type || (httpkit::is_field_text(*type) &&
                                     text::starts_with_ignoring_ascii_case(*type, "application/json"));
    if (!json_type) return std::unexpected(TokenRequestError{TokenRequestError::Other{}});
    if (answer.body.empty()) return std::unexpected(TokenRequestError{TokenRequestError::Other{}});
    auto response = json::from_text<TokenResponse>(answer.body);
    if (!response) return std::unexpected(TokenRequestError{TokenRequestError::Unreadable{}});
    return std::move(*response);
}

CoreError token_error(const TokenRequestError& failure) {
    if (const auto* transport = std::get_if<TokenRequestError::Transport>(&failure.value)) {
        switch (transport->failure) {
            case TransportFailure::Network:
                return error("Network", unreachable_text, true);
            case TransportFailure::Throttled:
                return error("Throttled", unavailable_text, true);
            case TransportFailure::Protocol:
                return invalid();
        }
        return invalid();
    }
    if (const auto* server = std::get_if<TokenRequestError::ServerError>(&failure.value)) {
        const std::string& code = server->response.error;
        if (code == "invalid_grant") return expired_or_revoked();
        if (code == "access_denied" || code == "admin_policy_enforced") {
            return error("PermissionRequired", access_denied_text, false);
        }
        if (code == "server_error" || code == "temporarily_unavailable")
            return error("Network", outage_text, true);
    }
    return invalid();
}

}  // namespace quorvane::core::google_oauth
