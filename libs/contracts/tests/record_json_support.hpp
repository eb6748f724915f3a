#pragma once
// Test helpers for the JSON tables of the message and calendar records: the outcome of a read
// as one string, so that a table row compares a success (by its written form) and an exact
// error text alike.

#include <string>
#include <string_view>

#include "quorvane/json/json.hpp"

namespace quorvane::contracts::testing {

// Text -> T -> written text, or "error: <message>" (with the reader's position).
template <class T>
std::string from_text_outcome(std::string_view text) {
    auto result = json::from_text<T>(text);
    return result ? json::to_text(*result) : "error: " + result.error().message;
}

// The same through an already parsed Value, as callers that hold a parsed document read
// (no positions in the messages).
template <class T>
std::string from_value_outcome(std::string_view text) {
    auto value = json::from_text<json::Value>(text);
    if (!value) return "<not JSON: " + value.error().message + ">";
    auto result = json::from_value<T>(*value);
    return result ? json::to_text(*result) : "error: " + result.error().message;
}

}  // namespace quorvane::contracts::testing
