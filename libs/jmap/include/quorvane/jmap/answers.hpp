#pragma once
// Small helpers that turn JMAP answers into values or into the provider error, with fixed rules and
// texts: /set confirmations, Email/get lists, migration page cursors and totals, dates sent to the
// server, and the checks of submission addresses and discovered host names. No state, no I/O.

#include "quorvane/jmap/wire.hpp"

#include <quorvane/contracts/identity.hpp>
#include <quorvane/contracts/provider_error.hpp>
#include <quorvane/json/value.hpp>
#include <quorvane/text/instant.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::jmap {

// The JMAP UTCDate form of an instant: RFC 3339 in UTC with "Z", a fraction only when not zero.
[[nodiscard]] json::Value utc_date_value(text::Instant instant);

namespace transport {
[[nodiscard]] std::expected<json::Value, contracts::ProviderError> response_or_invalid(
    std::optional<json::Value> arguments);
}  // namespace transport

namespace sync {
// The "id" of every record, in list order; the first without a string id stops the list.
[[nodiscard]] std::expected<std::vector<std::string>, contracts::ProviderError> record_ids(
    const json::Value& list);
}  // namespace sync

namespace discovery {
// True when a label of `host` is empty, starts or ends with '-', or holds anything but ASCII letters,
// digits and '-'.
[[nodiscard]] bool bad_label(std::string_view host);
}  // namespace discovery

namespace mail {

// The properties every Email/get that reads whole records asks for, in this order.
[[nodiscard]] json::Value email_properties();

// The outcome of one id of a /set answer: the failure member is consulted first, and a SetError there
// is read by transport::set_error, as the refusal of that one `record` ("folder", "message", ...).
[[nodiscard]] std::expected<void, contracts::ProviderError> set_outcome(
    const json::Value& arguments, std::string_view success_member, std::string_view failure_member,
    std::optional<std::string_view> id, bool tolerate_not_found, std::string_view record = "item");

[[nodiscard]] std::expected<std::vector<mapping::WireEmail>, contracts::ProviderError> wire_emails(
    const json::Value& arguments);

[[nodiscard]] std::expected<json::Value, contracts::ProviderError> created_or_invalid(
    std::optional<json::Value> created);

[[nodiscard]] std::expected<std::uint64_t, contracts::ProviderError> inventory_total(
    const json::Value* total);

[[nodiscard]] std::vector<contracts::RemoteRef> page_entries(const std::vector<std::string>& ids,
                                                             contracts::LocalId account);

// The cursor [mailbox, queryState, next position] when the next position is below the total.
[[nodiscard]] std::optional<std::string> next_cursor(std::string_view mailbox, std::string_view query_state,
                                                     std::uint64_t next_position, bool more);

// The migration cursor read back: nothing when the text is not exactly such an array.
struct PageCursor {
    std::string mailbox;
    std::string query_state;
    std::uint64_t position = 0;
    friend bool operator==(const PageCursor&, const PageCursor&) = default;
};
[[nodiscard]] std::optional<PageCursor> read_cursor(std::string_view text);

[[nodiscard]] bool valid_address(std::string_view address);

}  // namespace mail
}  // namespace quorvane::jmap
