#pragma once
// The three item families of the collaboration queue and the inbound synchronisation, with their fixed
// table and column names. Statements that differ only by family are filled from these constants, never
// from input.

#include <quorvane/store/change.hpp>
#include <quorvane/store/local_ids.hpp>
#include <quorvane/store/records/collaboration.hpp>
#include <quorvane/store/records/enumerations.hpp>

#include <string_view>

namespace quorvane::store::collaboration::detail {

struct Family {
    std::string_view item_table;
    std::string_view collection_table;
    std::string_view link_column;
    std::string_view body_column;
    ids::LocalIdSequence collection_sequence;
    ids::LocalIdSequence item_sequence;
    records::LocalOpKind upsert_kind;
    records::LocalOpKind delete_kind;
    ChangeArea area;
};

using Sequence = ids::LocalIdSequence;
using Kind = records::LocalOpKind;

// Events: the one family whose bodies the caller parses before an apply.
inline constexpr Family event_family{"events",          "calendars",        "calendar_id",
                                     "ical_blob_hash",  Sequence::Calendar, Sequence::Event,
                                     Kind::UpsertEvent, Kind::DeleteEvent,  ChangeArea::Events};
// Contacts: the store gives a deleted row's text reference back itself.
inline constexpr Family contact_family{"contacts",          "addressbooks",        "addressbook_id",
                                       "vcard_blob_hash",   Sequence::Addressbook, Sequence::Contact,
                                       Kind::UpsertContact, Kind::DeleteContact,   ChangeArea::Contacts};
// Tasks: the delete trigger of `tasks` gives a deleted row's text reference back.
inline constexpr Family task_family{"tasks",           "task_lists",       "list_id",
                                    "vtodo_blob_hash", Sequence::Tasklist, Sequence::Task,
                                    Kind::UpsertTask,  Kind::DeleteTask,   ChangeArea::Tasks};

// `events` selects events, else `tasks` selects tasks, else contacts.
[[nodiscard]] inline const Family& family_of(bool events, bool tasks) {
    if (events) return event_family;
    if (tasks) return task_family;
    return contact_family;
}

[[nodiscard]] inline const Family& family_of(const records::CollaborationOperation& operation) {
    return family_of(operation.events, operation.tasks);
}

}  // namespace quorvane::store::collaboration::detail
