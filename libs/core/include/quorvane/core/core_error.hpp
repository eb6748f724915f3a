#pragma once
// CoreError: the one error of the core, carrying the user-facing sentence the front end shows
// unchanged, a short code naming the kind of failure, and whether retrying later may help.
// Only the record, its JSON form and its plain builder are here; the conversions from the
// provider and store errors come with the modules that need them.

#include <string>
#include <utility>

#include "quorvane/contracts/type_description.hpp"
#include "quorvane/json/record.hpp"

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
