#include "local_fixture.hpp"

#include <quorvane/local/delta.hpp>

#include <gtest/gtest.h>

#include <thread>

namespace quorvane::local {
namespace {

using testing::LocalFolders;
using testing::outcome;

std::string event_text(std::string_view uid, std::string_view summary,
                       std::string_view start = "20240105T090000Z", std::string_view extra = "") {
    return fmt::format(
        "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Example//Test//"
        "EN\r\nBEGIN:VEVENT\r\nUID:{}\r\nDTSTAMP:20240101T000000Z\r\n"
        "DTSTART:{}\r\nDURATION:PT1H\r\nSUMMARY:{}\r\n{}END:VEVENT\r\nEND:VCALENDAR\r\n",
        uid, start, summary, extra);
}

std::string card_text(std::string_view uid, std::string_view name) {
    return fmt::format(
        "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:{}\r\nFN:{}\r\nEMAIL;TYPE=work:ann@example.test\r\nEND:VCARD\r\n",
        uid, name);
}

contracts::DateRange january(std::int64_t shift_days = 0) {
    return contracts::DateRange{.start = testing::at(1'704'067'200 + shift_days * 86'400),
                                .end = testing::at(1'706'745'600 + shift_days * 86'400)};
}

TEST_F(LocalFolders, TheAccountHasOneCalendarAndOneAddressBook) {
    auto calendars = run(provider_->list_calendars());
    ASSERT_TRUE(calendars) << calendars.error().message();
    EXPECT_EQ(*calendars, (std::vector{contracts::RemoteCalendar{.remote = ref("calendar"),
                                                                 .name = "Calendar",
                                                                 .colour = "#185b94",
                                                                 .owner = std::nullopt,
                                                                 .is_default = true,
                                                                 .writable = true,
                                                                 .shared = false}}));
    auto books = run(provider_->list_addressbooks());
    ASSERT_TRUE(books) << books.error().message();
    EXPECT_EQ(*books,
              (std::vector{contracts::RemoteAddressBook{
                  .remote = ref("contacts"), .name = "Contacts", .is_default = true, .can_write = true}}));
}

TEST_F(LocalFolders, AnImportedEventIsExportedByteForByteAndImportedOnce) {
    const auto text =
        event_text("e1@example.test", "Planning", "20240105T090000Z", "RRULE:FREQ=WEEKLY;COUNT=3\r\n");
    auto first = run(provider_->import_ical(ref("calendar"), text, "e1@example.test"));
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_EQ(first->kind, contracts::ImportKind::Imported);
    EXPECT_EQ(first->target, ref(rows("SELECT id FROM events")));
    EXPECT_EQ(run(provider_->export_ical(first->target)).value_or(""), text);
    EXPECT_EQ(run(provider_->fetch_event_ical(first->target)).value_or(""), text);
    EXPECT_EQ(rows("SELECT rrule FROM events"), "FREQ=WEEKLY;COUNT=3");

    auto again = run(
        provider_->import_ical(ref("calendar"), event_text("e1@example.test", "Changed"), "e1@example.test"));
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, (contracts::ImportOutcome{.kind = contracts::ImportKind::AlreadyPresent,
                                                .target = first->target}));
    EXPECT_EQ(run(provider_->export_ical(first->target)).value_or(""), text);

    // An upsert by UID overwrites the event and keeps its id.
    const auto changed = event_text("e1@example.test", "Moved", "20240106T090000Z");
    EXPECT_EQ(run(provider_->upsert_event(ref("calendar"), changed, std::nullopt, false)).value_or(ref("")),
              first->target);
    EXPECT_EQ(run(provider_->export_ical(first->target)).value_or(""), changed);

    ASSERT_TRUE(run(provider_->delete_event(first->target, false)));
    EXPECT_EQ(outcome(run(provider_->export_ical(first->target))), "Item not found");
    EXPECT_EQ(rows("SELECT count(*) FROM blobs WHERE refcount>0"), "0");
}

TEST_F(LocalFolders, EventSavesAreRefusedBeforeAnythingIsStored) {
    const std::string two_uids =
        "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:VEVENT\r\nUID:a\r\nDTSTART:20240105T090000Z\r\n"
        "END:VEVENT\r\nBEGIN:VEVENT\r\nUID:b\r\nDTSTART:20240105T090000Z\r\nEND:VEVENT\r\n"
        "END:VCALENDAR\r\n";
    auto stored = run(provider_->import_ical(ref("calendar"), event_text("kept", "Kept"), "kept"));
    ASSERT_TRUE(stored);
    const struct {
        const char* name;
        std::string result;
        std::string expected;
    } cases[] = {
        {"two UIDs", outcome(run(provider_->import_ical(ref("calendar"), two_uids, "a"))),
         "Invalid data or provider response: A provider item must contain one event UID"},
        {"UID not the one expected",
         outcome(run(provider_->import_ical(ref("calendar"), event_text("x", "X"), "y"))),
         "Invalid data or provider response: Event UID mismatch"},
        {"not a calendar", outcome(run(provider_->import_ical(ref("calendar"), "hello", "x"))),
         "Invalid data or provider response: Expected one complete VCALENDAR"},
        {"unknown calendar", outcome(run(provider_->import_ical(ref("work"), event_text("x", "X"), "x"))),
         "Item not found"},
        {"calendar of another account",
         outcome(run(provider_->import_ical(foreign("calendar"), event_text("x", "X"), "x"))),
         "Permission denied"},
        {"edit naming an event of another UID",
         outcome(
             run(provider_->upsert_event(ref("calendar"), event_text("other", "O"), stored->target, false))),
         "Item changed or conflicts with existing data"},
        {"edit naming no event id",
         outcome(run(provider_->upsert_event(ref("calendar"), event_text("kept", "K"), ref("abc"), false))),
         "Item not found"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.result, c.expected);
    }
    EXPECT_EQ(rows("SELECT uid FROM events"), "kept");
    for (const char* id : {"0", "", "12a", "+12", " 1", "9223372036854775808"}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(outcome(run(provider_->export_ical(ref(id)))), "Item not found");
    }
    EXPECT_EQ(outcome(run(provider_->export_ical(foreign(stored->target.remote_id)))), "Permission denied");
}

TEST_F(LocalFolders, OnlyOverridesAreKeptUnderTheFirstRecurrenceIdInUtc) {
    const std::string overrides =
        "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:VEVENT\r\nUID:s\r\nRECURRENCE-ID:20240110T090000Z\r\n"
        "DTSTART:20240110T100000Z\r\nEND:VEVENT\r\nBEGIN:VEVENT\r\nUID:s\r\nRECURRENCE-ID:"
        "20240117T090000Z\r\n"
        "DTSTART:20240117T100000Z\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
    ASSERT_TRUE(run(provider_->import_ical(ref("calendar"), overrides, "s")));
    EXPECT_EQ(rows("SELECT uid,recurrence_id,rrule FROM events"), "s|2024-01-10T09:00:00+00:00|NULL");
}

TEST_F(LocalFolders, ACardIsStoredAsTheWritersTextAndImportedOnce) {
    auto first = run(provider_->import_vcard(ref("contacts"), card_text("c1", "Ann Example"), "c1"));
    ASSERT_TRUE(first) << first.error().message();
    auto exported = run(provider_->export_vcard(first->target));
    ASSERT_TRUE(exported) << exported.error().message();
    EXPECT_TRUE(exported->starts_with("BEGIN:VCARD\r\nVERSION:4.0\r\n")) << *exported;
    EXPECT_EQ(run(provider_->fetch_vcard(first->target)).value_or(""), *exported);
    auto again = run(provider_->import_vcard(ref("contacts"), *exported, "c1"));
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, (contracts::ImportOutcome{.kind = contracts::ImportKind::AlreadyPresent,
                                                .target = first->target}));
    EXPECT_EQ(rows("SELECT display_name,emails_json FROM contacts"),
              R"(Ann Example|[{"label":"work","value":"ann@example.test"}])");

    EXPECT_EQ(outcome(run(provider_->import_vcard(ref("contacts"), card_text("c2", "Bob"), "c3"))),
              "Invalid data or provider response: Contact UID mismatch");
    EXPECT_EQ(outcome(run(provider_->upsert_contact(ref("contacts"), card_text("c2", "Bob"), first->target))),
              "Item changed or conflicts with existing data");
    EXPECT_EQ(outcome(run(provider_->delete_contact(foreign(first->target.remote_id)))), "Permission denied");
    EXPECT_EQ(outcome(run(provider_->export_vcard(ref("+1")))), "Item not found");
    EXPECT_EQ(run(provider_->upsert_contact(ref("contacts"), card_text("c1", "Ann B"), first->target))
                  .value_or(ref("")),
              first->target);
    ASSERT_TRUE(run(provider_->delete_contact(first->target)));
    EXPECT_EQ(rows("SELECT count(*) FROM contacts"), "0");
}

TEST_F(LocalFolders, CalendarAndAddressBookSynchroniseByToken) {
    auto a = run(provider_->import_ical(ref("calendar"), event_text("a", "A"), "a"));
    auto b = run(provider_->import_ical(ref("calendar"), event_text("b", "B", "20240110T090000Z"), "b"));
    ASSERT_TRUE(a && b);
    auto initial = run(provider_->sync_calendar(ref("calendar"), std::nullopt, january()));
    ASSERT_TRUE(initial) << initial.error().message();
    EXPECT_EQ(initial->created.size(), 2U);
    EXPECT_EQ(initial->created[0].uid, "a");
    EXPECT_EQ(initial->checkpoint.size(), 64U);

    ASSERT_TRUE(run(provider_->upsert_event(ref("calendar"), event_text("a", "A2"), std::nullopt, false)));
    ASSERT_TRUE(run(provider_->delete_event(b->target, false)));
    auto later = run(provider_->sync_calendar(ref("calendar"), initial->checkpoint, january()));
    ASSERT_TRUE(later) << later.error().message();
    EXPECT_TRUE(later->created.empty());
    ASSERT_EQ(later->updated.size(), 1U);
    EXPECT_EQ(later->updated[0].ical, event_text("a", "A2"));
    EXPECT_EQ(later->removed, std::vector{b->target.remote_id});

    auto card = run(provider_->import_vcard(ref("contacts"), card_text("c1", "Ann"), "c1"));
    ASSERT_TRUE(card);
    auto contacts = run(provider_->sync_addressbook(ref("contacts"), std::nullopt));
    ASSERT_TRUE(contacts) << contacts.error().message();
    ASSERT_EQ(contacts->created.size(), 1U);
    EXPECT_EQ(contacts->created[0].remote, card->target);
    auto quiet = run(provider_->sync_addressbook(ref("contacts"), contacts->checkpoint));
    ASSERT_TRUE(quiet);
    EXPECT_EQ(*quiet, (contracts::ContactChanges{.checkpoint = contacts->checkpoint}));

    const auto settings = rows("SELECT count(*) FROM settings WHERE key LIKE 'local-%'");
    EXPECT_EQ(outcome(run(provider_->sync_calendar(foreign("calendar"), std::nullopt, january()))),
              "Permission denied");
    EXPECT_EQ(rows("SELECT count(*) FROM settings WHERE key LIKE 'local-%'"), settings);
}

// A caller whose window moves by a day at every call leaves the same three rows for the calendar, and a
// token taken with yesterday's window answers what entered and left the window since.
TEST_F(LocalFolders, ASlidingWindowAskedForAThousandTimesLeavesThreeRows) {
    for (int day = 0; day < 40; ++day) {
        const auto start = text::format_rfc3339(testing::at(1'704'099'600 + day * 86'400));
        std::string compact;
        for (char ch : start.substr(0, 19))
            if (ch != '-' && ch != ':') compact += ch;
        ASSERT_TRUE(run(provider_->import_ical(ref("calendar"),
                                               event_text(fmt::format("d{}", day), "Daily", compact + "Z"),
                                               fmt::format("d{}", day))));
    }
    std::optional<std::string> token;
    for (int call = 0; call < 1000; ++call) {
        const contracts::DateRange window{.start = testing::at(1'704'067'200 + (call % 30) * 86'400),
                                          .end = testing::at(1'704'067'200 + (call % 30 + 7) * 86'400)};
        auto changes = run(provider_->sync_calendar(ref("calendar"), token, window));
        ASSERT_TRUE(changes) << call << ": " << changes.error().message();
        if (call % 30 != 0 && token) {
            // One day entered the window and one left it.
            EXPECT_EQ(changes->created.size(), 1U) << call;
            EXPECT_EQ(changes->removed.size(), 1U) << call;
        }
        token = changes->checkpoint;
    }
    EXPECT_EQ(rows("SELECT count(*) FROM settings WHERE key LIKE 'local-cal-%'"), "3");
}

// Two synchronisations of one calendar at once, through two provider objects and with two ranges: both
// tokens stay in the calendar's history and can be presented.
TEST_F(LocalFolders, TwoSynchronisationsOfOneCalendarAtOnceLoseNoHistoryEntry) {
    ASSERT_TRUE(run(provider_->import_ical(ref("calendar"), event_text("a", "A"), "a")));
    const contracts::DateRange wide{.start = january().start, .end = testing::at(1'900'000'000)};
    auto shared = provider_->share();
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE(round);
        // A later event that only the wide range sees makes every round's wide snapshot new.
        const auto uid = fmt::format("later-{}", round);
        ASSERT_TRUE(run(provider_->import_ical(
            ref("calendar"), event_text(uid, "Later", fmt::format("202403{:02}T090000Z", round + 1)), uid)));
        std::expected<contracts::CalendarChanges, contracts::ProviderError> narrow_sync, wide_sync;
        std::thread one([&] {
            narrow_sync =
                runtime_.block_on(provider_->sync_calendar(ref("calendar"), std::nullopt, january()));
        });
        std::thread two([&] {
            wide_sync = runtime_.block_on(shared->sync_calendar(ref("calendar"), std::nullopt, wide));
        });
        one.join();
        two.join();
        ASSERT_TRUE(narrow_sync && wide_sync);
        ASSERT_NE(narrow_sync->checkpoint, wide_sync->checkpoint);
        EXPECT_TRUE(run(provider_->sync_calendar(ref("calendar"), narrow_sync->checkpoint, january())));
        EXPECT_TRUE(run(provider_->sync_calendar(ref("calendar"), wide_sync->checkpoint, wide)));
        EXPECT_EQ(rows("SELECT count(*) FROM settings WHERE key LIKE 'local-cal-%'"), "3");
    }
}

}  // namespace
}  // namespace quorvane::local
