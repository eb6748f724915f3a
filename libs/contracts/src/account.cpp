#include "quorvane/contracts/account.hpp"

#include <chrono>

namespace quorvane::contracts {

std::string_view to_store_text(AccountKind kind) {
    for (const auto& k : account_kind_names) {
        if (k.kind == kind) return k.store_text;
    }
    return {};
}

std::optional<AccountKind> account_kind_from_store_text(std::string_view text) {
    for (const auto& k : account_kind_names) {
        if (k.store_text == text) return k.kind;
    }
    return std::nullopt;
}

std::optional<std::uint16_t> SyncWindow::days() const {
    if (const auto* d = std::get_if<Days>(&case_)) return d->count;
    return std::nullopt;
}

std::expected<std::optional<text::Instant>, ProviderError> mail_cutoff(const SyncWindow& window,
                                                                       text::Instant now) {
    const auto days = window.days();
    if (!days) return std::optional<text::Instant>();
    if (*days == 0) return std::unexpected(ProviderError::invalid("Mail period must be positive"));
    if (auto cutoff = now.plus(-std::chrono::nanoseconds(std::chrono::days(*days)))) return cutoff;
    return text::Instant::from_unix(text::Instant::min_unix_seconds);
}

bool allows_unencrypted(const AccountSettings& settings) {
    const auto it = settings.endpoints.find(std::string(endpoint::allow_unencrypted));
    return it != settings.endpoints.end() && it->second == "true";
}

}  // namespace quorvane::contracts
