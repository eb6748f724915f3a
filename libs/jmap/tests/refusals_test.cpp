// The server's refusal of one written item against the scripted JMAP server: a SetError of one
// import, event creation or event update is that item's failure with the server's reasons and the
// collection's name, never a sign-in; the whole call refused, "accountReadOnly", or the request's
// 401 or 403 stays an answer about the account's access; and a write into a mailbox or calendar that
// is gone, or the listing of a source calendar that is gone, is NotFound.

#include "quorvane/jmap/calendar.hpp"

#include "mail_fixture.hpp"

#include <quorvane/json/codec.hpp>
#include <quorvane/text/instant.hpp>

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quorvane::jmap {
namespace {

using contracts::AuthKind;
using contracts::ProviderError;
using testing::JmapCalendarStore;
using testing::JmapScript;

std::string refused_event_text(std::string_view uid, std::string_view summary = "Meeting") {
    return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Test//EN\r\nBEGIN:VEVENT\r\nUID:" + std::string(uid) +
           "\r\nDTSTART:20240510T090000Z\r\nDURATION:PT1H\r\nSUMMARY:" + std::string(summary) +
           "\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
}

class RefusalFakeServer : public MailFakeServer {
  protected:
    RefusalFakeServer() {
        server_->script([](JmapScript& s) {
            s.extra_capabilities[std::string(calendar::capability)] = json::Value(json::Value::Object{});
            s.calendar_store.calendars = {JmapCalendarStore::calendar("c1", "Team", true),
                                          JmapCalendarStore::calendar("c2", "Empty", true)};
        });
        connect();
    }

    // The write of one item and the method that carries it; `prepare` runs first, before any fault.
    struct Write {
        const char* name;
        std::string method;
        std::string failure_member;
        std::function<void(RefusalFakeServer&)> prepare;
        std::function<std::expected<void, ProviderError>(RefusalFakeServer&)> write;
        std::string refused;  // the beginning of the refusal's text, naming the collection
    };

    static std::vector<Write> writes() {
        return {
            {"import", "Email/import", "notCreated", [](RefusalFakeServer&) {},
             [](RefusalFakeServer& t) -> std::expected<void, ProviderError> {
                 auto done = t.run(t.provider_->import_mime(t.ref("work"), import_of(message("refused"))));
                 if (!done) return std::unexpected(done.error());
                 return {};
             },
             "Server refused the message in mailbox \"Work\""},
            {"event creation", "CalendarEvent/set", "notCreated", [](RefusalFakeServer&) {},
             [](RefusalFakeServer& t) -> std::expected<void, ProviderError> {
                 auto done =
                     t.run(t.provider_->import_ical(t.calendar_ref("c1"), refused_event_text("new"), "new"));
                 if (!done) return std::unexpected(done.error());
                 return {};
             },
             "Server refused the event in calendar \"Team\""},
            {"event update", "CalendarEvent/set", "notUpdated",
             [](RefusalFakeServer& t) {
                 auto made = t.run(
                     t.provider_->import_ical(t.calendar_ref("c1"), refused_event_text("kept"), "kept"));
                 ASSERT_TRUE(made) << made.error().message();
                 t.stored_ = made->target;
             },
             [](RefusalFakeServer& t) -> std::expected<void, ProviderError> {
                 auto done = t.run(t.provider_->upsert_event(
                     t.calendar_ref("c1"), refused_event_text("kept", "Moved"), t.stored_, false));
                 if (!done) return std::unexpected(done.error());
                 return {};
             },
             "Server refused the event in calendar \"Team\""},
        };
    }

    contracts::RemoteRef calendar_ref(std::string id) const {
        return {mail_account, std::move(id), std::nullopt};
    }

    // The answer of `write.method` in place of the server's own: the SetError under the failure
    // member, keyed as the provider keys the item.
    void refuse_item(const Write& write, const std::string& set_error) {
        const std::string key = write.failure_member == "notUpdated" ? stored_->remote_id
                                : write.method == "Email/import"     ? "qv"
                                                                     : "quorvane";
        const std::string answer = "[[\"" + write.method + "\",{\"accountId\":\"A1\",\"" +
                                   write.failure_member + "\":{\"" + key + "\":" + set_error + "}},\"qv0\"]]";
        server_->script([&](JmapScript& s) {
            s.method_faults[write.method].push_back({.method_responses = parse_json(answer)});
        });
    }

    std::optional<contracts::RemoteRef> stored_;
};

TEST_F(RefusalFakeServer, ARefusedItemIsItsOwnFailureAndOnlyTheAccountsAccessIsASignIn) {
    const auto denied = ProviderError::auth(AuthKind::PermissionDenied);
    const auto refused = [](std::string text) { return ProviderError::invalid(std::move(text)); };
    const struct {
        const char* name;
        std::string set_error;              // a SetError of the item, or
        std::optional<std::string> method;  // the method's error, or
        std::optional<int> status;          // the request's HTTP status
        std::function<ProviderError(const std::string& refused)> want;
    } answers[] = {
        {"forbidden", R"({"type":"forbidden"})", {}, {}, [&](auto& r) { return refused(r + ": forbidden"); }},
        {"invalid properties",
         R"({"type":"invalidProperties","properties":["start"],"description":"Bad start"})",
         {},
         {},
         [&](auto& r) { return refused(r + ": invalidProperties (start): Bad start"); }},
        {"other refusal",
         R"({"type":"tooManyKeywords"})",
         {},
         {},
         [&](auto& r) { return refused(r + ": tooManyKeywords"); }},
        {"read-only account, of the item",
         R"({"type":"accountReadOnly"})",
         {},
         {},
         [&](auto&) { return denied; }},
        {"quota",
         R"({"type":"overQuota"})",
         {},
         {},
         [&](auto&) { return refused("Account storage quota is exceeded"); }},
        {"too large",
         R"({"type":"tooLarge"})",
         {},
         {},
         [](auto&) { return ProviderError::too_large(104857600); }},
        {"the whole call forbidden", "", R"({"type":"forbidden"})", {}, [&](auto&) { return denied; }},
        {"the whole account read-only",
         "",
         R"({"type":"accountReadOnly"})",
         {},
         [&](auto&) { return denied; }},
        {"the call refused otherwise",
         "",
         R"({"type":"invalidArguments"})",
         {},
         [&](auto&) { return refused("JMAP server rejected the operation"); }},
        {"HTTP 401", "", {}, 401, [](auto&) { return ProviderError::auth(AuthKind::SignInRequired); }},
        {"HTTP 403", "", {}, 403, [&](auto&) { return denied; }},
    };
    for (const auto& write : writes()) {
        SCOPED_TRACE(write.name);
        for (const auto& answer : answers) {
            SCOPED_TRACE(answer.name);
            write.prepare(*this);
            if (answer.status) {
                server_->http().queue_fault(
                    JmapScript::api_path,
                    testing::FakeFault{.reply = testing::FakeReply{.status = *answer.status}});
            } else if (answer.method) {
                server_->script([&](JmapScript& s) {
                    s.method_faults[write.method].push_back({.error = parse_json(*answer.method)});
                });
            } else {
                refuse_item(write, answer.set_error);
            }
            auto written = write.write(*this);
            ASSERT_FALSE(written);
            EXPECT_EQ(written.error(), answer.want(write.refused)) << written.error().message();
            server_->http().clear_faults();
            server_->script([](JmapScript& s) { s.method_faults.clear(); });
            // A refused sign-in leaves the provider signed out.
            if (answer.status) connect();
        }
    }
}

// A mailbox or calendar deleted by another client while items are written into it: the server's
// refusal ("invalidProperties" naming the collection's ids, or "forbidden"), and Calendar/get or
// Mailbox/get answering the collection not found, make the write NotFound.
TEST_F(RefusalFakeServer, AWriteIntoACollectionThatIsGoneIsNotFound) {
    ASSERT_EQ(with_store([](JmapScript& s) { return testing::destroy_mailbox(s, "work", true); }),
              std::nullopt);
    auto imported = run(provider_->import_mime(ref("work"), import_of(message("late"))));
    ASSERT_FALSE(imported);
    EXPECT_EQ(imported.error(), ProviderError::not_found()) << imported.error().message();

    for (const bool forbidden : {false, true}) {
        SCOPED_TRACE(forbidden ? "forbidden" : "invalid calendarIds");
        server_->script([&](JmapScript& s) {
            s.calendar_store.calendars = {JmapCalendarStore::calendar("c1", "Team", true)};
            s.calendar_store.events.clear();
            s.calendar_store.missing_calendar_forbidden = forbidden;
        });
        auto made = run(provider_->import_ical(calendar_ref("c1"), refused_event_text("first"), "first"));
        ASSERT_TRUE(made) << made.error().message();
        server_->script([](JmapScript& s) { ASSERT_TRUE(s.calendar_store.destroy("c1")); });
        auto created =
            run(provider_->import_ical(calendar_ref("c1"), refused_event_text("second"), "second"));
        ASSERT_FALSE(created);
        EXPECT_EQ(created.error(), ProviderError::not_found()) << created.error().message();
        auto updated = run(provider_->upsert_event(calendar_ref("c1"), refused_event_text("first", "Moved"),
                                                   made->target, false));
        ASSERT_FALSE(updated);
        EXPECT_EQ(updated.error(), ProviderError::not_found()) << updated.error().message();
    }
}

// A source calendar deleted before its listing: the query of its events matches nothing (as on Cyrus)
// or is refused, and the calendar answers that it is gone; the listing is NotFound, never an empty
// calendar, and the catalogue no longer names it. A calendar that is there and empty is empty.
TEST_F(RefusalFakeServer, TheListingOfASourceCalendarThatIsGoneIsNotFound) {
    const contracts::DateRange always{*text::Instant::from_unix(0), *text::Instant::from_unix(4102444800)};
    auto empty = run(provider_->sync_calendar(calendar_ref("c2"), std::nullopt, always));
    ASSERT_TRUE(empty) << empty.error().message();
    EXPECT_TRUE(empty->created.empty());

    const auto refused = [](JmapScript& s) {
        s.method_faults["CalendarEvent/query"].push_back(
            {.error = parse_json(R"({"type":"invalidArguments","arguments":["filter/inCalendar"]})")});
    };
    server_->script(refused);
    auto present = run(provider_->sync_calendar(calendar_ref("c2"), std::nullopt, always));
    ASSERT_FALSE(present);
    EXPECT_EQ(present.error(), ProviderError::invalid("JMAP server rejected the operation"));

    auto made = run(provider_->import_ical(calendar_ref("c1"), refused_event_text("listed"), "listed"));
    ASSERT_TRUE(made) << made.error().message();
    server_->script([](JmapScript& s) { ASSERT_TRUE(s.calendar_store.destroy("c1")); });
    for (const bool query_refused : {false, true}) {
        SCOPED_TRACE(query_refused ? "query refused" : "query empty");
        if (query_refused) server_->script(refused);
        auto listed = run(provider_->sync_calendar(calendar_ref("c1"), std::nullopt, always));
        ASSERT_FALSE(listed);
        EXPECT_EQ(listed.error(), ProviderError::not_found()) << listed.error().message();
    }
    auto calendars = run(provider_->list_calendars());
    ASSERT_TRUE(calendars) << calendars.error().message();
    ASSERT_EQ(calendars->size(), 1u);
    EXPECT_EQ(calendars->front().name, "Empty");
}

// The changes the synchronisation replays to messages on the server (flags, moves, deletions) keep a
// refusal "forbidden" as PermissionDenied, which it settles as not permitted; the membership an
// import adds to a message the server already holds is the import's own write, and its refusal that
// item's failure.
TEST_F(RefusalFakeServer, ReplayedChangesKeepForbiddenAsNotPermittedAndAnImportsWriteDoesNot) {
    const std::string id = add(message("held"), {"inbox"});
    const auto forbid = [&](const char* member) {
        const std::string answer = std::string(R"([["Email/set",{"accountId":"A1",")") + member + R"(":{")" +
                                   id + R"(":{"type":"forbidden"}}},"qv0"]])";
        server_->script([&](JmapScript& s) {
            s.method_faults["Email/set"].push_back({.method_responses = parse_json(answer)});
        });
    };
    const auto denied = ProviderError::auth(AuthKind::PermissionDenied);
    forbid("notUpdated");
    auto flagged = run(provider_->set_flags({ref(id)}, contracts::FlagsPatch{.seen = true}));
    ASSERT_FALSE(flagged);
    EXPECT_EQ(flagged.error(), denied);
    forbid("notUpdated");
    auto moved = run(provider_->move_messages({ref(id)}, ref("work")));
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error(), denied);
    forbid("notDestroyed");
    auto deleted = run(provider_->delete_messages({ref(id)}, true));
    ASSERT_FALSE(deleted);
    EXPECT_EQ(deleted.error(), denied);

    server_->script([](JmapScript& s) { s.mail_store.report_already_exists = true; });
    forbid("notUpdated");
    auto filed = run(provider_->import_mime(ref("work"), import_of(message("held"))));
    ASSERT_FALSE(filed);
    EXPECT_EQ(filed.error(), ProviderError::invalid("Server refused the message: forbidden"));
}

}  // namespace
}  // namespace quorvane::jmap
