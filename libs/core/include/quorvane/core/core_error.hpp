#pragma once
// CoreError: the one error of the core, carrying the user-facing sentence the front end shows
// unchanged, a short code naming the kind of failure, and whether retrying later may help.
// Only the record and its plain builder are here; the conversions from the provider and store
// errors come with the modules that need them.

#include <string>
#include <utility>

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
