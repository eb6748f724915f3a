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

}  // namespace
}  // namespace quorvane::testing
