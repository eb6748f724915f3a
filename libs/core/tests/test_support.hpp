#pragma once
// Shared helpers of the core tests: readable CoreError output and "<ok>"-or-message outcomes,
// so that table rows compare a success and each exact error alike.

#include <expected>
#include <ostream>
#include <string>

#include "quorvane/core/core_error.hpp"

namespace quorvane::core {

inline void PrintTo(const CoreError& error, std::ostream* out) {
    *out << "{" << error.code << ", \"" << error.message << "\", "
         << (error.retryable ? "retryable" : "final") << "}";
}

namespace testing {

inline const std::string ok = "<ok>";

// "<ok>", or "code: message" of the error.
template <class T>
std::string outcome(const std::expected<T, CoreError>& result) {
    if (result) return ok;
    return result.error().code + ": " + result.error().message +
           (result.error().retryable ? " (retryable)" : "");
}

}  // namespace testing
}  // namespace quorvane::core
