#include "quorvane/transfer/error.hpp"

#include <utility>

namespace quorvane::transfer {

std::string TransferError::diagnostic() const {
    if (const auto* provider_error = provider()) return provider_error->message();
    if (const auto* store_error = store()) return store_error->diagnostic();
    return std::string(transfer_worker_stopped);
}

TransferError invalid(std::string text) {
    return contracts::ProviderError::invalid(std::move(text));
}

std::string_view outcome_text(const TransferError& error) {
    using contracts::ProviderError;
    if (const auto* provider_error = error.provider()) {
        const auto& value = provider_error->value();
        if (std::holds_alternative<ProviderError::Auth>(value)) return outcome_auth;
        if (std::holds_alternative<ProviderError::Network>(value) ||
            std::holds_alternative<ProviderError::Throttled>(value))
            return outcome_unavailable;
        if (std::holds_alternative<ProviderError::NotFound>(value)) return outcome_not_found;
        if (std::holds_alternative<ProviderError::Conflict>(value)) return outcome_changed;
        if (std::holds_alternative<ProviderError::TooLarge>(value)) return outcome_too_large;
        if (const auto* invalid_case = std::get_if<ProviderError::Invalid>(&value)) {
            if (invalid_case->detail == destination_size_mismatch) return outcome_incomplete;
            if (invalid_case->detail == destination_fingerprint_mismatch) return outcome_differs;
        }
        return outcome_unverified;
    }
    if (const auto* store_error = error.store();
        store_error && store_error->is<store::StoreError::Conflict>())
        return outcome_changed;
    return outcome_unverified;
}

}  // namespace quorvane::transfer
