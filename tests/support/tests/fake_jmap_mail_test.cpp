// The scripted JMAP server must answer as a real server does: refuse the keywords a real server
// refuses (RFC 8621 section 4.1.1), destroy a mailbox with its messages as RFC 8621 section 2.5 says,
// and refuse writes into a collection that is gone as Cyrus does, or a test through it would pass
// what a real destination rejects.
#include "quorvane/testing/fake_jmap_mail.hpp"

#include "quorvane/testing/fake_jmap_server.hpp"

#include <quorvane/json/codec.hpp>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace quorvane::testing {
namespace {

using Object = json::Value::Object;

class FakeJmapMailKeywords : public ::testing::Test {
  protected:
    void SetUp() override {
        script_.mailboxes = {mailbox_record("Mi", "Inbox", "inbox")};
        script_.blobs["G0"] = "Subject: hi\r\n\r\nbody\r\n";
    }

    // One Email/import of the blob with these keywords: the stored keywords, or the SetError type.
    std::string import(Object keywords) {
        Object email{{"blobId", json::Value("G0")},
                     {"mailboxIds", json::Value(Object{{"Mi", json::Value(true)}})},
                     {"keywords", json::Value(std::move(keywords))}};
        Object args{{"accountId", json::Value(script_.account_id)},
                    {"emails", json::Value(Object{{"c1", json::Value(std::move(email))}})}};
        auto answer = answer_mail(script_, "Email/import", json::Value(std::move(args)), json::Value("0"));
        if (!answer) return "no answer";
        const json::Value& result = (*answer)[1];
        if (const auto* refused = result["notCreated"].find("c1"))
            return "refused " + *(*refused)["type"].as_string();
        return stored(*result["created"]["c1"]["id"].as_string());
    }

    // One Email/set update of `email` with this patch: its stored keywords, or the SetError type.
    std::string patch(const std::string& email, Object patch) {
        Object args{{"accountId", json::Value(script_.account_id)},
                    {"update", json::Value(Object{{email, json::Value(std::move(patch))}})}};
        auto answer = answer_mail(script_, "Email/set", json::Value(std::move(args)), json::Value("0"));
        if (!answer) return "no answer";
        const json::Value& result = (*answer)[1];
        if (const auto* refused = result["notUpdated"].find(email))
            return "refused " + *(*refused)["type"].as_string();
        return stored(email);
    }

    std::string stored(const std::string& email) {
        std::string out = "stored";
        for (const auto& [keyword, value] : script_.mail_store.find(email)->keywords)
            out += " " + keyword;
        return out;
    }

    JmapScript script_;
};

TEST_F(FakeJmapMailKeywords, ImportRefusesWhatIsNoKeyword) {
    const struct {
        const char* name;
        std::string keyword;
        json::Value value;
        std::string want;
    } cases[] = {
        {"system", "$seen", json::Value(true), "stored $seen"},
        {"stored_in_lower_case", "Receipts", json::Value(true), "stored receipts"},
        {"escaped_label", "My&20Project", json::Value(true), "stored my&20project"},
        {"max_length", std::string(255, 'k'), json::Value(true), "stored " + std::string(255, 'k')},
        {"space", "My Project", json::Value(true), "refused invalidProperties"},
        {"non_ascii", "Re\xc3\xa7us", json::Value(true), "refused invalidProperties"},
        {"close_bracket", "a]b", json::Value(true), "refused invalidProperties"},
        {"percent", "50%", json::Value(true), "refused invalidProperties"},
        {"empty", "", json::Value(true), "refused invalidProperties"},
        {"too_long", std::string(256, 'k'), json::Value(true), "refused invalidProperties"},
        {"false_value", "work", json::Value(false), "refused invalidProperties"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(import(Object{{c.keyword, c.value}}), c.want);
    }
}

TEST_F(FakeJmapMailKeywords, UpdatesRefuseWhatIsNoKeyword) {
    const std::string email = add_email(script_, "Subject: x\r\n\r\ny\r\n", {"Mi"}, {"$seen"});
    EXPECT_EQ(patch(email, Object{{"keywords/Work", json::Value(true)}}), "stored $seen work");
    EXPECT_EQ(patch(email, Object{{"keywords/My Project", json::Value(true)}}), "refused invalidProperties");
    EXPECT_EQ(patch(email, Object{{"keywords", json::Value(Object{{"a]b", json::Value(true)}})}}),
              "refused invalidProperties");
    EXPECT_EQ(patch(email, Object{{"keywords", json::Value(Object{{"Later", json::Value(true)}})}}),
              "stored later");
    EXPECT_EQ(patch(email, Object{{"keywords/LATER", json::Value()}}), "stored");
}

// Mailbox/set destroy, answered as RFC 8621 section 2.5 says (and as Cyrus answers): a mailbox that
// holds messages is refused unless "onDestroyRemoveEmails"; with it, a message only there is
// destroyed and one also in another mailbox keeps that membership alone.
class FakeJmapMailboxDestroy : public ::testing::Test {
  protected:
    void SetUp() override {
        script_.mailboxes = {mailbox_record("Mi", "Inbox", "inbox"), mailbox_record("Mb", "Bravo")};
        only_ = add_email(script_, "Subject: only\r\n\r\nonly in Bravo\r\n", {"Mb"});
        both_ = add_email(script_, "Subject: both\r\n\r\nin Inbox and Bravo\r\n", {"Mi", "Mb"});
        elsewhere_ = add_email(script_, "Subject: inbox\r\n\r\nonly in Inbox\r\n", {"Mi"});
    }

    json::Value call(const std::string& method, Object args) {
        args["accountId"] = json::Value(script_.account_id);
        auto answer = answer_mail(script_, method, json::Value(std::move(args)), json::Value("0"));
        EXPECT_TRUE(answer);
        return answer ? (*answer)[1] : json::Value();
    }

    // Mailbox/set destroy of Bravo: "destroyed", or the SetError type.
    std::string destroy(std::optional<bool> remove_emails) {
        Object args{{"destroy", json::Value(json::Value::Array{json::Value("Mb")})}};
        if (remove_emails) args["onDestroyRemoveEmails"] = json::Value(*remove_emails);
        const json::Value result = call("Mailbox/set", std::move(args));
        if (const auto* refused = result["notDestroyed"].find("Mb")) return *(*refused)["type"].as_string();
        return result["destroyed"] == json::Value(json::Value::Array{json::Value("Mb")}) ? "destroyed" : "?";
    }

    // Each of the three messages as Email/get answers it: its mailboxes, or "notFound".
    std::vector<std::string> messages() {
        const json::Value result = call(
            "Email/get", Object{{"ids", json::Value(json::Value::Array{json::Value(only_), json::Value(both_),
                                                                       json::Value(elsewhere_)})},
                                {"properties", json::Value(json::Value::Array{json::Value("mailboxIds")})}});
        std::vector<std::string> out;
        for (const std::string& id : {only_, both_, elsewhere_}) {
            std::string described = "notFound";
            for (const auto& record : *result["list"].as_array())
                if (record["id"] == json::Value(id)) {
                    described.clear();
                    for (const auto& [mailbox, on] : *record["mailboxIds"].as_object())
                        described += (described.empty() ? "" : " ") + mailbox;
                }
            out.push_back(described);
        }
        return out;
    }

    JmapScript script_;
    std::string only_;
    std::string both_;
    std::string elsewhere_;
};

TEST_F(FakeJmapMailboxDestroy, AMailboxWithMessagesIsRefusedWithoutRemovingThem) {
    for (const std::optional<bool> remove : {std::optional<bool>(), std::optional<bool>(false)}) {
        EXPECT_EQ(destroy(remove), "mailboxHasEmail");
        EXPECT_EQ(messages(), (std::vector<std::string>{"Mb", "Mb Mi", "Mi"}));
        EXPECT_EQ(script_.mailboxes.size(), 2u);
    }
}

TEST_F(FakeJmapMailboxDestroy, RemovingMessagesDestroysThoseOnlyThereAndKeepsTheOthersElsewhere) {
    const std::string state = script_.mail_store.state_text();
    EXPECT_EQ(destroy(true), "destroyed");
    EXPECT_EQ(messages(), (std::vector<std::string>{"notFound", "Mi", "Mi"}));
    EXPECT_EQ(script_.mailboxes.size(), 1u);
    // Another client learns of both changes from the Email state.
    const json::Value changes = call("Email/changes", Object{{"sinceState", json::Value(state)}});
    EXPECT_EQ(changes["destroyed"], json::Value(json::Value::Array{json::Value(only_)}));
    EXPECT_EQ(changes["updated"], json::Value(json::Value::Array{json::Value(both_)}));
    // The mailbox is gone for every later call: a query of it matches nothing, as on Cyrus, and a
    // second destroy, or an import into it, is refused.
    const json::Value query =
        call("Email/query", Object{{"filter", json::Value(Object{{"inMailbox", json::Value("Mb")}})}});
    EXPECT_EQ(query["ids"], json::Value(json::Value::Array{}));
    EXPECT_EQ(destroy(true), "notFound");
    EXPECT_EQ(destroy_mailbox(script_, "Mi", false), "mailboxHasEmail");
}

TEST_F(FakeJmapMailboxDestroy, AnEmptyMailboxNeedsNoRemoval) {
    script_.mailboxes.push_back(mailbox_record("Me", "Empty"));
    EXPECT_EQ(destroy_mailbox(script_, "Me", false), std::nullopt);
    script_.mailboxes.push_back(mailbox_record("Mc", "Child", std::nullopt, "Mb"));
    EXPECT_EQ(destroy(true), "mailboxHasChild");
}

TEST_F(FakeJmapMailKeywords, ImportIntoAMailboxThatIsGoneNamesTheMailboxIds) {
    // As Cyrus answers an import naming a mailbox it does not hold.
    Object email{{"blobId", json::Value("G0")},
                 {"mailboxIds", json::Value(Object{{"Mx", json::Value(true)}})}};
    Object args{{"accountId", json::Value(script_.account_id)},
                {"emails", json::Value(Object{{"c1", json::Value(std::move(email))}})}};
    auto answer = answer_mail(script_, "Email/import", json::Value(std::move(args)), json::Value("0"));
    ASSERT_TRUE(answer);
    EXPECT_EQ(
        (*answer)[1]["notCreated"]["c1"],
        json::Value(Object{{"type", json::Value("invalidProperties")},
                           {"properties", json::Value(json::Value::Array{json::Value("mailboxIds")})}}));
    EXPECT_TRUE(script_.mail_store.emails.empty());
}

// The calendars: a creation naming a calendar that is gone is refused with "calendarIds" invalid,
// as Cyrus refuses it (or "forbidden" with the switch); a calendar without write rights "forbidden";
// a deleted calendar takes its events with it, and Calendar/get names it not found.
TEST(FakeJmapCalendars, WritesIntoACalendarThatIsGoneOrReadOnly) {
    JmapCalendarStore store;
    store.calendars = {JmapCalendarStore::calendar("c1", "Work", true),
                       JmapCalendarStore::calendar("c2", "Shared", false)};
    const auto create = [&](const char* calendar) {
        Object event{{"@type", json::Value("Event")},
                     {"uid", json::Value("u1")},
                     {"calendarIds", json::Value(Object{{calendar, json::Value(true)}})}};
        Object args{{"create", json::Value(Object{{"k", json::Value(std::move(event))}})}};
        auto reply = store.answer("CalendarEvent/set", json::Value(std::move(args)), "A1");
        EXPECT_TRUE(reply && !reply->error);
        const json::Value* refused = reply ? reply->body["notCreated"].find("k") : nullptr;
        return refused ? json::to_text(*refused) : std::string("created");
    };
    EXPECT_EQ(create("gone"), R"({"properties":["calendarIds"],"type":"invalidProperties"})");
    EXPECT_EQ(create("c2"), R"({"type":"forbidden"})");
    store.missing_calendar_forbidden = true;
    EXPECT_EQ(create("gone"), R"({"type":"forbidden"})");
    EXPECT_EQ(create("c1"), "created");

    const std::string kept = store.put(
        json::Value(Object{
            {"uid", json::Value("u2")},
            {"calendarIds", json::Value(Object{{"c1", json::Value(true)}, {"c2", json::Value(true)}})}}),
        "");
    EXPECT_TRUE(store.destroy("c1"));
    EXPECT_FALSE(store.destroy("c1"));
    ASSERT_EQ(store.events.size(), 1u);
    EXPECT_EQ(json::to_text(store.events.at(kept)["calendarIds"]), R"({"c2":true})");
    auto got = store.answer(
        "Calendar/get",
        json::Value(Object{{"ids", json::Value(json::Value::Array{json::Value("c1"), json::Value("c2")})}}),
        "A1");
    ASSERT_TRUE(got);
    EXPECT_EQ(got->body["notFound"], json::Value(json::Value::Array{json::Value("c1")}));
    ASSERT_EQ(got->body["list"].as_array()->size(), 1u);
    auto query = store.answer(
        "CalendarEvent/query",
        json::Value(Object{{"filter", json::Value(Object{{"inCalendar", json::Value("c1")}})}}), "A1");
    ASSERT_TRUE(query);
    EXPECT_EQ(query->body["ids"], json::Value(json::Value::Array{}));
}

}  // namespace
}  // namespace quorvane::testing
