// The frame of the outbound replay and the mail change branches, against a real store and the fake
// provider of the test support: entry checks, the lease, the budget, rows that can never be claimed, and
// every notice with the state each branch leaves behind.

#include <quorvane/sync/outbound.hpp>

#include <quorvane/store/outbound_lease.hpp>
#include <quorvane/testing/fake_provider.hpp>

#include "replay_fixture.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace quorvane::sync {
namespace {

using contracts::AccountKind;
using contracts::ProviderError;
using quorvane::testing::FakeProvider;
using quorvane::testing::Scripted;
using store::records::LocalOpKind;
using testing::describe;
using testing::local;
using testing::ReplayProfile;

// A flag change of server message "m<operation>", `age` seconds old; the message exists on the fake.
void queue_flag_change(ReplayProfile& profile, FakeProvider& fake, std::int64_t operation,
                       std::int64_t age = 0) {
    // The message id follows from the operation, so operation 1 changes "m1" and no two operations
    // of a test share a message.
    const auto id = "m" + std::to_string(operation);
    // A message the test has already placed on the fake is kept, with its flags, instead of being
    // added again.
    if (!fake.message(id)) fake.add_message("INBOX", id, "Subject: x\r\n\r\nx");
    store::records::FlagPayload payload{.version = 1, .messages = {fake.ref(id)}};
    // The patch sets this one flag and leaves its other fields at their defaults.
    payload.patch.flagged = true;
    profile.queue(operation, LocalOpKind::SetFlags, store::records::to_json(payload), age);
}

// GoogleTest makes a new fixture for each test, so the runtime is shared by the passes of one test
// and not between tests. The two aliases of this class give the tests their suite names,
// ReplayFrame and ReplayMailChanges.
class OutboundReplayTest : public ::testing::Test {
  protected:
    rt::Runtime runtime_{2, 1};
};

using ReplayFrame = OutboundReplayTest;

// The accepted range is 1 to 100. The table takes both ends and the first value beyond each: 0 and
// 101 are refused, while 1 and 100 pass and replay nothing, because the queue is empty.
TEST_F(ReplayFrame, BatchSizeIsCheckedBeforeTheStoreIsRead) {
    const struct {
        std::uint32_t batch;
        std::string want;
    } cases[] = {
        {0, "store: Invalid outbound batch size"},
        {101, "store: Invalid outbound batch size"},
        {1, "ok 0"},
        {100, "ok 0"},
    };
    ReplayProfile profile;
    // The cases share one profile, so the check after the loop covers the refused and the accepted
    // calls together.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.batch);
        EXPECT_EQ(describe(profile.replay(runtime_, testing::fake_mail_server(), c.batch)), c.want);
    }
    // Nothing was ready, so no lease was taken and no lock file made.
    EXPECT_FALSE(
        std::filesystem::exists(store::outbound::lease_path(profile.store().profile_dir(), local(1))));
}

TEST_F(ReplayFrame, AProviderOfAnotherKindIsRefusedBeforeTheLease) {
    ReplayProfile profile;
    auto imap = testing::fake_mail_server();
    // With a row ready to go, the refusal cannot be mistaken for the answer of an empty queue.
    queue_flag_change(profile, *imap, 1);
    for (const auto kind : {AccountKind::Gmail, AccountKind::Local}) {
        EXPECT_EQ(describe(profile.replay(runtime_, testing::fake_mail_server(kind))),
                  "provider: Not supported: Outbound provider does not match account");
    }
    // Still pending with no attempt counted, so neither of the refused calls claimed the row.
    EXPECT_EQ(profile.row(1), "pending|0|NULL");
    EXPECT_FALSE(
        std::filesystem::exists(store::outbound::lease_path(profile.store().profile_dir(), local(1))));
}

TEST_F(ReplayFrame, AHeldLeaseIsBusyAtOnceAndFreeAfterwards) {
    ReplayProfile profile;
    auto fake = testing::fake_mail_server();
    queue_flag_change(profile, *fake, 1);
    {
        // The lease lasts as long as this variable, so the inner block decides when it is
        // released. The replay after the block depends on that.
        auto held = store::outbound::try_outbound_lease(profile.store(), local(1));
        ASSERT_TRUE(held);
        // The store's Busy error, which the synchronisation shows as the account being busy.
        EXPECT_EQ(describe(profile.replay(runtime_, fake)), "store: Busy");
        // A busy pass gives up before claiming: the attempt count stays 0, and being busy does not
        // use up a try.
        EXPECT_EQ(profile.row(1), "pending|0|NULL");
    }
    // The same row and the same fake now succeed, so the held lease was what stopped the first
    // call.
    EXPECT_EQ(describe(profile.replay(runtime_, fake)), "ok 1");
    EXPECT_EQ(profile.row(1), "done|1|NULL");
    // The lock is free again after the call.
    EXPECT_TRUE(store::outbound::try_outbound_lease(profile.store(), local(1)));
}

// With 25 rows and the default budget of 20, three calls return 20, 5 and 0.
TEST_F(ReplayFrame, OneCallReplaysAtMostItsBudgetOldestFirst) {
    ReplayProfile profile;
    auto fake = testing::fake_mail_server();
    for (int operation = 1; operation <= 25; ++operation)
        queue_flag_change(profile, *fake, operation);
    EXPECT_EQ(describe(profile.replay(runtime_, fake)), "ok 20");
    // Counting and bounding the ids per state shows which rows were taken, not just how many: 1 to
    // 20 are done and 21 to 25 wait. The rows are queued with age 0, so many may share a creation
    // second, and the ids still have to go in ascending order.
    EXPECT_EQ(
        profile.query("SELECT state,count(*),min(id),max(id) FROM local_ops GROUP BY state ORDER BY state"),
        "done|20|1|20\npending|5|21|25");
    EXPECT_EQ(describe(profile.replay(runtime_, fake)), "ok 5");
    EXPECT_EQ(describe(profile.replay(runtime_, fake)), "ok 0");
}

// Rows that no pass can ever replay are failed with the claim's reason and the queue goes on behind
// them, so one bad row never holds the account's changes or its synchronisation.
TEST_F(ReplayFrame, RowsThatCanNeverBeClaimedAreDeadLettered) {
    ReplayProfile profile;
    auto fake = testing::fake_mail_server();
    // Three different reasons: a kind that the replay does not support, a payload cut off in the
    // middle of its JSON, and a well-formed payload with a version that is not accepted. Row 4 is
    // valid and stands behind them.
    profile.queue(1, LocalOpKind::SetKeywords, R"({"add":["x"]})");
    profile.queue(2, LocalOpKind::SetFlags, R"({"version":1,"messages":)");
    profile.queue(3, LocalOpKind::SetFlags, R"({"version":7,"messages":[],"patch":{}})");
    queue_flag_change(profile, *fake, 4);
    // The dead rows are not part of the count; the 1 is row 4.
    EXPECT_EQ(describe(profile.replay(runtime_, fake)), "ok 1");
    // The failed rows show 0 attempts because they fell out while being claimed, before an attempt
    // was counted. Row 4 has its one attempt and no error text.
    EXPECT_EQ(profile.query("SELECT id,state,attempts,last_error IS NOT NULL FROM local_ops ORDER BY id"),
              "1|failed|0|1\n2|failed|0|1\n3|failed|0|1\n4|done|1|0");
    // Row 2 is left out: its reason is checked above just for being present, so the wording for
    // broken JSON is free to change.
    EXPECT_EQ(profile.query("SELECT last_error FROM local_ops WHERE id IN(1,3) ORDER BY id"),
              "Outbound operation is not supported yet\nInvalid outbound flag operation");
    // One call for four rows: the bad ones were settled without asking the server.
    EXPECT_EQ(testing::calls_of(*fake, "set_flags"), 1u);
}

TEST_F(ReplayFrame, AProviderErrorLeavesTheRowInFlightForTheNextPass) {
    ReplayProfile profile;
    auto fake = testing::fake_mail_server();
    queue_flag_change(profile, *fake, 1);
    queue_flag_change(profile, *fake, 2);
    // The scripted error answers one call. The next set_flags goes through to the fake's own
    // handling, which the second pass relies on.
    fake->script("set_flags", Scripted::error(ProviderError::network("down")));
    EXPECT_EQ(describe(profile.replay(runtime_, fake)), "provider: Network unavailable: down");
    EXPECT_EQ(profile.row(1), "inflight|1|NULL");
    // The error ended the pass at row 1, so row 2 was not claimed.
    EXPECT_EQ(profile.row(2), "pending|0|NULL");
    // The second pass takes up the row in flight as well as the pending one, which makes 2. Row 1
    // then shows two attempts, one for each pass.
    EXPECT_EQ(describe(profile.replay(runtime_, fake)), "ok 2");
    EXPECT_EQ(profile.row(1), "done|2|NULL");
    // Checks the server's side too: a row marked as done must have had its effect there.
    EXPECT_TRUE(fake->message("m1")->meta.flags.flagged);
}

using ReplayMailChanges = OutboundReplayTest;

// The outcomes fall into two groups. Answers that a repeat would not change settle the row as
// failed, with a notice whose text is also the stored last_error. Conflicts on a recent change,
// sign-in and throttling return the provider's error and leave the row in flight. The same
// conflict is retried at an age of 30 seconds and given up at 120.
TEST_F(ReplayMailChanges, FlagChangeOutcomes) {
    const struct {
        const char* name;
        ProviderError error;
        std::int64_t age;
        std::string want;
        std::string row;  // state|attempts|last_error
    } cases[] = {
        {"gone", ProviderError::not_found(), 0,
         "notice: Some mail changes could not be applied because messages no longer exist on the server.",
         "failed|1|Some mail changes could not be applied because messages no longer exist on the server."},
        {"not permitted", ProviderError::auth(contracts::AuthKind::PermissionDenied), 0,
         "notice: The server did not permit a mail change. Server flags were restored.",
         "failed|1|The server did not permit a mail change. Server flags were restored."},
        {"unsupported", ProviderError::unsupported("Keywords"), 0,
         "notice: The server does not support a requested mail change. Server flags were restored.",
         "failed|1|The server does not support a requested mail change. Server flags were restored."},
        {"old conflict", ProviderError::conflict(), 120,
         "notice: An older mail change conflicted with the server. Server flags were restored.",
         "failed|1|An older mail change conflicted with the server. Server flags were restored."},
        {"fresh conflict", ProviderError::conflict(), 30,
         "provider: Item changed or conflicts with existing data", "inflight|1|NULL"},
        {"sign-in", ProviderError::auth(contracts::AuthKind::SignInRequired), 0, "provider: Sign in required",
         "inflight|1|NULL"},
        {"throttled", ProviderError::Throttled{}, 0, "provider: Provider temporarily throttled requests",
         "inflight|1|NULL"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a new profile and fake, so an unused script or a cleared token cannot
        // leak into the next one.
        ReplayProfile profile;
        auto fake = testing::fake_mail_server();
        // The age applies to the first row, which meets the scripted answer. The second row is
        // there to show where the call stopped.
        queue_flag_change(profile, *fake, 1, c.age);
        queue_flag_change(profile, *fake, 2);
        fake->script("set_flags", Scripted::error(c.error));
        EXPECT_EQ(describe(profile.replay(runtime_, fake)), c.want);
        EXPECT_EQ(profile.row(1), c.row);
        // A notice ends the call: the next row waits for the next pass.
        EXPECT_EQ(profile.row(2), "pending|0|NULL");
        // A settled failure makes the next header synchronisation read the server's flags again.
        const bool settled = c.row.starts_with("failed");
        // The constructor gave the four folders a token. A settled failure clears them for the
        // whole account, giving 0, while a row that stays in flight leaves the 4 in place.
        EXPECT_EQ(profile.query("SELECT count(*) FROM folders WHERE account_id=1 AND sync_token IS NOT NULL"),
                  settled ? "0" : "4");
    }
}

// The account kind matters here. An invalid answer is final at Gmail, where it settles the row,
// but on IMAP it is returned as an error and the row stays in flight. A conflict is final for
// both, with a different notice. A message that is already gone counts as deleted, since the goal
// has been reached.
TEST_F(ReplayMailChanges, PermanentDeletionSettlement) {
    const struct {
        const char* name;
        AccountKind kind;
        std::optional<ProviderError> error;
        std::string want;
        std::string row;
        // Three values are possible: an empty string means the local row was removed, "NULL" means
        // it was kept and its mark cleared, so the message shows again, and "1" means it is still
        // marked for operation 1, which will be tried again.
        std::string local;  // the marked message afterwards: its purge mark, or gone
    } cases[] = {
        {"deleted", AccountKind::Imap, std::nullopt, "ok 1", "done|1|NULL", ""},
        {"already gone", AccountKind::Imap, ProviderError::not_found(), "ok 1", "done|1|NULL", ""},
        {"not permitted", AccountKind::Imap, ProviderError::auth(contracts::AuthKind::PermissionDenied),
         "notice: The server rejected permanent deletion. Local messages were retained; other mail "
         "synchronization can continue.",
         "failed|1|Server rejected permanent deletion. Local messages retained.", "NULL"},
        {"unsupported", AccountKind::Imap, ProviderError::unsupported("Deletion"),
         "notice: The server rejected permanent deletion. Local messages were retained; other mail "
         "synchronization can continue.",
         "failed|1|Server rejected permanent deletion. Local messages retained.", "NULL"},
        // The folder was made anew since (another UIDVALIDITY): no later pass would do better.
        {"conflict elsewhere", AccountKind::Imap, ProviderError::conflict(),
         "notice: The server rejected permanent deletion. Local messages were retained; other mail "
         "synchronization can continue.",
         "failed|1|Server rejected permanent deletion. Local messages retained.", "NULL"},
        {"invalid elsewhere", AccountKind::Imap, ProviderError::invalid("odd answer"),
         "provider: Invalid data or provider response: odd answer", "inflight|1|NULL", "1"},
        {"conflict at Gmail", AccountKind::Gmail, ProviderError::conflict(),
         "notice: Gmail rejected permanent deletion or a selected message is no longer in Trash. Local "
         "messages were retained; synchronize and retry.",
         "failed|1|Server rejected permanent deletion. Local messages retained.", "NULL"},
        {"invalid at Gmail", AccountKind::Gmail, ProviderError::invalid("not in Trash"),
         "notice: Gmail rejected permanent deletion or a selected message is no longer in Trash. Local "
         "messages were retained; synchronize and retry.",
         "failed|1|Server rejected permanent deletion. Local messages retained.", "NULL"},
        {"network", AccountKind::Gmail, ProviderError::network("down"), "provider: Network unavailable: down",
         "inflight|1|NULL", "1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Profile and fake take the same kind; a mismatch would be refused before the deletion is
        // reached.
        ReplayProfile profile(c.kind);
        auto fake = testing::fake_mail_server(c.kind);
        fake->add_message("Trash", "t1", "Subject: old\r\n\r\nold");
        // The payload of a deletion is a bare list of references, without the version field that
        // the flag and folder payloads carry.
        profile.queue(1, LocalOpKind::Delete, store::records::to_json(std::vector{fake->ref("t1")}));
        // The purge mark holds the id of the operation queued above, 1. That link is how the
        // settlement finds the messages to remove or to restore.
        profile.add_message(301, ReplayProfile::trash, "t1", 1);
        // Without a script the fake carries out the deletion itself, which is why "t1" was put
        // into its Trash.
        if (c.error) fake->script("delete_messages", Scripted::error(*c.error));
        EXPECT_EQ(describe(profile.replay(runtime_, fake)), c.want);
        // For a refusal the stored text is shorter than the notice shown to the user, so the table
        // lists both.
        EXPECT_EQ(profile.row(1), c.row);
        EXPECT_EQ(profile.query("SELECT pending_purge FROM messages WHERE id=301"), c.local);
    }
}

// The same not-found answer has two meanings. A folder that is already gone is what its deletion
// wanted, so the row is done; a missing Trash cannot be emptied, so the error is returned and the
// row stays in flight.
TEST_F(ReplayMailChanges, FolderActions) {
    using store::records::TrashOperation;
    // The root is the local folder row 15 that the loop adds, and the reference names the same
    // folder on the server. Both have to agree with the "Old" folder created below.
    const auto old_folder = [] {
        return TrashOperation{
            .version = 1, .root = local(15), .folder = {local(1), "Old", std::nullopt}, .delete_root = true};
    };
    // Emptying keeps the folder itself, so delete_root stays at its default. The root is the Trash
    // row that the constructor made, id 14.
    const auto empty_trash =
        TrashOperation{.version = 1, .root = local(14), .folder = {local(1), "Trash", std::nullopt}};
    const struct {
        const char* name;
        LocalOpKind kind;
        TrashOperation action;
        std::optional<ProviderError> error;
        std::string want;
        std::string row;
    } cases[] = {
        {"folder deleted", LocalOpKind::DeleteFolder, old_folder(), std::nullopt, "ok 1", "done|1|NULL"},
        {"folder already gone", LocalOpKind::DeleteFolder, old_folder(), ProviderError::not_found(), "ok 1",
         "done|1|NULL"},
        {"folder refused", LocalOpKind::DeleteFolder, old_folder(),
         ProviderError::auth(contracts::AuthKind::PermissionDenied),
         "notice: The server rejected the folder action. System folders and folders without deletion "
         "permission cannot be deleted. The local view was restored.",
         "failed|1|Server rejected the folder action. The local view was restored."},
        {"folder in conflict", LocalOpKind::DeleteFolder, old_folder(), ProviderError::conflict(),
         "notice: The server rejected the folder action. System folders and folders without deletion "
         "permission cannot be deleted. The local view was restored.",
         "failed|1|Server rejected the folder action. The local view was restored."},
        {"trash emptied", LocalOpKind::EmptyTrash, empty_trash, std::nullopt, "ok 1", "done|1|NULL"},
        {"trash missing", LocalOpKind::EmptyTrash, empty_trash, ProviderError::not_found(),
         "provider: Item not found", "inflight|1|NULL"},
        {"trash offline", LocalOpKind::EmptyTrash, empty_trash, ProviderError::network("down"),
         "provider: Network unavailable: down", "inflight|1|NULL"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ReplayProfile profile;
        auto fake = testing::fake_mail_server();
        fake->add_folder("Old", "Old");
        profile.add_folder(15, "Old", "Old");
        profile.queue(1, c.kind, store::records::to_json(c.action));
        // Only a folder deletion hides its folder behind a purge mark, here the mark of operation
        // 1; emptying the Trash leaves row 15 alone.
        if (c.kind == LocalOpKind::DeleteFolder)
            profile.exec("UPDATE folders SET pending_purge=1 WHERE id=15;");
        if (c.error) {
            // The two kinds reach the provider through different calls, so the error has to be
            // scripted under the matching name to be met.
            fake->script(c.kind == LocalOpKind::EmptyTrash ? "empty_trash" : "delete_folder_permanently",
                         Scripted::error(*c.error));
        }
        EXPECT_EQ(describe(profile.replay(runtime_, fake)), c.want);
        EXPECT_EQ(profile.row(1), c.row);
    }
}

// A folder renamed into the Trash on an IMAP server takes the new server names the provider reports.
TEST_F(ReplayMailChanges, FolderRenamedIntoTheTrashIsRelocated) {
    ReplayProfile profile;
    auto fake = testing::fake_mail_server();
    fake->add_folder("Old", "Old");
    profile.add_folder(15, "Old", "Old");
    // The rename is described by a version 3 payload, whose rename_to carries the target path on
    // the server.
    const store::records::TrashOperation action{.version = 3,
                                                .root = local(15),
                                                .folder = fake->ref("Old"),
                                                .delete_root = true,
                                                .rename_to = "Trash/Old"};
    profile.queue(1, LocalOpKind::RenameFolder, store::records::to_json(action));
    // Message and folder both carry the mark of operation 1, as they would while the move is
    // waiting to be replayed.
    profile.add_message(302, 15, "o1", 1);
    profile.exec("UPDATE folders SET pending_purge=1 WHERE id=15;");
    // Both answers are scripted, so the fake's folders are not really renamed. The new names in
    // the store can therefore come from the receipt alone.
    fake->script("rename_folder", Scripted::ok());
    // The receipt pairs each old reference with its new one: "Old" with "Trash/Old", and message
    // "o1" with "Trash/Old:o1".
    fake->script("relocate_folder_references",
                 Scripted::value(std::optional(contracts::FolderRelocationReceipt{
                     .folders = {{fake->ref("Old"), fake->ref("Trash/Old")}},
                     .messages = {{fake->ref("o1"), fake->ref("Trash/Old:o1")}}})));
    EXPECT_EQ(describe(profile.replay(runtime_, fake)), "ok 1");
    // Comparing the whole list fixes the order, rename before relocation, and rules out further
    // calls. The relocation request lists the local folder and its message under their old
    // references, written as account and id, such as "1:Old".
    EXPECT_EQ(fake->calls(),
              (std::vector<std::string>{"rename_folder(1:Old, Trash/Old)",
                                        "relocate_folder_references(1:Old, [1:Old], [1:o1])"}));
    EXPECT_EQ(profile.row(1), "done|1|NULL");
    // The name follows the server path as well, so both columns read "Trash/Old". The row keeps
    // its local id 15.
    EXPECT_EQ(profile.query("SELECT remote_id,name FROM folders WHERE id=15"), "Trash/Old|Trash/Old");
    EXPECT_EQ(profile.query("SELECT remote_id FROM messages WHERE id=302"), "Trash/Old:o1");
}

}  // namespace
}  // namespace quorvane::sync
