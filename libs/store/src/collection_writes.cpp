// Saving and deleting events and contacts, and the two steps other modules run inside their own
// transactions: the event content update and the calendar write-permission check.

#include <quorvane/store/collections.hpp>

#include <quorvane/store/blob.hpp>
#include <quorvane/store/collaboration.hpp>
#include <quorvane/store/local_ids.hpp>
#include <quorvane/store/records/conventions.hpp>
#include <quorvane/store/row_readers.hpp>
#include <quorvane/store/statements.hpp>

#include "outbound_steps.hpp"

#include <tuple>
#include <utility>

namespace quorvane::store::collections {

namespace {

using statements::absent_when_no_row;

std::int64_t whole_seconds(const text::Instant& instant) {
    return instant.unix_seconds();
}

SaveOutcome outcome_of(SaveKind kind, contracts::LocalId account, contracts::LocalId item) {
    return SaveOutcome{.kind = kind, .item = contracts::RemoteRef{account, item.to_string(), std::nullopt}};
}

// Where a save writes, decided from the row its identity found (id and text reference): `keep` when the
// caller keeps an existing item, the found row (whose old text reference is given back), or no row for a
// new item. `mismatch` is the Conflict text for an `expected_id` the identity does not lead to.
struct SaveTarget {
    bool keep = false;
    std::optional<contracts::LocalId> row;
};

std::expected<SaveTarget, StoreError> save_target(
    sqlite::Connection& connection, const std::optional<std::tuple<std::int64_t, sqlite::Bytes>>& found,
    std::optional<contracts::LocalId> expected_id, bool keep_existing, std::string_view mismatch) {
    if (!found) {
        if (expected_id) return std::unexpected(StoreError::conflict(mismatch));
        return SaveTarget{};
    }
    const auto& [found_id, found_text] = *found;
    auto existing = positive_local_id(found_id);
    if (!existing) return std::unexpected(std::move(existing.error()));
    if (keep_existing) return SaveTarget{.keep = true, .row = *existing};
    if (expected_id && *expected_id != *existing) return std::unexpected(StoreError::conflict(mismatch));
    auto released = blobs::release_blob_ref(connection, found_text);
    if (!released) return std::unexpected(std::move(released.error()));
    return SaveTarget{.row = *existing};
}

std::expected<void, StoreError> update_contact_content(sqlite::Connection& connection, contracts::LocalId id,
                                                       const contracts::Fingerprint& blob,
                                                       const ContactInput& card) {
    auto updated = statements::execute(
        connection,
        "UPDATE contacts SET "
        "remote_id=?1,vcard_blob_hash=?2,display_name=?3,given=?4,family=?5,org=?6,title=?7,"
        "emails_json=?8,phones_json=?9,addresses_json=?10,notes=?11 WHERE id=?12",
        id.to_string(), blob, card.display_name, card.given, card.family, card.org, card.title,
        records::to_json(card.emails), records::to_json(card.phones), records::to_json(card.addresses),
        card.notes, id);
    if (!updated) return std::unexpected(StoreError(std::move(updated.error())));
    return {};
}

// The reference put_blob took for a save goes back when the row did not take it: the save failed or
// kept the existing item. A failing release replaces the result, so the caller learns of it.
template <class T>
std::expected<T, StoreError> give_back_unless_taken(const Store& store, const contracts::Fingerprint& blob,
                                                    std::expected<T, StoreError> result, bool taken) {
    if (result && taken) return result;
    if (auto released = blobs::release_blob(store, blob); !released) return std::unexpected(released.error());
    return result;
}

}  // namespace

std::expected<void, StoreError> update_event_content(sqlite::Connection& connection, contracts::LocalId id,
                                                     const contracts::Fingerprint& fingerprint,
                                                     const EventInput& input) {
    auto updated = statements::execute(
        connection,
        "UPDATE events SET os_index_state=CASE WHEN os_index_state='indexed' THEN 'stale' ELSE "
        "os_index_state "
        "END,remote_id=coalesce(remote_id,?1),ical_blob_hash=?2,title=?3,description=?4,location=?5,"
        "start_utc=?6,end_utc=?7,all_day=?8,tz=?9,rrule=?10 WHERE id=?11",
        id.to_string(), fingerprint, input.title, input.description, input.location,
        whole_seconds(input.start), whole_seconds(input.end), static_cast<std::int64_t>(input.all_day),
        input.tz, input.rrule, id);
    if (!updated) return std::unexpected(StoreError(std::move(updated.error())));
    return {};
}

std::expected<contracts::LocalId, StoreError> calendar_write_account(sqlite::Connection& connection,
                                                                     contracts::LocalId calendar,
                                                                     bool durable) {
    auto row = absent_when_no_row(statements::query_row<std::int64_t, bool, bool>(
        connection,
        "SELECT c.account_id,(a.kind='local' OR (?2 AND a.kind IN ('vantrel','ews','gmail'))),c.can_write "
        "FROM "
        "calendars c JOIN accounts a ON a.id=c.account_id WHERE c.id=?1",
        calendar, static_cast<std::int64_t>(durable)));
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return std::unexpected(StoreError::not_found());
    const auto& [account, kind_allowed, can_write] = **row;
    if (!can_write) return std::unexpected(StoreError(StoreError::Forbidden{}));
    if (!kind_allowed) return std::unexpected(StoreError(StoreError::Unsupported{remote_calendar_writes}));
    return positive_local_id(account);
}

std::expected<SaveOutcome, StoreError> save_event(const Store& store, const contracts::Calendar& calendar,
                                                  const EventInput& input, std::string_view ical,
                                                  std::optional<contracts::LocalId> expected_id,
                                                  bool keep_existing) {
    auto blob = blobs::put_blob(store, ical);
    if (!blob) return std::unexpected(std::move(blob.error()));
    const auto fingerprint = *blob;
    auto saved = store.write([&](sqlite::Connection& connection)
                                 -> std::expected<Written<SaveOutcome>, StoreError> {
        auto account = calendar_write_account(connection, calendar.id, false);
        if (!account) return std::unexpected(std::move(account.error()));
        if (*account != calendar.account_id) return std::unexpected(StoreError(StoreError::Forbidden{}));
        auto found = absent_when_no_row(statements::query_row<std::int64_t, sqlite::Bytes>(
            connection,
            "SELECT id,ical_blob_hash FROM events WHERE calendar_id=?1 AND uid=?2 AND recurrence_id IS ?3",
            calendar.id, input.uid, input.recurrence_id));
        if (!found) return std::unexpected(std::move(found.error()));
        auto decided = save_target(connection, *found, expected_id, keep_existing, event_uid_mismatch);
        if (!decided) return std::unexpected(std::move(decided.error()));
        if (decided->keep)
            return Written<SaveOutcome>{.value = outcome_of(SaveKind::Existing, *account, *decided->row),
                                        .changes = {}};
        auto target = decided->row;
        if (!target) {
            auto next = ids::next_local_id(connection, ids::LocalIdSequence::Event);
            if (!next) return std::unexpected(std::move(next.error()));
            auto inserted =
                statements::execute(connection,
                                    "INSERT INTO events(id,calendar_id,uid,recurrence_id,start_utc,end_utc) "
                                    "VALUES(?1,?2,?3,?4,?5,?6)",
                                    *next, calendar.id, input.uid, input.recurrence_id,
                                    whole_seconds(input.start), whole_seconds(input.end));
            if (!inserted) return std::unexpected(StoreError(std::move(inserted.error())));
            target = *next;
        }
        if (auto written = update_event_content(connection, *target, fingerprint, input); !written)
            return std::unexpected(std::move(written.error()));
        return Written<SaveOutcome>{
            .value = outcome_of(SaveKind::Saved, *account, *target),
            .changes = {outbound::detail::change_of(ChangeArea::Events, ChangeAction::Stored, *account,
                                                    std::nullopt, {*target})}};
    });
    const bool taken = saved && saved->kind == SaveKind::Saved;
    return give_back_unless_taken(store, fingerprint, std::move(saved), taken);
}

std::expected<SaveOutcome, StoreError> save_contact(const Store& store,
                                                    const records::AddressBookRecord& addressbook,
                                                    const ContactInput& card, std::string_view vcard,
                                                    std::optional<contracts::LocalId> expected_id,
                                                    bool keep_existing) {
    auto blob = blobs::put_blob(store, vcard);
    if (!blob) return std::unexpected(std::move(blob.error()));
    const auto fingerprint = *blob;
    const auto account = addressbook.account_id;
    auto saved =
        store.write([&](sqlite::Connection& connection) -> std::expected<Written<SaveOutcome>, StoreError> {
            auto found = absent_when_no_row(statements::query_row<std::int64_t, sqlite::Bytes>(
                connection, "SELECT id,vcard_blob_hash FROM contacts WHERE addressbook_id=?1 AND uid=?2",
                addressbook.id, card.uid));
            if (!found) return std::unexpected(std::move(found.error()));
            auto decided = save_target(connection, *found, expected_id, keep_existing, contact_uid_mismatch);
            if (!decided) return std::unexpected(std::move(decided.error()));
            if (decided->keep)
                return Written<SaveOutcome>{.value = outcome_of(SaveKind::Existing, account, *decided->row),
                                            .changes = {}};
            auto target = decided->row;
            if (!target) {
                // The contact's id is its server id in Local Folders, so it comes from the contact sequence
                // like every other local id and is never handed out twice.
                auto next = ids::next_local_id(connection, ids::LocalIdSequence::Contact);
                if (!next) return std::unexpected(std::move(next.error()));
                auto inserted = statements::execute(
                    connection, "INSERT INTO contacts(id,addressbook_id,uid) VALUES(?1,?2,?3)", *next,
                    addressbook.id, card.uid);
                if (!inserted) return std::unexpected(StoreError(std::move(inserted.error())));
                target = *next;
            }
            if (auto written = update_contact_content(connection, *target, fingerprint, card); !written)
                return std::unexpected(std::move(written.error()));
            return Written<SaveOutcome>{
                .value = outcome_of(SaveKind::Saved, account, *target),
                .changes = {outbound::detail::change_of(ChangeArea::Contacts, ChangeAction::Stored, account,
                                                        std::nullopt, {*target})}};
        });
    const bool taken = saved && saved->kind == SaveKind::Saved;
    return give_back_unless_taken(store, fingerprint, std::move(saved), taken);
}

std::expected<void, StoreError> delete_event(const Store& store, contracts::LocalId id,
                                             std::optional<contracts::Fingerprint> expected_blob,
                                             bool durable, bool notify_attendees) {
    auto deleted = store.write([&](sqlite::Connection& connection)
                                   -> std::expected<Written<bool>, StoreError> {
        auto event = load_event(connection, id, event_from_row);
        if (!event) return std::unexpected(std::move(event.error()));
        if (auto writable = calendar_write_account(connection, event->calendar_id, durable); !writable)
            return std::unexpected(std::move(writable.error()));
        if (auto editable = collaboration::ensure_event_editable(connection, id); !editable)
            return std::unexpected(std::move(editable.error()));
        const bool split_member = event->recurrence_id.has_value() || event->master_id.has_value();
        if (expected_blob) {
            if (*expected_blob != event->ical_blob_ref)
                return std::unexpected(StoreError::conflict(event_changed_elsewhere));
            auto split = statements::query_row<bool>(
                connection,
                "SELECT EXISTS(SELECT 1 FROM events WHERE (calendar_id=?1 AND uid=?2 AND id<>?3 AND (?4 OR "
                "recurrence_id IS NOT NULL OR master_id IS NOT NULL)) OR master_id=?3)",
                event->calendar_id, event->uid, id, static_cast<std::int64_t>(split_member));
            if (!split) return std::unexpected(StoreError(std::move(split.error())));
            if (std::get<0>(*split))
                return std::unexpected(StoreError(StoreError::Unsupported{editing_split_series}));
        } else {
            auto overrides = event_has_exceptions(connection, id);
            if (!overrides) return std::unexpected(std::move(overrides.error()));
            if (*overrides)
                return std::unexpected(StoreError(StoreError::Unsupported{deleting_split_series}));
        }
        // The id being deleted must never be handed out again.
        if (auto pinned = ids::reserve_local_ids(connection, ids::LocalIdSequence::Event, 0); !pinned)
            return std::unexpected(std::move(pinned.error()));
        const auto account = event->remote.account_id;
        auto remote = account_is_remote(connection, account);
        if (!remote) return std::unexpected(std::move(remote.error()));
        if (notify_attendees) {
            auto cancels = server_sends_cancellations(connection, account);
            if (!cancels) return std::unexpected(std::move(cancels.error()));
            if (!*cancels)
                return std::unexpected(StoreError(StoreError::Unsupported{cancellation_notifications}));
        }
        if (*remote) {
            if (auto queued =
                    collaboration::queue_delete_event(connection, id, event->ical_blob_ref, notify_attendees);
                !queued)
                return std::unexpected(std::move(queued.error()));
        } else {
            auto removed = statements::execute(connection, "DELETE FROM events WHERE id=?1", id);
            if (!removed) return std::unexpected(StoreError(std::move(removed.error())));
            if (auto released = outbound::detail::release_exactly_one(connection, event->ical_blob_ref,
                                                                      event_blob_not_retained);
                !released)
                return std::unexpected(std::move(released.error()));
        }
        return Written<bool>{.value = true,
                             .changes = {outbound::detail::change_of(
                                 ChangeArea::Events, ChangeAction::Removed, account, std::nullopt, {id})}};
    });
    if (!deleted) return std::unexpected(std::move(deleted.error()));
    return {};
}

std::expected<void, StoreError> delete_contact(const Store& store, contracts::LocalId id) {
    auto deleted =
        store.write([&](sqlite::Connection& connection) -> std::expected<Written<bool>, StoreError> {
            auto found = statements::query_record(
                connection,
                "SELECT contacts.*,addressbooks.account_id FROM contacts JOIN addressbooks ON "
                "addressbooks.id=contacts.addressbook_id WHERE contacts.id=?1",
                contact_from_row, id);
            if (!found) return std::unexpected(std::move(found.error()));
            auto removed = statements::execute(connection, "DELETE FROM contacts WHERE id=?1", id);
            if (!removed) return std::unexpected(StoreError(std::move(removed.error())));
            if (*removed == 0) return std::unexpected(StoreError::not_found());
            if (auto released = blobs::release_blob_ref(connection, found->vcard_blob_ref.bytes); !released)
                return std::unexpected(std::move(released.error()));
            return Written<bool>{
                .value = true,
                .changes = {outbound::detail::change_of(ChangeArea::Contacts, ChangeAction::Removed,
                                                        found->remote.account_id, std::nullopt, {id})}};
        });
    if (!deleted) return std::unexpected(std::move(deleted.error()));
    return {};
}

}  // namespace quorvane::store::collections
