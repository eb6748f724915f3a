#pragma once
// The readers of an Exchange out-of-office answer (GetUserOofSettings): the text of a reply and one
// time of the scheduled period. Neither fails: what is missing or unreadable reads as empty or absent.

#include <quorvane/ews/xml.hpp>

#include <quorvane/text/instant.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace quorvane::ews::extras {

// The text of the reply element's Message child; empty without the element or the child.
[[nodiscard]] std::string reply_message(const xml::Node* reply);
// The `child` time ("StartTime", "EndTime") of a Duration element, in UTC; absent when the element
// or the child is missing or its text is no RFC 3339 date-time with an offset.
[[nodiscard]] std::optional<text::Instant> duration_time(const xml::Node* duration, std::string_view child);

}  // namespace quorvane::ews::extras
