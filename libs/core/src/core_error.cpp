#include "quorvane/core/core_error.hpp"

#include <variant>

namespace quorvane::core {

namespace {

using contracts::ProviderError;
using store::StoreError;

// The code of each provider case, in the order of the cases.
constexpr std::string_view provider_codes[] = {
    "Auth",     "Network",  "Tls",      "UnencryptedConnection", "Throttled",
    "NotFound", "Conflict", "TooLarge", "Unsupported",           "Protocol",
};
static_assert(std::size(provider_codes) == std::variant_size_v<ProviderError::Case>);

bool is_busy_sqlite(const StoreError::Sql& sql) {
    // Every extended busy code (a busy snapshot, a busy recovery) shares the primary code.
    return sql.error.kind == sqlite::ErrorKind::sqlite && sql.error.primary_code() == sqlite::result_busy;
}

CoreError store_failure(std::string message, std::string_view code = "Protocol", bool retryable = false) {
    return CoreError{.code = std::string(code), .message = std::move(message), .retryable = retryable};
}

}  // namespace

CoreError to_core_error(const ProviderError& error) {
    const bool retryable = std::holds_alternative<ProviderError::Network>(error.value()) ||
                           std::holds_alternative<ProviderError::Throttled>(error.value());
    return CoreError{.code = std::string(provider_codes[error.case_number()]),
                     .message = error.message(),
                     .retryable = retryable};
}

CoreError to_core_error(const StoreError& error) {
    if (const auto* sql = error.get_if<StoreError::Sql>();
        (sql != nullptr && is_busy_sqlite(*sql)) || error.is<StoreError::PoolTimeout>()) {
        return store_failure("The local database is busy. Quorvane will try again shortly.", "Busy", true);
    }
    if (error.is<StoreError::Busy>()) {
        return store_failure("This account is still processing another operation. Try again shortly.", "Busy",
                             true);
    }
    if (error.is<StoreError::NotFound>()) return to_core_error(ProviderError::not_found());
    if (error.is<StoreError::Forbidden>()) {
        return to_core_error(ProviderError::auth(contracts::AuthKind::PermissionDenied));
    }
    if (const auto* unsupported = error.get_if<StoreError::Unsupported>()) {
        return to_core_error(ProviderError::unsupported(std::string(unsupported->label)));
    }
    if (const auto* conflict = error.get_if<StoreError::Conflict>()) {
        return store_failure(std::string(conflict->text), "Conflict");
    }
    if (error.is<StoreError::CacheLimit>()) {
        // The budget itself means nothing to the user; the sentence says where to change it.
        return store_failure(
            "The device mail cache is full. Increase the downloaded content budget in Settings, then retry. "
            "Protected drafts and unfinished work are kept.",
            "CacheLimit");
    }
    if (const auto* invalid = error.get_if<StoreError::Invalid>())
        return store_failure(std::string(invalid->text));
    // SQLite, file system, pool and JSON texts can name paths, SQL or stored values.
    return store_failure("Local storage operation failed");
}

}  // namespace quorvane::core
