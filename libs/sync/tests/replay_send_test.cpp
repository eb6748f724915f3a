// Draft uploads, draft discards and sends replayed against a real store and the fake provider of the
// test support: what reaches the server, in which order, and that a submission is asked for at most once
// per queued send, whatever fails around it.

#include <quorvane/sync/outbound.hpp>

#include <quorvane/sync/mail_headers.hpp>

#include <quorvane/store/outbound_operations.hpp>
#include <quorvane/testing/fake_provider.hpp>

#include "replay_fixture.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace quorvane::sync {
namespace {

using contracts::ProviderError;
using quorvane::testing::FakeProvider;
using quorvane::testing::Scripted;
using store::records::LocalOpKind;
using testing::describe;
using testing::local;
using testing::ReplayProfile;

constexpr std::string_view message =
    "From: me@peer.test\r\nTo: Ann <ann@peer.test>\r\nSubject: Quarterly figures\r\nMessage-ID: "
    "<q1@peer.test>\r\n\r\nThe figures are attached in spirit.\r\n";

class DraftSendReplayTest : public ::testing::Test {
  protected:
    // A draft uploaded as "d1" and its queued send (row 1).
    contracts::Fingerprint queued_send(ReplayProfile& profile, FakeProvider& fake,
                                       std::string_view mime = message) {
        fake.add_message("Drafts", "d1", std::string(mime), {.flags = {.draft = true}});
        const auto blob = profile.add_draft(100, mime, 1, "d1");
        profile.queue_send(1, 100, blob, {"ann@peer.test"});
        return blob;
    }

    rt::Runtime runtime_{2, 1};
};

using ReplayDrafts = DraftSendReplayTest;

TEST_F(ReplayDrafts, UploadsReplaceTheServerCopyAndSetEveryFlag) {
    ReplayProfile profile;
    auto fake = testing::fake_mail_server();
    const auto first = profile.add_draft(100, message);
    profile.queue_draft_upload(1, 100, first, 1);
    EXPECT_EQ(describe(profile.replay(runtime_, fake)), "ok 1");
    // A first upload replaces nothing and, without flags, sets none.
    ASSERT_EQ(fake->calls().size(), 1u);
    EXPECT_TRUE(fake->calls()[0].ends_with(", none)")) << fake->calls()[0];
    const auto uploaded = profile.query("SELECT remote_id FROM messages WHERE id=100");
    const auto uploaded_ref = profile.query("SELECT remote_id||'@'||remote_rev FROM messages WHERE id=100");
    EXPECT_EQ(fake->ids_in("Drafts"), std::vector<std::string>{uploaded});

    // The next revision replaces that copy and gets all seven flags, false ones included.
    profile.exec(
        "UPDATE messages SET sidecar_json=json_set(sidecar_json,'$.draft.revision',2) WHERE id=100;");
    fake->clear_calls();
    profile.queue_draft_upload(2, 100, first, 2, contracts::Flags{.seen = true, .draft = true});
    EXPECT_EQ(describe(profile.replay(runtime_, fake)), "ok 1");
    ASSERT_EQ(fake->calls().size(), 2u);
    EXPECT_TRUE(fake->calls()[0].ends_with(", 1:" + uploaded_ref + ")")) << fake->calls()[0];
    const auto replaced = profile.query("SELECT remote_id FROM messages WHERE id=100");
    EXPECT_EQ(fake->calls()[1],
              "set_flags([1:" +
                  profile.query("SELECT remote_id||'@'||remote_rev FROM messages WHERE id=100") + "])");
    EXPECT_EQ(fake->ids_in("Drafts"), std::vector<std::string>{replaced});
    const auto flags = fake->message(replaced)->meta.flags;
    EXPECT_EQ(flags, (contracts::Flags{.seen = true, .draft = true}));
    EXPECT_EQ(profile.row(2), "done|1|NULL");
}

TEST_F(ReplayDrafts, AServerReferenceThatCannotBeRecordedLeavesTheRowInFlight) {
    const struct {
        const char* name;
        contracts::RemoteRef saved;
        std::string want;
    } cases[] = {
        {"another account", {local(2), "x", std::nullopt}, "store: Invalid draft server mapping"},
        {"empty id", {local(1), "", std::nullopt}, "store: Invalid draft server mapping"},
        {"4097 bytes",
         {local(1), std::string(4097, 'a'), std::nullopt},
         "store: Invalid draft server mapping"},
        {"C1 control", {local(1), "a\xC2\x85z", std::nullopt}, "store: Invalid draft server mapping"},
        {"4096 bytes, empty revision", {local(1), std::string(4096, 'a'), std::string()}, "ok 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ReplayProfile profile;
        auto fake = testing::fake_mail_server();
        const auto blob = profile.add_draft(100, message);
        profile.queue_draft_upload(1, 100, blob, 1);
        fake->script("save_draft", Scripted::value(c.saved));
        EXPECT_EQ(describe(profile.replay(runtime_, fake)), c.want);
        EXPECT_EQ(profile.row(1), c.want == "ok 1" ? "done|1|NULL" : "inflight|1|NULL");
    }
}

TEST_F(ReplayDrafts, AnUploadThatFailsIsRepeatedInFullAgainstTheSameCopy) {
    ReplayProfile profile;
    auto fake = testing::fake_mail_server();
    fake->add_message("Drafts", "d1", std::string(message), {.flags = {.draft = true}});
    const auto blob = profile.add_draft(100, message, 2, "d1");
    profile.queue_draft_upload(1, 100, blob, 2);
    fake->script("save_draft", Scripted::error(ProviderError::network("down")));
    EXPECT_EQ(describe(profile.replay(runtime_, fake)), "provider: Network unavailable: down");
    EXPECT_EQ(profile.row(1), "inflight|1|NULL");
    EXPECT_EQ(describe(profile.replay(runtime_, fake)), "ok 1");
    EXPECT_EQ(profile.row(1), "done|2|NULL");
    const auto calls = fake->calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0], calls[1]);  // the same bytes over the same existing copy
}

// IMAP answers a save with Conflict when it stored the new revision but could not remove the one it
// replaces (Drafts was made anew under it, and no message there has its recorded bytes). The upload
// settles with the stored copy, found again by its bytes, and a warning that names the draft; other
// providers' Conflict keeps the row in flight as before.
TEST_F(ReplayDrafts, AReplacementThatMayLeaveTheEarlierCopySettlesWithAWarning) {
    for (const auto kind : {contracts::AccountKind::Imap, contracts::AccountKind::Gmail}) {
        const bool imap = kind == contracts::AccountKind::Imap;
        SCOPED_TRACE(imap ? "IMAP" : "Gmail");
        ReplayProfile profile(kind);
        auto fake = testing::fake_mail_server(kind);
        fake->add_message("Drafts", "d1", std::string(message), {.flags = {.draft = true}});
        const auto blob = profile.add_draft(100, message, 2, "d1");
        profile.queue_draft_upload(1, 100, blob, 2);
        fake->script("save_draft", Scripted::error(ProviderError::conflict()));
        std::vector<std::string> warnings;
        const auto replayed =
            describe(profile.replay(runtime_, fake, outbound::pass_batch_size,
                                    [&](std::string w) { warnings.push_back(std::move(w)); }));
        if (!imap) {
            EXPECT_EQ(replayed, "provider: " + ProviderError::conflict().message());
            EXPECT_EQ(profile.row(1), "inflight|1|NULL");
            EXPECT_TRUE(warnings.empty());
            continue;
        }
        EXPECT_EQ(replayed, "ok 1");
        EXPECT_EQ(profile.row(1), "done|1|NULL");
        EXPECT_EQ(warnings,
                  std::vector<std::string>{outbound::earlier_draft_may_remain("Quarterly figures")});
        const auto calls = fake->calls();
        ASSERT_EQ(testing::calls_of(*fake, "save_draft"), 2u);
        EXPECT_TRUE(calls[1].ends_with(", none)")) << calls[1];
        const auto stored = profile.query("SELECT remote_id FROM messages WHERE id=100");
        EXPECT_NE(stored, "d1");
        EXPECT_TRUE(fake->message(stored));
    }
}

TEST_F(ReplayDrafts, DiscardedDraftsGoFromTheServer) {
    ReplayProfile profile;
    auto fake = testing::fake_mail_server();
    fake->add_message("Drafts", "d1", std::string(message), {.flags = {.draft = true}});
    profile.add_draft(100, message, 1, "d1");
    profile.exec("UPDATE messages SET sidecar_json=json_set(sidecar_json,'$.discarded',1) WHERE id=100;");
    const store::records::DraftDiscardPayload payload{.version = 2, .draft_id = local(100)};
    profile.queue(1, LocalOpKind::Delete, store::records::to_json(payload));
    EXPECT_EQ(describe(profile.replay(runtime_, fake)), "ok 1");
    EXPECT_TRUE(fake->ids_in("Drafts").empty());
    EXPECT_EQ(profile.query("SELECT count(*) FROM messages WHERE id=100"), "0");
}

using ReplaySend = DraftSendReplayTest;

TEST_F(ReplaySend, SubmittedOnceAndKeptAsTheSentCopy) {
    ReplayProfile profile;
    auto fake = testing::fake_mail_server();
    queued_send(profile, *fake);
    EXPECT_EQ(describe(profile.replay(runtime_, fake)), "ok 1");
    EXPECT_EQ(testing::calls_of(*fake, "save_draft"), 1u);
    EXPECT_EQ(testing::calls_of(*fake, "send"), 1u);
    EXPECT_EQ(profile.row(1), "done|1|NULL");
    const auto sent = fake->ids_in("Sent");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(fake->message(sent[0])->mime, message);
    // The local draft became the sent copy: in Sent, seen, no longer a draft, found by its body.
    EXPECT_EQ(profile.query("SELECT folder_id,remote_id,draft,seen,subject FROM messages WHERE id=100"),
              "13|" + sent[0] + "|0|1|Quarterly figures");
    EXPECT_EQ(profile.query("SELECT rowid FROM messages_fts WHERE messages_fts MATCH 'spirit'"), "100");
    EXPECT_EQ(profile.query("SELECT email FROM recent_recipients"), "ann@peer.test");
}

TEST_F(ReplaySend, AFailedSubmissionIsNeverAskedForAgain) {
    const std::vector<ProviderError> errors{
        ProviderError::network("reset"), ProviderError::auth(contracts::AuthKind::TokenExpired),
        ProviderError::Throttled{}, ProviderError::invalid("550 refused")};
    for (const auto& error : errors) {
        SCOPED_TRACE(error.message());
        ReplayProfile profile;
        auto fake = testing::fake_mail_server();
        queued_send(profile, *fake);
        fake->script("send", Scripted::error(error));
        EXPECT_EQ(describe(profile.replay(runtime_, fake)),
                  "notice: Delivery is not confirmed. Check Sent before sending again to avoid duplicate "
                  "delivery.");
        EXPECT_EQ(profile.row(1), "failed|1|" + std::string(store::outbound::delivery_not_confirmed));
        EXPECT_EQ(describe(profile.replay(runtime_, fake)), "ok 0");
        EXPECT_EQ(testing::calls_of(*fake, "send"), 1u);
    }
}

// A row still "submitting" when claimed was handed to the server by a run that did not learn the
// outcome: the claim fails it and the replay reports the notice without asking the server anything.
TEST_F(ReplaySend, AnInterruptedSubmissionSurfacesAsTheDeliveryNotice) {
    ReplayProfile profile;
    auto fake = testing::fake_mail_server();
    queued_send(profile, *fake);
    profile.exec(
        "UPDATE local_ops SET state='inflight',attempts=1,payload_json=json_set(payload_json,'$.progress',"
        "json('{\"state\":\"submitting\"}')) WHERE id=1;");
    EXPECT_EQ(
        describe(profile.replay(runtime_, fake)),
        "notice: Delivery is not confirmed. Check Sent before sending again to avoid duplicate delivery.");
    EXPECT_TRUE(fake->calls().empty());
    EXPECT_EQ(profile.row(1), "failed|1|" + std::string(store::outbound::delivery_not_confirmed));
}

// The provider delivered and the receipt was recorded, but the local step failed: later passes repeat
// only the local step, and the deletion of the uploaded draft, which is gone already and counts as
// deleted.
TEST_F(ReplaySend, AConfirmedSendOnlyFinishesLocally) {
    ReplayProfile profile;
    auto fake = testing::fake_mail_server();
    queued_send(profile, *fake);
    profile.exec("UPDATE folders SET role=NULL WHERE id=13;");
    EXPECT_EQ(describe(profile.replay(runtime_, fake)), "store: Sent folder is not available yet");
    EXPECT_EQ(profile.query("SELECT state,json_extract(payload_json,'$.progress.state') FROM local_ops"),
              "inflight|confirmed");
    EXPECT_TRUE(fake->ids_in("Drafts").empty());
    // The draft as its upload recorded it, revision and all, so that the provider can find it again.
    const auto uploaded = profile.query("SELECT remote_id||'@'||remote_rev FROM messages WHERE id=100");
    profile.exec("UPDATE folders SET role='sent' WHERE id=13;");
    fake->clear_calls();
    EXPECT_EQ(describe(profile.replay(runtime_, fake)), "ok 1");
    EXPECT_EQ(fake->calls(), std::vector<std::string>{"delete_messages([1:" + uploaded + "], true)"});
    EXPECT_EQ(profile.row(1), "done|2|NULL");
    EXPECT_EQ(fake->ids_in("Sent").size(), 1u);
}

// The draft uploaded before the submission goes from the server for good once the receipt is recorded,
// where the submission leaves it in Drafts (IMAP); not where the submission consumes it (a workspace
// account), nor where the server filed the draft itself as the Sent copy.
TEST_F(ReplaySend, TheUploadedDraftIsDeletedWhereTheSubmissionLeavesIt) {
    const struct {
        const char* name;
        contracts::AccountKind kind;
        bool filed_as_sent;
        bool deleted;
    } cases[] = {
        {"IMAP", contracts::AccountKind::Imap, false, true},
        {"workspace", contracts::AccountKind::Vantrel, false, false},
        {"IMAP, the draft filed as the Sent copy", contracts::AccountKind::Imap, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ReplayProfile profile(c.kind);
        auto fake = testing::fake_mail_server(c.kind);
        queued_send(profile, *fake);
        if (c.filed_as_sent) {
            fake->script("save_draft", Scripted::value(fake->ref("filed")));
            fake->script("send", Scripted::value(contracts::SendReceipt{.message_id = std::nullopt,
                                                                        .remote = fake->ref("filed")}));
        }
        EXPECT_EQ(describe(profile.replay(runtime_, fake)), "ok 1");
        EXPECT_EQ(profile.row(1), "done|1|NULL");
        EXPECT_EQ(testing::calls_of(*fake, "send"), 1u);
        EXPECT_EQ(testing::calls_of(*fake, "delete_messages"), c.deleted ? 1u : 0u);
        if (c.deleted) {
            const auto calls = fake->calls();
            ASSERT_GE(calls.size(), 2u);
            EXPECT_TRUE(calls[calls.size() - 2].starts_with("send(")) << calls[calls.size() - 2];
            EXPECT_TRUE(calls.back().starts_with("delete_messages([1:draft-")) << calls.back();
            EXPECT_TRUE(calls.back().ends_with("], true)")) << calls.back();
            EXPECT_TRUE(fake->ids_in("Drafts").empty());
        } else if (!c.filed_as_sent) {
            EXPECT_EQ(fake->ids_in("Drafts").size(), 1u);
        }
        EXPECT_EQ(profile.query("SELECT folder_id,draft FROM messages WHERE id=100"), "13|0");
    }
}

// A deletion of the uploaded draft that fails leaves the row confirmed and the local draft unfinished;
// the next pass deletes the draft the row maps, or finds it gone, and finishes without uploading or
// submitting again.
TEST_F(ReplaySend, AFailedDraftDeletionIsFinishedByTheNextPassWithoutSubmittingAgain) {
    const struct {
        const char* name;
        bool gone;  // removed by another client before the next pass
    } cases[] = {{"the draft is still there", false}, {"the draft is gone meanwhile", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ReplayProfile profile;
        auto fake = testing::fake_mail_server();
        queued_send(profile, *fake);
        fake->script("delete_messages", Scripted::error(ProviderError::network("down")));
        EXPECT_EQ(describe(profile.replay(runtime_, fake)), "provider: Network unavailable: down");
        EXPECT_EQ(profile.query("SELECT state,json_extract(payload_json,'$.progress.state') FROM local_ops"),
                  "inflight|confirmed");
        EXPECT_EQ(profile.query("SELECT folder_id,draft FROM messages WHERE id=100"), "12|1");
        const auto uploaded = profile.query("SELECT remote_id FROM messages WHERE id=100");
        EXPECT_EQ(fake->ids_in("Drafts"), std::vector<std::string>{uploaded});
        ASSERT_FALSE(fake->calls().empty());
        EXPECT_TRUE(fake->calls().back().starts_with("delete_messages([1:" + uploaded))
            << fake->calls().back();
        if (c.gone) {
            ASSERT_TRUE(fake->remove(uploaded));
        }

        fake->clear_calls();
        const auto revision = profile.query("SELECT remote_rev FROM messages WHERE id=100");
        EXPECT_EQ(describe(profile.replay(runtime_, fake)), "ok 1");
        EXPECT_EQ(fake->calls(),
                  std::vector<std::string>{"delete_messages([1:" + uploaded + "@" + revision + "], true)"});
        EXPECT_TRUE(fake->ids_in("Drafts").empty());
        EXPECT_EQ(profile.row(1), "done|2|NULL");
        EXPECT_EQ(profile.query("SELECT folder_id,draft FROM messages WHERE id=100"), "13|0");
    }
}

// A deletion of the uploaded draft that no later pass would do better (Drafts made anew since the upload
// answers Conflict; a refusal) once held the row in flight ahead of every later change for ever. A failure
// that may pass still waits for a later pass; any other finishes the send locally, settles the row and
// warns that the server may still hold the draft, and the rows behind it are replayed.
TEST_F(ReplaySend, ADraftDeletionThatCannotSucceedFinishesTheSendWithAWarning) {
    const auto warning = outbound::draft_may_remain("Quarterly figures");
    const struct {
        const char* name;
        std::optional<ProviderError> error;
        std::string want;
        std::string row;
        bool warned;
    } cases[] = {
        {"deleted", std::nullopt, "ok 2", "done|1|NULL", false},
        {"already gone, or its folder with it", ProviderError::not_found(), "ok 2", "done|1|NULL", false},
        {"Drafts made anew", ProviderError::conflict(), "ok 2", "done|1|NULL", true},
        {"refused", ProviderError::auth(contracts::AuthKind::PermissionDenied), "ok 2", "done|1|NULL", true},
        {"an odd answer", ProviderError::invalid("odd"), "ok 2", "done|1|NULL", true},
        {"network", ProviderError::network("down"), "provider: Network unavailable: down", "inflight|1|NULL",
         false},
        {"throttled", ProviderError(ProviderError::Throttled{}), "", "inflight|1|NULL", false},
        {"sign-in expired", ProviderError::auth(contracts::AuthKind::TokenExpired), "", "inflight|1|NULL",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ReplayProfile profile;
        auto fake = testing::fake_mail_server();
        queued_send(profile, *fake);
        const auto second = profile.add_draft(101, "From: me@peer.test\r\nSubject: next\r\n\r\nnext\r\n");
        profile.queue_draft_upload(2, 101, second, 1);
        if (c.error) fake->script("delete_messages", Scripted::error(*c.error));
        std::vector<std::string> warnings;
        const auto replayed =
            profile.replay(runtime_, fake, outbound::pass_batch_size,
                           [&warnings](std::string text) { warnings.push_back(std::move(text)); });
        if (!c.want.empty()) {
            EXPECT_EQ(describe(replayed), c.want);
        } else {
            EXPECT_FALSE(replayed);
        }
        EXPECT_EQ(testing::calls_of(*fake, "send"), 1u);
        EXPECT_EQ(profile.row(1), c.row);
        EXPECT_EQ(warnings, c.warned ? std::vector<std::string>{warning} : std::vector<std::string>{});
        const bool settled = c.row.starts_with("done");
        // Settled, the local draft is the sent copy and the draft queued behind reached the server.
        EXPECT_EQ(profile.query("SELECT folder_id,draft FROM messages WHERE id=100"),
                  settled ? "13|0" : "12|1");
        EXPECT_EQ(profile.query("SELECT state FROM local_ops WHERE id=2"), settled ? "done" : "pending");
    }
}

// A display name with a TAB (legal in a quoted name; an encoded word from any sender can carry one) once
// failed the recipient's card after the server had taken the message: the row stayed in flight ahead of
// every later one and the account's inbound mail was refused for good. The send settles, its draft
// becomes the sent copy, the row behind it is replayed and the server's new mail comes in.
TEST_F(ReplaySend, ARecipientNameWithATabHoldsNeitherTheQueueNorTheInboundMail) {
    ReplayProfile profile;
    auto fake = testing::fake_mail_server();
    queued_send(profile, *fake);
    profile.exec(
        R"(UPDATE messages SET to_json='[{"name":"Ann\tLee","email":"ann@peer.test"}]' WHERE id=100;)");
    fake->add_message("INBOX", "m2", "Subject: y\r\n\r\ny");
    store::records::FlagPayload flags{.version = 1, .messages = {fake->ref("m2")}};
    flags.patch.seen = true;
    profile.queue(2, LocalOpKind::SetFlags, store::records::to_json(flags));

    EXPECT_EQ(describe(profile.replay(runtime_, fake)), "ok 2");
    EXPECT_EQ(testing::calls_of(*fake, "send"), 1u);
    EXPECT_EQ(profile.row(1), "done|1|NULL");
    EXPECT_EQ(profile.row(2), "done|1|NULL");
    EXPECT_EQ(profile.query("SELECT folder_id,draft FROM messages WHERE id=100"), "13|0");
    EXPECT_EQ(profile.query("SELECT display_name,emails_json FROM contacts"),
              "Ann\tLee|[{\"label\":\"email\",\"value\":\"ann@peer.test\"}]");

    fake->add_message("INBOX", "m3", "Subject: z\r\n\r\nz");
    const SyncContext context{.store = profile.store(), .provider = fake, .account = local(1)};
    auto headers = runtime_.block_on(mail::sync_headers_with_progress(context, [](const auto&) {}));
    ASSERT_TRUE(headers) << headers.error().message();
    EXPECT_EQ(profile.local_view(profile.names().inbox), (std::set<std::string>{"m2 seen,", "m3 "}));
}

TEST_F(ReplaySend, PreparedBytesAreCheckedBeforeTheServerIsAsked) {
    const struct {
        const char* name;
        std::string mime;
        std::string want;
    } cases[] = {
        {"blind copies",
         "From: me@peer.test\r\nTo: ann@peer.test\r\nBcc: eve@peer.test\r\nSubject: x\r\n\r\nx",
         "provider: Invalid data or provider response: Prepared wire MIME must not contain Bcc"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ReplayProfile profile;
        auto fake = testing::fake_mail_server();
        queued_send(profile, *fake, c.mime);
        fake->clear_calls();
        EXPECT_EQ(describe(profile.replay(runtime_, fake)), c.want);
        EXPECT_TRUE(fake->calls().empty());
        EXPECT_EQ(profile.query("SELECT state,json_extract(payload_json,'$.progress.state') FROM local_ops"),
                  "inflight|preparing");
    }
}

TEST_F(ReplaySend, AFailedDraftUploadBeforeSubmissionIsRepeated) {
    ReplayProfile profile;
    auto fake = testing::fake_mail_server();
    queued_send(profile, *fake);
    fake->script("save_draft", Scripted::error(ProviderError::network("down")));
    EXPECT_EQ(describe(profile.replay(runtime_, fake)), "provider: Network unavailable: down");
    EXPECT_EQ(profile.query("SELECT state,json_extract(payload_json,'$.progress.state') FROM local_ops"),
              "inflight|preparing");
    EXPECT_EQ(testing::calls_of(*fake, "send"), 0u);
    EXPECT_EQ(describe(profile.replay(runtime_, fake)), "ok 1");
    EXPECT_EQ(testing::calls_of(*fake, "send"), 1u);
}

// The server's Drafts folder is gone and the provider could not make it again: no later pass would get
// the draft there either. The row fails with its notice before anything is submitted, the draft stays
// on this computer with its bytes, and the change queued behind it goes to the server.
TEST_F(ReplaySend, ADraftsFolderThatCannotBeMadeAgainFailsTheSaveOrSendAndKeepsTheDraft) {
    const struct {
        const char* name;
        bool send;
        std::string_view notice;
    } cases[] = {
        {"a draft save", false, outbound::draft_folder_missing},
        {"a send", true, outbound::send_draft_folder_missing},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ReplayProfile profile;
        auto fake = testing::fake_mail_server();
        if (c.send) {
            queued_send(profile, *fake);
        } else {
            profile.queue_draft_upload(1, 100, profile.add_draft(100, message), 1);
        }
        fake->add_message("INBOX", "m2", "Subject: y\r\n\r\ny");
        store::records::FlagPayload flags{.version = 1, .messages = {fake->ref("m2")}};
        flags.patch.seen = true;
        profile.queue(2, LocalOpKind::SetFlags, store::records::to_json(flags));
        fake->script("save_draft", Scripted::error(ProviderError::not_found()));

        EXPECT_EQ(describe(profile.replay(runtime_, fake)), "notice: " + std::string(c.notice));
        EXPECT_EQ(profile.row(1), "failed|1|" + std::string(c.notice));
        EXPECT_EQ(testing::calls_of(*fake, "send"), 0u);
        EXPECT_EQ(profile.query("SELECT folder_id,draft,subject FROM messages WHERE id=100"), "12|1|Draft");
        const auto blob = profile.query("SELECT hex(blob_hash) FROM messages WHERE id=100");
        EXPECT_EQ(profile.query("SELECT refcount>0 FROM blobs WHERE hex(hash)='" + blob + "'"), "1");

        EXPECT_EQ(describe(profile.replay(runtime_, fake)), "ok 1");
        EXPECT_EQ(profile.row(2), "done|1|NULL");
        EXPECT_EQ(testing::calls_of(*fake, "save_draft"), 1u);
        EXPECT_EQ(testing::calls_of(*fake, "send"), 0u);
    }
}

TEST_F(ReplaySend, ALaterSendWaitsWhileAnEarlierOneIsNotDue) {
    ReplayProfile profile;
    auto fake = testing::fake_mail_server();
    queued_send(profile, *fake);
    profile.exec("UPDATE local_ops SET payload_json=json_set(payload_json,'$.not_before',unixepoch()+3600);");
    fake->add_message("INBOX", "m2", "Subject: y\r\n\r\ny");
    store::records::FlagPayload flags{.version = 1, .messages = {fake->ref("m2")}};
    flags.patch.seen = true;
    profile.queue(2, LocalOpKind::SetFlags, store::records::to_json(flags));
    EXPECT_EQ(describe(profile.replay(runtime_, fake)), "ok 1");
    EXPECT_EQ(profile.row(1), "pending|0|NULL");
    EXPECT_EQ(testing::calls_of(*fake, "send"), 0u);
}

}  // namespace
}  // namespace quorvane::sync
