#pragma once
// Test helpers: the outcome of a read as one string, so that table rows compare a success and
// each exact error text alike.

#include "quorvane/json/codec.hpp"

#include <string>
#include <string_view>

namespace quorvane::json::testing {

inline constexpr std::string_view ok = "<ok>";

// "<ok>" or the error message of reading `text` as a T.
template <class T>
std::string text_outcome(std::string_view text) {
    auto result = from_text<T>(text);
    return result ? std::string(ok) : result.error().message;
}

// The same, reading from the Value that `text` parses to.
template <class T>
std::string value_outcome(std::string_view text) {
    auto value = from_text<Value>(text);
    if (!value) return "<not JSON: " + value.error().message + ">";
    auto result = from_value<T>(*value);
    return result ? std::string(ok) : result.error().message;
}

// Text -> T -> text, or the error message.
template <class T>
std::string rewritten(std::string_view text) {
    auto result = from_text<T>(text);
    return result ? to_text(*result) : "<error: " + result.error().message + ">";
}

}  // namespace quorvane::json::testing
