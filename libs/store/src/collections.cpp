// Event and contact rows: the two row readers and the reads of one item or a page.

#include <quorvane/store/collections.hpp>

#include <quorvane/store/message_rows.hpp>
#include <quorvane/store/records/calendar.hpp>
#include <quorvane/store/records/conventions.hpp>
#include <quorvane/store/row_readers.hpp>
#include <quorvane/store/statements.hpp>

#include <algorithm>
#include <utility>

namespace quorvane::store::collections {

namespace {

// A column read by name, converted by `read(row, index)`.
template <class Read>
auto column_by_name(const sqlite::Statement& row, std::string_view name, Read read)
    -> decltype(read(row, 0)) {
    auto index = row.column_index(name);
    if (!index) return std::unexpected(std::move(index.error()));
    return read(row, *index);
}

template <class T>
std::expected<T, sqlite::Error> named_value(const sqlite::Statement& row, std::string_view name) {
    return row.get<T>(name);
}

// A JSON column through the stored codec of T; NULL is no value.
template <class T>
std::expected<std::optional<T>, sqlite::Error> stored_json_column(const sqlite::Statement& row,
                                                                  std::string_view name) {
    auto index = row.column_index(name);
    if (!index) return std::unexpected(std::move(index.error()));
    auto text = row.get<std::optional<std::string>>(*index);
    if (!text) return std::unexpected(std::move(text.error()));
    if (!*text) return std::optional<T>();
    auto value = records::from_json<T>(**text);
    if (!value) return std::unexpected(sqlite::Statement::conversion_error(*index, value.error().message));
    return std::optional<T>(std::move(*value));
}

template <class T>
std::expected<std::vector<T>, sqlite::Error> stored_json_list(const sqlite::Statement& row,
                                                              std::string_view name) {
    auto list = stored_json_column<std::vector<T>>(row, name);
    if (!list) return std::unexpected(std::move(list.error()));
    return list->value_or(std::vector<T>{});
}

std::expected<std::optional<text::Instant>, sqlite::Error> optional_unix_instant(const sqlite::Statement& row,
                                                                                 int index) {
    if (row.column_type(index) == sqlite::ValueType::null) return std::optional<text::Instant>();
    auto instant = message_rows::instant_column(row, index);
    if (!instant) return std::unexpected(std::move(instant.error()));
    return std::optional<text::Instant>(*instant);
}

// The row's server reference: a missing server id is the item's own id in decimal text.
std::expected<contracts::RemoteRef, sqlite::Error> item_remote(const sqlite::Statement& row,
                                                               contracts::LocalId id,
                                                               contracts::LocalId account) {
    auto remote_id = named_value<std::optional<std::string>>(row, "remote_id");
    if (!remote_id) return std::unexpected(std::move(remote_id.error()));
    auto remote_rev = named_value<std::optional<std::string>>(row, "remote_rev");
    if (!remote_rev) return std::unexpected(std::move(remote_rev.error()));
    return contracts::RemoteRef{account, remote_id->value_or(id.to_string()), std::move(*remote_rev)};
}

// What every event and contact row starts with: its id, its collection, its server reference, its UID
// and the digest of its text.
struct ItemHead {
    contracts::LocalId id;
    contracts::LocalId collection;
    contracts::RemoteRef remote;
    std::string uid;
    contracts::Fingerprint text;
};

std::expected<ItemHead, sqlite::Error> item_head(const sqlite::Statement& row,
                                                 std::string_view collection_column,
                                                 std::string_view text_column) {
    auto id = column_by_name(row, "id", local_id);
    if (!id) return std::unexpected(std::move(id.error()));
    auto collection = column_by_name(row, collection_column, local_id);
    if (!collection) return std::unexpected(std::move(collection.error()));
    auto account = column_by_name(row, "account_id", local_id);
    if (!account) return std::unexpected(std::move(account.error()));
    auto remote = item_remote(row, *id, *account);
    if (!remote) return std::unexpected(std::move(remote.error()));
    auto uid = named_value<std::string>(row, "uid");
    if (!uid) return std::unexpected(std::move(uid.error()));
    auto text = column_by_name(row, text_column, fingerprint);
    if (!text) return std::unexpected(std::move(text.error()));
    return ItemHead{*id, *collection, std::move(*remote), std::move(*uid), *text};
}

std::uint32_t page_limit(std::uint32_t limit) {
    return std::min(limit, max_page_rows);
}

}  // namespace

std::expected<contracts::Event, sqlite::Error> event_from_row(const sqlite::Statement& row) {
    auto head = item_head(row, "calendar_id", "ical_blob_hash");
    if (!head) return std::unexpected(std::move(head.error()));
    contracts::Event event{.id = head->id,
                           .calendar_id = head->collection,
                           .remote = std::move(head->remote),
                           .uid = std::move(head->uid),
                           .ical_blob_ref = head->text};
    for (auto [name, field] : {std::pair{"title", &contracts::Event::title},
                               std::pair{"description", &contracts::Event::description},
                               std::pair{"location", &contracts::Event::location}}) {
        auto text = named_value<std::optional<std::string>>(row, name);
        if (!text) return std::unexpected(std::move(text.error()));
        event.*field = text->value_or(std::string());
    }
    auto start = column_by_name(row, "start_utc", message_rows::instant_column);
    if (!start) return std::unexpected(std::move(start.error()));
    event.start = *start;
    auto end = column_by_name(row, "end_utc", message_rows::instant_column);
    if (!end) return std::unexpected(std::move(end.error()));
    event.end = *end;
    auto all_day = named_value<bool>(row, "all_day");
    if (!all_day) return std::unexpected(std::move(all_day.error()));
    event.all_day = *all_day;
    auto tz = named_value<std::optional<std::string>>(row, "tz");
    if (!tz) return std::unexpected(std::move(tz.error()));
    event.tz = std::move(*tz);
    auto rrule = named_value<std::optional<std::string>>(row, "rrule");
    if (!rrule) return std::unexpected(std::move(rrule.error()));
    auto rdates = stored_json_list<text::Instant>(row, "rdates_json");
    if (!rdates) return std::unexpected(std::move(rdates.error()));
    auto exdates = stored_json_list<text::Instant>(row, "exdates_json");
    if (!exdates) return std::unexpected(std::move(exdates.error()));
    if (*rrule || !rdates->empty() || !exdates->empty()) {
        event.recurrence = contracts::Recurrence{
            .rrule = std::move(*rrule), .rdates = std::move(*rdates), .exdates = std::move(*exdates)};
    }
    auto recurrence_id = named_value<std::optional<std::string>>(row, "recurrence_id");
    if (!recurrence_id) return std::unexpected(std::move(recurrence_id.error()));
    event.recurrence_id = std::move(*recurrence_id);
    auto master = column_by_name(row, "master_id", optional_local_id);
    if (!master) return std::unexpected(std::move(master.error()));
    event.master_id = *master;
    auto organizer = stored_json_column<contracts::Address>(row, "organizer_json");
    if (!organizer) return std::unexpected(std::move(organizer.error()));
    event.organizer = std::move(*organizer);
    auto attendees = stored_json_list<contracts::Attendee>(row, "attendees_json");
    if (!attendees) return std::unexpected(std::move(attendees.error()));
    event.attendees = std::move(*attendees);
    auto partstat = stored_json_column<contracts::ParticipationStatus>(row, "my_partstat");
    if (!partstat) return std::unexpected(std::move(partstat.error()));
    event.my_partstat = *partstat;
    auto reminders = stored_json_list<contracts::Reminder>(row, "reminders_json");
    if (!reminders) return std::unexpected(std::move(reminders.error()));
    event.reminders = std::move(*reminders);
    auto status = stored_json_column<contracts::EventStatus>(row, "status");
    if (!status) return std::unexpected(std::move(status.error()));
    event.status = status->value_or(contracts::EventStatus::Confirmed);
    auto transparency = stored_json_column<contracts::Transparency>(row, "transparency");
    if (!transparency) return std::unexpected(std::move(transparency.error()));
    event.transparency = transparency->value_or(contracts::Transparency::Busy);
    auto meet = stored_json_column<contracts::MeetLink>(row, "meet_json");
    if (!meet) return std::unexpected(std::move(meet.error()));
    event.meet = std::move(*meet);
    auto attachments = stored_json_list<contracts::AttachmentMeta>(row, "attachments_json");
    if (!attachments) return std::unexpected(std::move(attachments.error()));
    event.attachments = std::move(*attachments);
    event.etag = event.remote.remote_rev;
    auto index_state_at = row.column_index("os_index_state");
    if (!index_state_at) return std::unexpected(std::move(index_state_at.error()));
    auto index_state = row.get<std::optional<std::string>>(*index_state_at);
    if (!index_state) return std::unexpected(std::move(index_state.error()));
    if (*index_state) {
        auto state = records::enum_from_bare_name<contracts::OsIndexState>(**index_state);
        if (!state)
            return std::unexpected(
                sqlite::Statement::conversion_error(*index_state_at, state.error().message));
        event.os_index_state = *state;
    }
    auto indexed_at = column_by_name(row, "os_index_at", optional_unix_instant);
    if (!indexed_at) return std::unexpected(std::move(indexed_at.error()));
    event.os_index_at = *indexed_at;
    return event;
}

std::expected<Contact, sqlite::Error> contact_from_row(const sqlite::Statement& row) {
    auto head = item_head(row, "addressbook_id", "vcard_blob_hash");
    if (!head) return std::unexpected(std::move(head.error()));
    Contact contact{.id = head->id,
                    .addressbook_id = head->collection,
                    .remote = std::move(head->remote),
                    .uid = std::move(head->uid),
                    .vcard_blob_ref = head->text};
    for (auto [name, field] :
         {std::pair{"display_name", &Contact::display_name}, std::pair{"given", &Contact::given},
          std::pair{"family", &Contact::family}, std::pair{"org", &Contact::org},
          std::pair{"title", &Contact::title}, std::pair{"notes", &Contact::notes}}) {
        auto text = named_value<std::optional<std::string>>(row, name);
        if (!text) return std::unexpected(std::move(text.error()));
        contact.*field = std::move(*text);
    }
    for (auto [name, field] :
         {std::pair{"emails_json", &Contact::emails}, std::pair{"phones_json", &Contact::phones},
          std::pair{"addresses_json", &Contact::addresses}}) {
        auto list = stored_json_list<records::Labelled>(row, name);
        if (!list) return std::unexpected(std::move(list.error()));
        contact.*field = std::move(*list);
    }
    auto photo = column_by_name(row, "photo_blob_hash", optional_fingerprint);
    if (!photo) return std::unexpected(std::move(photo.error()));
    contact.photo_blob_ref = *photo;
    contact.etag = contact.remote.remote_rev;
    return contact;
}

std::expected<contracts::Event, StoreError> event(const Store& store, contracts::LocalId id) {
    auto connection = store.read_connection();
    if (!connection) return std::unexpected(std::move(connection.error()));
    return load_event(**connection, id, event_from_row);
}

std::expected<std::vector<contracts::Event>, StoreError> events(const Store& store,
                                                                contracts::LocalId calendar,
                                                                const contracts::DateRange& range,
                                                                std::uint32_t offset, std::uint32_t limit) {
    auto connection = store.read_connection();
    if (!connection) return std::unexpected(std::move(connection.error()));
    // A series master is returned whatever its dates: only the caller's expansion knows its occurrences.
    auto select = statements::prepare(
        **connection,
        "SELECT events.*,calendars.account_id FROM events JOIN calendars ON calendars.id=events.calendar_id "
        "WHERE NOT EXISTS(SELECT 1 FROM settings WHERE "
        "key='internal.account_removal.'||calendars.account_id) "
        "AND calendar_id=?1 AND (rrule IS NOT NULL OR (start_utc<?3 AND end_utc>=?2)) ORDER BY start_utc,id "
        "LIMIT ?4 OFFSET ?5",
        calendar, range.start.unix_seconds(), range.end.unix_seconds(),
        static_cast<std::int64_t>(page_limit(limit)), static_cast<std::int64_t>(offset));
    if (!select) return std::unexpected(StoreError(std::move(select.error())));
    auto rows = read_rows(*select, event_from_row);
    if (!rows) return std::unexpected(StoreError(std::move(rows.error())));
    return std::move(*rows);
}

std::expected<Contact, StoreError> contact(const Store& store, contracts::LocalId id) {
    auto connection = store.read_connection();
    if (!connection) return std::unexpected(std::move(connection.error()));
    return statements::query_record(
        **connection,
        "SELECT contacts.*,addressbooks.account_id FROM contacts JOIN addressbooks ON "
        "addressbooks.id=contacts.addressbook_id WHERE contacts.id=?1",
        contact_from_row, id);
}

std::expected<std::vector<Contact>, StoreError> contacts(const Store& store, contracts::LocalId addressbook,
                                                         std::uint32_t offset, std::uint32_t limit) {
    auto connection = store.read_connection();
    if (!connection) return std::unexpected(std::move(connection.error()));
    auto select = statements::prepare(
        **connection,
        "SELECT contacts.*,addressbooks.account_id FROM contacts JOIN addressbooks ON "
        "addressbooks.id=contacts.addressbook_id WHERE addressbook_id=?1 ORDER BY display_name,id LIMIT ?2 "
        "OFFSET ?3",
        addressbook, static_cast<std::int64_t>(page_limit(limit)), static_cast<std::int64_t>(offset));
    if (!select) return std::unexpected(StoreError(std::move(select.error())));
    auto rows = read_rows(*select, contact_from_row);
    if (!rows) return std::unexpected(StoreError(std::move(rows.error())));
    return std::move(*rows);
}

}  // namespace quorvane::store::collections
