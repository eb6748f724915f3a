// The outbound replay against Dovecot (tests/peers/dovecot.sh) and Postfix (smtp.sh), through the real
// IMAP provider: local flag changes, a permanent deletion, a folder moved into the Trash and a draft
// reach the server, which afterwards holds what the profile holds; a sent message leaves the server's
// Drafts for its Sent copy, also when its draft had no server copy and is uploaded afresh; and a send
// killed with SIGKILL at each of its steps, then resumed, is delivered once (counted in Postfix's
// mailbox) or surfaces as the delivery notice, never twice.
//
// The crash child is this binary run again with a filter that selects only the disabled child test; it
// replays the profile with a provider that stops at the chosen step, tells the parent through a pipe and
// waits there for the SIGKILL.

#include <quorvane/sync/outbound.hpp>

#include <quorvane/sync/mail_headers.hpp>
#include <quorvane/sync/pass.hpp>
#include <quorvane/sync/status.hpp>

#include <quorvane/imap/provider.hpp>
#include <quorvane/store/error.hpp>
#include <quorvane/store/messages.hpp>
#include <quorvane/store/outbound_operations.hpp>
#include <quorvane/testing/crash_child.hpp>
#include <quorvane/testing/peer_env.hpp>

#include "mail_peers.hpp"
#include "replay_fixture.hpp"
#include "stepping_provider.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::sync {
namespace {

using contracts::ProviderError;
using contracts::RemoteRef;
using store::records::LocalOpKind;
using testing::await_delivery;
using testing::connect_provider;
using testing::delivered;
using testing::describe;
using testing::dovecot_folders;
using testing::local;
using testing::random_token;
using testing::ReplayProfile;
using testing::spare_user;
using testing::SteppingProvider;
namespace fs = std::filesystem;

constexpr const char* point_variable = "QUORVANE_SEND_CRASH_POINT";
constexpr const char* profile_variable = "QUORVANE_SEND_CRASH_PROFILE";
constexpr const char* signal_variable = "QUORVANE_SEND_CRASH_FD";
constexpr const char* child_test = "ReplaySendCrashChild.DISABLED_ReplaysUntilItsPoint";

// The spare mailboxes of the Dovecot peer that these tests write into.
constexpr std::size_t changes_user = 8;
constexpr std::size_t sending_user = 9;
constexpr std::size_t submitting_user = 14;
constexpr std::size_t drafts_user = 16;
constexpr std::size_t drafts_gone_user = 17;
constexpr std::size_t folder_gone_user = 18;

class ReplayPeers : public testing::MailPeers {
  protected:
    std::set<std::string> server_view(imap::ImapProvider& p, const std::string& folder) {
        return testing::server_view(runtime_, p, RemoteRef{local(1), folder, std::nullopt});
    }

    // A message "<subject>-read" appended to the server's INBOX as message 301 of the profile, which
    // then marks it read: a flag change queued for the server. Answers the message's server id.
    std::expected<std::string, store::StoreError> read_in_inbox(imap::ImapProvider& p, ReplayProfile& profile,
                                                                const std::string& subject) {
        const auto read = append(p, "INBOX", "Subject: " + subject + "-read\r\n\r\nread\r\n");
        profile.add_message(301, ReplayProfile::inbox, read.remote_id);
        store::records::FlagsPatch seen;
        seen.seen = true;
        const std::vector<contracts::LocalId> reads{local(301)};
        auto marked = store::messages::set_message_flags(profile.store(), reads, seen, true);
        if (!marked) return std::unexpected(marked.error());
        return read.remote_id;
    }

    // The profile's messages of the sent message after a header synchronisation with the server: the
    // local draft it was sent from (row 100, which keeps the fixture's own subject while it is a draft)
    // and every message with `subject`; "folder draft" per message.
    std::string after_header_sync(ReplayProfile& profile, std::shared_ptr<contracts::Provider> p,
                                  const std::string& subject) {
        const SyncContext context{.store = profile.store(), .provider = std::move(p), .account = local(1)};
        auto headers = runtime_.block_on(mail::sync_headers_with_progress(context, [](const auto&) {}));
        EXPECT_TRUE(headers) << headers.error().message();
        return profile.query(
            "SELECT f.remote_id||' '||m.draft FROM messages m JOIN folders f ON f.id=m.folder_id WHERE "
            "m.id=100 OR m.subject=" +
            quorvane::testing::sql_literal(subject) + " ORDER BY m.id");
    }
};

using ReplayImapPeer = ReplayPeers;

TEST_F(ReplayImapPeer, LocalMailChangesReachDovecotAndTheServerMatchesTheProfile) {
    auto p = provider(changes_user, false);
    ensure_folders(*p, {"Unsent", "Outgoing", "Binned", "Projects"});
    const auto first = append(*p, "INBOX", "Subject: first\r\n\r\nfirst\r\n");
    const auto second = append(*p, "INBOX", "Subject: second\r\n\r\nsecond\r\n", {.seen = true});
    const auto binned = append(*p, "Binned", "Subject: binned\r\n\r\nbinned\r\n", {.seen = true});
    const auto project = append(*p, "Projects", "Subject: plan\r\n\r\nplan\r\n");

    ReplayProfile profile(contracts::AccountKind::Imap, dovecot_folders);
    profile.add_message(301, ReplayProfile::inbox, first.remote_id);
    profile.add_message(302, ReplayProfile::inbox, second.remote_id);
    profile.exec("UPDATE messages SET seen=1 WHERE id=302;");
    profile.add_folder(15, "Projects", "Projects");

    // Flag changes made locally, queued by the store as the program queues them.
    store::records::FlagsPatch read_and_flagged;
    read_and_flagged.seen = true;
    read_and_flagged.flagged = true;
    const std::vector<contracts::LocalId> firsts{local(301)};
    ASSERT_TRUE(store::messages::set_message_flags(profile.store(), firsts, read_and_flagged, true));
    store::records::FlagsPatch answered;
    answered.answered = true;
    answered.seen = false;
    const std::vector<contracts::LocalId> seconds{local(302)};
    ASSERT_TRUE(store::messages::set_message_flags(profile.store(), seconds, answered, true));

    // A message deleted for good from the Trash.
    profile.queue(3, LocalOpKind::Delete, store::records::to_json(std::vector{binned}));
    profile.add_message(303, ReplayProfile::trash, binned.remote_id, 3);

    // A folder deleted into the Trash, with the move the provider prepared for it when it was queued.
    auto prepared = runtime_.block_on(p->prepare_folder_move(RemoteRef{local(1), "Projects", std::nullopt}));
    ASSERT_TRUE(prepared) << prepared.error().message();
    const store::records::TrashOperation into_trash{
        .version = 2, .root = local(15), .folder = *prepared, .delete_root = true, .move_to_trash = true};
    profile.queue(4, LocalOpKind::DeleteFolder, store::records::to_json(into_trash));
    profile.add_message(304, 15, project.remote_id, 4);
    profile.exec("UPDATE folders SET pending_purge=4 WHERE id=15;");

    // A new draft with its flags.
    const auto draft = profile.add_draft(100, "From: me@peer.test\r\nSubject: draft\r\n\r\nnot yet\r\n");
    profile.queue_draft_upload(5, 100, draft, 1, contracts::Flags{.draft = true});

    EXPECT_EQ(describe(profile.replay(runtime_, p)), "ok 5");
    EXPECT_EQ(profile.query("SELECT group_concat(state) FROM local_ops"), "done,done,done,done,done");
    // The folder went under the Trash with its message, both under their new server names.
    const auto moved_folder = profile.query("SELECT remote_id FROM folders WHERE id=15");
    EXPECT_NE(moved_folder, "Projects");
    EXPECT_EQ(profile.query("SELECT count(*) FROM messages WHERE id=303"), "0");

    for (const auto* folder : {"INBOX", "Unsent", "Binned"}) {
        SCOPED_TRACE(folder);
        EXPECT_EQ(server_view(*p, folder), profile.local_view(folder));
    }
    SCOPED_TRACE(moved_folder);
    EXPECT_EQ(server_view(*p, moved_folder), profile.local_view(moved_folder));
    EXPECT_EQ(profile.local_view(moved_folder).size(), 1u);
    EXPECT_EQ(profile.local_view("INBOX"),
              (std::set<std::string>{first.remote_id + " seen,flagged,", second.remote_id + " answered,"}));
}

std::string subject_of(const std::string& run, std::string_view point) {
    std::string subject = run + "-" + std::string(point);
    std::replace(subject.begin(), subject.end(), ' ', '-');
    return subject;
}

// A message from the account to the SMTP peer's recipient, found by its subject.
std::string outgoing(const std::string& subject, std::string_view body) {
    return "From: me@peer.test\r\nTo: replay@peer.test\r\nSubject: " + subject + "\r\nMessage-ID: <" +
           subject + "@peer.test>\r\n\r\n" + std::string(body) + "\r\n";
}

// SMTP submission leaves the uploaded draft in Dovecot's Drafts: the replay deletes it, so that Drafts no
// longer holds the message, Sent holds its copy, and the next header synchronisation brings back no draft.
TEST_F(ReplayImapPeer, ASentMessageLeavesDraftsAndDoesNotComeBackAsADraft) {
    auto p = provider(submitting_user, true);
    ensure_folders(*p, {"Unsent", "Outgoing", "Binned"});
    const auto subject = random_token("replay") + "-sent";
    ReplayProfile profile(contracts::AccountKind::Imap, dovecot_folders);
    const auto blob = profile.add_draft(100, outgoing(subject, "Sent and filed."));
    profile.queue_draft_upload(1, 100, blob, 1);
    ASSERT_EQ(describe(profile.replay(runtime_, p)), "ok 1");
    ASSERT_EQ(on_server(*p, "Unsent", subject), 1u);

    profile.queue_send(2, 100, blob, {"replay@peer.test"});
    EXPECT_EQ(describe(profile.replay(runtime_, p)), "ok 1");
    EXPECT_EQ(profile.row(2), "done|1|NULL");
    EXPECT_EQ(on_server(*p, "Unsent", subject), 0u);
    EXPECT_EQ(on_server(*p, "Outgoing", subject), 1u);
    EXPECT_EQ(after_header_sync(profile, p, subject), "Outgoing 0");
    await_delivery(*smtp_, subject, 1);
    EXPECT_EQ(delivered(*smtp_, subject), 1u);
}

// What another client does to Drafts while a send is replayed.
enum class DraftsChange {
    rebuilt,    // made anew with its messages moved back in: another UIDVALIDITY, the same messages
    recreated,  // deleted and created again, empty
    removed,
    created,
};

std::vector<imap::protocol::Command> commands_of(DraftsChange change) {
    const auto command = [](std::string verb, std::vector<std::string> folders, std::string raw = {}) {
        imap::protocol::Command c(verb);
        if (!raw.empty()) c.raw(raw);
        for (const auto& folder : folders)
            c.string(folder);
        return c;
    };
    switch (change) {
        case DraftsChange::rebuilt:
            return {command("RENAME", {"Unsent", "Unsent-old"}),
                    command("CREATE", {"Unsent"}),
                    command("SELECT", {"Unsent-old"}),
                    command("UID MOVE", {"Unsent"}, "1:*"),
                    command("UNSELECT", {}),
                    command("DELETE", {"Unsent-old"})};
        case DraftsChange::recreated:
            return {command("DELETE", {"Unsent"}), command("CREATE", {"Unsent"})};
        case DraftsChange::removed:
            return {command("DELETE", {"Unsent"})};
        case DraftsChange::created:
            return {command("CREATE", {"Unsent"})};
    }
    return {};
}

// Applies the change planned for `step`, once, on a session of its own.
asio::awaitable<void> change_at(std::shared_ptr<imap::ImapProvider> p,
                                std::shared_ptr<std::map<std::string, DraftsChange>> plan, std::string step) {
    const auto planned = plan->find(step);
    if (planned == plan->end()) co_return;
    auto commands = commands_of(planned->second);
    plan->erase(planned);
    auto session = co_await p->session();
    EXPECT_TRUE(session) << session.error().message();
    if (!session) co_return;
    for (auto& command : commands) {
        auto ran = co_await session->client().run(std::move(command), std::chrono::seconds(30));
        EXPECT_TRUE(ran) << step;
    }
}

// A send of a draft that has no server copy to replace: one never uploaded, and one whose copy went with
// Drafts made anew by another client, which a header synchronisation then found nowhere, so that the
// draft keeps neither a server reference nor the record of an earlier copy. The send uploads the draft
// afresh, submits it once and deletes the uploaded draft: the message is delivered once, Sent holds its
// copy, Drafts holds nothing of it, no warning is given, and the next header synchronisation brings back
// no draft.
TEST_F(ReplayImapPeer, ASendOfADraftWithoutAServerCopyUploadsItAfreshAndIsDeliveredOnce) {
    const struct {
        const char* name;
        bool uploaded;  // before Drafts was made anew
    } cases[] = {
        {"never uploaded", false},
        {"its copy gone with Drafts made anew", true},
    };
    auto p = provider(submitting_user, true);
    const auto run = random_token("replay");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ensure_folders(*p, {"Unsent", "Outgoing", "Binned"});
        const auto subject = subject_of(run, c.name);
        ReplayProfile profile(contracts::AccountKind::Imap, dovecot_folders);
        const auto blob = profile.add_draft(100, outgoing(subject, "Sent once."));
        if (c.uploaded) {
            profile.queue_draft_upload(1, 100, blob, 1);
            ASSERT_EQ(describe(profile.replay(runtime_, p)), "ok 1");
            auto plan = std::make_shared<std::map<std::string, DraftsChange>>();
            plan->emplace("now", DraftsChange::recreated);
            runtime_.block_on(change_at(p, plan, "now"));
            ASSERT_EQ(after_header_sync(profile, p, subject), "Unsent 1");
        }
        ASSERT_EQ(profile.query("SELECT (remote_id IS NULL)||' '||coalesce(json_type(sidecar_json,"
                                "'$.draft.earlier'),'none') FROM messages WHERE id=100"),
                  "1 none");

        profile.queue_send(2, 100, blob, {"replay@peer.test"});
        std::vector<std::string> warned;
        auto warn = [&warned](std::string warning) { warned.push_back(std::move(warning)); };
        EXPECT_EQ(describe(profile.replay(runtime_, p, outbound::pass_batch_size, warn)), "ok 1");
        EXPECT_EQ(profile.row(2), "done|1|NULL");
        EXPECT_EQ(warned, std::vector<std::string>{});
        EXPECT_EQ(on_server(*p, "Unsent", subject), 0u);
        EXPECT_EQ(on_server(*p, "Outgoing", subject), 1u);
        EXPECT_EQ(after_header_sync(profile, p, subject), "Outgoing 0");
        await_delivery(*smtp_, subject, 1);
    }
    // A message submitted after all of them arrives after them: then every delivery has been counted.
    ASSERT_NO_FATAL_FAILURE(await_sentinel(*p, run));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(delivered(*smtp_, subject_of(run, c.name)), 1u);
    }
}

// Drafts rebuilt, made anew or deleted by another client between a send's upload and the deletion of its
// draft, or between a draft's earlier upload and its replacement by the send's: the message is delivered
// once, its Sent copy is kept, the changes queued behind it reach the server, the account's new mail
// arrives, and no local draft of it is left: a rebuilt Drafts that still holds the submitted draft's
// exact bytes has it deleted there, and a Drafts made anew that may hold it is named in the status.
TEST_F(ReplayImapPeer, DraftsChangedDuringASendHoldsNeitherTheQueueNorTheInboundMail) {
    const struct {
        const char* name;
        std::map<std::string, DraftsChange> plan;
        bool left_on_server;
        // Drafts made anew warns unless it still holds the draft's exact bytes, which are then deleted.
        bool warned;
    } cases[] = {
        {"rebuilt before the draft deletion",
         {{"before draft deletion", DraftsChange::rebuilt}},
         false,
         false},
        {"made anew before the draft deletion",
         {{"before draft deletion", DraftsChange::recreated}},
         false,
         true},
        // Created again only after the deletion was tried, as the next client to save a draft does.
        {"deleted before the draft deletion",
         {{"before draft deletion", DraftsChange::removed}, {"after draft deletion", DraftsChange::created}},
         false,
         false},
        {"rebuilt before the draft replacement", {{"before upload", DraftsChange::rebuilt}}, false, false},
    };
    auto p = provider(drafts_user, true);
    const auto run = random_token("replay");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ensure_folders(*p, {"Unsent", "Outgoing", "Binned"});
        const auto subject = subject_of(run, c.name);
        ReplayProfile profile(contracts::AccountKind::Imap, dovecot_folders);
        const auto blob = profile.add_draft(100, outgoing(subject, "Sent once."));
        profile.queue_draft_upload(1, 100, blob, 1);
        ASSERT_EQ(describe(profile.replay(runtime_, p)), "ok 1");

        // Behind the send: a flag change and another draft. Then new mail arrives.
        profile.queue_send(2, 100, blob, {"replay@peer.test"});
        const auto read = read_in_inbox(*p, profile, subject);
        ASSERT_TRUE(read);
        const auto next = profile.add_draft(101, outgoing(subject + "-next", "Not yet."));
        profile.queue_draft_upload(4, 101, next, 1);
        append(*p, "INBOX", "Subject: " + subject + "-new\r\n\r\nnew\r\n");

        auto plan = std::make_shared<std::map<std::string, DraftsChange>>(c.plan);
        auto stepping = std::make_shared<SteppingProvider>(
            p, [p, plan](std::string step) { return change_at(p, plan, std::move(step)); });
        auto channel = rt::watch::channel(actor::SyncStatus{.account = local(1)});
        auto sender = std::make_shared<actor::StatusSender>(std::move(channel.sender));
        auto state = std::make_shared<actor::PassState>();
        state->mail_enabled = true;
        const SyncContext context{.store = profile.store(), .provider = stepping, .account = local(1)};
        auto passed = runtime_.block_on(actor::run_pass(
            context, state, sender, std::make_shared<const actor::Phases>(actor::standard_phases())));
        ASSERT_TRUE(passed) << passed.error().message() << "\n"
                            << profile.query("SELECT id||' '||state||' '||attempts FROM local_ops");
        EXPECT_TRUE(plan->empty());

        EXPECT_EQ(profile.query("SELECT group_concat(state) FROM (SELECT state FROM local_ops ORDER BY id)"),
                  "done,done,done,done");
        EXPECT_EQ(on_server(*p, "Outgoing", subject), 1u);
        EXPECT_EQ(on_server(*p, "Unsent", subject + "-next"), 1u);
        EXPECT_EQ(server_view(*p, "INBOX").count(*read + " seen,"), 1u);
        EXPECT_EQ(profile.query("SELECT count(*) FROM messages WHERE folder_id=11 AND subject=" +
                                quorvane::testing::sql_literal(subject + "-new")),
                  "1");
        EXPECT_EQ(on_server(*p, "Unsent", subject), c.left_on_server ? 1u : 0u);
        EXPECT_EQ(after_header_sync(profile, stepping, subject),
                  c.left_on_server ? "Outgoing 0\nUnsent 1" : "Outgoing 0");
        const auto warnings = sender->borrow().warnings;
        if (c.warned) {
            EXPECT_EQ(warnings, std::vector<std::string>{outbound::draft_may_remain(subject)});
        } else {
            EXPECT_EQ(warnings, std::nullopt);
        }
        await_delivery(*smtp_, subject, 1);
    }
    // A message submitted after all of them arrives after them: then every delivery has been counted.
    ASSERT_NO_FATAL_FAILURE(await_sentinel(*p, run));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(delivered(*smtp_, subject_of(run, c.name)), 1u);
    }
}

// Runs `count` passes of the account with `provider`; answers "ok" or the error's text of each.
std::vector<std::string> run_passes(rt::Runtime& runtime, ReplayProfile& profile,
                                    std::shared_ptr<contracts::Provider> provider,
                                    std::shared_ptr<actor::StatusSender> sender, std::size_t count) {
    auto state = std::make_shared<actor::PassState>();
    state->mail_enabled = true;
    const SyncContext context{.store = profile.store(), .provider = std::move(provider), .account = local(1)};
    const auto phases = std::make_shared<const actor::Phases>(actor::standard_phases());
    std::vector<std::string> results;
    for (std::size_t i = 0; i < count; ++i) {
        auto passed = runtime.block_on(actor::run_pass(context, state, sender, phases));
        results.push_back(passed ? std::string("ok") : passed.error().message());
    }
    return results;
}

// "id:state:attempts" of every queued row, in id order.
std::string queued_rows(ReplayProfile& profile) {
    return profile.query(
        "SELECT group_concat(r,' ') FROM (SELECT id||':'||state||':'||attempts AS r FROM local_ops ORDER BY "
        "id)");
}

// Drafts deleted by another client while a draft is saved or sent, and not made again by it. Where
// `blocked`, a file takes the folder's place in the Maildir, so that the server cannot make it again
// either.
asio::awaitable<void> drafts_deleted_at(std::shared_ptr<imap::ImapProvider> p, std::shared_ptr<bool> pending,
                                        std::optional<fs::path> blocker, std::string step) {
    if (step != "before upload" || !*pending) co_return;
    *pending = false;
    auto session = co_await p->session();
    EXPECT_TRUE(session) << session.error().message();
    if (!session) co_return;
    imap::protocol::Command remove("DELETE");
    remove.string("Unsent");
    auto removed = co_await session->client().run(std::move(remove), std::chrono::seconds(30));
    EXPECT_TRUE(removed);
    if (blocker) std::ofstream(*blocker) << "in the way\n";
}

// A draft saved, or a message sent, after another client deleted the server's Drafts folder. The
// provider makes the folder again and the draft is stored there: the draft is on the server, the
// message is delivered once and leaves only its Sent copy. Where the folder cannot be made again, the
// row fails with its notice in the pass that meets it, nothing is delivered and the draft stays on this
// computer. Either way the change queued behind it reaches the server, the account's new mail arrives,
// and the passes after it find nothing left to do.
TEST_F(ReplayImapPeer, DraftsDeletedOnTheServerHoldNeitherTheQueueNorTheInboundMail) {
    const struct {
        const char* name;
        bool send;
        bool blocked;
        std::string first_pass;
        std::string rows;  // of the upload or send (1 or 2) and the flag change behind it (3)
    } cases[] = {
        {"a draft saved into Drafts made again", false, false, "ok", "1:done:1 3:done:1"},
        {"a message sent through Drafts made again", true, false, "ok", "1:done:1 2:done:1 3:done:1"},
        {"a draft saved where Drafts cannot be made again", false, true,
         std::string(outbound::draft_folder_missing), "1:failed:1 3:done:1"},
        {"a message sent where Drafts cannot be made again", true, true,
         std::string(outbound::send_draft_folder_missing), "1:done:1 2:failed:1 3:done:1"},
    };
    auto p = provider(drafts_gone_user, true);
    const fs::path maildir =
        fs::path(dovecot_->values.at("home")) / spare_user(*dovecot_, drafts_gone_user) / "Maildir";
    const auto run = random_token("replay");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ensure_folders(*p, {"Unsent", "Outgoing", "Binned"});
        const auto subject = subject_of(run, c.name);
        ReplayProfile profile(contracts::AccountKind::Imap, dovecot_folders);
        const auto blob = profile.add_draft(100, outgoing(subject, "Sent once."));
        profile.queue_draft_upload(1, 100, blob, 1);
        if (c.send) {
            ASSERT_EQ(describe(profile.replay(runtime_, p)), "ok 1");
            profile.queue_send(2, 100, blob, {"replay@peer.test"});
        }
        // Behind it: a flag change. Then new mail arrives.
        const auto read = read_in_inbox(*p, profile, subject);
        ASSERT_TRUE(read);
        profile.exec("UPDATE local_ops SET id=3 WHERE kind='\"SetFlags\"';");
        append(*p, "INBOX", "Subject: " + subject + "-new\r\n\r\nnew\r\n");

        const auto blocker = c.blocked ? std::optional<fs::path>(maildir / ".Unsent") : std::nullopt;
        auto pending = std::make_shared<bool>(true);
        auto stepping = std::make_shared<SteppingProvider>(p, [p, pending, blocker](std::string step) {
            return drafts_deleted_at(p, pending, blocker, std::move(step));
        });
        auto channel = rt::watch::channel(actor::SyncStatus{.account = local(1)});
        auto sender = std::make_shared<actor::StatusSender>(std::move(channel.sender));
        const auto passes = run_passes(runtime_, profile, stepping, sender, 3);
        EXPECT_FALSE(*pending);
        EXPECT_EQ(passes, (std::vector<std::string>{c.first_pass, "ok", "ok"}));
        EXPECT_EQ(queued_rows(profile), c.rows);

        EXPECT_EQ(server_view(*p, "INBOX").count(*read + " seen,"), 1u);
        EXPECT_EQ(profile.query("SELECT count(*) FROM messages WHERE folder_id=11 AND subject=" +
                                quorvane::testing::sql_literal(subject + "-new")),
                  "1");
        if (c.blocked) {
            // Kept as it was: a draft with its bytes, whatever the server lists.
            EXPECT_EQ(profile.query("SELECT draft FROM messages WHERE id=100"), "1");
            EXPECT_EQ(profile.query("SELECT count(*) FROM blobs WHERE hash=x'" + blob.hex() + "'"), "1");
            fs::remove(*blocker);
        } else if (c.send) {
            EXPECT_EQ(on_server(*p, "Unsent", subject), 0u);
            EXPECT_EQ(on_server(*p, "Outgoing", subject), 1u);
            EXPECT_EQ(after_header_sync(profile, stepping, subject), "Outgoing 0");
        } else {
            EXPECT_EQ(on_server(*p, "Unsent", subject), 1u);
            EXPECT_EQ(profile.query("SELECT f.remote_id||' '||m.draft FROM messages m JOIN folders f ON "
                                    "f.id=m.folder_id WHERE m.id=100"),
                      "Unsent 1");
        }
        if (c.send && !c.blocked) await_delivery(*smtp_, subject, 1);
    }
    // A message submitted after all of them arrives after them: then every delivery has been counted.
    ASSERT_NO_FATAL_FAILURE(await_sentinel(*p, run));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(delivered(*smtp_, subject_of(run, c.name)), c.send && !c.blocked ? 1u : 0u);
    }
}

// Changes queued for messages of a folder that another client deleted: the flag change settles with
// its notice that the messages no longer exist in the pass that meets it, and the permanent deletion
// behind it counts the messages as gone with their folder (not as a refusal). The change behind them
// reaches the server, the account's new mail arrives, and the passes after it find nothing left to do.
TEST_F(ReplayImapPeer, ChangesForMessagesOfADeletedFolderSettleAndHoldNothingBehindThem) {
    auto p = provider(folder_gone_user, false);
    ensure_folders(*p, {"Unsent", "Outgoing", "Binned", "Projects"});
    const auto run = random_token("replay");
    const auto plan = append(*p, "Projects", "Subject: " + run + "-plan\r\n\r\nplan\r\n");
    const auto notes = append(*p, "Projects", "Subject: " + run + "-notes\r\n\r\nnotes\r\n");
    const auto read = append(*p, "INBOX", "Subject: " + run + "-read\r\n\r\nread\r\n");

    ReplayProfile profile(contracts::AccountKind::Imap, dovecot_folders);
    profile.add_folder(15, "Projects", "Projects");
    profile.add_message(301, 15, plan.remote_id);
    profile.add_message(303, ReplayProfile::inbox, read.remote_id);
    store::records::FlagsPatch flagged;
    flagged.flagged = true;
    const std::vector<contracts::LocalId> plans{local(301)};
    ASSERT_TRUE(store::messages::set_message_flags(profile.store(), plans, flagged, true));
    profile.queue(2, LocalOpKind::Delete, store::records::to_json(std::vector{notes}));
    profile.add_message(302, 15, notes.remote_id, 2);
    store::records::FlagsPatch seen;
    seen.seen = true;
    const std::vector<contracts::LocalId> reads{local(303)};
    ASSERT_TRUE(store::messages::set_message_flags(profile.store(), reads, seen, true));
    ASSERT_EQ(profile.query("SELECT group_concat(id) FROM local_ops"), "1,2,3");

    auto session = runtime_.block_on(p->session());
    ASSERT_TRUE(session) << session.error().message();
    imap::protocol::Command remove("DELETE");
    remove.string("Projects");
    ASSERT_TRUE(runtime_.block_on(session->client().run(std::move(remove), std::chrono::seconds(30))));
    append(*p, "INBOX", "Subject: " + run + "-new\r\n\r\nnew\r\n");

    auto channel = rt::watch::channel(actor::SyncStatus{.account = local(1)});
    auto sender = std::make_shared<actor::StatusSender>(std::move(channel.sender));
    const auto passes = run_passes(runtime_, profile, p, sender, 3);
    EXPECT_EQ(passes, (std::vector<std::string>{std::string(store::outbound::flag_change_failure_text(
                                                    store::outbound::FlagChangeOutcome::MessagesMissing)),
                                                "ok", "ok"}));
    EXPECT_EQ(queued_rows(profile), "1:failed:1 2:done:1 3:done:1");
    EXPECT_EQ(profile.query("SELECT count(*) FROM messages WHERE id=302"), "0");
    EXPECT_EQ(server_view(*p, "INBOX").count(read.remote_id + " seen,"), 1u);
    EXPECT_EQ(profile.query("SELECT count(*) FROM messages WHERE folder_id=11 AND subject=" +
                            quorvane::testing::sql_literal(run + "-new")),
              "1");
}

using ReplaySendCrash = ReplayPeers;

TEST_F(ReplaySendCrash, KilledAtEachStepTheMessageIsDeliveredOnceOrReportedUncertain) {
    const struct {
        const char* point;
        std::string resumed;     // what the next replay reports
        std::size_t deliveries;  // at Postfix, in the end
        const char* progress;    // of the send row when the child died
    } cases[] = {
        {"before upload", "ok 1", 1, "preparing"},
        {"after upload", "ok 1", 1, "preparing"},
        {"before submission", "notice: " + std::string(store::outbound::delivery_not_confirmed), 0,
         "submitting"},
        {"after submission", "notice: " + std::string(store::outbound::delivery_not_confirmed), 1,
         "submitting"},
        // The receipt is committed and the local step cannot finish (the Sent folder has lost its role):
        // the same state as a process that died between the two.
        {"after receipt", "ok 1", 1, "confirmed"},
        // Between the receipt and the draft deletion, and after the deletion (deleted again, already gone).
        {"before draft deletion", "ok 1", 1, "confirmed"},
        {"after draft deletion", "ok 1", 1, "confirmed"},
    };
    auto p = provider(sending_user, true);
    ensure_folders(*p, {"Unsent", "Outgoing", "Binned"});
    const auto run = random_token("replay");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.point);
        const auto subject = subject_of(run, c.point);
        ReplayProfile profile(contracts::AccountKind::Imap, dovecot_folders);
        const auto blob = profile.add_draft(100, outgoing(subject, "Sent once."));
        profile.queue_draft_upload(1, 100, blob, 1);
        ASSERT_EQ(describe(profile.replay(runtime_, p)), "ok 1");
        profile.queue_send(2, 100, blob, {"replay@peer.test"});
        const std::string point = c.point;
        if (point == "after receipt") profile.exec("UPDATE folders SET role=NULL WHERE id=13;");
        {
            quorvane::testing::CrashChild child(child_test,
                                                {point_variable, profile_variable, signal_variable}, point,
                                                profile.store().profile_dir());
            ASSERT_TRUE(child.reached());
            ASSERT_TRUE(child.kill());
        }
        EXPECT_EQ(profile.query(
                      "SELECT state,json_extract(payload_json,'$.progress.state') FROM local_ops WHERE id=2"),
                  "inflight|" + std::string(c.progress));
        if (point == "after receipt") profile.exec("UPDATE folders SET role='sent' WHERE id=13;");

        EXPECT_EQ(describe(profile.replay(runtime_, p)), c.resumed);
        EXPECT_EQ(describe(profile.replay(runtime_, p)), "ok 0");
        const bool failed = c.resumed.starts_with("notice");
        // The claim that finds a send still submitting fails it without counting another attempt.
        EXPECT_EQ(profile.row(2), (failed ? "failed|1|" + std::string(store::outbound::delivery_not_confirmed)
                                          : std::string("done|2|NULL")));
        // A send that may not have gone out keeps its draft for the user; a sent one left only its Sent
        // copy, which the headers bring back as the one local message.
        EXPECT_EQ(on_server(*p, "Unsent", subject), failed ? 1u : 0u);
        if (!failed) {
            EXPECT_EQ(on_server(*p, "Outgoing", subject), 1u);
            EXPECT_EQ(after_header_sync(profile, p, subject), "Outgoing 0");
        }
        if (c.deliveries > 0) await_delivery(*smtp_, subject, c.deliveries);
    }
    // A message submitted after all of them arrives after them: then every delivery has been counted.
    {
        const std::string sentinel = run + "-sentinel";
        const std::string mime =
            "From: me@peer.test\r\nTo: replay@peer.test\r\nSubject: " + sentinel + "\r\n\r\nlast\r\n";
        auto sent = runtime_.block_on(
            p->send(contracts::SharedBytes(mime),
                    contracts::SmtpEnvelope{.from = "me@peer.test", .to = {"replay@peer.test"}}, false));
        ASSERT_TRUE(sent) << sent.error().message();
        await_delivery(*smtp_, sentinel, 1);
        ASSERT_EQ(delivered(*smtp_, sentinel), 1u);
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.point);
        EXPECT_EQ(delivered(*smtp_, subject_of(run, c.point)), c.deliveries);
    }
}

asio::awaitable<void> kill_point(std::string chosen, int signal_fd, std::string step) {
    if (step == chosen) quorvane::testing::wait_for_the_kill(signal_fd);
    co_return;
}

// The child: replays the profile named in the environment with a provider that stops at the named step.
// A replay that returns before the step (the local step refused) stops right after it.
TEST(ReplaySendCrashChild, DISABLED_ReplaysUntilItsPoint) {
    const char* point = std::getenv(point_variable);
    const char* profile = std::getenv(profile_variable);
    const char* fd = std::getenv(signal_variable);
    auto dovecot = quorvane::testing::load_peer_env("QUORVANE_PEER_DOVECOT");
    auto smtp = quorvane::testing::load_peer_env("QUORVANE_PEER_SMTP");
    if (!point || !profile || !fd || !dovecot || !smtp) GTEST_SKIP() << "run by ReplaySendCrash only";
    rt::Runtime runtime{2, 1};
    auto store = store::Store::open(profile);
    ASSERT_TRUE(store);
    const int signal_fd = std::atoi(fd);
    auto stopping =
        std::make_shared<SteppingProvider>(connect_provider(runtime, *dovecot, *smtp, sending_user, false),
                                           [chosen = std::string(point), signal_fd](std::string step) {
                                               return kill_point(chosen, signal_fd, step);
                                           });
    auto replayed =
        runtime.block_on(outbound::replay_outbound(*store, stopping, local(1), outbound::pass_batch_size));
    (void)replayed;
    quorvane::testing::wait_for_the_kill(signal_fd);
}

}  // namespace
}  // namespace quorvane::sync
