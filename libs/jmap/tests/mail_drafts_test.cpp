/*
 * Covers saving drafts and sending mail through the provider against the scripted store. A draft
 * is recognised by its bytes, imported under a state guard, and only then is the previous one
 * removed. A send submits a stored email and has the server file or destroy it once the submission
 * succeeds. The tests count uploads and inspect the last call, because the order of steps decides
 * whether an interruption loses or duplicates mail.
 */
#include "mail_fixture.hpp"

namespace quorvane::jmap {
namespace {

using contracts::ProviderError;
using contracts::SharedBytes;
using contracts::SmtpEnvelope;
using testing::FakeFault;
using testing::JmapScript;

using MailDraftsFakeServer = MailFakeServer;

// A message that no longer exists yields a default value, so the comparison in the test fails
// cleanly instead of following a null pointer. It takes the script itself and is meant to be
// called inside with_store.
json::Value mailboxes_of(JmapScript& s, const std::string& id) {
    const auto* e = s.mail_store.find(id);
    return e == nullptr ? json::Value() : json::Value(e->mailbox_ids);
}

TEST_F(MailDraftsFakeServer, SavesADraftOnceAndReplacesItSafely) {
    const std::string v1 = message("draft", "one\r\n");
    auto first = run(provider_->save_draft(ref("drafts"), SharedBytes(v1), std::nullopt));
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_EQ(
        with_store([&](JmapScript& s) { return json::Value(s.mail_store.find(first->remote_id)->keywords); }),
        parse_json(R"({"$draft":true})"));
    clear();
    // Saving the same bytes again returns the existing draft. The upload count of zero shows that
    // the match is made before anything is sent up.
    auto same = run(provider_->save_draft(ref("drafts"), SharedBytes(v1), std::nullopt));
    ASSERT_TRUE(same);
    EXPECT_EQ(*same, *first);
    EXPECT_EQ(uploads(), 0u);

    const std::string v2 = message("draft", "two\r\n");
    clear();
    // The new draft must be stored before the old one is destroyed, so a break between the two
    // steps leaves both and never neither.
    auto second = run(provider_->save_draft(ref("drafts"), SharedBytes(v2), *first));
    ASSERT_TRUE(second) << second.error().message();
    const auto sent = calls();
    // Read the old draft with its state, import guarded by that state, then destroy guarded by the
    // state read just before.
    ASSERT_EQ(sent.back().first, "Email/set");
    EXPECT_EQ(sent.back().second["destroy"], json::Value(json::Value::Array{json::Value(first->remote_id)}));
    // It stays empty if no import was sent, and the comparison with "e1" then fails.
    std::string import_guard;
    for (const auto& [m, args] : sent)
        if (m == "Email/import") import_guard = *args["ifInState"].as_string();
    EXPECT_EQ(import_guard, "e1");
    // The first save left the store at e1, and the import itself moves it to e2. The destroy
    // therefore needs a freshly read state, as the import's own guard would no longer match.
    EXPECT_EQ(sent.back().second["ifInState"], json::Value("e2"));
    EXPECT_TRUE(with_store([&](JmapScript& s) { return s.mail_store.find(first->remote_id) == nullptr; }));

    // Replacing with identical bytes leaves the draft alone.
    auto unchanged = run(provider_->save_draft(ref("drafts"), SharedBytes(v2), *second));
    ASSERT_TRUE(unchanged);
    EXPECT_EQ(*unchanged, *second);
    // The old and new drafts are the same email here, so going on to the removal step would
    // destroy the only copy.
    EXPECT_TRUE(with_store([&](JmapScript& s) { return s.mail_store.find(second->remote_id) != nullptr; }));
}

TEST_F(MailDraftsFakeServer, APreviousDraftFiledElsewhereOnlyLeavesDrafts) {
    const std::string old = add(message("old"), {"drafts", "work"}, "2024-01-01T00:00:00Z", {"$draft"});
    clear();
    auto saved = run(provider_->save_draft(ref("drafts"), SharedBytes(message("new")), ref(old)));
    ASSERT_TRUE(saved) << saved.error().message();
    // The old draft is also filed under "work", so destroying it would take it from there too. A
    // null patch removes just the drafts mailbox.
    EXPECT_EQ(calls().back().second["update"],
              parse_json(fmt::format(R"({{"{}":{{"mailboxIds/drafts":null}}}})", old)));
    EXPECT_EQ(with_store([&](JmapScript& s) { return mailboxes_of(s, old); }),
              parse_json(R"({"work":true})"));
}

TEST_F(MailDraftsFakeServer, RetriesOfAnInterruptedReplacementAreRecognised) {
    const std::string bytes = message("newer");
    // The previous draft is already gone and the new one stored: the retry returns it.
    const std::string stored = add(bytes, {"drafts"}, "2024-01-01T00:00:00Z", {"$draft"});
    clear();
    // The reference to replace no longer exists, but a draft with the same bytes does, which is
    // what a lost answer to an earlier attempt leaves behind.
    auto retry = run(provider_->save_draft(ref("drafts"), SharedBytes(bytes), ref("gone")));
    ASSERT_TRUE(retry) << retry.error().message();
    EXPECT_EQ(retry->remote_id, stored);
    EXPECT_EQ(uploads(), 0u);

    // Neither is there: nothing to continue from.
    auto lost = run(provider_->save_draft(ref("drafts"), SharedBytes(message("other")), ref("gone")));
    ASSERT_FALSE(lost);
    // With neither the old draft nor matching bytes, the save ends in a conflict and does not
    // create a new draft, since the old one may have been changed or removed elsewhere.
    EXPECT_TRUE(lost.error().get_if<ProviderError::Conflict>());

    // A previous draft that lost its draft mark is not replaced, and nothing is uploaded.
    const std::string plain = add(message("plain"), {"drafts"});
    clear();
    auto unmarked = run(provider_->save_draft(ref("drafts"), SharedBytes(message("x")), ref(plain)));
    ASSERT_FALSE(unmarked);
    EXPECT_TRUE(unmarked.error().get_if<ProviderError::Conflict>());
    EXPECT_EQ(uploads(), 0u);
}

class MailSubmissionFakeServer : public MailFakeServer {
  protected:
    // The sender's domain is in capitals on purpose: an identity must still be found for it, while
    // the submission has to carry the address exactly as given.
    static SmtpEnvelope envelope(std::vector<std::string> to, bool receipt = false) {
        return SmtpEnvelope{
            .request_delivery_receipt = receipt, .from = "ann@example.COM", .to = std::move(to)};
    }
    // Needs at least one recorded submission, as it takes the last element unchecked.
    json::Value last_submission() {
        return with_store([](JmapScript& s) { return s.mail_store.submissions.back(); });
    }
};

// The last argument of send decides what becomes of the email after delivery: true files it in
// Sent, false destroys it.
TEST_F(MailSubmissionFakeServer, SendsAndFilesIntoSentOrDestroys) {
    auto receipt = run(provider_->send(SharedBytes(message("hello")), envelope({"bob@example.com"}), true));
    ASSERT_TRUE(receipt) << receipt.error().message();
    ASSERT_TRUE(receipt->remote);
    EXPECT_FALSE(receipt->message_id);
    const std::string id = receipt->remote->remote_id;
    EXPECT_EQ(
        last_submission(),
        parse_json(fmt::format(
            R"({{"emailId":"{}","envelope":{{"mailFrom":{{"email":"ann@example.COM"}},"rcptTo":[{{"email":"bob@example.com"}}]}},"identityId":"id1"}})",
            id)));
    // "#qv" refers to the submission created in the same call, so the server applies this patch
    // only if that submission succeeds. The patch removes the draft mark and replaces the mailbox
    // set with Sent alone.
    EXPECT_EQ(calls().back().second["onSuccessUpdateEmail"],
              parse_json(R"({"#qv":{"keywords/$draft":null,"mailboxIds":{"sent":true}}})"));
    EXPECT_EQ(with_store([&](JmapScript& s) { return mailboxes_of(s, id); }), parse_json(R"({"sent":true})"));
    EXPECT_EQ(with_store([&](JmapScript& s) { return json::Value(s.mail_store.find(id)->keywords); }),
              parse_json("{}"));

    auto gone = run(provider_->send(SharedBytes(message("bye")), envelope({"bob@example.com"}), false));
    // The receipt still names the email's ID, although the email itself has been destroyed by
    // then.
    ASSERT_TRUE(gone) << gone.error().message();
    EXPECT_EQ(calls().back().second["onSuccessDestroyEmail"], parse_json(R"(["#qv"])"));
    EXPECT_TRUE(
        with_store([&](JmapScript& s) { return s.mail_store.find(gone->remote->remote_id) == nullptr; }));
}

TEST_F(MailSubmissionFakeServer, DeliveryStatusOptionsOnlyWhereAdvertised) {
    // Asking for a receipt on a server that does not advertise DSN is an error, not a silent send
    // without one.
    auto refused =
        run(provider_->send(SharedBytes(message("dsn")), envelope({"bob@example.com"}, true), true));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(),
              ProviderError::unsupported("This JMAP server does not advertise delivery receipts (DSN)"));

    server_->script([](JmapScript& s) {
        s.extra_capabilities["urn:ietf:params:jmap:submission"] =
            parse_json(R"({"submissionExtensions":{"DSN":[]},"maxDelayedSend":0})");
    });
    // Capabilities come with the session, so the provider has to connect again to see the one just
    // added.
    connect();
    auto receipt = run(provider_->send(SharedBytes(message("dsn")),
                                       envelope({"bob@example.com", "cy@example.com"}, true), true));
    ASSERT_TRUE(receipt) << receipt.error().message();
    // RET applies to the message and appears once, on the sender. NOTIFY is set per recipient and
    // so is repeated for both.
    EXPECT_EQ(last_submission()["envelope"],
              parse_json(R"({"mailFrom":{"email":"ann@example.COM","parameters":{"RET":"HDRS"}},"rcptTo":[)"
                         R"({"email":"bob@example.com","parameters":{"NOTIFY":"SUCCESS,FAILURE,DELAY"}},)"
                         R"({"email":"cy@example.com","parameters":{"NOTIFY":"SUCCESS,FAILURE,DELAY"}}]})"));
}

TEST_F(MailSubmissionFakeServer, EnvelopesAndSendersAreCheckedFirst) {
    // A thousand recipients is the most accepted and 1001 is refused, as are an empty list, a
    // leading space and an address without an @.
    std::vector<std::string> thousand(1000, "r@example.com");
    std::vector<std::string> too_many(1001, "r@example.com");
    clear();
    for (const auto& to : {std::vector<std::string>{}, too_many, std::vector<std::string>{" bob@example.com"},
                           std::vector<std::string>{"no-at-sign"}}) {
        auto refused = run(provider_->send(SharedBytes(message("x")), envelope(to), false));
        ASSERT_FALSE(refused);
        EXPECT_EQ(detail(refused.error()), "Invalid send envelope");
    }
    // All four envelopes were rejected before any request, so nothing was uploaded for them.
    EXPECT_TRUE(calls().empty());
    auto many = run(provider_->send(SharedBytes(message("x")), envelope(thousand), false));
    ASSERT_TRUE(many) << many.error().message();

    // The envelope is well formed, but no identity of the account matches this sender, which is
    // reported as a permission error and not as a bad envelope.
    auto stranger =
        run(provider_->send(SharedBytes(message("y")),
                            SmtpEnvelope{.from = "eve@example.com", .to = {"bob@example.com"}}, false));
    ASSERT_FALSE(stranger);
    EXPECT_TRUE(stranger.error().get_if<ProviderError::Auth>());
}

TEST_F(MailSubmissionFakeServer, ALostSubmissionAnswerIsReportedAsUnknown) {
    // A send makes the same requests each time, the submission last: counted on a first send, the
    // second one's submission is made but its answer comes after the client gave up.
    auto o = options();
    // The limit is well below the 1500 ms delay queued later, so the client gives up while the
    // server is still holding back its answer.
    o.total_timeout = std::chrono::milliseconds(700);
    provider_ = JmapProvider::create(mail_account, runtime_.executor(), o);
    connect();
    // The requests made while connecting must not enter the count, or the delay would be queued
    // too late to hit the submission.
    clear();
    ASSERT_TRUE(run(provider_->send(SharedBytes(message("counted")), envelope({"bob@example.com"}), false)));
    const std::size_t requests = api_requests();
    // The loop starts at 1 to queue one empty fault fewer than there are requests. With four
    // requests, three pass normally and the fourth meets the delay.
    for (std::size_t i = 1; i < requests; ++i)
        server_->http().queue_fault(JmapScript::api_path, FakeFault{});
    server_->http().queue_fault(JmapScript::api_path, FakeFault{.delay = std::chrono::milliseconds(1500)});
    clear();
    auto unknown = run(provider_->send(SharedBytes(message("lost")), envelope({"bob@example.com"}), false));
    ASSERT_FALSE(unknown);
    EXPECT_EQ(detail(unknown.error()),
              "Submission status is unknown; check Sent before retrying to avoid duplicate delivery");
    EXPECT_EQ(calls().back().first, "EmailSubmission/set");
    // Both submissions are in the store, so the second message did go out. That is why the error
    // warns against a plain retry, which could deliver it twice.
    EXPECT_EQ(with_store([](JmapScript& s) { return s.mail_store.submissions.size(); }), 2u);

    // Here the server answers clearly that nothing was created, so the error names the refusal
    // type instead of calling the status unknown.
    server_->script([](JmapScript& s) {
        s.method_faults["EmailSubmission/set"].push_back(
            {.method_responses = parse_json(
                 R"([["EmailSubmission/set",{"accountId":"A1","notCreated":{"qv":{"type":"forbidden"}}},"qv0"]])")});
    });
    auto refused =
        run(provider_->send(SharedBytes(message("refused")), envelope({"bob@example.com"}), false));
    ASSERT_FALSE(refused);
    EXPECT_EQ(detail(refused.error()), "Server refused the submission: forbidden");
}

}  // namespace
}  // namespace quorvane::jmap
