#pragma once
// What the scripted Google APIs (Gmail, Calendar, Tasks, People) share when they answer: the JSON
// reply, the query parameters of a request target, and the text of a member of a resource.

#include "quorvane/testing/fake_google_server.hpp"

#include <quorvane/json/codec.hpp>
#include <quorvane/url/percent.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvane::testing {

using GooglePairs = std::vector<std::pair<std::string, std::string>>;

inline FakeReply google_json(int status, const json::Value& value) {
    return FakeReply{.status = status,
                     .headers = {{"Content-Type", "application/json; charset=UTF-8"}},
                     .body = json::to_text(value)};
}

// Google's answer for an id it does not know.
inline FakeReply google_not_found() {
    return gmail_error(404, "notFound", "NOT_FOUND", "Requested entity was not found.");
}

// The form-decoded query of a request target; empty without one.
inline GooglePairs google_query(std::string_view target) {
    const auto question = target.find('?');
    if (question == std::string_view::npos) return {};
    return url::form_urldecode(target.substr(question + 1));
}

// The first value of parameter `name`; none when it is absent.
inline std::optional<std::string> google_param(const GooglePairs& pairs, std::string_view name) {
    for (const auto& [n, v] : pairs)
        if (n == name) return v;
    return std::nullopt;
}

// A copy of the member's text; empty when it is missing or not a text.
inline std::string google_text(const json::Value& value, std::string_view name) {
    const json::Value* found = value.find(name);
    return found != nullptr && found->as_string() != nullptr ? *found->as_string() : std::string();
}

// Whether the member is the text `text`. Lookups scan whole collections, so the member is compared
// where it lies rather than copied out for each resource.
inline bool google_text_equals(const json::Value& value, std::string_view name, std::string_view text) {
    const json::Value* found = value.find(name);
    return found != nullptr && found->as_string() != nullptr && *found->as_string() == text;
}

}  // namespace quorvane::testing
