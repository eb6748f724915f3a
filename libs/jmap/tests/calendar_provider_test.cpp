/*
 * Runs the calendar side of JmapProvider against a scripted fake JMAP server, and tests the
 * catalogue reader and the sync token directly. The text helpers build iCalendar sources; the
 * fixture connects a provider, and the tests import, replace, repair, delete or synchronise events
 * through it, then look at the stored state and the recorded requests. Returned references carry a
 * revision, and later writes depend on it, so the order of steps within a test matters. Server
 * quirks are switched on through script() before the call they are meant to affect.
 */
#include "quorvane/jmap/calendar.hpp"
#include "quorvane/jmap/provider.hpp"

#include "jmap_fixture.hpp"

#include <quorvane/ical/transfer.hpp>
#include <quorvane/json/codec.hpp>

#include <gtest/gtest.h>

namespace quorvane::jmap {
namespace {

using contracts::AuthKind;
using contracts::ImportKind;
using contracts::ProviderError;
using contracts::RemoteRef;
using testing::JmapCalendarStore;
using testing::JmapScript;

const contracts::LocalId account = *contracts::LocalId::from_row_id(7);

// The body is placed directly before END:VCALENDAR, so it has to end with its own CRLF.
std::string calendar_text(std::string_view body) {
    return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Test//EN\r\n" + std::string(body) +
           "END:VCALENDAR\r\n";
}

// The extra text lands between the custom property and the alarm, so it must consist of whole
// lines that each end in CRLF, such as "LOCATION:Elsewhere\r\n". The custom property and its
// parameter are in lower case on purpose: later tests look for that spelling, or for its
// upper-case form, in the exported text.
std::string event_text(std::string_view uid, std::string_view extra = "") {
    return calendar_text(
        "BEGIN:VEVENT\r\nUID:" + std::string(uid) +
        "\r\nDTSTART;TZID=Europe/Berlin:20240510T090000\r\nDTEND;TZID=Europe/Berlin:20240510T100000\r\n"
        "SUMMARY:Meeting " +
        std::string(uid) +
        "\r\nDESCRIPTION:About things\r\n"
        "ATTENDEE;CN=Ann;PARTSTAT=ACCEPTED:mailto:ann@example.com\r\n"
        "x-custom-note;x-level=2:keep me\r\n" +
        std::string(extra) +
        "BEGIN:VALARM\r\nACTION:DISPLAY\r\nTRIGGER:-PT10M\r\nDESCRIPTION:Soon\r\nEND:VALARM\r\n"
        "END:VEVENT\r\n");
}

// Ten daily instances run from 2 to 11 January at 09:00 UTC. The EXDATE takes out the 4th, and the
// second VEVENT moves the instance of the 5th to 11:00; its RECURRENCE-ID keeps the original
// 09:00, which is what ties it to the series.
std::string series_text(std::string_view uid) {
    return calendar_text(
        "BEGIN:VEVENT\r\nUID:" + std::string(uid) +
        "\r\nDTSTART:20240102T090000Z\r\nDURATION:PT30M\r\nSUMMARY:Daily\r\n"
        "RRULE:FREQ=DAILY;COUNT=10\r\nEXDATE:20240104T090000Z\r\nEND:VEVENT\r\n"
        "BEGIN:VEVENT\r\nUID:" +
        std::string(uid) +
        "\r\nRECURRENCE-ID:20240105T090000Z\r\nDTSTART:20240105T110000Z\r\nDURATION:PT30M\r\n"
        "SUMMARY:Daily (late)\r\nEND:VEVENT\r\n");
}

// A series as some producers write it: overrides first, latest instance first, the master last.
// The server keeps the overrides as one map and hands them back in an order of its own.
std::string reordered_series_text(std::string_view uid) {
    // The instance of 7 January moves to 12:00 and that of the 5th to 11:00, and both stand before
    // the VEVENT with the RRULE. A comparison that relied on component order would fail on this
    // source.
    return calendar_text(
        "BEGIN:VEVENT\r\nUID:" + std::string(uid) +
        "\r\nRECURRENCE-ID:20240107T090000Z\r\nDTSTART:20240107T120000Z\r\nDURATION:PT30M\r\n"
        "SUMMARY:Daily (noon)\r\nEND:VEVENT\r\n"
        "BEGIN:VEVENT\r\nUID:" +
        std::string(uid) +
        "\r\nRECURRENCE-ID:20240105T090000Z\r\nDTSTART:20240105T110000Z\r\nDURATION:PT30M\r\n"
        "SUMMARY:Daily (late)\r\nEND:VEVENT\r\n"
        "BEGIN:VEVENT\r\nUID:" +
        std::string(uid) +
        "\r\nDTSTART:20240102T090000Z\r\nDURATION:PT30M\r\nSUMMARY:Daily\r\n"
        "RRULE:FREQ=DAILY;COUNT=10\r\nEND:VEVENT\r\n");
}

// Fixture with a connected provider and three calendars: "c1" can be written, "c2" can only be
// read, and "c3" is not readable and so stays out of the listing. Each test gets a fresh instance,
// so changes to the script do not leak into the next one.
class CalendarFakeServer : public JmapFakeServerTest {
  protected:
    CalendarFakeServer() {
        // The capability and the calendars have to be in the script before connect runs, since the
        // session that the provider reads there is where a JMAP server announces its capabilities.
        server_->script([](JmapScript& s) {
            s.extra_capabilities[std::string(calendar::capability)] = json::Value(json::Value::Object{});
            s.calendar_store.calendars = {JmapCalendarStore::calendar("c1", "Work", true),
                                          JmapCalendarStore::calendar("c2", "Holidays", false),
                                          JmapCalendarStore::calendar("c3", "Hidden", true, false)};
        });
        auto info = run(provider_->connect(settings(), password()));
        // The streamed text is evaluated only when the expectation fails, so error() is not called
        // on a result that holds a value.
        EXPECT_TRUE(info) << info.error().message();
    }

    // Without a second argument the reference has no revision, which delete_event refuses as a
    // conflict.
    RemoteRef ref(std::string id, std::optional<std::string> rev = std::nullopt) const {
        return RemoteRef{account, std::move(id), std::move(rev)};
    }

    // Copies the server's store through script(), so a test compares a snapshot that later
    // requests do not change. Call it again after each step whose effect is to be seen.
    JmapCalendarStore store() {
        JmapCalendarStore copy;
        server_->script([&](JmapScript& s) { copy = s.calendar_store; });
        return copy;
    }

    // Exports the event and compares it with the source by content, not byte by byte. A plain
    // mismatch only returns false, so a test may also expect one; a failed export or comparison
    // marks the test as failed as well. ASSERT macros cannot be used here because they return
    // without a value.
    bool stored_matches(const std::string& source, const RemoteRef& target) {
        auto exported = run(provider_->export_ical(target));
        EXPECT_TRUE(exported) << exported.error().message();
        if (!exported) return false;
        auto same = ical::transfer::transfer_matches(source, *exported);
        EXPECT_TRUE(same) << same.error().message();
        return same && *same;
    }

    // Initialised before the constructor body runs, which is why connect can already be called
    // there. The base class is built earlier still, so runtime_ exists by then.
    std::shared_ptr<JmapProvider> provider_ = JmapProvider::create(account, runtime_.executor(), options());
};

TEST_F(CalendarFakeServer, ListsReadableCalendarsWithTheirRights) {
    auto calendars = run(provider_->list_calendars());
    ASSERT_TRUE(calendars) << calendars.error().message();
    // Two of the three calendars are listed, because "c3" is not readable.
    ASSERT_EQ(calendars->size(), 2u);
    EXPECT_EQ((*calendars)[0], (contracts::RemoteCalendar{.remote = ref("c1"),
                                                          .name = "Work",
                                                          .colour = "#aa0000",
                                                          .owner = std::nullopt,
                                                          .is_default = false,
                                                          .writable = true,
                                                          .shared = false}));
    EXPECT_FALSE((*calendars)[1].writable);
    // The provider hands itself out as its calendar interface, so no second object has to be kept
    // alive.
    EXPECT_EQ(provider_->calendar(), provider_.get());
}

// Feeds hand-written catalogue entries to calendar::calendars, so that odd member types and the
// size limit can be tried without the server. The last argument, when true, takes away write
// access whatever the entry's rights say.
TEST_F(CalendarFakeServer, CatalogueEdges) {
    json::Value::Array entries;
    // An entry that may not be read is skipped before its id matters: the number 7 is no valid
    // text id, yet the listing succeeds.
    entries.push_back(*json::from_text<json::Value>(R"({"myRights":{"mayReadItems":false},"id":7})"));
    entries.push_back(*json::from_text<json::Value>(
        R"({"id":"a","name":"A","color":"","shareWith":{"x":{}},"isDefault":true,"myRights":{"mayReadItems":true,"mayWriteAll":true}})"));
    // Wrong types fall back instead of failing: the numeric colour gives the default "#2f6db5",
    // the text "yes" does not grant writing, and an empty shareWith means not shared. An empty
    // colour text, as in the entry before, is kept as it is.
    entries.push_back(*json::from_text<json::Value>(
        R"({"id":"b","name":"B","color":5,"shareWith":{},"myRights":{"mayReadItems":true,"mayWriteAll":"yes"}})"));
    auto listed = calendar::calendars(json::Value(entries), account, false);
    ASSERT_TRUE(listed) << listed.error().message();
    ASSERT_EQ(listed->size(), 2u);
    EXPECT_EQ((*listed)[0].colour, "");
    EXPECT_TRUE((*listed)[0].shared && (*listed)[0].is_default && (*listed)[0].writable);
    EXPECT_EQ((*listed)[1].colour, "#2f6db5");
    EXPECT_FALSE((*listed)[1].shared || (*listed)[1].writable);
    EXPECT_FALSE(calendar::calendars(json::Value(entries), account, true)->front().writable);

    // A second entry with the id "a" makes the whole catalogue an error; neither of the two is
    // preferred.
    entries.push_back(entries[1]);
    EXPECT_EQ(calendar::calendars(json::Value(entries), account, false).error(),
              ProviderError::invalid("Duplicate calendar ID"));
    // 1001 entries are refused for their number, although each is an empty object that would not
    // be listed. Taking one away gives exactly 1000, which is still allowed.
    json::Value::Array many(1001, json::Value(json::Value::Object{}));
    EXPECT_EQ(calendar::calendars(json::Value(many), account, false).error(),
              ProviderError::invalid("Calendar catalog exceeds 1000 calendars"));
    many.pop_back();
    EXPECT_TRUE(calendar::calendars(json::Value(many), account, false));
}

// Each source is imported twice. The second import has to find the first event and return the same
// reference, revision included, because a repeated import after an interruption must not leave
// duplicates.
TEST_F(CalendarFakeServer, ImportsOnceAndTheStoredEventMatches) {
    const std::pair<std::string, std::string> sources[] = {
        {event_text("m1"), "m1"}, {series_text("s1"), "s1"}, {reordered_series_text("s2"), "s2"}};
    for (const auto& [source, uid] : sources) {
        SCOPED_TRACE(source);
        auto first = run(provider_->import_ical(ref("c1"), source, uid));
        ASSERT_TRUE(first) << first.error().message();
        EXPECT_EQ(first->kind, ImportKind::Imported);
        ASSERT_TRUE(first->target.remote_rev);
        // The revision carries the provider's own versioned prefix, so it can be told apart from a
        // revision of another form.
        EXPECT_TRUE(first->target.remote_rev->starts_with("ical-v2:"));
        EXPECT_TRUE(stored_matches(source, first->target));

        auto second = run(provider_->import_ical(ref("c1"), source, uid));
        ASSERT_TRUE(second) << second.error().message();
        EXPECT_EQ(second->kind, ImportKind::AlreadyPresent);
        EXPECT_EQ(second->target, first->target);
    }
    const auto s = store();
    // Six imports led to three creations, one for each source.
    EXPECT_EQ(s.creates, 3u);
    // The created event names exactly the target calendar; imports send no scheduling messages.
    for (const auto& request : server_->requests_to(JmapScript::api_path))
        if (request.body.find("CalendarEvent/set") != std::string::npos) {
            EXPECT_NE(request.body.find(R"("calendarIds":{"c1":true})"), std::string::npos);
            EXPECT_NE(request.body.find(R"("sendSchedulingMessages":false)"), std::string::npos);
        }

    // The text has the UID "m2" while the caller names "other". Such a mismatch is an error, since
    // the UID is what identifies the event on a later import.
    auto wrong_uid = run(provider_->import_ical(ref("c1"), event_text("m2"), "other"));
    EXPECT_EQ(wrong_uid.error(), ProviderError::invalid("Calendar import UID does not match its resource"));
}

// A calendar the account may not write into refuses the event alone: the event's failure, naming
// the calendar, and never a sign-in.
TEST_F(CalendarFakeServer, ReadOnlyCalendarRefusesWrites) {
    auto refused = run(provider_->import_ical(ref("c2"), event_text("r1"), "r1"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(),
              ProviderError::invalid("Server refused the event in calendar \"Holidays\": forbidden"));
    // The refusal left nothing behind in the store.
    EXPECT_EQ(store().events.size(), 0u);
}

TEST_F(CalendarFakeServer, DestinationThatUpperCasesNamesStillHoldsTheEvent) {
    // From here on the server returns property and parameter names in upper case. iCalendar names
    // are case-insensitive, so the event still has to count as the same one.
    server_->script([](JmapScript& s) { s.calendar_store.upper_case_names = true; });
    const std::string source = event_text("u1");
    auto imported = run(provider_->import_ical(ref("c1"), source, "u1"));
    ASSERT_TRUE(imported) << imported.error().message();
    auto exported = run(provider_->export_ical(imported->target));
    ASSERT_TRUE(exported);
    // First shows that the names really came back changed; otherwise the match below would prove
    // nothing.
    EXPECT_NE(exported->find("X-CUSTOM-NOTE;X-LEVEL=2:keep me"), std::string::npos) << *exported;
    EXPECT_TRUE(stored_matches(source, imported->target));
}

TEST_F(CalendarFakeServer, RepairsAnImportTheServerStoredIncompletely) {
    // The server drops these two members at creation, yet the import still reports success. Only
    // the comparison of the export with the source reveals the loss.
    server_->script([](JmapScript& s) { s.calendar_store.drop_on_create = {"description", "iCalendar"}; });
    const std::string source = event_text("p1");
    auto imported = run(provider_->import_ical(ref("c1"), source, "p1"));
    ASSERT_TRUE(imported) << imported.error().message();
    EXPECT_FALSE(stored_matches(source, imported->target));

    // The repair writes the source over the existing event: the id stays, the revision changes,
    // and the store counts one update. The result is an optional inside an expected, hence the two
    // checks before it is used.
    auto repaired = run(provider_->repair_imported_ical(imported->target, source, ref("c1")));
    ASSERT_TRUE(repaired) << repaired.error().message();
    ASSERT_TRUE(*repaired);
    EXPECT_EQ((*repaired)->remote_id, imported->target.remote_id);
    EXPECT_NE((*repaired)->remote_rev, imported->target.remote_rev);
    EXPECT_TRUE(stored_matches(source, **repaired));
    EXPECT_EQ(store().updates, 1u);

    // The old revision no longer holds, but the event already carries the source: no second write.
    auto again = run(provider_->repair_imported_ical(imported->target, source, ref("c1")));
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(**again, **repaired);
    EXPECT_EQ(store().updates, 1u);

    // This revision does not have the "ical-v2:" form. The repair is refused even though the
    // stored event already matches the source, unlike the call above with an outdated revision of
    // the right form.
    EXPECT_EQ(
        run(provider_->repair_imported_ical(ref(imported->target.remote_id, "etag-1"), source, ref("c1")))
            .error(),
        ProviderError::conflict());
}

// Follows one event through creation, repetition, replacement and deletion. The optional reference
// decides what an upsert means: without one it creates the event or finds an identical one, with
// one it replaces the event that still has that revision.
TEST_F(CalendarFakeServer, UpsertReplacesByRevisionAndDeletes) {
    auto created = run(provider_->upsert_event(ref("c1"), event_text("w1"), std::nullopt, false));
    ASSERT_TRUE(created) << created.error().message();
    // The same content again without a reference: the existing event, no second creation.
    auto same = run(provider_->upsert_event(ref("c1"), event_text("w1"), std::nullopt, false));
    ASSERT_TRUE(same);
    EXPECT_EQ(*same, *created);
    // The UID exists already but the content differs by a LOCATION. Without a reference the caller
    // has not shown which version it means to replace, so this is a conflict and not an overwrite.
    EXPECT_EQ(run(provider_->upsert_event(ref("c1"), event_text("w1", "LOCATION:Elsewhere\r\n"), std::nullopt,
                                          false))
                  .error(),
              ProviderError::conflict());

    // A replacement that drops the description sends it as null.
    const std::string changed = calendar_text(
        "BEGIN:VEVENT\r\nUID:w1\r\nDTSTART:20240510T080000Z\r\nSUMMARY:Renamed\r\nEND:VEVENT\r\n");
    auto replaced = run(provider_->upsert_event(ref("c1"), changed, *created, true));
    ASSERT_TRUE(replaced) << replaced.error().message();
    EXPECT_EQ(replaced->remote_id, created->remote_id);
    const auto requests = server_->requests_to(JmapScript::api_path);
    // The last request is a read: after the write the provider fetches the event again.
    EXPECT_NE(requests.back().body.find("CalendarEvent/get"), std::string::npos);
    bool saw_null = false;
    // Looks for one request that clears the description but does not also send utcStart as null.
    // Both conditions must hold for the same body; two different requests do not count together.
    for (const auto& request : requests)
        saw_null = saw_null || (request.body.find(R"("description":null)") != std::string::npos &&
                                request.body.find(R"("utcStart":null)") == std::string::npos);
    EXPECT_TRUE(saw_null);
    EXPECT_TRUE(stored_matches(changed, *replaced));

    // The stale reference no longer holds, and the server's event differs from what it asks for.
    EXPECT_EQ(run(provider_->upsert_event(ref("c1"), event_text("w1"), *created, false)).error(),
              ProviderError::conflict());
    // Not moved between calendars.
    EXPECT_EQ(run(provider_->upsert_event(ref("c2"), changed, *replaced, false)).error(),
              ProviderError::conflict());

    // Deleting needs a revision. With the id alone the call is refused and the event stays, so the
    // deletion below still has something to remove.
    EXPECT_EQ(run(provider_->delete_event(ref(replaced->remote_id), false)).error(),
              ProviderError::conflict());
    ASSERT_TRUE(run(provider_->delete_event(*replaced, false)));
    EXPECT_TRUE(store().events.empty());
    // Deleting the same reference again succeeds, so a caller can repeat a deletion whose answer
    // was lost.
    EXPECT_TRUE(run(provider_->delete_event(*replaced, false)));  // already gone

    // Replies and availability return a distinct unsupported error, which a caller can tell from a
    // conflict or an invalid event.
    EXPECT_EQ(
        run(provider_->respond(*replaced, contracts::ParticipationStatus::Accepted, std::nullopt)).error(),
        ProviderError::unsupported("Calendar invitation replies"));
    EXPECT_EQ(run(provider_->freebusy({}, {})).error(), ProviderError::unsupported("Calendar availability"));
}

TEST_F(CalendarFakeServer, ServerWithoutICalendarMemberStillReads) {
    // The server no longer returns the iCalendar member, so the text has to be rebuilt from the
    // other event members. The summary survives this; the custom property has no other place to
    // come from.
    server_->script([](JmapScript& s) { s.calendar_store.echo_icalendar = false; });
    auto imported = run(provider_->import_ical(ref("c1"), event_text("n1"), "n1"));
    ASSERT_TRUE(imported) << imported.error().message();
    auto text = run(provider_->fetch_event_ical(imported->target));
    ASSERT_TRUE(text) << text.error().message();
    EXPECT_NE(text->find("SUMMARY:Meeting n1"), std::string::npos);
    EXPECT_EQ(text->find("x-custom-note"), std::string::npos);  // lost with the iCalendar member
}

// Takes one checkpoint through the three kinds of synchronisation: a full listing without a
// checkpoint, a short answer when nothing changed, and a delta after changes. A checkpoint that no
// longer fits gives a conflict, not a partial result.
TEST_F(CalendarFakeServer, SynchronisesFullShortcutAndDelta) {
    // The range runs from 14 November 2023 to 15 January 2027 in UTC, so the test events of 2024
    // lie inside it.
    const contracts::DateRange range{*text::Instant::from_unix(1'700'000'000),
                                     *text::Instant::from_unix(1'800'000'000)};
    auto a = run(provider_->import_ical(ref("c1"), event_text("y1"), "y1"));
    auto b = run(provider_->import_ical(ref("c1"), series_text("y2"), "y2"));
    ASSERT_TRUE(a && b);

    auto full = run(provider_->sync_calendar(ref("c1"), std::nullopt, range));
    ASSERT_TRUE(full) << full.error().message();
    EXPECT_EQ(full->created.size(), 2u);
    EXPECT_TRUE(full->updated.empty() && full->removed.empty());
    EXPECT_TRUE(full->checkpoint.starts_with(R"({"version":2,"account":"A1","calendar":"c1",)"))
        << full->checkpoint;

    // Counted before the call so that the check below can show that an unchanged calendar costs
    // exactly one API request and returns the same checkpoint.
    const std::size_t before = server_->requests_to(JmapScript::api_path).size();
    auto unchanged = run(provider_->sync_calendar(ref("c1"), full->checkpoint, range));
    ASSERT_TRUE(unchanged);
    EXPECT_EQ(unchanged->checkpoint, full->checkpoint);
    EXPECT_TRUE(unchanged->created.empty() && unchanged->updated.empty() && unchanged->removed.empty());
    EXPECT_EQ(server_->requests_to(JmapScript::api_path).size(), before + 1);

    // One change of each kind since the full listing: "y1" gets a location, "y2" is deleted and
    // "y3" is new. The delta starts from the first checkpoint, so it has to report all three, each
    // in its own list.
    auto changed =
        run(provider_->upsert_event(ref("c1"), event_text("y1", "LOCATION:Moved\r\n"), a->target, false));
    ASSERT_TRUE(changed) << changed.error().message();
    ASSERT_TRUE(run(provider_->delete_event(b->target, false)));
    auto c = run(provider_->import_ical(ref("c1"), event_text("y3"), "y3"));
    ASSERT_TRUE(c);
    auto delta = run(provider_->sync_calendar(ref("c1"), full->checkpoint, range));
    ASSERT_TRUE(delta) << delta.error().message();
    ASSERT_EQ(delta->updated.size(), 1u);
    EXPECT_EQ(delta->updated[0].remote, *changed);
    ASSERT_EQ(delta->created.size(), 1u);
    EXPECT_EQ(delta->created[0].uid, "y3");
    // Removed events are named by their remote id, not by their UID, since the event itself can no
    // longer be read.
    EXPECT_EQ(delta->removed, std::vector<std::string>{b->target.remote_id});

    // Another range, a state the server forgot, an empty range.
    contracts::DateRange other = range;
    // A single millisecond is enough: the checkpoint holds the exact bounds and is valid for no
    // other range.
    other.end = *other.end.plus(std::chrono::milliseconds(1));
    EXPECT_EQ(run(provider_->sync_calendar(ref("c1"), delta->checkpoint, other)).error(),
              ProviderError::conflict());
    // Puts the oldest state the server still answers for one past the current one, so the state in
    // the delta's checkpoint is now too old to compute changes from.
    server_->script([](JmapScript& s) { s.calendar_store.oldest_state = s.calendar_store.state + 1; });
    ASSERT_TRUE(run(provider_->import_ical(ref("c1"), event_text("y4"), "y4")));
    EXPECT_EQ(run(provider_->sync_calendar(ref("c1"), delta->checkpoint, range)).error(),
              ProviderError::conflict());
    // Equal bounds count as empty and are an error, not a listing without events.
    EXPECT_EQ(run(provider_->sync_calendar(ref("c1"), std::nullopt, {range.start, range.start})).error(),
              ProviderError::invalid("Calendar date range is empty"));
}

// An event the converter refuses (a recurrence rule of a frequency iCalendar has no word for) is
// named with its refusal beside the events it reads, and is not reported removed later.
TEST_F(CalendarFakeServer, RefusedEventIsNamedAloneNotTheListingsFailure) {
    // Both events lie in May 2024, inside this range, so a missing one cannot be put down to its
    // date.
    const contracts::DateRange range{*text::Instant::from_unix(1'700'000'000),
                                     *text::Instant::from_unix(1'800'000'000)};
    ASSERT_TRUE(run(provider_->import_ical(ref("c1"), event_text("r1"), "r1")));
    std::string bad_id;
    server_->script([&](JmapScript& s) {
        // The event goes straight into the store, past the provider. The misspelt frequency
        // "weekyl" is deliberate: it is valid JSON but no recurrence rule the converter knows.
        bad_id = s.calendar_store.put(
            json::from_text<json::Value>(
                R"({"@type":"Event","uid":"r2","title":"Odd","start":"2024-05-10T09:00:00",)"
                R"("timeZone":"Europe/Berlin","duration":"PT1H",)"
                R"("recurrenceRules":[{"@type":"RecurrenceRule","frequency":"weekyl"}]})")
                .value(),
            "c1");
    });

    auto full = run(provider_->sync_calendar(ref("c1"), std::nullopt, range));
    ASSERT_TRUE(full) << full.error().message();
    ASSERT_EQ(full->created.size(), 1u);
    EXPECT_EQ(full->created[0].uid, "r1");
    // The refused entry carries id, revision and error, enough for a caller to name the event and
    // to notice when it changes.
    ASSERT_EQ(full->refused.size(), 1u);
    EXPECT_EQ(full->refused[0].remote.remote_id, bad_id);
    EXPECT_TRUE(full->refused[0].remote.remote_rev.has_value());
    EXPECT_EQ(full->refused[0].error, ProviderError::invalid("Cannot convert JSCalendar event"));

    auto again = run(provider_->sync_calendar(ref("c1"), full->checkpoint, range));
    ASSERT_TRUE(again) << again.error().message();
    // The event is still on the server, so a caller must not be told to delete it merely because
    // it could not be converted.
    EXPECT_TRUE(again->removed.empty());
}

// The token is the checkpoint text of sync_calendar. This covers writing it, reading its object
// and array forms, and working out which ids have disappeared since it was made.
TEST(CalendarTokenTest, ReadsBothFormsAndRefusesTheRest) {
    // The ids are given as b, a but are written as a, b, so the same set of events always gives
    // the same text and checkpoints can be compared as strings.
    calendar_sync::Token token{
        2, "A1", "c1", *text::Instant::from_unix(0), *text::Instant::from_unix(60), "e3", {"b", "a"}};
    const std::string text = token.encode();
    EXPECT_EQ(
        text,
        R"({"version":2,"account":"A1","calendar":"c1","from":"1970-01-01T00:00:00Z","to":"1970-01-01T00:01:00Z","state":"e3","ids":["a","b"]})");
    EXPECT_EQ(calendar_sync::Token::decode(" " + text + "\n"), token);
    EXPECT_EQ(calendar_sync::Token::decode(R"(["2","A1"])"), std::nullopt);
    // The array form holds the same values by position. 02:00 at +02:00 is the same instant as
    // 00:00Z, and the repeated "b" collapses, so the result equals the token above.
    EXPECT_EQ(calendar_sync::Token::decode(
                  R"([2,"A1","c1","1970-01-01T02:00:00+02:00","1970-01-01T00:01:00Z","e3",["b","a","b"]])"),
              token);
    // An object with members missing, an empty array, a bare string and an object that repeats
    // "version" are all refused. The last has every member it needs, so the repeated key alone is
    // the reason.
    for (
        const char* bad :
        {R"({"version":2})", "[]", "\"x\"",
         R"({"version":2,"version":2,"account":"A1","calendar":"c1","from":"1970-01-01T00:00:00Z","to":"1970-01-01T00:01:00Z","state":"e3","ids":[]})"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(calendar_sync::Token::decode(bad), std::nullopt);
    }
    // Blanks around the text are accepted, as shown above, but other characters after its end are
    // not.
    EXPECT_EQ(calendar_sync::Token::decode(text + "x"), std::nullopt);
    // Of the old ids a and b only b is still listed, so a is removed; d is new and does not count.
    // Without an earlier token nothing can have been removed.
    EXPECT_EQ(calendar_sync::removed_ids(token, {"b", "d"}), std::vector<std::string>{"a"});
    EXPECT_TRUE(calendar_sync::removed_ids(std::nullopt, {"b"}).empty());
}

}  // namespace
}  // namespace quorvane::jmap
