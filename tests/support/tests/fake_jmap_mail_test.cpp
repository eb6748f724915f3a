// The scripted JMAP server must refuse the keywords a real server refuses (RFC 8621 section
// 4.1.1), or a test through it would pass what a real destination rejects.
#include "quorvane/testing/fake_jmap_mail.hpp"

#include "quorvane/testing/fake_jmap_server.hpp"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace quorvane::testing
