#pragma once
// CoreError: the one error of the core, carrying the user-facing sentence the front end shows
// unchanged, a short code naming the kind of failure, and whether retrying later may help.
// The conversions from the provider and store errors decide which failures may be retried: only
// network failures, throttling and a busy database or account are.

#include <string>
#include <string_view>
#include <utility>

#include "quorvane/contracts/provider_error.hpp"
#include "quorvane/contracts/type_description.hpp"
#include "quorvane/json/record.hpp"
#include "quorvane/store/error.hpp"

namespace quorvane::core {

struct CoreError {
    std::string code;     // short identifier of the kind of failure, e.g. "Protocol", "AuthRequired"
    std::string message;  // complete sentence for the user
    bool retryable = false;

    // A refused input or an internal failure with a fixed text: code "Protocol", not retryable.
    [[nodiscard]] static CoreError invalid(std::string message) {
        return CoreError{.code = "Protocol", .message = std::move(message), .retryable = false};
    }

    friend bool operator==(const CoreError&, const CoreError&) = default;
};

// The code by case, the provider's own display text, retryable for Network and Throttled only. The
// retry-after of Throttled does not reach the record: callers that need it read it first.
[[nodiscard]] CoreError to_core_error(const contracts::ProviderError& error);

// A busy SQLite failure (any extended busy code) or a pool time-out is the busy database, the store's
// Busy the busy account (both retryable); NotFound, Forbidden and Unsupported read as the provider
// cases; Conflict and Invalid keep the store's phrase; CacheLimit has its own sentence; everything
// else (a locked database included) is "Local storage operation failed" and drops the library's text,
// which may name paths or SQL.
[[nodiscard]] CoreError to_core_error(const store::StoreError& error);

// Texts of a blocking task of the core that was lost, by the kind of work it did.
inline constexpr std::string_view storage_worker_stopped = "Storage worker stopped";
inline constexpr std::string_view credential_worker_stopped = "Credential worker stopped";
inline constexpr std::string_view account_worker_stopped = "Account worker stopped";

}  // namespace quorvane::core

template <>
struct quorvane::json::Codec<quorvane::core::CoreError> : RecordCodec<quorvane::core::CoreError> {
    using T = quorvane::core::CoreError;
    static constexpr std::string_view name = "CoreError";
    static constexpr auto fields =
        std::tuple{field("code", &T::code), field("message", &T::message), field("retryable", &T::retryable)};
};

template <>
struct quorvane::contracts::Describe<quorvane::core::CoreError> {
    static constexpr TypeName name{"CoreError", "quorvane_core"};
    static TypeDescription describe() { return describe_record<quorvane::core::CoreError>(name); }
};
