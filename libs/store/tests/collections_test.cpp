#include <quorvane/store/address_books.hpp>
#include <quorvane/store/calendars.hpp>
#include <quorvane/store/collections.hpp>

#include "collaboration_fixture.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvane::store::testing {
namespace {

text::Instant at(std::int64_t seconds) {
    return *text::Instant::from_unix(seconds);
}

collections::EventInput event_input(std::string uid, std::int64_t start = 1000, std::int64_t end = 2000) {
    return collections::EventInput{
        .uid = std::move(uid), .title = "Standup", .start = at(start), .end = at(end)};
}

std::string ical_of(std::string_view uid, std::string_view extra = "") {
    return "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:" + std::string(uid) + "\r\n" + std::string(extra) +
           "END:VEVENT\r\nEND:VCALENDAR\r\n";
}

class CollectionsTest : public CollaborationTest {
  public:
    contracts::Calendar calendar(std::int64_t id) {
        auto listed = calendars::calendars(store(), testing::id(id / 10 == 1 ? local : id / 10));
        EXPECT_TRUE(listed) << listed.error().diagnostic();
        for (auto& c : *listed)
            if (c.id.value() == id) return c;
        ADD_FAILURE() << "no calendar " << id;
        return listed->front();
    }

    collections::SaveOutcome save(std::int64_t cal, const collections::EventInput& input,
                                  std::string_view text, std::optional<std::int64_t> expected = std::nullopt,
                                  bool keep = false) {
        std::optional<contracts::LocalId> expected_id;
        if (expected) expected_id = id(*expected);
        auto saved = collections::save_event(store(), calendar(cal), input, text, expected_id, keep);
        EXPECT_TRUE(saved) << saved.error().diagnostic();
        return saved.value_or(
            collections::SaveOutcome{.item = contracts::RemoteRef{id(1), "", std::nullopt}});
    }

    std::string refcount(const contracts::Fingerprint& blob) {
        return query("SELECT refcount FROM blobs WHERE hash=x'" + blob.hex() + "'");
    }
};

TEST_F(CollectionsTest, SavedEventReadsBackAndAResaveMovesItsReferenceAndStalesTheIndex) {
    auto changes = store().subscribe_changes();
    const auto saved = save(10, event_input("u1"), ical_of("u1"));
    EXPECT_EQ(saved.kind, collections::SaveKind::Saved);
    const auto event_id = contracts::LocalId::parse(saved.item.remote_id);
    ASSERT_TRUE(event_id);
    EXPECT_EQ(saved.item, (contracts::RemoteRef{id(local), event_id->to_string(), std::nullopt}));
    auto notice = changes.try_recv();
    ASSERT_TRUE(notice);
    EXPECT_EQ(notice->area, ChangeArea::Events);
    EXPECT_EQ(notice->action, ChangeAction::Stored);
    EXPECT_EQ(notice->account_id, id(local));
    EXPECT_EQ(notice->ids, std::vector{*event_id});

    auto event = collections::event(store(), *event_id);
    ASSERT_TRUE(event) << event.error().diagnostic();
    EXPECT_EQ(event->uid, "u1");
    EXPECT_EQ(event->title, "Standup");
    EXPECT_EQ(event->description, "");
    EXPECT_EQ(event->remote.remote_id, event_id->to_string());
    EXPECT_EQ(event->status, contracts::EventStatus::Confirmed);
    EXPECT_EQ(event->transparency, contracts::Transparency::Busy);
    EXPECT_FALSE(event->recurrence);
    EXPECT_FALSE(event->os_index_state);
    const auto blob = event->ical_blob_ref;
    EXPECT_EQ(refcount(blob), "1");

    exec("UPDATE events SET os_index_state='indexed',remote_id='kept' WHERE id=" + event_id->to_string());
    const auto again = save(10, event_input("u1", 5000, 6000), ical_of("u1"), event_id->value());
    EXPECT_EQ(again.item.remote_id, event_id->to_string());
    EXPECT_EQ(refcount(blob), "1");  // one added by put_blob, one released for the old text
    EXPECT_EQ(query("SELECT os_index_state,remote_id,start_utc FROM events"), "stale|kept|5000");

    const auto other_text = save(10, event_input("u1"), ical_of("u1", "SUMMARY:x\r\n"));
    EXPECT_EQ(refcount(blob), "0");
    EXPECT_EQ(other_text.kind, collections::SaveKind::Saved);
}

TEST_F(CollectionsTest, KeepExistingWritesNothingAndAWrongExpectedIdIsAConflict) {
    const auto first = save(10, event_input("u1"), ical_of("u1"));
    const auto kept =
        save(10, event_input("u1", 9000, 9999), ical_of("u1", "SUMMARY:new\r\n"), std::nullopt, true);
    EXPECT_EQ(kept.kind, collections::SaveKind::Existing);
    EXPECT_EQ(kept.item, first.item);
    EXPECT_EQ(query("SELECT count(*),min(start_utc) FROM events"), "1|1000");
    // The new text's blob row stays at 0 until the collector takes it.
    EXPECT_EQ(query("SELECT count(*) FROM blobs WHERE refcount=0"), "1");

    for (const auto& [uid, expected] :
         std::vector<std::pair<std::string, std::int64_t>>{{"u1", 999}, {"u2", 1}}) {
        auto refused = collections::save_event(store(), calendar(10), event_input(uid), ical_of(uid),
                                               id(expected), false);
        EXPECT_EQ(result_text(refused), "Conflict(\"Event UID does not match the existing event\")") << uid;
    }
    // Another recurrence id is another event.
    auto instance = event_input("u1");
    instance.recurrence_id = "20260101T090000Z";
    EXPECT_NE(save(10, instance, ical_of("u1", "RECURRENCE-ID:20260101T090000Z\r\n")).item, first.item);
    EXPECT_EQ(query("SELECT count(*) FROM events"), "2");
}

TEST_F(CollectionsTest, OnlyWritableLocalCalendarsAreWrittenBySave) {
    struct Case {
        std::int64_t calendar;
        std::string outcome;
    };
    for (const auto& c :
         std::vector<Case>{{11, "Forbidden"},
                           {20, "Unsupported(\"Remote calendar writes require durable synchronization\")"},
                           {40, "Unsupported(\"Remote calendar writes require durable synchronization\")"}}) {
        auto refused = collections::save_event(store(), calendar(c.calendar), event_input("u"), ical_of("u"),
                                               std::nullopt, false);
        EXPECT_EQ(result_text(refused), c.outcome) << c.calendar;
    }
    auto foreign = calendar(10);
    foreign.account_id = id(workspace);
    EXPECT_EQ(result_text(collections::save_event(store(), foreign, event_input("u"), ical_of("u"),
                                                  std::nullopt, false)),
              "Forbidden");
    EXPECT_EQ(query("SELECT count(*) FROM events"), "0");
}

TEST_F(CollectionsTest, RangeListingKeepsMastersAndCutsAtTheRangeEdges) {
    // Range [1000, 2000): listed when start < 2000 and end >= 1000.
    struct Row {
        std::string uid;
        std::int64_t start;
        std::int64_t end;
        std::string rrule;
        bool listed;
    };
    const std::vector<Row> rows{
        {"ends-at-start", 500, 1000, "", true},
        {"starts-at-end", 2000, 2500, "", false},
        {"before", 100, 999, "", false},
        {"inside", 1200, 1300, "", true},
        {"master-long-ago", 0, 10, "FREQ=DAILY", true},
    };
    for (const auto& row : rows) {
        auto input = event_input(row.uid, row.start, row.end);
        if (!row.rrule.empty()) input.rrule = row.rrule;
        save(10, input, ical_of(row.uid));
    }
    // An RDATE-only recurrence is filtered by its own dates.
    exec("UPDATE events SET rdates_json='[\"2026-01-01T00:00:00Z\"]' WHERE uid='before';");
    auto listed = collections::events(store(), id(10), contracts::DateRange{at(1000), at(2000)}, 0, 10'000);
    ASSERT_TRUE(listed) << listed.error().diagnostic();
    std::vector<std::string> uids;
    for (const auto& e : *listed)
        uids.push_back(e.uid);
    EXPECT_EQ(uids, (std::vector<std::string>{"master-long-ago", "ends-at-start", "inside"}));
    EXPECT_TRUE(listed->front().recurrence);
    auto none = collections::events(store(), id(10), contracts::DateRange{at(0), at(99'999)}, 0, 0);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
    // An account being removed lists no events, while one event is still read.
    exec("INSERT INTO settings(key,value_json) VALUES('internal.account_removal.1','{}');");
    auto hidden = collections::events(store(), id(10), contracts::DateRange{at(0), at(99'999)}, 0, 500);
    ASSERT_TRUE(hidden);
    EXPECT_TRUE(hidden->empty());
    EXPECT_TRUE(collections::event(store(), listed->front().id));
}

TEST_F(CollectionsTest, StoredRowsThatDoNotDecodeFailTheRead) {
    struct Case {
        std::string name;
        std::string damage;
    };
    const std::vector<Case> cases{
        {"attendees not JSON", "attendees_json='[{'"},
        {"attendee of the wrong shape", "attendees_json='[1]'"},
        {"unknown status", "status='\"Maybe\"'"},
        {"status without quotes", "status='Confirmed'"},
        {"digest of 31 bytes", "ical_blob_hash=zeroblob(31)"},
        {"no digest", "ical_blob_hash=NULL"},
        {"start beyond year 9999", "start_utc=253402300800"},
        {"recurrence dates not instants", "rdates_json='[\"tomorrow\"]'"},
    };
    // Rows written straight into the table, each with one damage; row 100 stays intact. They all name one
    // text, whose count is set to match them at the end.
    const auto blob = put("BEGIN:VCALENDAR\r\nEND:VCALENDAR\r\n");
    const auto hash = "x'" + blob.hex() + "'";
    exec("INSERT INTO blobs(hash,size,stored_size,refcount,created_at) VALUES(zeroblob(31),0,0,0,0);");
    auto insert = [&](std::int64_t row) {
        const auto text = std::to_string(row);
        exec("INSERT INTO events(id,calendar_id,uid,ical_blob_hash,start_utc,end_utc) VALUES(" + text +
             ",10,'u" + text + "'," + hash + ",0,10);");
    };
    insert(100);
    ASSERT_TRUE(collections::event(store(), id(100)));
    std::int64_t row = 100;
    for (const auto& c : cases) {
        insert(++row);
        exec("UPDATE events SET " + c.damage + " WHERE id=" + std::to_string(row) + ";");
        auto read = collections::event(store(), id(row));
        EXPECT_FALSE(read) << c.name;
        if (!read) {
            EXPECT_TRUE(read.error().is<StoreError::Sql>()) << c.name << ": " << read.error().diagnostic();
        }
    }
    // One unreadable row fails the whole page.
    auto listed_events =
        collections::events(store(), id(10), contracts::DateRange{at(0), at(99'999)}, 0, 500);
    EXPECT_FALSE(listed_events);
    exec("UPDATE blobs SET refcount=1+(SELECT count(*) FROM events WHERE ical_blob_hash=" + hash +
         ") WHERE hash=" + hash + "; UPDATE blobs SET refcount=1 WHERE hash=zeroblob(31);");
    auto calendar_without_server_id = write_sql("UPDATE calendars SET remote_id=NULL WHERE id=11;");
    ASSERT_EQ(calendar_without_server_id, "");
    auto listed = calendars::calendars(store(), id(local));
    EXPECT_FALSE(listed);
    exec("UPDATE calendars SET remote_id='holidays' WHERE id=11;");
}

TEST_F(CollectionsTest, DeletedLocalEventReleasesItsTextAndItsIdIsNeverHandedOutAgain) {
    save(10, event_input("a"), ical_of("a"));
    const auto last = save(10, event_input("b"), ical_of("b"));
    const auto last_id = *contracts::LocalId::parse(last.item.remote_id);
    auto blob = collections::event(store(), last_id)->ical_blob_ref;
    ASSERT_TRUE(collections::delete_event(store(), last_id, blob, false, false));
    EXPECT_EQ(refcount(blob), "0");
    EXPECT_EQ(result_text(collections::event(store(), last_id)), "NotFound");
    const auto next = save(10, event_input("c"), ical_of("c"));
    EXPECT_GT(contracts::LocalId::parse(next.item.remote_id)->value(), last_id.value());
}

TEST_F(CollectionsTest, DeleteRefusalsLeaveTheEventInPlace) {
    const auto master = *contracts::LocalId::parse(save(10, event_input("m"), ical_of("m")).item.remote_id);
    auto instance = event_input("m");
    instance.recurrence_id = "20260102T090000Z";
    const auto override_id = *contracts::LocalId::parse(save(10, instance, ical_of("m")).item.remote_id);
    exec("UPDATE events SET master_id=" + master.to_string() + " WHERE id=" + override_id.to_string() + ";");
    const auto single = *contracts::LocalId::parse(save(10, event_input("s"), ical_of("s")).item.remote_id);
    const auto single_blob = collections::event(store(), single)->ical_blob_ref;
    const auto master_blob = collections::event(store(), master)->ical_blob_ref;
    contracts::Fingerprint other;

    struct Case {
        std::string name;
        contracts::LocalId event;
        std::optional<contracts::Fingerprint> expected_blob;
        bool notify;
        std::string outcome;
    };
    const std::vector<Case> cases{
        {"master with overrides", master, std::nullopt, false,
         "Unsupported(\"Deleting a series split across event records\")"},
        {"edited series member", master, master_blob, false,
         "Unsupported(\"Editing a series split across event records\")"},
        {"text changed meanwhile", single, other, false,
         "Conflict(\"Event changed in another editor; reload before deleting\")"},
        {"cancellations from Local Folders", single, single_blob, true,
         "Unsupported(\"Calendar cancellation notifications for this account\")"},
        {"unknown event", id(999), std::nullopt, false, "NotFound"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(result_text(collections::delete_event(store(), c.event, c.expected_blob, false, c.notify)),
                  c.outcome)
            << c.name;
    }
    exec("UPDATE blobs SET refcount=0 WHERE hash=x'" + single_blob.hex() + "';");
    EXPECT_EQ(result_text(collections::delete_event(store(), single, single_blob, false, false)),
              "Conflict(\"Event blob is not retained\")");
    exec("UPDATE blobs SET refcount=1 WHERE hash=x'" + single_blob.hex() + "';");
    EXPECT_EQ(query("SELECT count(*) FROM events"), "3");
}

TEST_F(CollectionsTest, ContactSavesReplaceTheServerIdAndDeletionReleasesTheCard) {
    auto books = records::addressbooks(store(), id(local));
    ASSERT_TRUE(books && books->size() == 1);
    collections::ContactInput card{.uid = "c1",
                                   .display_name = "Ann Example",
                                   .emails = {{.label = "work", .value = "ann@example.org"}}};
    auto saved = collections::save_contact(store(), books->front(), card,
                                           "BEGIN:VCARD\r\nFN:Ann\r\nEND:VCARD\r\n", std::nullopt, false);
    ASSERT_TRUE(saved) << saved.error().diagnostic();
    const auto contact_id = *contracts::LocalId::parse(saved->item.remote_id);
    exec("UPDATE contacts SET remote_id='elsewhere';");
    card.notes = "met at the fair";
    auto again = collections::save_contact(store(), books->front(), card,
                                           "BEGIN:VCARD\r\nFN:Ann2\r\nEND:VCARD\r\n", contact_id, false);
    ASSERT_TRUE(again) << again.error().diagnostic();
    auto read = collections::contact(store(), contact_id);
    ASSERT_TRUE(read) << read.error().diagnostic();
    EXPECT_EQ(read->remote.remote_id, contact_id.to_string());
    EXPECT_EQ(read->emails, card.emails);
    EXPECT_EQ(read->notes, card.notes);
    EXPECT_TRUE(read->phones.empty());
    EXPECT_EQ(result_text(collections::save_contact(store(), books->front(), card, "x", id(999), false)),
              "Conflict(\"Contact UID does not match the existing contact\")");
    auto page = collections::contacts(store(), books->front().id, 0, 501);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->size(), 1u);
    ASSERT_TRUE(collections::delete_contact(store(), contact_id));
    EXPECT_EQ(result_text(collections::delete_contact(store(), contact_id)), "NotFound");
}

TEST_F(CollectionsTest, LocalTaskListIsAddedOnceAndOnlyForLocalFolders) {
    for (int round = 0; round < 2; ++round) {
        auto lists = tasks::task_lists(store());
        ASSERT_TRUE(lists) << lists.error().diagnostic();
        ASSERT_EQ(lists->size(), 2u);
        EXPECT_EQ(lists->at(0).account_id, id(local));
        EXPECT_EQ(lists->at(0).remote_id, "local-tasks");
        EXPECT_EQ(lists->at(0).name, "My tasks");
        EXPECT_EQ(lists->at(0).colour, "#367ac4");
        EXPECT_TRUE(lists->at(0).can_write);
        EXPECT_EQ(lists->at(1).id, id(70));
    }
}

}  // namespace
}  // namespace quorvane::store::testing
