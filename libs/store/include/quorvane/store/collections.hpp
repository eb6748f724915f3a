#pragma once
// Calendar events and contacts as the store keeps them: each row carries the item's identity, the
// fields the rest of the system queries or shows, and the SHA-256 of its iCalendar or vCard text, which
// is at the same time one counted reference on the blob holding that text (blob.hpp).
//
// The store does not parse iCalendar or vCard itself (the format components sit beside it): callers
// hand over the parsed content (EventInput, ContactInput) together with the exact text it was read from.
//
// Reads run on a pooled read connection; every write is one writer turn and one immediate transaction.
// A save stores the text with put_blob before its turn and gives that reference back after it when the
// row did not take it over (a failure, or an existing item kept), so a failed write leaves every
// reference count as it was.

#include <quorvane/contracts/event.hpp>
#include <quorvane/contracts/identity.hpp>
#include <quorvane/contracts/remote_records.hpp>
#include <quorvane/sqlite/connection.hpp>
#include <quorvane/sqlite/error.hpp>
#include <quorvane/sqlite/statement.hpp>
#include <quorvane/store/address_books.hpp>
#include <quorvane/store/error.hpp>
#include <quorvane/store/records/message_columns.hpp>
#include <quorvane/store/store.hpp>
#include <quorvane/text/instant.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::store::collections {

// Pages of events and contacts hold at most this many rows; callers page by offset.
inline constexpr std::uint32_t max_page_rows = 500;

inline constexpr std::string_view event_uid_mismatch = "Event UID does not match the existing event";
inline constexpr std::string_view contact_uid_mismatch = "Contact UID does not match the existing contact";
inline constexpr std::string_view remote_calendar_writes =
    "Remote calendar writes require durable synchronization";
inline constexpr std::string_view event_changed_elsewhere =
    "Event changed in another editor; reload before deleting";
inline constexpr std::string_view editing_split_series = "Editing a series split across event records";
inline constexpr std::string_view deleting_split_series = "Deleting a series split across event records";
inline constexpr std::string_view cancellation_notifications =
    "Calendar cancellation notifications for this account";
inline constexpr std::string_view event_blob_not_retained = "Event blob is not retained";

// The content a save writes into an event row.
struct EventInput {
    std::string uid;
    std::optional<std::string> recurrence_id;  // kept as the producer wrote it
    std::optional<std::string> title;
    std::optional<std::string> description;
    std::optional<std::string> location;
    std::optional<std::string> tz;
    std::optional<std::string> rrule;
    text::Instant start;  // stored as whole Unix seconds
    text::Instant end;
    bool all_day = false;
    friend bool operator==(const EventInput&, const EventInput&) = default;
};

// The fields of a parsed card that a contact row holds.
struct ContactInput {
    std::string uid;
    std::optional<std::string> display_name;
    std::optional<std::string> given;
    std::optional<std::string> family;
    std::optional<std::string> org;
    std::optional<std::string> title;
    std::vector<records::Labelled> emails;
    std::vector<records::Labelled> phones;
    std::vector<records::Labelled> addresses;
    std::optional<std::string> notes;
    friend bool operator==(const ContactInput&, const ContactInput&) = default;
};

struct Contact {
    contracts::LocalId id;
    contracts::LocalId addressbook_id;
    contracts::RemoteRef remote;  // a contact without a server id is named by its own id
    std::string uid;
    contracts::Fingerprint vcard_blob_ref;
    std::optional<std::string> display_name;
    std::optional<std::string> given;
    std::optional<std::string> family;
    std::optional<std::string> org;
    std::optional<std::string> title;
    std::vector<records::Labelled> emails;
    std::vector<records::Labelled> phones;
    std::vector<records::Labelled> addresses;
    std::optional<contracts::Fingerprint> photo_blob_ref;
    std::optional<std::string> notes;
    std::optional<std::string> etag;  // the server revision again
    friend bool operator==(const Contact&, const Contact&) = default;
};

enum class SaveKind : std::uint8_t {
    Saved,     // inserted or updated
    Existing,  // an item with the same identity was there and was kept
};

struct SaveOutcome {
    SaveKind kind = SaveKind::Saved;
    contracts::RemoteRef item;  // the collection's account, the item's id in decimal text, no revision
    friend bool operator==(const SaveOutcome&, const SaveOutcome&) = default;
};

// Row readers for statements selecting `events.*` with `calendars.account_id`, or `contacts.*` with
// `addressbooks.account_id`, by column name. The first column that does not convert fails the row: ids
// below 1, seconds outside the date range, JSON that does not read, a digest that is not a 32-byte BLOB,
// NULL where text is required, an unknown os_index_state. NULL status reads as Confirmed, NULL
// transparency as Busy, NULL lists as empty and NULL display texts of an event as empty.
[[nodiscard]] std::expected<contracts::Event, sqlite::Error> event_from_row(const sqlite::Statement& row);
[[nodiscard]] std::expected<Contact, sqlite::Error> contact_from_row(const sqlite::Statement& row);

// NotFound without a row.
[[nodiscard]] std::expected<contracts::Event, StoreError> event(const Store& store, contracts::LocalId id);

// The events of a calendar that touch `range` (start before its end, end at or after its start) and
// every series master whatever its dates, for the caller to expand; ordered by start, then id. At most
// 500 rows (a larger limit is clamped, 0 gives none). Events of an account being removed are left out.
[[nodiscard]] std::expected<std::vector<contracts::Event>, StoreError> events(
    const Store& store, contracts::LocalId calendar, const contracts::DateRange& range, std::uint32_t offset,
    std::uint32_t limit);

// NotFound without a row.
[[nodiscard]] std::expected<Contact, StoreError> contact(const Store& store, contracts::LocalId id);

// Ordered by display name, then id; at most 500 rows.
[[nodiscard]] std::expected<std::vector<Contact>, StoreError> contacts(const Store& store,
                                                                       contracts::LocalId addressbook,
                                                                       std::uint32_t offset,
                                                                       std::uint32_t limit);

// Writes an event of a Local Folders calendar, found by (calendar, uid, recurrence id). With
// `keep_existing` an event already there is kept and answered as Existing. `expected_id` names the event
// the caller edits: the UID must lead to it (Conflict event_uid_mismatch otherwise, also when nothing is
// found). A new event takes its id from the event sequence, never a spent one. Forbidden when the
// calendar is read-only or its account is not the one `calendar` names; Unsupported
// remote_calendar_writes for a server account's calendar.
[[nodiscard]] std::expected<SaveOutcome, StoreError> save_event(
    const Store& store, const contracts::Calendar& calendar, const EventInput& input, std::string_view ical,
    std::optional<contracts::LocalId> expected_id, bool keep_existing);

// As save_event for a contact of any address book, found by (address book, uid). The row's server id
// becomes its own id at every save.
[[nodiscard]] std::expected<SaveOutcome, StoreError> save_contact(
    const Store& store, const records::AddressBookRecord& addressbook, const ContactInput& card,
    std::string_view vcard, std::optional<contracts::LocalId> expected_id, bool keep_existing);

// Deletes a Local Folders event at once; for a server account (`durable` set, a workspace, Exchange or
// Gmail calendar) the row stays and the deletion is queued for the server (collaboration.hpp), so the
// event keeps its server identity until the server confirms. `expected_blob` is the text the caller
// last read: another one means it changed meanwhile. `notify_attendees` asks the server to send
// cancellations, which only servers with scheduling can.
[[nodiscard]] std::expected<void, StoreError> delete_event(
    const Store& store, contracts::LocalId id, std::optional<contracts::Fingerprint> expected_blob,
    bool durable, bool notify_attendees);

// NotFound without a row.
[[nodiscard]] std::expected<void, StoreError> delete_contact(const Store& store, contracts::LocalId id);

// Inside the caller's transaction: writes the content and text reference of event `id` (the old
// reference is the caller's to release). An indexed event becomes stale; a missing server id becomes
// the event's own id, an existing one stays.
[[nodiscard]] std::expected<void, StoreError> update_event_content(sqlite::Connection& connection,
                                                                   contracts::LocalId id,
                                                                   const contracts::Fingerprint& fingerprint,
                                                                   const EventInput& input);

// Inside the caller's transaction: the account of a calendar the caller may write. NotFound without
// the calendar; Forbidden when it is read-only; Unsupported remote_calendar_writes unless it belongs to
// Local Folders, or `durable` is set and it belongs to a workspace, Exchange or Gmail account (whose
// changes reach the server through the collaboration queue).
[[nodiscard]] std::expected<contracts::LocalId, StoreError> calendar_write_account(
    sqlite::Connection& connection, contracts::LocalId calendar, bool durable);

}  // namespace quorvane::store::collections
