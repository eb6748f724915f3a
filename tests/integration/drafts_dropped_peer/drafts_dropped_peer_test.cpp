// Synchronisation passes against Dovecot (tests/peers/dovecot.sh) and Postfix (smtp.sh), through the real
// IMAP provider, when another client renames the Drafts folder with every message in it, or rebuilds it
// (its messages moved into a Drafts made anew, under another UIDVALIDITY), and a pass runs before the
// draft is saved or sent again. That pass finds the draft's copy where it went, by its bytes, and shows
// it as nothing of its own; the save or send replaces that copy, and a message of the same size listed
// before it stays, on the server and in the profile. Each settles within two passes, each message is
// delivered once, no folder of the server keeps a copy of the draft (but the Sent copy), no warning is
// needed, and the profile holds no draft that the person did not make.

#include <quorvane/imap/provider.hpp>
#include <quorvane/store/blob.hpp>
#include <quorvane/testing/peer_env.hpp>

#include "mail_peers.hpp"
#include "pass_peers.hpp"
#include "replay_fixture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvane::sync {
namespace {

using testing::await_delivery;
using testing::delivered;
using testing::dovecot_folders;
using testing::local;
using testing::random_token;
using testing::ReplayProfile;
using testing::spare_index;

// The spare mailbox of the Dovecot peer that these tests write into, by its name: no other test does.
constexpr std::string_view dropped_user = "yann";

// What another client does to Drafts.
enum class Change {
    renamed,  // to another name, with its messages and UIDVALIDITY
    rebuilt,  // made anew with its messages moved back in: another UIDVALIDITY, the same messages
};

std::vector<imap::protocol::Command> commands_of(Change change, const std::string& folder,
                                                 const std::string& other) {
    const auto command = [](std::string verb, std::vector<std::string> folders, std::string raw = {}) {
        imap::protocol::Command c(std::move(verb));
        if (!raw.empty()) c.raw(raw);
        for (const auto& name : folders)
            c.string(name);
        return c;
    };
    if (change == Change::renamed) return {command("RENAME", {folder, other})};
    return {command("RENAME", {folder, other}),   command("CREATE", {folder}), command("SELECT", {other}),
            command("UID MOVE", {folder}, "1:*"), command("UNSELECT", {}),     command("DELETE", {other})};
}

// Applies the change on a session of its own, as another client does.
asio::awaitable<void> change_drafts(std::shared_ptr<imap::ImapProvider> p, Change change, std::string folder,
                                    std::string other) {
    auto session = co_await p->session();
    EXPECT_TRUE(session) << session.error().message();
    if (!session) co_return;
    for (auto& command : commands_of(change, folder, other)) {
        auto ran = co_await session->client().run(std::move(command), std::chrono::seconds(30));
        EXPECT_TRUE(ran) << folder;
    }
}

std::string message(const std::string& subject) {
    return "From: me@peer.test\r\nTo: replay@peer.test\r\nSubject: " + subject + "\r\nMessage-ID: <" +
           subject + "@peer.test>\r\n\r\nBody of " + subject + ".\r\n";
}

class DraftsDroppedPeers : public testing::PassPeers {
  protected:
    // The profile's messages that are the fixture's draft (its row keeps the fixture's own subject) or
    // carry `subject`, as "<id> <folder>".
    static std::string local_messages(ReplayProfile& profile, const std::string& subject) {
        return profile.query(
            "SELECT coalesce(group_concat(m.id||' '||f.remote_id, ','),'') FROM messages m JOIN folders f ON "
            "f.id=m.folder_id WHERE m.id=100 OR m.subject=" +
            quorvane::testing::sql_literal(subject));
    }
    // The profile's Inbox messages with `subject`.
    static std::string inbox_has(ReplayProfile& profile, const std::string& subject) {
        return profile.query(
            "SELECT count(*) FROM messages WHERE folder_id=" + std::to_string(ReplayProfile::inbox) +
            " AND subject=" + quorvane::testing::sql_literal(subject));
    }
};

// A draft uploaded in one pass; Drafts renamed or rebuilt, and new mail in the Inbox, one message of it
// exactly the draft's size; a pass (which loses the draft's recorded copy and finds it where it went);
// then the draft saved again or sent.
TEST_F(DraftsDroppedPeers, ASaveOrSendAfterAPassThatLostTheDraftsCopyLeavesNoCopyBehind) {
    const struct {
        const char* name;
        Change change;
        bool sent;
    } cases[] = {
        {"renamed-saved", Change::renamed, false},
        {"renamed-sent", Change::renamed, true},
        {"rebuilt-saved", Change::rebuilt, false},
        {"rebuilt-sent", Change::rebuilt, true},
    };
    auto p = provider(spare_index(*dovecot_, dropped_user), true);
    const auto run = random_token("dropped");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        restart_actor();
        ensure_folders(*p, {"Unsent", "Outgoing", "Binned"});
        const auto subject = run + "-" + c.name;
        ReplayProfile profile(contracts::AccountKind::Imap, dovecot_folders);
        const auto first = profile.add_draft(100, message(subject));
        profile.queue_draft_upload(1, 100, first, 1);
        ASSERT_EQ(passes(profile, p, 1), "");
        ASSERT_EQ(server_copies(*p, subject), std::vector<std::string>{"Unsent: 1"});

        runtime_.block_on(change_drafts(p, c.change, "Unsent", "Unsent-" + subject));
        const auto before = subject + "-before";
        append(*p, "INBOX", message(before));
        // Listed before the draft's copy and exactly its size, with other bytes: a message of its own.
        const auto other = "x" + subject.substr(1);
        ASSERT_EQ(message(other).size(), message(subject).size());
        append(*p, "INBOX", message(other));
        ASSERT_EQ(passes(profile, p, 1), "");
        // The copy is the draft's upload, wherever it went: no second draft beside the person's own.
        EXPECT_EQ(local_messages(profile, subject), "100 Unsent");
        EXPECT_EQ(profile.query("SELECT remote_id IS NULL FROM messages WHERE id=100"), "1");
        EXPECT_EQ(inbox_has(profile, other), "1");

        const auto second_subject = subject + "-v2";
        if (c.sent) {
            profile.queue_send(2, 100, first, {"replay@peer.test"});
        } else {
            // The local save of a second revision, as the program's editor makes it.
            const auto second = profile.save_revision(100, first, message(second_subject), 2);
            profile.queue_draft_upload(2, 100, second, 2);
        }
        const auto after = subject + "-after";
        append(*p, "INBOX", message(after));

        EXPECT_EQ(passes(profile, p, 2), "");
        EXPECT_EQ(profile.row(2), "done|1|NULL");
        EXPECT_EQ(passes(profile, p, 1), "");
        EXPECT_EQ(profile.query("SELECT count(*) FROM local_ops WHERE state IN('pending','inflight')"), "0");
        EXPECT_EQ(profile.query("SELECT count(*) FROM messages WHERE subject=" +
                                quorvane::testing::sql_literal(after)),
                  "1");
        if (c.sent) {
            EXPECT_EQ(server_copies(*p, subject), (std::vector<std::string>{"INBOX: 2", "Outgoing: 1"}));
            EXPECT_EQ(local_drafts(profile, subject), "");
            await_delivery(*smtp_, subject, 1);
        } else {
            EXPECT_EQ(server_copies(*p, subject), (std::vector<std::string>{"INBOX: 2", "Unsent: 1"}));
            EXPECT_EQ(server_copies(*p, second_subject), std::vector<std::string>{"Unsent: 1"});
            EXPECT_EQ(local_drafts(profile, subject), "100 Unsent");
            EXPECT_EQ(profile.query("SELECT remote_id IS NOT NULL FROM messages WHERE id=100"), "1");
        }
        EXPECT_EQ(server_copies(*p, other), std::vector<std::string>{"INBOX: 1"});
        EXPECT_EQ(inbox_has(profile, other), "1");
        EXPECT_EQ(warnings(), std::nullopt);
    }
    // Submitted after them, this one arrives after them: then every delivery has been counted.
    const auto sentinel = run + "-sentinel";
    auto sent = runtime_.block_on(
        p->send(contracts::SharedBytes(message(sentinel)),
                contracts::SmtpEnvelope{.from = "me@peer.test", .to = {"replay@peer.test"}}, false));
    ASSERT_TRUE(sent) << sent.error().message();
    await_delivery(*smtp_, sentinel, 1);
    for (const auto& c : cases) {
        if (c.sent) {
            EXPECT_EQ(delivered(*smtp_, run + "-" + c.name), 1u) << c.name;
        }
    }
}

}  // namespace
}  // namespace quorvane::sync
