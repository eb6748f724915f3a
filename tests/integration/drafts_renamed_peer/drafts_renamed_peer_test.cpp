// Synchronisation passes against Dovecot (tests/peers/dovecot.sh) and Postfix (smtp.sh), through the real
// IMAP provider, while another client renames the Drafts folder with every message in it: before the
// pass that replays a send, a draft update or a discard, after a send's upload and after its
// submission. Each account settles within two passes; each message is delivered once; no folder of the
// server keeps a copy of the draft or of the sent message (but the Sent copy); and the profile holds no
// draft that the person did not make.

#include <quorvane/sync/outbound.hpp>

#include <quorvane/imap/provider.hpp>
#include <quorvane/store/blob.hpp>
#include <quorvane/testing/peer_env.hpp>

#include "pass_peers.hpp"
#include "replay_fixture.hpp"
#include "stepping_provider.hpp"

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

using contracts::RemoteRef;
using testing::await_delivery;
using testing::delivered;
using testing::dovecot_folders;
using testing::local;
using testing::random_token;
using testing::ReplayProfile;
using testing::spare_index;
using testing::SteppingProvider;

// The spare mailbox of the Dovecot peer that these tests rename folders in, by its name: no other test
// writes there.
constexpr std::string_view renamed_user = "zelda";

// Where another client renames Drafts.
enum class Moment {
    before_the_pass,      // after the pass that uploaded the draft, before the one that replays the change
    after_the_upload,     // after the send's upload, before its submission
    after_the_submission  // after the submission, before the draft's clean-up
};

// Renames the server folder `from` to `to` on a session of its own, as another client does.
asio::awaitable<void> rename_folder(std::shared_ptr<imap::ImapProvider> p, std::string from, std::string to) {
    auto session = co_await p->session();
    EXPECT_TRUE(session) << session.error().message();
    if (!session) co_return;
    imap::protocol::Command rename("RENAME");
    rename.string(from).string(to);
    auto renamed = co_await session->client().run(std::move(rename), std::chrono::seconds(30));
    EXPECT_TRUE(renamed) << from << " to " << to;
}

std::string message(const std::string& subject) {
    return "From: me@peer.test\r\nTo: replay@peer.test\r\nSubject: " + subject + "\r\nMessage-ID: <" +
           subject + "@peer.test>\r\n\r\nBody of " + subject + ".\r\n";
}

class DraftsRenamedPeers : public testing::PassPeers {};

// A draft uploaded in one pass, then sent, with Drafts renamed before the send's pass, after its upload
// or after its submission. The send's upload replaces the earlier copy where the renamed folder holds
// it, and its clean-up deletes the submitted draft there: the message is delivered once, only the Sent
// copy stays on the server, without a warning, and no draft comes back into the profile.
TEST_F(DraftsRenamedPeers, ASendWithDraftsRenamedAtEachStepLeavesNoDraftAnywhere) {
    const struct {
        const char* name;
        Moment moment;
    } cases[] = {
        {"before-the-pass", Moment::before_the_pass},
        {"after-the-upload", Moment::after_the_upload},
        {"after-the-submission", Moment::after_the_submission},
    };
    auto p = provider(spare_index(*dovecot_, renamed_user), true);
    const auto run = random_token("renamed");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        restart_actor();
        ensure_folders(*p, {"Unsent", "Outgoing", "Binned"});
        const auto subject = run + "-send-" + c.name;
        const auto renamed = "Unsent-" + subject;
        ReplayProfile profile(contracts::AccountKind::Imap, dovecot_folders);
        auto plain =
            std::make_shared<SteppingProvider>(p, [](std::string) -> asio::awaitable<void> { co_return; });
        const auto draft = profile.add_draft(100, message(subject));
        profile.queue_draft_upload(1, 100, draft, 1);
        ASSERT_EQ(passes(profile, plain, 1), "");
        ASSERT_EQ(server_copies(*p, subject), std::vector<std::string>{"Unsent: 1"});

        if (c.moment == Moment::before_the_pass) runtime_.block_on(rename_folder(p, "Unsent", renamed));
        const auto wanted = c.moment == Moment::after_the_upload ? "after upload" : "after submission";
        auto hooked = std::make_shared<SteppingProvider>(
            p,
            [p, moment = c.moment, wanted = std::string(wanted), renamed,
             done = std::make_shared<bool>(false)](std::string step) -> asio::awaitable<void> {
                if (moment == Moment::before_the_pass || step != wanted || *done) co_return;
                *done = true;
                co_await rename_folder(p, "Unsent", renamed);
            });
        profile.queue_send(2, 100, draft, {"replay@peer.test"});

        EXPECT_EQ(passes(profile, hooked, 2), "");
        EXPECT_EQ(profile.row(2), "done|1|NULL");
        EXPECT_EQ(pending(profile), "0");
        EXPECT_EQ(passes(profile, hooked, 1), "");
        EXPECT_EQ(server_copies(*p, subject), std::vector<std::string>{"Outgoing: 1"});
        EXPECT_EQ(local_drafts(profile, subject), "");
        EXPECT_EQ(warnings(), std::nullopt);
        await_delivery(*smtp_, subject, 1);
    }
    ASSERT_NO_FATAL_FAILURE(await_sentinel(*p, run));
    for (const auto& c : cases)
        EXPECT_EQ(delivered(*smtp_, run + "-send-" + c.name), 1u) << c.name;
}

// A draft uploaded in one pass, then saved again or discarded, with Drafts renamed before the pass that
// replays that. The new revision goes into a Drafts made again and the earlier one is deleted in the
// renamed folder; the discarded draft is deleted there. Nothing else of the draft stays on the server,
// no warning is given, and the profile keeps only the person's own draft.
TEST_F(DraftsRenamedPeers, AnUpdateOrADiscardAfterDraftsWasRenamedLeavesNoEarlierCopy) {
    const struct {
        const char* name;
        bool discarded;
    } cases[] = {
        {"update", false},
        {"discard", true},
    };
    auto p = provider(spare_index(*dovecot_, renamed_user), true);
    const auto run = random_token("renamed");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        restart_actor();
        ensure_folders(*p, {"Unsent", "Outgoing", "Binned"});
        const auto subject = run + "-" + c.name;
        ReplayProfile profile(contracts::AccountKind::Imap, dovecot_folders);
        auto plain =
            std::make_shared<SteppingProvider>(p, [](std::string) -> asio::awaitable<void> { co_return; });
        const auto first = profile.add_draft(100, message(subject));
        profile.queue_draft_upload(1, 100, first, 1);
        ASSERT_EQ(passes(profile, plain, 1), "");
        ASSERT_EQ(server_copies(*p, subject), std::vector<std::string>{"Unsent: 1"});

        runtime_.block_on(rename_folder(p, "Unsent", "Unsent-" + subject));
        const auto second_subject = subject + "-v2";
        if (c.discarded) {
            profile.exec(
                "UPDATE messages SET sidecar_json=json_set(sidecar_json,'$.discarded',1) WHERE id=100;");
            profile.queue(2, store::records::LocalOpKind::Delete, R"({"version":2,"draft_id":"100"})");
        } else {
            // The local save of a second revision, as the program's editor makes it.
            const auto second = profile.save_revision(100, first, message(second_subject), 2);
            profile.queue_draft_upload(2, 100, second, 2);
        }

        EXPECT_EQ(passes(profile, plain, 2), "");
        EXPECT_EQ(profile.row(2), "done|1|NULL");
        EXPECT_EQ(pending(profile), "0");
        EXPECT_EQ(passes(profile, plain, 1), "");
        if (c.discarded) {
            EXPECT_EQ(server_copies(*p, subject), std::vector<std::string>{});
            EXPECT_EQ(local_drafts(profile, subject), "");
        } else {
            EXPECT_EQ(server_copies(*p, subject), std::vector<std::string>{"Unsent: 1"});
            EXPECT_EQ(server_copies(*p, second_subject), std::vector<std::string>{"Unsent: 1"});
            EXPECT_EQ(local_drafts(profile, subject), "100 Unsent");
            EXPECT_EQ(profile.query("SELECT remote_id IS NOT NULL FROM messages WHERE id=100"), "1");
        }
        EXPECT_EQ(warnings(), std::nullopt);
    }
}

}  // namespace
}  // namespace quorvane::sync
