#include <quorvane/json/codec.hpp>
#include <quorvane/testing/fake_google_server.hpp>
#include <quorvane/text/base64.hpp>

#include <gtest/gtest.h>

#include <string>

namespace quorvane::testing {
namespace {

using json::Value;

ReceivedRequest gmail_request(std::string method, std::string target, std::string body = {}) {
    return ReceivedRequest{.method = std::move(method),
                           .target = std::string(GmailScript::base_path) + target,
                           .headers = {{"Authorization", "Bearer t1"}},
                           .body = std::move(body),
                           .connection = 1};
}

Value body_of(const FakeReply& reply) {
    auto value = json::from_text<Value>(reply.body);
    EXPECT_TRUE(value) << reply.body;
    return value ? *value : Value();
}

std::vector<std::string> listed_ids(const FakeReply& reply) {
    std::vector<std::string> ids;
    const Value body = body_of(reply);
    if (const auto* messages = body["messages"].as_array())
        for (const auto& message : *messages)
            ids.push_back(*message["id"].as_string());
    return ids;
}

class GmailScriptTest : public ::testing::Test {
  protected:
    void SetUp() override {
        work_ = script_.add_user_label("Work");
        inbox_ = script_.add_message("Subject: a\r\nMessage-ID: <a@x>\r\n\r\nA", {"INBOX", "UNREAD"}, 1000);
        spam_ = script_.add_message("Subject: s\r\n\r\nS", {"SPAM"}, 2000);
        work_mail_ = script_.add_message("Subject: w\r\nFrom: Ann <ann@example.com>\r\nTo: b@x\r\n\r\nW",
                                         {"INBOX", work_}, 3000);
    }
    GmailScript script_;
    std::string work_, inbox_, spam_, work_mail_;
};

TEST_F(GmailScriptTest, ListsMessagesNewestFirstByLabelPageAndQuery) {
    EXPECT_EQ(listed_ids(script_.answer(gmail_request("GET", "messages"))),
              (std::vector{work_mail_, inbox_}));
    EXPECT_EQ(listed_ids(script_.answer(gmail_request("GET", "messages?includeSpamTrash=true"))),
              (std::vector{work_mail_, spam_, inbox_}));
    EXPECT_EQ(listed_ids(script_.answer(gmail_request("GET", "messages?labelIds=INBOX&labelIds=" + work_))),
              (std::vector{work_mail_}));
    EXPECT_EQ(listed_ids(script_.answer(gmail_request("GET", "messages?q=rfc822msgid:a@x"))),
              (std::vector{inbox_}));
    EXPECT_EQ(listed_ids(script_.answer(gmail_request("GET", "messages?q=after:2&includeSpamTrash=true"))),
              (std::vector{work_mail_}));
    EXPECT_EQ(script_.answer(gmail_request("GET", "messages?q=is:unread")).status, 400);

    const auto first = script_.answer(gmail_request("GET", "messages?maxResults=1&includeSpamTrash=true"));
    EXPECT_EQ(listed_ids(first), (std::vector{work_mail_}));
    const std::string token = *body_of(first)["nextPageToken"].as_string();
    const auto last = script_.answer(
        gmail_request("GET", "messages?maxResults=2&includeSpamTrash=true&pageToken=" + token));
    EXPECT_EQ(listed_ids(last), (std::vector{spam_, inbox_}));
    EXPECT_EQ(body_of(last).find("nextPageToken"), nullptr);
    EXPECT_EQ(body_of(script_.answer(gmail_request("GET", "messages?labelIds=SENT"))).find("messages"),
              nullptr);
}

TEST_F(GmailScriptTest, AnswersMessagesInRawAndMetadataForms) {
    const Value raw = body_of(script_.answer(gmail_request("GET", "messages/" + inbox_ + "?format=raw")));
    EXPECT_EQ(text::base64_decode(*raw["raw"].as_string(), text::Base64Alphabet::url_safe,
                                  text::Base64Padding::with),
              "Subject: a\r\nMessage-ID: <a@x>\r\n\r\nA");
    EXPECT_EQ(raw["internalDate"], Value("1000"));
    EXPECT_EQ(raw["labelIds"], Value(Value::Array{Value("INBOX"), Value("UNREAD")}));

    const Value metadata = body_of(script_.answer(gmail_request(
        "GET", "messages/" + work_mail_ + "?format=metadata&metadataHeaders=To&metadataHeaders=From")));
    EXPECT_EQ(metadata.find("raw"), nullptr);
    EXPECT_EQ(metadata["payload"]["headers"],
              Value(Value::Array{
                  Value(Value::Object{{"name", Value("From")}, {"value", Value("Ann <ann@example.com>")}}),
                  Value(Value::Object{{"name", Value("To")}, {"value", Value("b@x")}})}));
    EXPECT_EQ(script_.answer(gmail_request("GET", "messages/0000?format=raw")).status, 404);
}

TEST_F(GmailScriptTest, KeepsLabelsAsTheReferenceDescribesThem) {
    const Value listed = body_of(script_.answer(gmail_request("GET", "labels")));
    ASSERT_TRUE(listed["labels"].as_array());
    EXPECT_EQ(listed["labels"].as_array()->size(), script_.labels.size());
    EXPECT_EQ(listed["labels"][0].find("messagesTotal"), nullptr);
    const Value inbox = body_of(script_.answer(gmail_request("GET", "labels/INBOX")));
    EXPECT_EQ(inbox["messagesTotal"], Value(2));
    EXPECT_EQ(inbox["messagesUnread"], Value(1));

    EXPECT_EQ(script_.answer(gmail_request("POST", "labels", R"({"name":"work"})")).status, 409);
    const Value created =
        body_of(script_.answer(gmail_request("POST", "labels", R"({"name":"Réunions/2024"})")));
    EXPECT_EQ(created["type"], Value("user"));
    EXPECT_EQ(script_.answer(gmail_request("PATCH", "labels/INBOX", R"({"name":"x"})")).status, 400);
    EXPECT_EQ(script_.answer(gmail_request("DELETE", "labels/" + work_)).status, 204);
    EXPECT_EQ(script_.answer(gmail_request("GET", "labels/" + work_)).status, 404);
    EXPECT_EQ(listed_ids(script_.answer(gmail_request("GET", "messages?labelIds=" + work_))).size(), 0U);
}

TEST_F(GmailScriptTest, RefusesExpiredHistoryAndMissingTokensAndRecordsArrivals) {
    script_.oldest_history_id = 50;
    EXPECT_EQ(script_.answer(gmail_request("GET", "history?startHistoryId=49")).status, 404);
    EXPECT_EQ(script_.answer(gmail_request("GET", "history?startHistoryId=50")).status, 200);

    script_.tokens = {"t2"};
    const FakeReply refused = script_.answer(gmail_request("GET", "profile"));
    EXPECT_EQ(refused.status, 401);
    EXPECT_EQ(body_of(refused)["error"]["status"], Value("UNAUTHENTICATED"));
    ASSERT_EQ(script_.arrivals.size(), 3U);
    EXPECT_EQ(script_.arrivals[2].target, "/gmail/v1/users/me/profile");
    EXPECT_LE(script_.arrivals[0].at, script_.arrivals[2].at);
}

std::string raw_of(std::string_view bytes) {
    return text::base64_encode(bytes, text::Base64Alphabet::url_safe, text::Base64Padding::without);
}

TEST_F(GmailScriptTest, InsertsAndRelabelsAsTheReferenceDescribes) {
    const std::string bytes = "Date: Tue, 01 Oct 2024 09:30:00 +0200\r\nSubject: i\r\n\r\nI";
    const auto inserted = script_.answer(
        gmail_request("POST", "messages?internalDateSource=dateHeader",
                      R"({"labelIds":[")" + work_ + R"(","UNREAD"],"raw":")" + raw_of(bytes) + R"("})"));
    ASSERT_EQ(inserted.status, 200) << inserted.body;
    const std::string id = *body_of(inserted)["id"].as_string();
    EXPECT_EQ(script_.messages.front().id, id);
    EXPECT_EQ(script_.messages.front().raw, bytes);
    EXPECT_EQ(script_.messages.front().internal_date_ms, 1727767800000);
    EXPECT_EQ(json::to_text(body_of(inserted)["labelIds"]), R"([")" + work_ + R"(","UNREAD"])");

    struct Case {
        std::string name;
        std::string method;
        std::string target;
        std::string body;
        int status;
    };
    std::string thousand_and_one;
    for (int i = 0; i <= 1000; ++i)
        thousand_and_one += std::string(i ? "," : "") + "\"" + id + "\"";
    const std::vector<Case> cases{
        {"insert with an unknown label", "POST", "messages", R"({"labelIds":["Label_99"],"raw":"QQ"})", 400},
        {"insert without raw", "POST", "messages", R"({"labelIds":[]})", 400},
        {"batchModify of 1001 ids", "POST", "messages/batchModify", R"({"ids":[)" + thousand_and_one + "]}",
         400},
        {"batchModify with an unknown label", "POST", "messages/batchModify",
         R"({"addLabelIds":["Label_99"],"ids":[")" + id + R"("],"removeLabelIds":[]})", 400},
        {"batchModify", "POST", "messages/batchModify",
         R"({"addLabelIds":["TRASH"],"ids":[")" + id + R"("],"removeLabelIds":["UNREAD"]})", 204},
        {"delete", "DELETE", "messages/" + id, "", 204},
        {"delete again", "DELETE", "messages/" + id, "", 404},
    };
    for (const auto& c : cases) {
        const auto reply = script_.answer(gmail_request(c.method, c.target, c.body));
        EXPECT_EQ(reply.status, c.status) << c.name << ": " << reply.body;
        if (c.name == "batchModify") {
            EXPECT_EQ(script_.messages.front().label_ids, (std::vector<std::string>{work_, "TRASH"}));
            EXPECT_TRUE(reply.body.empty());
        }
    }
    EXPECT_EQ(script_.messages.size(), 3U);
}

TEST_F(GmailScriptTest, DraftsAreCreatedReplacedListedAndSent) {
    const auto created =
        script_.answer(gmail_request("POST", "drafts", R"({"message":{"raw":")" + raw_of("D1") + R"("}})"));
    ASSERT_EQ(created.status, 200) << created.body;
    const std::string draft = *body_of(created)["id"].as_string();
    const std::string first = *body_of(created)["message"]["id"].as_string();
    EXPECT_EQ(json::to_text(body_of(created)["message"]["labelIds"]), R"(["DRAFT"])");

    const auto replaced = script_.answer(
        gmail_request("PUT", "drafts/" + draft, R"({"message":{"raw":")" + raw_of("D2") + R"("}})"));
    ASSERT_EQ(replaced.status, 200);
    EXPECT_EQ(*body_of(replaced)["id"].as_string(), draft);
    const std::string second = *body_of(replaced)["message"]["id"].as_string();
    EXPECT_NE(second, first);
    EXPECT_EQ(script_.answer(gmail_request("GET", "messages/" + first)).status, 404);

    const auto listed = body_of(script_.answer(gmail_request("GET", "drafts?maxResults=500")));
    EXPECT_EQ(json::to_text(listed["drafts"]), R"([{"id":")" + draft + R"(","message":{"id":")" + second +
                                                   R"(","threadId":")" + second + R"("}}])");

    const auto sent = script_.answer(gmail_request("POST", "drafts/send", R"({"id":")" + draft + R"("})"));
    ASSERT_EQ(sent.status, 200);
    EXPECT_EQ(*body_of(sent)["id"].as_string(), second);
    EXPECT_EQ(json::to_text(body_of(sent)["labelIds"]), R"(["SENT"])");
    EXPECT_TRUE(script_.drafts.empty());
    EXPECT_EQ(script_.answer(gmail_request("POST", "drafts/send", R"({"id":")" + draft + R"("})")).status,
              404);

    const auto direct =
        script_.answer(gmail_request("POST", "messages/send", R"({"raw":")" + raw_of("S") + R"("})"));
    ASSERT_EQ(direct.status, 200);
    EXPECT_EQ(script_.sent, (std::vector<std::string>{"D2", "S"}));
}

}  // namespace
}  // namespace quorvane::testing
