#include "gmail_fixture.hpp"

#include "quorvane/google/pending.hpp"
#include "quorvane/google/state_records.hpp"

#include <quorvane/json/codec.hpp>
#include <quorvane/text/base64.hpp>

#include <gtest/gtest.h>

namespace quorvane::google {
namespace {

using json::Value;
using quorvane::testing::GmailScript;

std::string outgoing(std::string_view headers, std::string_view body = "Tot morgen.") {
    return "From: Ann <ann@example.com>\r\n" + std::string(headers) +
           "Subject: Afspraak\r\nMessage-ID: <afspraak.1@example.com>\r\n\r\n" + std::string(body) + "\r\n";
}

std::string decoded_raw(const Value& value) {
    return *text::base64_decode(*value.as_string(), text::Base64Alphabet::url_safe,
                                text::Base64Padding::without);
}

class GmailDraftsTest : public testing::GmailTest {
  protected:
    contracts::Async<contracts::RemoteRef> save(std::string mime,
                                                std::optional<contracts::RemoteRef> replaces = {}) {
        co_return co_await provider_->save_draft(ref("DRAFT"), contracts::SharedBytes(std::move(mime)),
                                                 std::move(replaces));
    }
    contracts::Async<contracts::SendReceipt> send(std::string mime, std::vector<std::string> to) {
        const contracts::SmtpEnvelope envelope{
            .request_delivery_receipt = false, .from = "ANN@example.com", .to = std::move(to)};
        co_return co_await provider_->send(contracts::SharedBytes(std::move(mime)), envelope, false);
    }
    std::size_t count(std::string_view prefix) const {
        return static_cast<std::size_t>(
            std::ranges::count_if(targets(), [&](const auto& t) { return t.starts_with(prefix); }));
    }
    std::string key(std::string_view prefix, std::string_view mime) const {
        return std::string(prefix) + contracts::Fingerprint::sha256(mime).hex();
    }
};

TEST_F(GmailDraftsTest, SavingTheSameBytesTwiceMakesOneDraft) {
    const std::string mime = outgoing("To: bob@example.com\r\n");
    const auto first = run(save(mime));
    ASSERT_TRUE(first) << first.error().message();
    const auto second = run(save(mime));
    ASSERT_TRUE(second) << second.error().message();
    EXPECT_EQ(*second, *first);
    EXPECT_EQ(count("POST drafts"), 1U);
    std::string draft_id;
    server_->script([&](GmailScript& s) {
        ASSERT_EQ(s.drafts.size(), 1U);
        draft_id = s.drafts.front().id;
        EXPECT_EQ(s.drafts.front().message_id, first->remote_id);
    });
    EXPECT_EQ(json::to_text(state_->records.at(key("draft:", mime))),
              R"({"draft_id":")" + draft_id + R"(","remote":{"account_id":"3","remote_id":")" +
                  first->remote_id + R"(","remote_rev":null}})");
    EXPECT_EQ(server_->requests().front().target, "/gmail/v1/users/me/drafts?maxResults=500");

    // Other bytes replacing it: the same draft id gets a new message.
    const auto replaced = run(save(outgoing("To: bob@example.com\r\n", "Toch overmorgen."), *first));
    ASSERT_TRUE(replaced) << replaced.error().message();
    EXPECT_NE(*replaced, *first);
    EXPECT_EQ(targets().back(), "PUT drafts/" + draft_id + "?");
    server_->script([&](GmailScript& s) {
        ASSERT_EQ(s.drafts.size(), 1U);
        EXPECT_EQ(s.drafts.front().message_id, replaced->remote_id);
    });
}

TEST_F(GmailDraftsTest, RefusalsComeBeforeAnyRequest) {
    EXPECT_EQ(run(provider_->save_draft(ref("INBOX"), contracts::SharedBytes(outgoing("")), std::nullopt)),
              std::unexpected(ProviderError::unsupported("Save Google drafts in Drafts")));
    EXPECT_EQ(run(save(std::string(max_message_bytes + 1, 'x'))),
              std::unexpected(ProviderError::too_large(max_message_bytes)));
    EXPECT_EQ(run(save(outgoing(""), foreign("m1"))),
              std::unexpected(ProviderError::auth(contracts::AuthKind::PermissionDenied)));
    EXPECT_TRUE(server_->requests().empty());

    // A draft to replace that is gone: Conflict, and nothing reserved.
    const std::string mime = outgoing("To: bob@example.com\r\n");
    EXPECT_EQ(run(save(mime, ref("18c00000000000ff"))), std::unexpected(ProviderError::conflict()));
    EXPECT_FALSE(state_->records.contains(key("draft:", mime)));
    EXPECT_EQ(count("POST drafts"), 0U);
}

TEST_F(GmailDraftsTest, AnUnfinishedSaveBlocksUntilItsReservationExpires) {
    auto clock = use_manual_clock();
    const std::string mime = outgoing("To: bob@example.com\r\n");
    state_->records.emplace(key("draft:", mime), pending_marker(clock->now()));
    EXPECT_EQ(run(save(mime)), std::unexpected(ProviderError::conflict()));
    EXPECT_EQ(count("POST drafts"), 0U);
    clock->advance(std::chrono::seconds(pending_marker_seconds));
    const auto saved = run(save(mime));
    ASSERT_TRUE(saved) << saved.error().message();
    EXPECT_EQ(count("POST drafts"), 1U);
}

TEST_F(GmailDraftsTest, DiscardDeletesTheDraftsOfGivenMessagesInOrder) {
    const auto a = run(save(outgoing("To: a@example.com\r\n")));
    const auto b = run(save(outgoing("To: b@example.com\r\n")));
    ASSERT_TRUE(a && b);
    std::string id_a;
    std::string id_b;
    server_->script([&](GmailScript& s) {
        id_a = s.drafts[1].id;
        id_b = s.drafts[0].id;
    });
    ASSERT_TRUE(run(provider_->discard_drafts({*b, ref("18c00000000000ff"), *a})));
    const auto all = targets();
    EXPECT_EQ(std::vector<std::string>(all.end() - 3, all.end()),
              (std::vector<std::string>{"GET drafts?maxResults=500", "DELETE drafts/" + id_b + "?",
                                        "DELETE drafts/" + id_a + "?"}));
    server_->script([](GmailScript& s) {
        EXPECT_TRUE(s.drafts.empty());
        EXPECT_TRUE(s.messages.empty());
    });
}

TEST_F(GmailDraftsTest, BlindCopiesArePrependedAsOneFoldedHeader) {
    struct Case {
        std::string name;
        std::string headers;
        std::vector<std::string> to;
        std::string prepended;
    };
    const std::vector<Case> cases{
        {"only visible recipients", "To: Bob <bob@example.com>\r\n", {"BOB@example.com"}, ""},
        {"one blind copy",
         "To: bob@example.com\r\n",
         {"Bob@Example.com", "carol@example.com"},
         "Bcc: <carol@example.com>\r\n"},
        {"three blind copies",
         "To: bob@example.com\r\nCc: dan@example.com\r\n",
         {"bob@example.com", "c1@example.com", "dan@example.com", "C2@example.com", "c3@example.com"},
         "Bcc: <c1@example.com>,\r\n <C2@example.com>,\r\n <c3@example.com>\r\n"},
    };
    for (const auto& c : cases) {
        const std::string mime = outgoing(c.headers, c.name);
        const auto receipt = run(send(mime, c.to));
        ASSERT_TRUE(receipt) << c.name << ": " << receipt.error().message();
        EXPECT_EQ(targets().back(), "POST messages/send?") << c.name;
        server_->script([&](GmailScript& s) {
            ASSERT_FALSE(s.sent.empty());
            EXPECT_EQ(s.sent.back(), c.prepended + mime) << c.name;
            EXPECT_EQ(s.messages.front().id, receipt->remote->remote_id);
        });
        EXPECT_EQ(receipt->message_id, std::nullopt);
    }
}

TEST_F(GmailDraftsTest, SubmissionsMustMatchTheirEnvelope) {
    const std::string envelope_error = "Google submission envelope does not match the prepared message";
    const std::string recipients_error = "Google submission recipients do not match the prepared message";
    const std::string recipient_error = "Invalid Google recipient";
    struct Case {
        std::string name;
        std::string mime;
        std::vector<std::string> to;
        std::string error;
    };
    const std::string longest = std::string(254 - 12, 'a') + "@example.com";
    const std::vector<Case> cases{
        {"Bcc in the message",
         outgoing("To: bob@example.com\r\nBcc: eve@example.com\r\n"),
         {"bob@example.com"},
         envelope_error},
        {"other sender",
         "From: eve@example.com\r\nTo: bob@example.com\r\n\r\nx",
         {"bob@example.com"},
         envelope_error},
        {"two senders",
         "From: ann@example.com, eve@example.com\r\nTo: bob@example.com\r\n\r\nx",
         {"bob@example.com"},
         envelope_error},
        {"no recipients", outgoing("To: bob@example.com\r\n"), {}, envelope_error},
        {"Cc missing from the envelope",
         outgoing("To: bob@example.com\r\nCc: dan@example.com\r\n"),
         {"bob@example.com"},
         recipients_error},
        {"255 bytes",
         outgoing("To: bob@example.com\r\n"),
         {"bob@example.com", "a" + longest},
         recipient_error},
        {"a tab",
         outgoing("To: bob@example.com\r\n"),
         {"bob@example.com", "c\t@example.com"},
         recipient_error},
        {"not ASCII",
         outgoing("To: bob@example.com\r\n"),
         {"bob@example.com", "zoë@example.com"},
         recipient_error},
        {"a second header",
         outgoing("To: bob@example.com\r\n"),
         {"bob@example.com", "c@example.com>, <d@example.com"},
         recipient_error},
        {"254 bytes", outgoing("To: bob@example.com\r\n"), {"bob@example.com", longest}, ""},
    };
    for (const auto& c : cases) {
        const auto receipt = run(send(c.mime, c.to));
        if (c.error.empty()) {
            EXPECT_TRUE(receipt) << c.name;
            continue;
        }
        EXPECT_EQ(receipt, std::unexpected(ProviderError::invalid(c.error))) << c.name;
    }
    EXPECT_EQ(count("POST messages/send"), 1U);
    const contracts::SmtpEnvelope receipt_asked{
        .request_delivery_receipt = true, .from = "ann@example.com", .to = {"bob@example.com"}};
    EXPECT_EQ(run(provider_->send(contracts::SharedBytes(outgoing("To: bob@example.com\r\n")), receipt_asked,
                                  true)),
              std::unexpected(ProviderError::unsupported("Gmail delivery receipt requests")));
}

TEST_F(GmailDraftsTest, SavedBytesAreSentThroughTheirDraft) {
    const std::string mime = outgoing("To: bob@example.com\r\n");
    const auto saved = run(save(mime));
    ASSERT_TRUE(saved);
    std::string draft_id;
    server_->script([&](GmailScript& s) { draft_id = s.drafts.front().id; });
    const auto sent = run(send(mime, {"bob@example.com", "carol@example.com"}));
    ASSERT_TRUE(sent) << sent.error().message();
    EXPECT_EQ(targets().back(), "POST drafts/send?");
    const auto body = *json::from_text<Value>(server_->requests().back().body);
    EXPECT_EQ(body["id"], Value(draft_id));
    EXPECT_EQ(decoded_raw(body["message"]["raw"]), "Bcc: <carol@example.com>\r\n" + mime);
    EXPECT_EQ(sent->remote, *saved);
    EXPECT_FALSE(state_->records.contains(key("submission:", mime)));
}

TEST_F(GmailDraftsTest, ASendWhoseAnswerWasLostIsNeverRepeated) {
    const std::string mime = outgoing("To: bob@example.com\r\n");
    server_->http().queue_fault(
        "/gmail/v1/users/me/messages/send",
        quorvane::testing::FakeFault{.reply = quorvane::testing::FakeReply{.drop = true}});
    EXPECT_FALSE(run(send(mime, {"bob@example.com"})));
    EXPECT_EQ(run(send(mime, {"bob@example.com"})),
              std::unexpected(ProviderError::invalid(
                  "Gmail submission was not confirmed. Check Sent before sending again")));
    EXPECT_EQ(count("POST messages/send"), 1U);

    const std::string other = outgoing("To: bob@example.com\r\n", "Nog iets.");
    ASSERT_TRUE(run(send(other, {"bob@example.com"})));
    EXPECT_EQ(run(send(other, {"bob@example.com"})), std::unexpected(ProviderError::conflict()));
    server_->script([](GmailScript& s) { EXPECT_EQ(s.sent.size(), 1U); });
}

}  // namespace
}  // namespace quorvane::google
