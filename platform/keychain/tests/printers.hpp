#pragma once
// Readable outcomes for the keychain tests: a call's result as one text, so that table rows compare
// a success, an absent item, a secret read and each exact error alike.

#include <quorvane/keychain/keychain.hpp>

#include <expected>
#include <optional>
#include <ostream>
#include <string>

namespace quorvane::keychain {

inline void PrintTo(const ItemId& id, std::ostream* out) {
    *out << "{" << id.service << ", " << id.key << "}";
}

namespace testing {

inline std::string operation_text(Operation operation) {
    switch (operation) {
        case Operation::get:
            return "get";
        case Operation::put:
            return "put";
        case Operation::remove:
            return "remove";
    }
    return "unknown";
}

inline std::string error_text(const KeychainError& error) {
    return operation_text(error.operation) + ": " + error.message;
}

// "<ok>", or "operation: message".
inline std::string outcome(const std::expected<void, KeychainError>& result) {
    return result ? "<ok>" : error_text(result.error());
}

// The secret read, "absent", or "operation: message".
inline std::string outcome(const std::expected<std::optional<std::string>, KeychainError>& result) {
    if (!result) return error_text(result.error());
    return result->has_value() ? **result : "absent";
}

}  // namespace testing
}  // namespace quorvane::keychain
