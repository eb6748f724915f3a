/*
 * Pins the exact JSON text of stored collaboration operations and event transfer plans, the errors
 * for damaged text, and two small mappings from those records to a kind and a state. The builders
 * event_deletion and plan_event return a fresh record on each call, so tests can change fields
 * without sharing state. A record is first written and compared byte for byte, then that same text
 * heads a table of texts to read. A table row holds a name, the text, and either the wanted value
 * or nullopt with the full error.
 */
#include "quorvane/store/records/collaboration.hpp"

#include "records_support.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace quorvane::store::records {
namespace {

using contracts::EventTransferItem;
using contracts::EventTransferPlan;
using contracts::RemoteRef;
using testing::at;
using testing::check_reads;
using testing::digest;
using testing::digest_text;
using testing::id;
using testing::ReadCase;

// The version depends on the flag: 2 when scheduling messages are to be sent, 1 otherwise. The
// values are positional and must stay in the struct's order: version, item, tasks, events,
// send_scheduling_messages, delete, collection, existing, blob.
CollaborationOperation event_deletion(bool scheduling) {
    return CollaborationOperation{static_cast<std::uint8_t>(scheduling ? 2 : 1),
                                  id(7),
                                  false,
                                  true,
                                  scheduling,
                                  true,
                                  RemoteRef{id(3), "cal", std::nullopt},
                                  RemoteRef{id(3), "e1", "r1"},
                                  digest()};
}

TEST(RecordCollaboration, OperationIsStoredInNameOrder) {
    // Keys are written sorted by name, so `blob` comes first and `version` last. An absent
    // revision is written as null, not left out.
    const std::string stored =
        R"({"blob":)" + digest_text() +
        R"(,"collection":{"account_id":"3","remote_id":"cal","remote_rev":null},"delete":true,)"
        R"("events":true,"existing":{"account_id":"3","remote_id":"e1","remote_rev":"r1"},)"
        R"("item":"7","send_scheduling_messages":true,"tasks":false,"version":2})";
    EXPECT_EQ(to_json(event_deletion(true)), stored);
    EXPECT_EQ(json::to_text(to_json_value(event_deletion(true))), stored);
    const std::string unscheduled = to_json(event_deletion(false));
    EXPECT_NE(unscheduled.find(R"("send_scheduling_messages":false,"tasks":false,"version":1})"),
              std::string::npos);

    // Both shorter texts below must read as this contact. The object leaves out `events`,
    // `send_scheduling_messages` and `existing`, which become false, false and empty; the array
    // gives them by position, in declaration order.
    CollaborationOperation contact = event_deletion(false);
    contact.events = false;
    contact.delete_item = false;
    contact.existing.reset();
    const std::string without_events =
        R"({"version":1,"item":"7","tasks":false,"delete":false,"collection":["3","cal",null],"blob":)" +
        digest_text() + "}";
    const std::string declaration_order =
        R"([1,"7",false,false,false,false,["3","cal",null],null,)" + digest_text() + "]";
    const std::string with_note = R"({"note":1})";
    // In array_ends_at_delete the three values fill version, item and tasks. Indexes 3 and 4,
    // events and send_scheduling_messages, may be absent, so the first value missed is delete at
    // index 5, and 5 is the length reported. An unknown or repeated name is refused at the closing
    // quote of its key, before its value is looked at.
    const ReadCase<CollaborationOperation> cases[] = {
        {"stored_text", stored, event_deletion(true)},
        {"events_missing_is_false", without_events, contact},
        {"array_of_nine", declaration_order, contact},
        {"unknown_member", with_note, std::nullopt,
         "unknown field `note`, expected one of `version`, `item`, `tasks`, `events`, "
         "`send_scheduling_messages`, "
         "`delete`, `collection`, `existing`, `blob` at line 1 column 7"},
        {"item_twice", R"({"item":"1","item":"2"})", std::nullopt,
         "duplicate field `item` at line 1 column 18"},
        {"array_ends_at_delete", R"([1,"7",false])", std::nullopt,
         "invalid length 5, expected struct CollaborationOperation with 9 elements at line 1 column 13"},
        {"item_as_number", R"({"item":7})", std::nullopt,
         "invalid type: integer `7`, expected a string at line 1 column 9"},
        {"missing_blob",
         R"({"version":1,"item":"7","tasks":false,"delete":true,"collection":["3","c",null]})", std::nullopt,
         "missing field `blob` at line 1 column 80"},
    };
    check_reads(cases);
}

TEST(RecordCollaboration, KindFollowsTheFlags) {
    // The tasks and events flags pick the item type, and neither of them means a contact. The
    // delete flag then picks between upsert and delete. With tasks and events both set there is no
    // kind at all, rather than a preference for one.
    const struct {
        const char* name;
        bool tasks;
        bool events;
        bool deletes;
        std::optional<LocalOpKind> want;
    } cases[] = {
        {"upsert_event", false, true, false, LocalOpKind::UpsertEvent},
        {"delete_event", false, true, true, LocalOpKind::DeleteEvent},
        {"upsert_contact", false, false, false, LocalOpKind::UpsertContact},
        {"delete_contact", false, false, true, LocalOpKind::DeleteContact},
        {"upsert_task", true, false, false, LocalOpKind::UpsertTask},
        {"delete_task", true, false, true, LocalOpKind::DeleteTask},
        {"task_and_event", true, true, false, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CollaborationOperation operation = event_deletion(false);
        operation.tasks = c.tasks;
        operation.events = c.events;
        operation.delete_item = c.deletes;
        EXPECT_EQ(collaboration_kind(operation), c.want);
    }
}

contracts::Event plan_event() {
    // These 26 positional values match the array form of an event used in the plan test, so a
    // change to the struct's members also affects the short array and the element count there.
    return contracts::Event{id(1),
                            id(2),
                            RemoteRef{id(3), "e1", std::nullopt},
                            "u1",
                            digest(),
                            "T",
                            "",
                            "",
                            at("2024-03-01T09:00:00Z"),
                            at("2024-03-01T10:00:00Z"),
                            false,
                            std::nullopt,
                            std::nullopt,
                            std::nullopt,
                            std::nullopt,
                            std::nullopt,
                            {},
                            std::nullopt,
                            {},
                            contracts::EventStatus::Confirmed,
                            contracts::Transparency::Busy,
                            std::nullopt,
                            {},
                            std::nullopt,
                            std::nullopt,
                            std::nullopt};
}

TEST(RecordCollaboration, EventTransferPlan) {
    const contracts::Calendar target{
        id(5),        id(3), "Work", "#fff", RemoteRef{id(3), "c9", std::nullopt},
        std::nullopt, false, true,   false,  std::nullopt};
    const EventTransferPlan plan{1,
                                 target,
                                 {EventTransferItem{plan_event(), contracts::TransferStep::source_deleted,
                                                    RemoteRef{id(3), "n1", "v1"}, std::nullopt, 2}}};
    const std::string event_text = to_json(plan_event());
    const std::string calendar_text =
        R"({"id":"5","account_id":"3","name":"Work","colour":"#fff","remote":{"account_id":"3","remote_id":"c9",)"
        R"("remote_rev":null},"sync_token":null,"is_default":false,"can_write":true,"is_shared":false,"owner":null})";
    // Unlike an operation, a plan is written in declaration order, not sorted: version, target,
    // sources. The item's empty error still appears as null.
    const std::string text = R"({"version":1,"target":)" + calendar_text + R"(,"sources":[{"source":)" +
                             event_text +
                             R"(,"step":"source_deleted","target":{"account_id":"3","remote_id":"n1",)"
                             R"("remote_rev":"v1"},"error":null,"attempts":2}]})";
    EXPECT_EQ(to_json(plan), text);

    // The stored event must be whole: an array of 25 values is damage, not an older layout.
    const std::string item_with_extra =
        R"({"version":1,"target":)" + calendar_text + R"(,"sources":[{"note":[1],"source":)" + event_text +
        R"(,"step":"source_deleted","target":["3","n1","v1"],"attempts":2}]})";
    const std::string top_level_extra = R"({"version":1,"owner":"x"})";
    const std::string short_event =
        R"({"version":1,"target":)" + calendar_text +
        R"(,"sources":[{"source":["1","2",["3","e1",null],"u1",)" + digest_text() +
        R"(,"T","","","2024-03-01T09:00:00Z","2024-03-01T10:00:00Z",false,null,null,)"
        R"(null,null,null,[],null,[],"Confirmed","Busy",null,[],null]}]})";
    // The event array stops after 24 values, so index 24 is the first one missing. The text ends
    // in `]}]}`, and the first of those four characters closes the event array, which makes its
    // one-based column the size minus 3.
    const std::string short_event_error =
        "invalid length 24, expected struct Event with 26 elements at line 1 column " +
        std::to_string(short_event.size() - 3);
    // Strictness depends on the level: an unknown member is refused at the top of a plan but
    // skipped inside an item, whatever its value holds. The skipping row also gives the item's
    // target as an array and omits `error`, yet equals the same plan. In array_of_two the inner
    // empty array is read as the target first, so the error names Calendar and not the plan's own
    // length.
    const ReadCase<EventTransferPlan> cases[] = {
        {"written_text", text, plan},
        {"extra_member_in_item_skipped", item_with_extra, plan},
        {"extra_top_level_member", top_level_extra, std::nullopt,
         "unknown field `owner`, expected one of `version`, `target`, `sources` at line 1 column 20"},
        {"short_event_array", short_event, std::nullopt, short_event_error},
        {"array_of_two", R"([1,[]])", std::nullopt,
         "invalid length 0, expected struct Calendar with 10 elements at line 1 column 5"},
    };
    check_reads(cases);

    const std::string items_text =
        R"([{"source":)" + event_text + R"(,"step":"sourcedeleted","attempts":0}])";
    // The find result is the zero-based start of a 13-letter word, so adding 14 gives the
    // one-based column of its closing quote.
    const std::string step_error =
        "unknown variant `sourcedeleted`, expected one of `staged`, `imported`, `verified`, "
        "`source_deleted`, "
        "`done`, `skipped` at line 1 column " +
        std::to_string(items_text.find("sourcedeleted") + 14);
    auto items = from_json<std::vector<EventTransferItem>>(items_text);
    ASSERT_FALSE(items);
    EXPECT_EQ(items.error().message, step_error);
}

TEST(RecordCollaboration, JobItemStateOfASavedPlan) {
    // The state is the name of the step until an error is recorded. The last row shows that an
    // error gives "failed" even when the step is already done.
    const struct {
        const char* name;
        contracts::TransferStep step;
        std::optional<std::string> error;
        std::string_view want;
    } cases[] = {
        {"source_deleted", contracts::TransferStep::source_deleted, std::nullopt, "source_deleted"},
        {"done", contracts::TransferStep::done, std::nullopt, "done"},
        {"error_wins_over_step", contracts::TransferStep::done, "Quota exceeded", "failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(job_item_state(EventTransferItem{plan_event(), c.step, std::nullopt, c.error, 0}), c.want);
    }
}

TEST(RecordCollaboration, ListedCollectionIds) {
    EXPECT_EQ(to_json(std::vector<std::string>{}), "[]");
    EXPECT_EQ(to_json(std::vector<std::string>{"a\"b", "c"}), R"(["a\"b","c"])");
}

}  // namespace
}  // namespace quorvane::store::records
