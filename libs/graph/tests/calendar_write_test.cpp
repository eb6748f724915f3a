// Calendar writes of a desktop account against the scripted server: what a created or updated
// event sends, what is refused before any write, creation made safe to repeat, imports once per
// UID, conditional deletions and answers to invitations.

#include "graph_fixture.hpp"

#include "quorvane/graph/calendar.hpp"

#include <fmt/format.h>

namespace quorvane::graph {
namespace {

using contracts::ParticipationStatus;
using testing::FakeFault;
using testing::FakeReply;
using testing::GraphScript;

// One VEVENT in a VCALENDAR with `lines` (each without its line end) after its times.
std::string written_event(std::string_view uid, std::vector<std::string> lines = {}) {
    std::string text =
        "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Other client//EN\r\nBEGIN:VEVENT\r\nUID:" +
        std::string(uid) +
        "\r\nDTSTAMP:20240101T000000Z\r\nDTSTART:20240603T090000Z\r\nDTEND:20240603T100000Z\r\n";
    for (const auto& line : lines)
        text += line + "\r\n";
    return text + "END:VEVENT\r\nEND:VCALENDAR\r\n";
}

std::string sha256_hex(std::string_view text) {
    return contracts::Fingerprint::sha256(text).hex();
}

class GraphCalendarWrite : public GraphFakeServerTest {
  protected:
    void SetUp() override {
        server_->script([](GraphScript& s) {
            s.calendars = {json::Value(json::Value::Object{{"id", json::Value("C1")},
                                                           {"name", json::Value("Calendar")},
                                                           {"isDefaultCalendar", json::Value(true)},
                                                           {"canEdit", json::Value(true)}})};
        });
    }

    std::vector<testing::ReceivedRequest> writes() const {
        std::vector<testing::ReceivedRequest> out;
        for (auto& r : server_->requests())
            if (r.method != "GET") out.push_back(std::move(r));
        return out;
    }

    // An event the server holds as Graph writes one, for the updates and deletions.
    void hold_event(std::string id, json::Value::Object changes = {}) {
        json::Value::Object object{
            {"id", json::Value(id)},
            {"changeKey", json::Value("ck-" + id)},
            {"iCalUId", json::Value("ical-" + id)},
            {"type", json::Value("singleInstance")},
            {"isOrganizer", json::Value(true)},
            {"subject", json::Value("Held")},
            {"body", json::Value(json::Value::Object{{"contentType", json::Value("html")},
                                                     {"content", json::Value("<p>Agenda</p>")}})},
            {"location", json::Value(json::Value::Object{{"displayName", json::Value("Room 4")},
                                                         {"locationType", json::Value("default")}})},
            {"start",
             json::Value(json::Value::Object{{"dateTime", json::Value("2024-06-03T09:00:00.0000000")},
                                             {"timeZone", json::Value("UTC")}})},
            {"end", json::Value(json::Value::Object{{"dateTime", json::Value("2024-06-03T10:00:00.0000000")},
                                                    {"timeZone", json::Value("UTC")}})},
            {"isAllDay", json::Value(false)},
            {"attendees", json::Value(json::Value::Array{})},
        };
        for (auto& [name, value] : changes)
            object[name] = std::move(value);
        server_->script([&](GraphScript& s) { s.put_event("C1", json::Value(std::move(object))); });
    }

    static contracts::RemoteRef event_ref(std::string id, std::optional<std::string> revision) {
        auto out = ref(std::move(id));
        out.remote_rev = std::move(revision);
        return out;
    }

    std::shared_ptr<MemoryGraphState> state_ = std::make_shared<MemoryGraphState>();
    std::shared_ptr<GraphProvider> writer_ = GraphProvider::with_state(desktop_, state_);
};

TEST_F(GraphCalendarWrite, ACreationSendsTheEventOnceAndRecordsIt) {
    const std::string text =
        written_event("uid-1", {"SUMMARY:Planning", "DESCRIPTION:Line one\\nLine two", "LOCATION:Room 4",
                                "TRANSP:TRANSPARENT", "ORGANIZER;CN=Ann:mailto:ANN@contoso.example",
                                "ATTENDEE;CN=Bob;ROLE=OPT-PARTICIPANT:mailto:bob@fabrikam.example",
                                "ATTENDEE;ROLE=CHAIR:mailto:carol@fabrikam.example", "BEGIN:VALARM",
                                "ACTION:DISPLAY", "DESCRIPTION:Reminder", "TRIGGER:-PT15M", "END:VALARM"});
    auto created = run(writer_->upsert_event(ref("C1"), text, std::nullopt, true));
    ASSERT_TRUE(created) << created.error().message();
    const auto sent = writes();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, "POST");
    EXPECT_EQ(sent[0].target, "/v1.0/me/calendars/C1/events");
    EXPECT_EQ(sent[0].header("If-Match"), std::nullopt);
    std::string user;
    server_->script([&](GraphScript& s) { user = s.user_id; });
    EXPECT_EQ(
        parse(sent[0].body),
        parse(fmt::format(
            R"({{"subject":"Planning","body":{{"contentType":"text","content":"Line one\nLine two"}},)"
            R"("location":{{"displayName":"Room 4"}},)"
            R"("start":{{"dateTime":"2024-06-03T09:00:00","timeZone":"UTC"}},)"
            R"("end":{{"dateTime":"2024-06-03T10:00:00","timeZone":"UTC"}},"isAllDay":false,)"
            R"("attendees":[{{"emailAddress":{{"address":"bob@fabrikam.example","name":"Bob"}},"type":"optional"}},)"
            R"({{"emailAddress":{{"address":"carol@fabrikam.example","name":null}},"type":"required"}}],)"
            R"("showAs":"free","isReminderOn":true,"reminderMinutesBeforeStart":15,"transactionId":"{}",)"
            R"("singleValueExtendedProperties":[{{"id":"{}","value":"uid-1"}}]}})",
            sha256_hex(user + ":C1:uid-1"), calendar::uid_property_id)));
    std::string key;
    server_->script([&](GraphScript& s) {
        ASSERT_TRUE(s.events.contains(created->remote_id));
        key = *s.events.at(created->remote_id).object["changeKey"].as_string();
    });
    EXPECT_EQ(created->remote_rev, key);
    const std::string record = "calendar-create:" + sha256_hex("C1:uid-1");
    EXPECT_EQ(state_->records.at(record), parse(fmt::format(R"({{"hash":"{}","id":"{}","revision":"{}"}})",
                                                            sha256_hex(text), created->remote_id, key)));
    EXPECT_EQ(state_->records.at("calendar-uid:" + created->remote_id), json::Value("uid-1"));

    // The same text again: the recorded event, without a request. Another text: a conflict.
    EXPECT_EQ(run(writer_->upsert_event(ref("C1"), text, std::nullopt, true)), *created);
    const std::string changed = written_event("uid-1", {"SUMMARY:Planning (moved)"});
    EXPECT_EQ(run(writer_->upsert_event(ref("C1"), changed, std::nullopt, true)),
              std::unexpected(ProviderError::conflict()));
    EXPECT_EQ(writes().size(), 1u);
}

TEST_F(GraphCalendarWrite, ACreationWithoutAnAnswerIsNotSentAgain) {
    const std::string text = written_event("uid-2", {"SUMMARY:Lost"});
    server_->http().queue_fault("/v1.0/me/calendars/C1/events", FakeFault{.reply = FakeReply{.drop = true}});
    EXPECT_EQ(run(writer_->upsert_event(ref("C1"), text, std::nullopt, false)),
              std::unexpected(ProviderError::invalid(
                  "Microsoft change could not be confirmed. Refresh before trying again")));
    EXPECT_EQ(state_->records.at("calendar-create:" + sha256_hex("C1:uid-2")),
              parse(fmt::format(R"({{"hash":"{}","pending":true}})", sha256_hex(text))));
    EXPECT_EQ(run(writer_->upsert_event(ref("C1"), text, std::nullopt, false)),
              std::unexpected(ProviderError::invalid(
                  "Microsoft appointment creation was not confirmed. Check your calendar before retrying")));
    EXPECT_EQ(writes().size(), 1u);
    // Without a state store nothing guards the creation.
    EXPECT_EQ(run(desktop_->upsert_event(ref("C1"), written_event("uid-3"), std::nullopt, false)),
              std::unexpected(invalid()));
}

TEST_F(GraphCalendarWrite, WhatGraphCannotHoldIsRefusedBeforeAnyWrite) {
    const auto refused = [](const char* label) { return ProviderError::unsupported(label); };
    const std::string two_events =
        "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Other client//EN\r\nBEGIN:VEVENT\r\nUID:a\r\n"
        "DTSTART:20240603T090000Z\r\nDTEND:20240603T100000Z\r\nEND:VEVENT\r\nBEGIN:VEVENT\r\nUID:b\r\n"
        "DTSTART:20240603T090000Z\r\nDTEND:20240603T100000Z\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
    const struct {
        const char* name;
        std::string text;
        bool notify;
        std::optional<ProviderError> error;  // none: written
    } cases[] = {
        {"a recurrence rule", written_event("u", {"RRULE:FREQ=DAILY"}), true,
         refused("Microsoft event property")},
        {"a time zone block", "BEGIN:VCALENDAR\r\nBEGIN:VTIMEZONE\r\nTZID:X\r\nEND:VTIMEZONE\r\n", true,
         refused("Microsoft event property")},
        // Unfolded first: a name folded with a tab is still the name it spells.
        {"a folded name", written_event("u", {"RRU\r\n\tLE:FREQ=DAILY"}), true,
         refused("Microsoft event property")},
        {"a line without a name", written_event("u", {";X=1:y"}), true, refused("Microsoft event property")},
        {"a folded summary", written_event("u-fold", {"SUMMARY:Long\r\n\t title"}), true, std::nullopt},
        {"rich text", written_event("u", {"X-ALT-DESC;FMTTYPE=text/html:<p>x</p>"}), true,
         refused("Microsoft rich-text calendar import")},
        {"one occurrence of a series", written_event("u", {"X-QUORVANE-GRAPH-OCCURRENCE:TRUE"}), true,
         refused("Microsoft recurring occurrence copy")},
        {"two events", two_events, true, refused("Microsoft multi-event write")},
        {"cancelled", written_event("u", {"STATUS:CANCELLED"}), true,
         refused("Use cancellation to remove a Microsoft appointment")},
        {"two alarms",
         written_event("u",
                       {"BEGIN:VALARM", "ACTION:DISPLAY", "DESCRIPTION:a", "TRIGGER:-PT5M", "END:VALARM",
                        "BEGIN:VALARM", "ACTION:DISPLAY", "DESCRIPTION:b", "TRIGGER:-PT10M", "END:VALARM"}),
         true, refused("Microsoft recurrence, attachment or online meeting changes")},
        {"a meeting link", written_event("u", {"CONFERENCE;VALUE=URI:https://meet.example/1"}), true,
         refused("Microsoft recurrence, attachment or online meeting changes")},
        {"attendees without invitations", written_event("u", {"ATTENDEE:mailto:bob@fabrikam.example"}), false,
         refused("Microsoft cannot suppress invitations on a meeting write")},
        {"another organizer", written_event("u", {"ORGANIZER:mailto:eve@contoso.example"}), true,
         refused("Microsoft cannot preserve a different event organizer")},
        {"an alarm of four weeks",
         written_event(
             "u-4w", {"BEGIN:VALARM", "ACTION:DISPLAY", "DESCRIPTION:a", "TRIGGER:-PT40320M", "END:VALARM"}),
         true, std::nullopt},
        {"a minute more",
         written_event(
             "u", {"BEGIN:VALARM", "ACTION:DISPLAY", "DESCRIPTION:a", "TRIGGER:-PT40321M", "END:VALARM"}),
         true, refused("Microsoft reminder interval")},
        {"an alarm after the start",
         written_event("u",
                       {"BEGIN:VALARM", "ACTION:DISPLAY", "DESCRIPTION:a", "TRIGGER:PT5M", "END:VALARM"}),
         true, refused("Microsoft reminder interval")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto before = writes().size();
        auto written = run(writer_->upsert_event(ref("C1"), c.text, std::nullopt, c.notify));
        if (c.error) {
            EXPECT_EQ(written, std::unexpected(*c.error));
            EXPECT_EQ(writes().size(), before);
        } else {
            EXPECT_TRUE(written) << written.error().message();
            EXPECT_EQ(writes().size(), before + 1);
        }
    }
    EXPECT_EQ(run(provider_->upsert_event(ref("C1"), written_event("u"), std::nullopt, true)),
              std::unexpected(ProviderError::unsupported("Read-only Microsoft migration source")));
}

TEST_F(GraphCalendarWrite, AnUpdateIsConditionalAndKeepsWhatSaysTheSame) {
    hold_event("E1");
    // The description the reads derive from the HTML body, and the same place: both stay as Graph has them.
    const std::string text =
        written_event("uid-e1", {"SUMMARY:Renamed", "DESCRIPTION:Agenda", "LOCATION:Room 4"});
    auto updated = run(writer_->upsert_event(ref("C1"), text, event_ref("E1", "ck-E1"), false));
    ASSERT_TRUE(updated) << updated.error().message();
    const auto sent = writes();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, "PATCH");
    EXPECT_EQ(sent[0].target, "/v1.0/me/events/E1");
    EXPECT_EQ(sent[0].header("If-Match"), "W/\"ck-E1\"");
    const auto body = parse(sent[0].body);
    EXPECT_EQ(body["body"], parse(R"({"contentType":"html","content":"<p>Agenda</p>"})"));
    EXPECT_EQ(body["location"], parse(R"({"displayName":"Room 4","locationType":"default"})"));
    EXPECT_EQ(body["subject"], json::Value("Renamed"));
    EXPECT_EQ(body.find("transactionId"), nullptr);
    EXPECT_EQ(body.find("singleValueExtendedProperties"), nullptr);
    ASSERT_TRUE(updated->remote_rev);
    EXPECT_NE(*updated->remote_rev, "ck-E1");
    EXPECT_EQ(updated->remote_id, "E1");

    // A new description replaces the body.
    ASSERT_TRUE(run(
        writer_->upsert_event(ref("C1"), written_event("uid-e1", {"DESCRIPTION:Other"}), *updated, false)));
    EXPECT_EQ(parse(writes().back().body)["body"], parse(R"({"contentType":"text","content":"Other"})"));

    hold_event("master", {{"type", json::Value("seriesMaster")}});
    hold_event("invited", {{"isOrganizer", json::Value(false)}});
    hold_event("meeting", {{"attendees", parse(R"([{"emailAddress":{"address":"bob@fabrikam.example"}}])")},
                           {"onlineMeeting", parse(R"({"joinUrl":"https://meet.example/1"})")}});
    const auto refused = [](const char* label) { return ProviderError::unsupported(label); };
    const struct {
        const char* name;
        contracts::RemoteRef existing;
        std::string text;
        bool notify;
        ProviderError error;
    } cases[] = {
        {"an older revision", event_ref("E1", "ck-E1"), written_event("uid-e1"), false,
         ProviderError::conflict()},
        {"a series master", event_ref("master", std::nullopt), written_event("m"), true,
         refused("Microsoft series or attendee-owned event editing")},
        {"someone else's meeting", event_ref("invited", std::nullopt), written_event("i"), true,
         refused("Microsoft series or attendee-owned event editing")},
        {"a meeting without updates", event_ref("meeting", std::nullopt), written_event("x"), false,
         refused("Microsoft cannot suppress meeting updates")},
        {"another meeting link", event_ref("meeting", std::nullopt),
         written_event("x", {"CONFERENCE;VALUE=URI:https://meet.example/2"}), true,
         refused("Microsoft meeting link changes")},
        {"gone", event_ref("gone", std::nullopt), written_event("x"), true, ProviderError::not_found()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto before = writes().size();
        EXPECT_EQ(run(writer_->upsert_event(ref("C1"), c.text, c.existing, c.notify)),
                  std::unexpected(c.error));
        EXPECT_EQ(writes().size(), before);
    }
    // The same link is no change.
    ASSERT_TRUE(run(writer_->upsert_event(ref("C1"),
                                          written_event("x", {"CONFERENCE;VALUE=URI:https://meet.example/1"}),
                                          event_ref("meeting", std::nullopt), true)));
}

TEST_F(GraphCalendarWrite, AnImportHappensOncePerUid) {
    const std::string uid = "O'Brien-1";
    const std::string text = written_event(uid, {"SUMMARY:Imported"});
    auto first = run(writer_->import_ical(ref("C1"), text, uid));
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_EQ(first->kind, contracts::ImportKind::Imported);
    const auto lookups = requests_to("/v1.0/me/calendars/C1/events");
    ASSERT_EQ(lookups.size(), 2u);  // the search, then the creation
    EXPECT_EQ(lookups[0].method, "GET");
    EXPECT_NE(lookups[0].target.find("ep%2Fvalue+eq+%27O%27%27Brien-1%27%29"), std::string::npos)
        << lookups[0].target;
    EXPECT_NE(lookups[0].target.find("%24select=id%2CchangeKey"), std::string::npos) << lookups[0].target;

    // Found by its UID property: already present, nothing written, whatever the marker says.
    state_->records.clear();
    auto second = run(writer_->import_ical(ref("C1"), text, uid));
    ASSERT_TRUE(second) << second.error().message();
    EXPECT_EQ(*second, (contracts::ImportOutcome{.kind = contracts::ImportKind::AlreadyPresent,
                                                 .target = first->target}));
    EXPECT_EQ(writes().size(), 1u);

    // Twice in the calendar: neither is chosen.
    server_->script([&](GraphScript& s) {
        json::Value copy = s.events.at(first->target.remote_id).object;
        (*copy.as_object())["id"] = json::Value("twin");
        s.put_event("C1", std::move(copy));
    });
    EXPECT_EQ(run(writer_->import_ical(ref("C1"), text, uid)), std::unexpected(ProviderError::conflict()));
    EXPECT_EQ(run(writer_->import_ical(ref("C1"), text, "other-uid")), std::unexpected(invalid()));
    EXPECT_EQ(
        run(writer_->import_ical(ref("C1"), written_event("p", {"ATTENDEE:mailto:bob@fabrikam.example"}),
                                 "p")),
        std::unexpected(ProviderError::unsupported("Microsoft calendar import cannot suppress invitations")));
    EXPECT_EQ(writes().size(), 1u);
}

TEST_F(GraphCalendarWrite, DeletionsAreConditionalAndQuiet) {
    hold_event("E1");
    hold_event("meeting", {{"attendees", parse(R"([{"emailAddress":{"address":"bob@fabrikam.example"}}])")}});
    EXPECT_EQ(run(writer_->delete_event(event_ref("E1", "older"), false)),
              std::unexpected(ProviderError::conflict()));
    EXPECT_EQ(run(writer_->delete_event(event_ref("meeting", std::nullopt), false)),
              std::unexpected(ProviderError::unsupported("Microsoft cannot suppress meeting cancellation")));
    EXPECT_TRUE(writes().empty());
    ASSERT_TRUE(run(writer_->delete_event(event_ref("E1", "ck-E1"), false)));
    const auto sent = writes();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, "DELETE");
    EXPECT_EQ(sent[0].header("If-Match"), "W/\"ck-E1\"");
    EXPECT_EQ(sent[0].body, "");
    // Gone already: done.
    EXPECT_TRUE(run(writer_->delete_event(event_ref("E1", "ck-E1"), false)));
    ASSERT_TRUE(run(writer_->delete_event(event_ref("meeting", std::nullopt), true)));
    EXPECT_EQ(run(provider_->delete_event(event_ref("meeting", std::nullopt), true)),
              std::unexpected(ProviderError::unsupported("Read-only Microsoft migration source")));
}

// A 404 says the event is gone, whatever the size of the refusal that says it: the deletion is done.
TEST_F(GraphCalendarWrite, AGoneEventIsDeletedWhateverTheSizeOfItsRefusal) {
    const std::string huge =
        R"({"error":{"code":"ErrorItemNotFound","message":")" + std::string(9 * 1024 * 1024, 'x') + R"("}})";
    server_->http().queue_fault(
        "/v1.0/me/events/gone",
        FakeFault{.reply = FakeReply{
                      .status = 404, .headers = {{"Content-Type", "application/json"}}, .body = huge}});
    const auto deleted = run(writer_->delete_event(event_ref("gone", std::nullopt), false));
    EXPECT_TRUE(deleted) << deleted.error().message();
    EXPECT_TRUE(writes().empty());
}

TEST_F(GraphCalendarWrite, AnswersToAnInvitation) {
    hold_event("E1", {{"isOrganizer", json::Value(false)}});
    const struct {
        ParticipationStatus status;
        std::optional<std::string> comment;
        std::optional<std::string> action;  // none: refused
        std::string body;
    } cases[] = {
        {ParticipationStatus::Accepted, std::nullopt, "accept", R"({"comment":"","sendResponse":true})"},
        {ParticipationStatus::Declined, "Away", "decline", R"({"comment":"Away","sendResponse":true})"},
        {ParticipationStatus::Tentative, std::nullopt, "tentativelyAccept",
         R"({"comment":"","sendResponse":true})"},
        {ParticipationStatus::NeedsAction, std::nullopt, std::nullopt, ""},
        {ParticipationStatus::Delegated, std::nullopt, std::nullopt, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        const auto before = writes().size();
        auto answered = run(writer_->respond(ref("E1"), c.status, c.comment));
        if (!c.action) {
            EXPECT_EQ(answered,
                      std::unexpected(ProviderError::unsupported("Microsoft participation status")));
            EXPECT_EQ(writes().size(), before);
            continue;
        }
        ASSERT_TRUE(answered) << answered.error().message();
        const auto sent = writes();
        ASSERT_EQ(sent.size(), before + 1);
        EXPECT_EQ(sent.back().target, "/v1.0/me/events/E1/" + *c.action);
        EXPECT_EQ(sent.back().body, c.body);
    }
}

}  // namespace
}  // namespace quorvane::graph
