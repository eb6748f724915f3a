#pragma once
// The small readers every Google operation reads its answers with, the invalid-data error, the
// packing of two Google ids into one remote id, and the text forms shared by the calendar, contacts
// and tasks operations. Plain functions without state.
//
// Google's answers are read leniently where a member is optional (text() and array() read a missing
// or mistyped member as empty) and strictly where the caller needs the value (string()).

#include <quorvane/contracts/provider_error.hpp>
#include <quorvane/json/value.hpp>

#include <expected>
#include <ranges>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvane::google {

using contracts::ProviderError;

// The one text of an answer that lacks what the provider needs.
inline constexpr std::string_view incomplete_response = "Incomplete Google response";
inline constexpr std::string_view invalid_reference = "Invalid Google resource reference";

// A copy of the member's text; empty when `value` is not an object or the member is missing, not a
// text, or empty.
[[nodiscard]] std::string text(const json::Value& value, std::string_view member);
// The member's elements; empty when `value` is not an object or the member is missing or not an
// array.
[[nodiscard]] std::span<const json::Value> array(const json::Value& value, std::string_view member);
// The member's text when it is a non-empty text; otherwise Invalid "Incomplete Google response".
[[nodiscard]] std::expected<std::string_view, ProviderError> string(const json::Value& value,
                                                                    std::string_view member);
// Invalid carrying `message`.
[[nodiscard]] ProviderError invalid(std::string_view message);

// The texts of `texts`, in its order, as a JSON array.
template <std::ranges::input_range Texts>
[[nodiscard]] json::Value text_array(const Texts& texts) {
    json::Value::Array elements;
    if constexpr (std::ranges::sized_range<Texts>) elements.reserve(std::ranges::size(texts));
    for (const auto& text : texts)
        elements.emplace_back(text);
    return json::Value(std::move(elements));
}

// Two ids as one text: the compact JSON array of the two texts. split() gives them back.
[[nodiscard]] std::string compound(std::string_view first, std::string_view second);
// The two texts of a compound reference (blanks around the array allowed, nothing after it);
// otherwise Invalid "Invalid Google resource reference".
[[nodiscard]] std::expected<std::pair<std::string, std::string>, ProviderError> split(std::string_view text);

// `text` as an iCalendar and vCard TEXT value: backslashes doubled first, CR dropped, LF as "\n",
// ";" and "," escaped. No folding, nothing else escaped.
[[nodiscard]] std::string escape(std::string_view text);
// Whether every number in `value` is finite, so that it has a JSON text.
[[nodiscard]] bool finite_numbers(const json::Value& value);

// The lines of one component (copied as they are) in a fixed VCALENDAR wrapper, every line ended by
// CR LF.
[[nodiscard]] std::string canonical(const std::vector<std::string>& lines, std::string_view component);

}  // namespace quorvane::google
