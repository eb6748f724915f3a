// Google Calendar writes against the scripted Calendar API: retry-safe creates with their pending
// reservations, conditional updates that keep what the text cannot carry, deletions and replies.

#include "calendar_fixture.hpp"

#include <quorvane/text/sha256.hpp>

#include <gtest/gtest.h>

#include <algorithm>

namespace quorvane::google {
namespace {

using json::Value;
using quorvane::testing::FakeReply;

std::string event_text(const std::string& uid, const std::string& extra = "") {
    return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Test//EN\r\nBEGIN:VEVENT\r\nUID:" + uid +
           "\r\nDTSTAMP:20240101T000000Z\r\nDTSTART:20240301T090000Z\r\nDTEND:20240301T100000Z\r\n"
           "SUMMARY:Planning\r\n" +
           extra + "END:VEVENT\r\nEND:VCALENDAR\r\n";
}

std::size_t events_with_uid(const quorvane::testing::GoogleCalendarScript& script, const std::string& uid) {
    return static_cast<std::size_t>(
        std::ranges::count_if(script.calendars.at("c1").events, [&](const auto& e) {
            return e.resource.find("iCalUID") != nullptr && *e.resource.find("iCalUID")->as_string() == uid &&
                   *e.resource.find("status")->as_string() != "cancelled";
        }));
}

class GoogleCalendarWriteTest : public testing::GoogleCalendarTest {
  protected:
    void SetUp() override {
        calendar_script([](CalendarScript& s) { s.add_calendar("c1", "Work", "owner"); });
    }
    static std::string marker_key(const std::string& uid) {
        return "event-import:c1:" + text::to_hex_lower(text::sha256(uid));
    }
    std::optional<Value> record(const std::string& key) {
        std::lock_guard lock(state_->mutex);
        const auto found = state_->records.find(key);
        if (found == state_->records.end()) return std::nullopt;
        return found->second;
    }
    // The body of the last request whose target starts with `prefix` (below the Calendar base).
    Value last_body(const std::string& method, const std::string& prefix) {
        const auto requests = server_->requests();
        for (auto it = requests.rbegin(); it != requests.rend(); ++it) {
            const std::string below =
                it->target.substr(std::min(it->target.size(), CalendarScript::base_path.size()));
            if (it->method == method && below.starts_with(prefix)) return parsed(it->body);
        }
        ADD_FAILURE() << "no " << method << " " << prefix;
        return Value();
    }
};

TEST_F(GoogleCalendarWriteTest, ImportsAreMadeOnceAndKeepTheirReservationAndSource) {
    auto clock = use_manual_clock();
    const std::string text = event_text("once@example.org", "ORGANIZER;CN=Ann:mailto:ann@example.org\r\n");
    const auto first = run(import(calendar_ref("c1"), text, "once@example.org"));
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_FALSE(first->already_present());
    const auto [calendar_id, event_id] = *split(first->target.remote_id);
    EXPECT_EQ(calendar_id, "c1");
    const auto state = calendar_state();
    EXPECT_EQ(state.imports, 1u);
    const Value* stored = state.event("c1", event_id);
    ASSERT_NE(stored, nullptr);
    EXPECT_EQ(first->target.remote_rev, *stored->find("etag")->as_string());
    // An import keeps the organizer the text names.
    EXPECT_EQ(json::to_text((*stored)["organizer"]["email"]), "\"ann@example.org\"");
    EXPECT_EQ(json::to_text(last_body("POST", "calendars/c1/events/import")["iCalUID"]),
              "\"once@example.org\"");
    EXPECT_EQ(json::to_text(*record(marker_key("once@example.org"))),
              R"j({"pending":true,"reserved_at":1700000000})j");
    EXPECT_EQ(json::to_text(*record("calendar-source:" + first->target.remote_id)),
              json::to_text(Value(Value::Object{{"ical", Value(text)}})));

    const auto second = run(import(calendar_ref("c1"), text, "once@example.org"));
    ASSERT_TRUE(second) << second.error().message();
    EXPECT_TRUE(second->already_present());
    EXPECT_EQ(second->target, first->target);
    EXPECT_EQ(calendar_state().imports, 1u);

    const auto mismatch = run(import(calendar_ref("c1"), text, "other@example.org"));
    ASSERT_FALSE(mismatch);
    EXPECT_EQ(mismatch.error().message(), "Invalid data or provider response: Calendar UID mismatch");
}

// A create whose request never reached Google leaves only its reservation: a retry at once cannot
// tell it from one still on its way and refuses, and one after the reservation expired writes the
// event. A create that did reach Google is found by its UID and never written twice.
TEST_F(GoogleCalendarWriteTest, PendingReservationsExpireOnlyForCreatesThatNeverArrived) {
    auto clock = use_manual_clock();
    const std::string lost = event_text("lost@example.org");
    server_->http().queue_fault("/calendar/v3/calendars/c1/events/import",
                                quorvane::testing::FakeFault{.reply = FakeReply{.drop = true}});
    const auto dropped = run(import(calendar_ref("c1"), lost, "lost@example.org"));
    ASSERT_FALSE(dropped);
    EXPECT_TRUE(record(marker_key("lost@example.org")).has_value());

    const auto early = run(import(calendar_ref("c1"), lost, "lost@example.org"));
    ASSERT_FALSE(early);
    EXPECT_EQ(early.error().message(), "Item changed or conflicts with existing data");
    clock->advance(std::chrono::minutes(14));
    const auto still_early = run(import(calendar_ref("c1"), lost, "lost@example.org"));
    ASSERT_FALSE(still_early);
    EXPECT_EQ(still_early.error().message(), "Item changed or conflicts with existing data");
    clock->advance(std::chrono::minutes(1));
    const auto retried = run(import(calendar_ref("c1"), lost, "lost@example.org"));
    ASSERT_TRUE(retried) << retried.error().message();
    EXPECT_FALSE(retried->already_present());
    EXPECT_EQ(events_with_uid(calendar_state(), "lost@example.org"), 1u);
    EXPECT_EQ(json::to_text(*record(marker_key("lost@example.org"))),
              R"j({"pending":true,"reserved_at":1700000900})j");

    // Google stored this one, but its answer never came back: the reservation is fresh and the event
    // is there. Before and after expiry the UID search finds it and nothing is written.
    {
        std::lock_guard lock(state_->mutex);
        state_->records.insert_or_assign(marker_key("arrived@example.org"),
                                         parsed(R"j({"pending":true,"reserved_at":1700000900})j"));
    }
    calendar_script([&](CalendarScript& s) {
        s.add_event("c1", parsed(R"j({"iCalUID":"arrived@example.org","summary":"Planning",
            "start":{"dateTime":"2024-03-01T09:00:00Z"},"end":{"dateTime":"2024-03-01T10:00:00Z"}})j"));
    });
    const std::size_t imports = calendar_state().imports;
    for (const auto wait : {std::chrono::minutes(0), std::chrono::minutes(30)}) {
        clock->advance(wait);
        const auto found =
            run(import(calendar_ref("c1"), event_text("arrived@example.org"), "arrived@example.org"));
        ASSERT_TRUE(found) << found.error().message();
        EXPECT_TRUE(found->already_present());
    }
    EXPECT_EQ(calendar_state().imports, imports);
    EXPECT_EQ(events_with_uid(calendar_state(), "arrived@example.org"), 1u);

    // A reservation that does not say when it was taken is never taken over.
    {
        std::lock_guard lock(state_->mutex);
        state_->records.insert_or_assign(marker_key("old@example.org"), parsed(R"j({"pending":true})j"));
    }
    clock->advance(std::chrono::hours(48));
    const auto old = run(import(calendar_ref("c1"), event_text("old@example.org"), "old@example.org"));
    ASSERT_FALSE(old);
    EXPECT_EQ(old.error().message(), "Item changed or conflicts with existing data");
}

TEST_F(GoogleCalendarWriteTest, CancelledMastersAndInstancesDoNotCountAsPresent) {
    calendar_script([&](CalendarScript& s) {
        s.add_event("c1", parsed(R"j({"iCalUID":"back@example.org","status":"cancelled",
            "start":{"dateTime":"2024-03-01T09:00:00Z"},"end":{"dateTime":"2024-03-01T10:00:00Z"}})j"));
        s.add_event("c1", parsed(R"j({"iCalUID":"back@example.org","recurringEventId":"elsewhere",
            "start":{"dateTime":"2024-03-01T09:00:00Z"},"end":{"dateTime":"2024-03-01T10:00:00Z"}})j"));
    });
    const auto created = run(upsert(calendar_ref("c1"), event_text("back@example.org"), std::nullopt, true));
    ASSERT_TRUE(created) << created.error().message();
    // An insert sends the notification choice and leaves the organizer to Google.
    const Value body = last_body("POST", "calendars/c1/events?sendUpdates=all");
    EXPECT_EQ(body.find("organizer"), nullptr);
    EXPECT_EQ(json::to_text(body["reminders"]), R"j({"overrides":[],"useDefault":false})j");
    EXPECT_EQ(calendar_state().inserts, 1u);
}

TEST_F(GoogleCalendarWriteTest, UpdatesKeepWhatOnlyGoogleKnows) {
    std::string id;
    calendar_script([&](CalendarScript& s) {
        id = s.add_event("c1", parsed(R"j({"iCalUID":"upd@example.org","summary":"Old",
            "start":{"dateTime":"2024-03-01T09:00:00Z"},"end":{"dateTime":"2024-03-01T10:00:00Z"},
            "organizer":{"email":"ann@example.com","self":true},
            "attendees":[{"email":"Bob@Example.org","responseStatus":"accepted","comment":"Fine","self":false}],
            "reminders":{"useDefault":false,"overrides":[{"method":"email","minutes":60},{"method":"popup","minutes":10}]}})j"));
    });
    const std::string etag = *calendar_state().event("c1", id)->find("etag")->as_string();
    const std::string same_popups = event_text(
        "upd@example.org",
        "ATTENDEE;CN=Bob;PARTSTAT=NEEDS-ACTION:mailto:bob@example.org\r\n"
        "BEGIN:VALARM\r\nACTION:DISPLAY\r\nDESCRIPTION:Reminder\r\nTRIGGER:-PT10M\r\nEND:VALARM\r\n");
    const auto updated = run(upsert(calendar_ref("c1"), same_popups, event_ref("c1", id, etag), false));
    ASSERT_TRUE(updated) << updated.error().message();
    const Value patch = last_body("PATCH", "calendars/c1/events/" + id + "?sendUpdates=none");
    EXPECT_EQ(patch.find("reminders"), nullptr);
    EXPECT_EQ(patch.find("organizer"), nullptr);
    EXPECT_EQ(json::to_text(patch["attendees"]),
              R"j([{"comment":"Fine","displayName":"Bob","email":"bob@example.org","optional":false,)j"
              R"j("responseStatus":"accepted","self":false}])j");
    const auto requests = server_->requests();
    EXPECT_EQ(requests.back().header("If-Match"), etag);
    EXPECT_EQ(json::to_text(*record("calendar-source:" + updated->remote_id)),
              json::to_text(Value(Value::Object{{"ical", Value(same_popups)}})));

    // New popups go with the e-mail reminder Google keeps.
    const std::string new_etag = *updated->remote_rev;
    const auto changed = run(upsert(calendar_ref("c1"),
                                    event_text("upd@example.org",
                                               "BEGIN:VALARM\r\nACTION:DISPLAY\r\nDESCRIPTION:R\r\n"
                                               "TRIGGER:-PT5M\r\nEND:VALARM\r\n"),
                                    event_ref("c1", id, new_etag), false));
    ASSERT_TRUE(changed) << changed.error().message();
    EXPECT_EQ(
        json::to_text(last_body("PATCH", "calendars/c1/events/" + id)["reminders"]),
        R"j({"overrides":[{"method":"popup","minutes":5},{"method":"email","minutes":60}],"useDefault":false})j");

    struct Case {
        std::string name;
        std::string text;
        contracts::RemoteRef existing;
        std::string message;
    };
    const std::vector<Case> cases{
        {"stale revision", event_text("upd@example.org"), event_ref("c1", id, etag),
         "Item changed or conflicts with existing data"},
        {"another calendar", event_text("upd@example.org"), event_ref("c2", id),
         "Item changed or conflicts with existing data"},
        {"another UID", event_text("else@example.org"), event_ref("c1", id),
         "Item changed or conflicts with existing data"},
        {"foreign account", event_text("upd@example.org"),
         contracts::RemoteRef{.account_id = *contracts::LocalId::from_row_id(9),
                              .remote_id = compound("c1", id),
                              .remote_rev = {}},
         "Permission denied"},
        {"property Google cannot hold", event_text("upd@example.org", "CATEGORIES:X\r\n"),
         event_ref("c1", id), "Not supported: This calendar property cannot be represented by Google safely"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t before = server_->requests().size();
        const auto result = run(upsert(calendar_ref("c1"), c.text, c.existing, false));
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message(), c.message);
        if (c.name != "stale revision" && c.name != "another UID") {
            EXPECT_EQ(server_->requests().size(), before);
        }
    }
}

TEST_F(GoogleCalendarWriteTest, DeletionsRepliesAndFreeBusy) {
    std::string id;
    calendar_script([&](CalendarScript& s) {
        id = s.add_event("c1", parsed(R"j({"iCalUID":"inv@example.org",
            "start":{"dateTime":"2024-03-01T09:00:00Z"},"end":{"dateTime":"2024-03-01T10:00:00Z"},
            "attendees":[{"email":"bob@example.org"},{"email":"ann@example.com","self":true,"comment":"old"}]})j"));
        s.add_event("c1",
                    parsed(R"j({"id":"lonely","start":{"date":"2024-03-01"},"end":{"date":"2024-03-02"}})j"));
    });
    const auto replied =
        run(respond(event_ref("c1", id), contracts::ParticipationStatus::Accepted, std::nullopt));
    ASSERT_TRUE(replied) << replied.error().message();
    EXPECT_EQ(json::to_text(last_body("PATCH", "calendars/c1/events/" + id + "?sendUpdates=all")),
              R"j({"attendees":[{"comment":null,"email":"ann@example.com","responseStatus":"accepted"}],)j"
              R"j("attendeesOmitted":true})j");
    const auto snapshot = calendar_state();
    const Value* stored = snapshot.event("c1", id);
    EXPECT_EQ(
        json::to_text((*stored)["attendees"]),
        R"j([{"email":"bob@example.org"},{"email":"ann@example.com","responseStatus":"accepted","self":true}])j");

    struct Case {
        std::string name;
        contracts::RemoteRef event;
        contracts::ParticipationStatus status;
        std::string message;
    };
    const std::vector<Case> cases{
        {"not invited", event_ref("c1", "lonely"), contracts::ParticipationStatus::Accepted,
         "Permission denied"},
        {"delegation", event_ref("c1", id), contracts::ParticipationStatus::Delegated,
         "Not supported: Delegated Google attendance"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = run(respond(c.event, c.status, std::string("note")));
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message(), c.message);
    }

    const std::string etag = *calendar_state().event("c1", id)->find("etag")->as_string();
    const auto stale = run(remove(event_ref("c1", id, "\"1\""), false));
    ASSERT_FALSE(stale);
    EXPECT_EQ(stale.error().message(), "Item changed or conflicts with existing data");
    const auto deleted = run(remove(event_ref("c1", id, etag), true));
    ASSERT_TRUE(deleted) << deleted.error().message();
    EXPECT_EQ(server_->requests().back().target,
              "/calendar/v3/calendars/c1/events/" + id + "?sendUpdates=all");
    const auto again = run(remove(event_ref("c1", id), false));
    EXPECT_TRUE(again) << again.error().message();
    const auto missing = run(remove(event_ref("c1", "never"), false));
    EXPECT_TRUE(missing) << missing.error().message();

    const auto busy = run(provider_->freebusy({"bob@example.org"}, contracts::DateRange{}));
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error().message(), "Not supported: Google free/busy is not enabled");
}

// A 404 says the event is gone, whatever the size of the refusal that says it: the deletion is done.
TEST_F(GoogleCalendarWriteTest, AGoneEventIsDeletedWhateverTheSizeOfItsRefusal) {
    reply_next(
        quorvane::testing::gmail_error(404, "notFound", "NOT_FOUND", std::string(9 * 1024 * 1024, 'x')));
    const auto deleted = run(remove(event_ref("c1", "gone"), false));
    EXPECT_TRUE(deleted) << deleted.error().message();
    EXPECT_EQ(calendar_targets(),
              std::vector<std::string>{"DELETE calendars/c1/events/gone?sendUpdates=none"});
}

}  // namespace
}  // namespace quorvane::google
