#pragma once
// The calendar phase of a pass: the server's calendar list becomes the account's calendar catalog, then,
// calendar by calendar, the changes since the stored sync token (everything inside an eleven-year window
// when there is no usable token) are parsed and handed to the store in one batch with the new token.
// The account's outbound lease is held for the whole run, so no replay of local changes runs meanwhile.
//
// A calendar that fails with a problem of its own (a resource that does not parse, a server refusal) is
// skipped with nothing of it written, and the first such failure is returned at the end under the
// calendar's name; a failure that concerns the whole account (network, throttling, sign-in, the store)
// ends the run at once.

#include <quorvane/contracts/provider_error.hpp>
#include <quorvane/contracts/remote_records.hpp>
#include <quorvane/store/collaboration_sync.hpp>
#include <quorvane/sync/context.hpp>
#include <quorvane/sync/error.hpp>
#include <quorvane/text/instant.hpp>

#include <asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <vector>

namespace quorvane::sync::calendar {

// Checked on a listing before anything of it is parsed, so an oversized answer costs no parsing.
inline constexpr std::size_t max_resources = 10'000;
inline constexpr std::uint64_t max_text_bytes = 67'108'864;
// Years before and after the current one that a listing without token covers.
inline constexpr int window_years_before = 5;
inline constexpr int window_years_after = 6;

inline constexpr std::string_view exceeds_limits = "Calendar synchronization exceeds limits";
inline constexpr std::string_view cannot_parse = "Cannot parse remote calendar resource";
inline constexpr std::string_view uid_mismatch = "Remote calendar resource UID mismatch";
inline constexpr std::string_view detached_without_master = "Detached calendar resources without a master";
inline constexpr std::string_view unreadable_metadata = "Remote calendar metadata";

// 1 January of the UTC year of `now` minus 5, to 1 January of that year plus 6; nullopt outside the
// representable years.
[[nodiscard]] std::optional<contracts::DateRange> sync_window(text::Instant now);

// The master event of each resource, read for its event row; the first resource that fails ends it.
[[nodiscard]] std::expected<std::vector<store::collaboration::CalendarResource>, contracts::ProviderError>
parse_remote_events(std::vector<contracts::RemoteEvent> resources);

[[nodiscard]] asio::awaitable<std::expected<void, SyncError>> refresh_calendars(SyncContext context);

}  // namespace quorvane::sync::calendar
