#pragma once
// The readers of the Exchange out-of-office answers. GetUserOofSettings and SetUserOofSettings answer
// with a single ResponseMessage rather than one named after the operation. Of the settings, the
// state, the scheduled period and the internal reply are read; a missing or unreadable reply text or
// time reads as empty or absent, never as a failure.

#include <quorvane/ews/xml.hpp>

#include <quorvane/contracts/extras_provider.hpp>
#include <quorvane/contracts/provider_error.hpp>
#include <quorvane/text/instant.hpp>

#include <expected>

#include <optional>
#include <string>
#include <string_view>

namespace quorvane::ews::extras {

// The text of the reply element's Message child; empty without the element or the child.
[[nodiscard]] std::string reply_message(const xml::Node* reply);
// The `child` time ("StartTime", "EndTime") of a Duration element, in UTC; absent when the element
// or the child is missing or its text is no RFC 3339 date-time with an offset.
[[nodiscard]] std::optional<text::Instant> duration_time(const xml::Node* duration, std::string_view child);

// The settings of a GetUserOofSettings answer: "Disabled" is off, "Scheduled" on within the
// Duration, anything else (or no state) on without a period; the first further text present and
// empty, the second absent.
[[nodiscard]] std::expected<contracts::AutoReply, contracts::ProviderError> read_oof(std::string_view answer);
// The outcome of a SetUserOofSettings answer.
[[nodiscard]] std::expected<void, contracts::ProviderError> read_oof_set(std::string_view answer);

}  // namespace quorvane::ews::extras
