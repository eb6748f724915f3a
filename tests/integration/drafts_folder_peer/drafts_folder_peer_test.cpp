// Synchronisation passes against Dovecot (tests/peers/dovecot.sh) and Postfix (smtp.sh), through the real
// IMAP provider, while another client deletes, rebuilds or makes anew folders under the profile: a folder
// deleted while a header run goes, a Drafts folder rebuilt or made anew under a local draft that is then
// left alone, saved again, discarded or sent. Every case runs several passes, to show that the account
// settles: nothing stays queued, new mail arrives, no draft is lost or doubled, nothing is delivered
// twice, and a server copy that may be left behind is named in the status.

#include <quorvane/sync/outbound.hpp>
#include <quorvane/sync/pass.hpp>
#include <quorvane/sync/status.hpp>

#include <quorvane/imap/provider.hpp>
#include <quorvane/store/blob.hpp>
#include <quorvane/testing/peer_env.hpp>

#include "forwarding_provider.hpp"
#include "pass_peers.hpp"
#include "replay_fixture.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::sync {
namespace {

using contracts::RemoteRef;
using testing::await_delivery;
using testing::delivered;
using testing::dovecot_folders;
using testing::local;
using testing::random_token;
using testing::ReplayProfile;

// The spare mailboxes of the Dovecot peer that these tests write into.
constexpr std::size_t folders_user = 19;
constexpr std::size_t drafts_user = 20;

// Forwards every operation to the real provider; before the header run asks for a folder's changes, it
// awaits `before_sync` with the folder's name.
class HookedProvider final : public testing::ForwardingProvider {
  public:
    using Hook = std::function<asio::awaitable<void>(std::string)>;
    HookedProvider(std::shared_ptr<imap::ImapProvider> inner, Hook before_sync)
        : ForwardingProvider(std::move(inner)), before_sync_(std::move(before_sync)) {}

    contracts::Async<contracts::MailSyncBatch> sync_folder(RemoteRef folder,
                                                           std::optional<std::string> checkpoint,
                                                           contracts::SyncWindow window) override {
        co_await before_sync_(folder.remote_id);
        co_return co_await inner().sync_folder(std::move(folder), std::move(checkpoint), window);
    }

  private:
    Hook before_sync_;
};

// What another client does to a folder.
enum class Change {
    deleted,
    rebuilt,    // made anew with its messages moved back in: another UIDVALIDITY, the same messages
    recreated,  // deleted and created again, empty
};

std::vector<imap::protocol::Command> commands_of(Change change, const std::string& folder) {
    const auto command = [](std::string verb, std::vector<std::string> folders, std::string raw = {}) {
        imap::protocol::Command c(verb);
        if (!raw.empty()) c.raw(raw);
        for (const auto& name : folders)
            c.string(name);
        return c;
    };
    const auto old = folder + "-old";
    switch (change) {
        case Change::deleted:
            return {command("DELETE", {folder})};
        case Change::rebuilt:
            return {command("RENAME", {folder, old}), command("CREATE", {folder}),
                    command("SELECT", {old}),         command("UID MOVE", {folder}, "1:*"),
                    command("UNSELECT", {}),          command("DELETE", {old})};
        case Change::recreated:
            return {command("DELETE", {folder}), command("CREATE", {folder})};
    }
    return {};
}

// Applies the change on a session of its own.
asio::awaitable<void> change_folder(std::shared_ptr<imap::ImapProvider> p, Change change,
                                    std::string folder) {
    auto session = co_await p->session();
    EXPECT_TRUE(session) << session.error().message();
    if (!session) co_return;
    for (auto& command : commands_of(change, folder)) {
        auto ran = co_await session->client().run(std::move(command), std::chrono::seconds(30));
        EXPECT_TRUE(ran) << folder;
    }
}

std::string message(const std::string& subject, std::string_view extra_headers = {}) {
    return "From: me@peer.test\r\nTo: replay@peer.test\r\n" + std::string(extra_headers) +
           "Subject: " + subject + "\r\nMessage-ID: <" + subject + "@peer.test>\r\n\r\nBody of " + subject +
           ".\r\n";
}

class DraftsFolderPeers : public testing::PassPeers {
  protected:
    // Managed drafts; messages of the local Drafts folder that are the draft or carry `subject` (the
    // local draft keeps the fixture's own subject); Inbox messages with `subject`.
    static std::string local_drafts(ReplayProfile& profile) {
        return profile.query(
            "SELECT count(*) FROM messages WHERE json_type(sidecar_json,'$.draft') IS NOT NULL");
    }
    static std::string in_local_drafts(ReplayProfile& profile, const std::string& subject) {
        return profile.query("SELECT count(*) FROM messages WHERE folder_id=12 AND (id=100 OR subject LIKE " +
                             quorvane::testing::sql_literal(subject + "%") + ")");
    }
    static std::string inbox_has(ReplayProfile& profile, const std::string& subject) {
        return profile.query("SELECT count(*) FROM messages WHERE folder_id=11 AND subject=" +
                             quorvane::testing::sql_literal(subject));
    }
};

// A folder that holds cached messages, deleted by another client after the header run listed it and
// before it asks for the folder's changes: the run treats it as a folder the server no longer lists. The
// Inbox's deletion and new mail commit in the same pass, the folder and its messages go, and later passes
// stay settled.
TEST_F(DraftsFolderPeers, AFolderDeletedDuringTheHeaderRunIsTreatedAsNoLongerListed) {
    auto p = provider(folders_user, true);
    const auto run = random_token("drafts");
    const auto folder = "Projects-" + run;
    ensure_folders(*p, {"Unsent", "Outgoing", "Binned", folder});
    append(*p, folder, message(run + "-plan"));
    append(*p, folder, message(run + "-notes"));
    const auto leaving = append(*p, "INBOX", message(run + "-leaving"));

    ReplayProfile profile(contracts::AccountKind::Imap, dovecot_folders);
    auto plain = std::make_shared<HookedProvider>(p, [](std::string) -> asio::awaitable<void> { co_return; });
    ASSERT_EQ(passes(profile, plain, 1), "");
    ASSERT_EQ(profile.query("SELECT count(*) FROM messages m JOIN folders f ON f.id=m.folder_id WHERE "
                            "f.remote_id=" +
                            quorvane::testing::sql_literal(folder)),
              "2");
    ASSERT_EQ(inbox_has(profile, run + "-leaving"), "1");

    // Another client deletes a message of the Inbox, delivers one, and deletes the folder while the run
    // goes.
    ASSERT_TRUE(runtime_.block_on(p->delete_messages({leaving}, true)));
    append(*p, "INBOX", message(run + "-new"));
    auto deleted = std::make_shared<bool>(false);
    auto hooked =
        std::make_shared<HookedProvider>(p, [p, folder, deleted](std::string name) -> asio::awaitable<void> {
            if (name != folder || *deleted) co_return;
            *deleted = true;
            co_await change_folder(p, Change::deleted, folder);
        });
    EXPECT_EQ(passes(profile, hooked), "");
    EXPECT_TRUE(*deleted);
    EXPECT_EQ(profile.query("SELECT count(*) FROM folders WHERE remote_id=" +
                            quorvane::testing::sql_literal(folder)),
              "0");
    EXPECT_EQ(profile.query("SELECT count(*) FROM messages WHERE subject IN(" +
                            quorvane::testing::sql_literal(run + "-plan") + "," +
                            quorvane::testing::sql_literal(run + "-notes") + ")"),
              "0");
    EXPECT_EQ(inbox_has(profile, run + "-leaving"), "0");
    EXPECT_EQ(inbox_has(profile, run + "-new"), "1");
    EXPECT_EQ(pending(profile), "0");
}

// A local draft on the server, whose Drafts folder another client rebuilds (its messages kept, under
// another UIDVALIDITY) or makes anew (empty). Left alone, the draft stays local without its server copy
// and passes go on bringing new mail; discarding it then succeeds. Saved again before any pass, the new
// revision replaces the earlier one where Drafts still holds it by its bytes, or the status says that
// the earlier one may remain. Either way the server never keeps a copy without a word, and the next
// passes bring no second draft.
TEST_F(DraftsFolderPeers, DraftsRebuiltOrMadeAnewUnderALocalDraft) {
    const struct {
        const char* name;
        Change change;
        bool saved_again;
        std::size_t old_on_server;  // the first revision's copies left in Drafts in the end
        bool warned;
    } cases[] = {
        {"rebuilt, left alone, discarded", Change::rebuilt, false, 1, false},
        {"made anew, left alone, discarded", Change::recreated, false, 0, false},
        {"rebuilt, saved again", Change::rebuilt, true, 0, false},
        {"made anew, saved again", Change::recreated, true, 0, true},
    };
    auto p = provider(drafts_user, true);
    const auto run = random_token("drafts");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ensure_folders(*p, {"Unsent", "Outgoing", "Binned"});
        std::string subject = run + "-" + c.name;
        std::replace(subject.begin(), subject.end(), ' ', '-');
        std::erase(subject, ',');
        ReplayProfile profile(contracts::AccountKind::Imap, dovecot_folders);
        restart_actor();
        auto plain =
            std::make_shared<HookedProvider>(p, [](std::string) -> asio::awaitable<void> { co_return; });
        const auto first = profile.add_draft(100, message(subject));
        profile.queue_draft_upload(1, 100, first, 1);
        ASSERT_EQ(passes(profile, plain, 1), "");
        ASSERT_EQ(on_server(*p, "Unsent", subject), 1u);

        runtime_.block_on(change_folder(p, c.change, "Unsent"));
        append(*p, "INBOX", message(subject + "-new"));
        const auto second_subject = subject + "-v2";
        if (c.saved_again) {
            // The local save of a second revision, as the program's editor makes it.
            const auto second = profile.save_revision(100, first, message(second_subject), 2);
            profile.queue_draft_upload(2, 100, second, 2);
        }

        EXPECT_EQ(passes(profile, plain), "");
        EXPECT_EQ(pending(profile), "0");
        EXPECT_EQ(inbox_has(profile, subject + "-new"), "1");
        EXPECT_EQ(local_drafts(profile), "1");
        EXPECT_EQ(on_server(*p, "Unsent", subject), c.old_on_server);
        if (c.saved_again) {
            // One copy of the new revision, which the local draft names; nothing else in local Drafts.
            EXPECT_EQ(on_server(*p, "Unsent", second_subject), 1u);
            EXPECT_EQ(profile.query("SELECT remote_id IS NOT NULL FROM messages WHERE id=100"), "1");
            EXPECT_EQ(in_local_drafts(profile, subject), "1");
        } else {
            // The draft keeps its content without a server reference; a copy Drafts kept is the draft's
            // upload, not a second draft beside it, and goes with the draft's discard.
            EXPECT_EQ(profile.query("SELECT remote_id IS NULL FROM messages WHERE id=100"), "1");
            EXPECT_EQ(in_local_drafts(profile, subject), "1");
            profile.exec(
                "UPDATE messages SET sidecar_json=json_set(sidecar_json,'$.discarded',1) WHERE id=100;");
            profile.queue(3, store::records::LocalOpKind::Delete, R"({"version":2,"draft_id":"100"})");
            EXPECT_EQ(passes(profile, plain), "");
            EXPECT_EQ(profile.row(3), "done|1|NULL");
            EXPECT_EQ(local_drafts(profile), "0");
            EXPECT_EQ(on_server(*p, "Unsent", subject), 0u);
        }
        if (c.warned) {
            EXPECT_EQ(warnings(),
                      std::vector<std::string>{outbound::earlier_draft_may_remain(second_subject)});
        } else {
            EXPECT_EQ(warnings(), std::nullopt);
        }
    }
}

// A draft uploaded with a Bcc, whose Drafts folder another client rebuilds (its messages kept) or makes
// anew (empty) before the send: the message submitted (without the Bcc) is not the uploaded draft, whose
// recorded server reference no longer names anything. The draft is deleted where Drafts still holds its
// bytes; otherwise the status says that it may remain. Either way the message is delivered once, and the
// queue and new mail go on.
TEST_F(DraftsFolderPeers, ASendAfterDraftsWasRebuiltOrMadeAnewLeavesNoDraftWithoutAWord) {
    const struct {
        const char* name;
        Change change;
        bool warned;
    } cases[] = {
        {"rebuilt", Change::rebuilt, false},
        {"made-anew", Change::recreated, true},
    };
    auto p = provider(drafts_user, true);
    const auto run = random_token("drafts");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        restart_actor();
        ensure_folders(*p, {"Unsent", "Outgoing", "Binned"});
        const auto subject = run + "-bcc-" + c.name;
        ReplayProfile profile(contracts::AccountKind::Imap, dovecot_folders);
        auto plain =
            std::make_shared<HookedProvider>(p, [](std::string) -> asio::awaitable<void> { co_return; });
        const auto draft = profile.add_draft(100, message(subject, "Bcc: hidden@peer.test\r\n"));
        profile.queue_draft_upload(1, 100, draft, 1);
        ASSERT_EQ(passes(profile, plain, 1), "");
        ASSERT_EQ(on_server(*p, "Unsent", subject), 1u);

        runtime_.block_on(change_folder(p, c.change, "Unsent"));
        append(*p, "INBOX", message(subject + "-new"));
        const auto wire = store::blobs::put_blob(profile.store(), message(subject));
        ASSERT_TRUE(wire);
        profile.queue_send(2, 100, *wire, {"replay@peer.test"});

        EXPECT_EQ(passes(profile, plain), "");
        EXPECT_EQ(profile.row(2), "done|1|NULL");
        EXPECT_EQ(pending(profile), "0");
        EXPECT_EQ(inbox_has(profile, subject + "-new"), "1");
        EXPECT_EQ(on_server(*p, "Outgoing", subject), 1u);
        EXPECT_EQ(on_server(*p, "Unsent", subject), 0u);
        EXPECT_EQ(in_local_drafts(profile, subject), "0");
        if (c.warned) {
            EXPECT_EQ(warnings(), std::vector<std::string>{outbound::draft_may_remain(subject)});
        } else {
            EXPECT_EQ(warnings(), std::nullopt);
        }
        await_delivery(*smtp_, subject, 1);
    }
    ASSERT_NO_FATAL_FAILURE(await_sentinel(*p, run));
    for (const auto& c : cases)
        EXPECT_EQ(delivered(*smtp_, run + "-bcc-" + c.name), 1u) << c.name;
}

}  // namespace
}  // namespace quorvane::sync
