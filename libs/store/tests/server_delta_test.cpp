/*
 * Exercises applying a server's folder listings to the local mail store. A world with two
 * synchronised folders is built, and batches of folder entries go to apply_server_delta; an entry
 * carries the token it was fetched from and the token to store. A batch applies as a whole: a
 * stale token or a refused item leaves messages, tokens and notices as they were. Successive
 * batches therefore have to pass the tokens on, t1 to t2 to t3. The last tests turn to the Inbox
 * preview, which fills an account before its first synchronisation, and to the stored search terms
 * that a deletion relies on.
 */
#include <quorvane/store/server_delta.hpp>

#include <quorvane/store/folders.hpp>
#include <quorvane/store/records/accounts.hpp>
#include <quorvane/store/records/conventions.hpp>
#include <quorvane/store/remote.hpp>

#include "mail_sync_fixture.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvane::store {
namespace {

using testing::id;
using testing::show_changes;

// Inbox synchronised once (token "t1") with r1 "Hello" and r2 "Quarterly plans", Archive once ("a1")
// and empty. Message ids come from the store's counter: r1 is 1, r2 is 2, the next is 3. Folders:
// INBOX 1, Archive 2, Work 3.
class SynchronisedWorld : public testing::MailWorld {
  public:
    // A constructor cannot contain ASSERT, which returns, so the set-up uses EXPECT and a failure
    // here shows up in the test that made the world.
    SynchronisedWorld() {
        remote::FolderDelta first;
        // The last argument is a number of minutes after 1700000000: 3 gives a thread time of
        // 1700000180.
        first.envelopes = {envelope("r1", "INBOX", "Hello", 1),
                           envelope("r2", "INBOX", "Quarterly plans", 2)};
        // An entry without a base token states that the folder has not been synchronised yet, as
        // is the case for both folders here.
        EXPECT_EQ(apply({entry(inbox_, std::nullopt, "t1", first), entry(archive_, std::nullopt, "a1")}),
                  "ok");
        EXPECT_EQ(messages(), "r1@INBOX 0\nr2@INBOX 0");
    }

    // The terms of the full-text index, read on the write connection (where the vocabulary table lives).
    [[nodiscard]] std::string indexed_terms() const {
        // The vocabulary table is created in temp, which belongs to one connection, so it has to
        // be created and read on the same one.
        auto connection = store_.write_connection();
        EXPECT_TRUE(connection);
        (void)(*connection)
            ->execute_batch(
                "CREATE VIRTUAL TABLE IF NOT EXISTS temp.terms USING fts5vocab(main,messages_fts,'row')");
        // The inner query sorts first so that group_concat joins the terms in a fixed order and
        // the result can be compared as text.
        return testing::rows_of(
            **connection, "SELECT group_concat(term,' ') FROM (SELECT term FROM temp.terms ORDER BY term)");
    }
};

// The world is not itself a test class, so a test can build further worlds beside its own, as the
// table-driven tests do.
class ServerDelta : public ::testing::Test, public SynchronisedWorld {};

TEST_F(ServerDelta, AnnouncesExactlyWhatEachDeltaChanged) {
    struct Case {
        const char* name;
        // The entries are built by a function that takes the world, because they need the folder
        // ids and references of the fresh world made for the case.
        std::vector<remote::FolderDeltaEntry> (*entries)(const SynchronisedWorld&);
        bool staging;
        const char* notices;
        const char* messages;
        const char* tokens;
    };
    const Case cases[] = {
        {"new message",
         [](const SynchronisedWorld& t) {
             remote::FolderDelta d;
             d.envelopes = {t.envelope("r3", "INBOX", "Lunch", 3)};
             return std::vector{t.entry(t.inbox_, "t1", "t2", d)};
         },
         false, "Messages/Changed[3]; Folders/Changed[1]", "r1@INBOX 0\nr2@INBOX 0\nr3@INBOX 0", "t2,a1,-"},
        {"flags changed",
         [](const SynchronisedWorld& t) {
             remote::FolderDelta d;
             d.flag_updates = {contracts::RemoteFlagsUpdate{
                 .remote = t.ref("r1"), .keywords = {"$Work"}, .flags = {.seen = true}}};
             return std::vector{t.entry(t.inbox_, "t1", "t2", d)};
         },
         false, "Messages/Changed[1]; Folders/Changed[1]", "r1@INBOX 1\nr2@INBOX 0", "t2,a1,-"},
        {"moved to Archive",
         [](const SynchronisedWorld& t) {
             // The removal and the new listing arrive in one batch, so message 1 keeps its id and
             // is announced as changed in both folders, not as removed and added.
             remote::FolderDelta out;
             out.removed = {"r1"};
             remote::FolderDelta in;
             in.envelopes = {t.envelope("r1", "Archive", "Hello", 1)};
             return std::vector{t.entry(t.inbox_, "t1", "t2", out), t.entry(t.archive_, "a1", "a2", in)};
         },
         false, "Messages/Changed[1]; Folders/Changed[1,2]", "r1@Archive 0\nr2@INBOX 0", "t2,a2,-"},
        {"deleted",
         [](const SynchronisedWorld& t) {
             remote::FolderDelta d;
             d.removed = {"r2"};
             return std::vector{t.entry(t.inbox_, "t1", "t2", d)};
         },
         false, "Messages/Removed[2]; Folders/Changed[1]", "r1@INBOX 0", "t2,a1,-"},
        {"removed id never stored",
         [](const SynchronisedWorld& t) {
             // Nothing stored changes, so no notice goes out, but the token still moves on to t2.
             remote::FolderDelta d;
             d.removed = {"r404"};
             return std::vector{t.entry(t.inbox_, "t1", "t2", d)};
         },
         false, "", "r1@INBOX 0\nr2@INBOX 0", "t2,a1,-"},
        {"staged header",
         [](const SynchronisedWorld& t) {
             // A staged header is stored and announced, while the folder's token stays at t1 and
             // no folder notice is sent.
             remote::FolderDelta d;
             d.envelopes = {t.envelope("r3", "INBOX", "Lunch", 3)};
             return std::vector{t.entry(t.inbox_, "t1", "t2", d)};
         },
         true, "Messages/Changed[3]", "r1@INBOX 0\nr2@INBOX 0\nr3@INBOX 0", "t1,a1,-"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from the state SetUp made.
        SynchronisedWorld fresh;
        // Subscribing after the world is built leaves out the notices of its first
        // synchronisation.
        auto receiver = fresh.store_.subscribe_changes();
        EXPECT_EQ(fresh.apply(c.entries(fresh), !c.staging, c.staging), "ok");
        EXPECT_EQ(show_changes(fresh.drain(receiver)), c.notices);
        EXPECT_EQ(fresh.messages(), c.messages);
        // The tokens are listed as Inbox, Archive, Work; the dash stands for Work, which has none.
        EXPECT_EQ(fresh.tokens(), c.tokens);
    }
}

// A draft written here (r2) whose server copy left the server (Drafts deleted, rebuilt or made anew there)
// is neither deleted nor a reason to hold the batch: it stays, without its server reference, while the
// batch's other removal commits. Until then a listing without revisions keeps the one its upload
// recorded.
TEST_F(ServerDelta, ADraftWhoseServerCopyIsGoneStaysWithoutItsServerReference) {
    // The draft entry in the sidecar is what makes r2 a draft written here; the revision is set by
    // hand to what an upload would have recorded.
    exec(
        "UPDATE messages SET remote_rev='12:recorded',sidecar_json=json_set(sidecar_json,'$.draft',"
        "json('{\"version\":1,\"revision\":1}')) WHERE remote_id='r2'");
    remote::FolderDelta listed;
    // The update carries flags but no revision, so the stored one must not be overwritten with
    // nothing.
    listed.flag_updates = {contracts::RemoteFlagsUpdate{.remote = ref("r2"), .keywords = {}, .flags = {}}};
    ASSERT_EQ(apply({entry(inbox_, "t1", "t2", listed)}), "ok");
    EXPECT_EQ(query("SELECT remote_rev FROM messages WHERE id=2"), "12:recorded");

    remote::FolderDelta gone;
    // r1 is an ordinary message and is deleted; r2 is the draft and is kept. Both removals come in
    // one batch to show that the draft does not block the other.
    gone.removed = {"r1", "r2"};
    auto receiver = store_.subscribe_changes();
    ASSERT_EQ(apply({entry(inbox_, "t2", "t3", gone)}), "ok");
    EXPECT_EQ(show_changes(drain(receiver)), "Messages/Changed[2]; Messages/Removed[1]; Folders/Changed[1]");
    // The row reads id 2, no server id, no revision, folder 1. Since it is the only line, r1 is
    // gone.
    EXPECT_EQ(query("SELECT id||' '||coalesce(remote_id,'-')||' '||coalesce(remote_rev,'-')||' '||folder_id "
                    "FROM messages"),
              "2 - - 1");
    // What names the copy its last upload left, for its next save or send to replace.
    EXPECT_EQ(query("SELECT json_extract(sidecar_json,'$.draft.earlier') FROM messages WHERE id=2"),
              R"({"remote_id":"r2","remote_rev":"12:recorded"})");
    EXPECT_EQ(tokens(), "t3,a1,-");
}

// The header run looks for a lost draft's copy among the messages it listed (in a folder renamed, or
// under another id in a folder rebuilt). The copy found, whether this batch or an earlier one of the run
// listed it, is the draft's upload: no message of its own, now or when listed again, and the draft's
// next save replaces it. A copy found nowhere leaves nothing to replace, and a message listed beside it
// stays.
TEST_F(ServerDelta, ALostDraftsCopyFoundByTheRunIsTheDraftsAndNoMessageOfItsOwn) {
    const struct {
        const char* name;
        bool listed_before;  // an earlier batch of the run listed the copy
        bool found;
        const char* earlier;  // the draft's record afterwards
        const char* shown;    // messages of Archive afterwards
    } cases[] = {
        {"listed in the same batch", false, true, R"({"remote_id":"c1","remote_rev":"12:recorded"})", "NULL"},
        {"listed before", true, true, R"({"remote_id":"c2","remote_rev":"12:recorded"})", "NULL"},
        {"found nowhere", false, false, "NULL", "c3"},
    };
    int step = 1;
    std::string inbox_token = "t1";
    std::string archive_token = "a1";
    // Returns the token now stored, to be used as the base, and replaces it with a new one. Both
    // folders share the step counter, so the first round goes t1 to t2, a1 to a3, t2 to t4 and a3
    // to a5. Call it once per applied entry, or the next base would be stale.
    const auto next = [&](std::string& token, const char* prefix) {
        auto old = token;
        token = prefix + std::to_string(++step);
        return old;
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.name);
        const auto n = std::to_string(i + 1);
        remote::FolderDelta listed;
        listed.envelopes = {envelope("d" + n, "INBOX", "Draft " + n)};
        auto base = next(inbox_token, "t");
        ASSERT_EQ(apply({entry(inbox_, base, inbox_token, listed)}), "ok");
        exec(
            "UPDATE messages SET remote_rev='12:recorded',sidecar_json=json_set(sidecar_json,'$.draft',"
            "json('{\"version\":1,\"revision\":1}')) WHERE remote_id='d" +
            n + "'");
        // The id is read back from the store, since the copies listed along the way may take ids
        // from the same counter.
        const auto draft = id(std::stoll(query("SELECT id FROM messages WHERE remote_id='d" + n + "'")));

        remote::FolderDelta copy;
        copy.envelopes = {envelope("c" + n, "Archive", "Draft " + n)};
        std::vector<remote::FolderDeltaEntry> batch;
        // Listed before, the copy first gets a message row of its own, which the later batch has
        // to take away again. Otherwise it arrives in the same batch as the removal and must not
        // become a message at all.
        if (c.listed_before) {
            base = next(archive_token, "a");
            ASSERT_EQ(apply({entry(archive_, base, archive_token, copy)}), "ok");
            ASSERT_EQ(query("SELECT count(*) FROM messages WHERE remote_id='c" + n + "'"), "1");
        } else {
            base = next(archive_token, "a");
            batch.push_back(entry(archive_, base, archive_token, copy));
        }
        remote::FolderDelta gone;
        gone.removed = {"d" + n};
        base = next(inbox_token, "t");
        batch.push_back(entry(inbox_, base, inbox_token, gone));
        // Ties the draft to the server id it lost and to the copy the run found. An unset found
        // says that the search gave no result.
        const std::vector<remote::DraftCopySearch> searched{
            {.draft = draft,
             .lost = "d" + n,
             .found = c.found ? std::optional<std::string>("c" + n) : std::nullopt}};
        auto applied =
            remote::apply_server_delta(store_, account_, batch, true, std::nullopt, false, searched);
        ASSERT_TRUE(applied) << applied.error().diagnostic();
        // The draft's own reference is cleared in all three cases. Where a copy was found, the
        // record joins the copy's new id, such as c1, with the revision the draft had before,
        // 12:recorded.
        EXPECT_EQ(query("SELECT coalesce(remote_id,'-')||' '||coalesce(json_extract(sidecar_json,'$.draft."
                        "earlier'),'NULL') FROM messages WHERE id=" +
                        draft.to_string()),
                  std::string("- ") + c.earlier);
        // group_concat over no rows is NULL, so NULL means that Archive shows no message. In the
        // last round c3 is there alone, so c1 and c2 have not come back.
        EXPECT_EQ(
            query("SELECT group_concat(remote_id) FROM messages WHERE folder_id=" + archive_.to_string()),
            c.shown);

        // Listed again in full, the copy still stands for the draft alone.
        base = next(archive_token, "a");
        // A full listing names the copy again without a search beside it, so the store has to
        // recognise it from the draft's record.
        ASSERT_EQ(apply({entry(archive_, base, archive_token, copy)}), "ok");
        EXPECT_EQ(query("SELECT count(*) FROM messages WHERE remote_id='c" + n + "'"), c.found ? "0" : "1");
    }
}

TEST_F(ServerDelta, AStaleTokenIsRefusedAndChangesNothing) {
    remote::FolderDelta d;
    d.envelopes = {envelope("r3", "INBOX", "Lunch", 3)};
    d.removed = {"r1"};
    auto receiver = store_.subscribe_changes();
    // Fetched from a checkpoint another pass has moved on from, or as a first synchronisation of a
    // folder that has one.
    for (const std::optional<std::string>& base :
         {std::optional<std::string>("t0"), std::optional<std::string>()}) {
        EXPECT_EQ(apply({entry(inbox_, base, "t2", d)}), "Conflict(\"Folder sync token changed\")");
    }
    EXPECT_EQ(messages(), "r1@INBOX 0\nr2@INBOX 0");
    EXPECT_EQ(tokens(), "t1,a1,-");
    EXPECT_TRUE(drain(receiver).empty());
    // The same delta from the stored checkpoint applies.
    EXPECT_EQ(apply({entry(inbox_, "t1", "t2", d)}), "ok");
    EXPECT_EQ(messages(), "r2@INBOX 0\nr3@INBOX 0");
}

TEST_F(ServerDelta, ADeletedMessageLeavesNoTermThreadOrMembershipBehind) {
    EXPECT_EQ(indexed_terms(), "ann berg bo example hello net org plans quarterly");
    // The second membership lets both Inbox and Work report the removal of message 2. Work has no
    // token yet, so its entry has no base.
    exec("INSERT INTO message_folders(message_id,folder_id) VALUES(2," + work_.to_string() + ")");
    remote::FolderDelta gone;
    gone.removed = {"r2"};
    remote::FolderDelta gone_too;
    gone_too.removed = {"r2"};
    ASSERT_EQ(apply({entry(inbox_, "t1", "t2", gone), entry(work_, std::nullopt, "w1", gone_too)}), "ok");
    // Only quarterly and plans disappear; the other terms also occur in r1 and have to stay in the
    // index.
    EXPECT_EQ(indexed_terms(), "ann berg bo example hello net org");
    EXPECT_EQ(query("SELECT count(*) FROM threads"), "1");
    EXPECT_EQ(query("SELECT count(*) FROM message_folders"), "0");
}

// r3 and r4 share a subject and still get a thread each. r5 and r6 have different subjects and
// share one because both carry T1.
TEST_F(ServerDelta, ThreadsJoinOnlyByServerThreadId) {
    remote::FolderDelta d;
    auto a = envelope("r3", "INBOX", "Same", 3);
    auto b = envelope("r4", "INBOX", "Same", 4);
    auto c = envelope("r5", "INBOX", "Re: SAME ÄRGER", 5);
    auto e = envelope("r6", "INBOX", "other", 6);
    c.thread_id = "T1";
    e.thread_id = "T1";
    d.envelopes = {a, b, c, e};
    ASSERT_EQ(apply({entry(inbox_, "t1", "t2", d)}), "ok");
    // The ids above 2 leave out the two messages of the set-up. T1 keeps the subject of r5, in
    // lower case with its Re: prefix, while its time moves to the newest message, 6 minutes or 360
    // seconds.
    EXPECT_EQ(
        query("SELECT m.remote_id,t.remote_thread_id,t.subject_norm,t.newest_at-1700000000 FROM messages m "
              "JOIN threads t ON t.id=m.thread_id WHERE m.id>2 ORDER BY m.remote_id"),
        "r3|NULL|same|180\nr4|NULL|same|240\nr5|T1|re: same ärger|360\nr6|T1|re: same ärger|360");
}

TEST_F(ServerDelta, NewUnreadInboxMailIsNotifiedOnceAfterTheFirstSynchronisation) {
    // The first synchronisation set the floor to its own time and noted nothing.
    EXPECT_EQ(query("SELECT count(*) FROM mail_notifications"), "0");
    // The envelopes are dated shortly after 1700000000, which lies before the floor set by the
    // first synchronisation. Lowering the floor to 0 lets them count as new.
    exec("UPDATE mail_notification_floors SET started_at=0");
    remote::FolderDelta d;
    auto read = envelope("r4", "INBOX", "Read already", 4);
    read.flags.seen = true;
    d.envelopes = {envelope("r3", "INBOX", "New", 3), read};
    ASSERT_EQ(apply({entry(inbox_, "t1", "t2", d)}), "ok");
    EXPECT_EQ(
        query("SELECT m.remote_id,n.claimed FROM mail_notifications n JOIN messages m ON m.id=n.message_id"),
        "r3|0");
}

TEST_F(ServerDelta, AStagingApplyDefersCountsToTheNextNormalOne) {
    remote::FolderDelta d;
    d.envelopes = {envelope("r3", "INBOX", "Lunch", 3)};
    // A staging apply does not store the new token, so the text ignored has no effect and the next
    // call still starts from t1.
    ASSERT_EQ(apply({entry(inbox_, "t1", "ignored", d)}, false, true), "ok");
    EXPECT_EQ(query("SELECT value_json FROM settings WHERE key='internal.sync_staging.1'"), "true");
    // The message is already stored, but the folder's counts stay at 2 until a normal apply; the
    // setting checked above marks that they are due.
    EXPECT_EQ(query("SELECT total_count,unread_count FROM folders WHERE id=1"), "2|2");
    auto receiver = store_.subscribe_changes();
    // This entry brings no messages. It is the marker left by staging that makes it recount the
    // folder to 3 and announce it, after which the marker is removed.
    ASSERT_EQ(apply({entry(inbox_, "t1", "t2")}), "ok");
    EXPECT_EQ(show_changes(drain(receiver)), "Folders/Changed[1]");
    EXPECT_EQ(query("SELECT total_count,unread_count FROM folders WHERE id=1"), "3|3");
    EXPECT_EQ(query("SELECT count(*) FROM settings WHERE key='internal.sync_staging.1'"), "0");
}

TEST_F(ServerDelta, AMessageSentFromHereKeepsItsStateAndItsFolder) {
    // The submission entry marks r1 as a message being sent from here.
    exec("UPDATE messages SET sidecar_json=json_set(sidecar_json,'$.submission','7') WHERE remote_id='r1'");
    remote::FolderDelta d;
    d.flag_updates = {
        contracts::RemoteFlagsUpdate{.remote = ref("r1"), .keywords = {}, .flags = {.seen = true}}};
    d.removed = {"r2"};
    remote::FolderDelta archive;
    auto copy = envelope("r1", "Archive", "Hello", 1);
    copy.flags.seen = true;
    archive.envelopes = {copy};
    remote::FolderDelta inbox;
    inbox.removed = {"r1"};
    // The first batch would mark r1 as read and the second would move it to Archive; neither takes
    // effect while the entry is there. r2 has no such entry and is removed as usual.
    ASSERT_EQ(apply({entry(inbox_, "t1", "t2", d)}), "ok");
    ASSERT_EQ(apply({entry(inbox_, "t2", "t3", inbox), entry(archive_, "a1", "a2", archive)}), "ok");
    EXPECT_EQ(messages(), "r1@INBOX 0");
}

TEST_F(ServerDelta, RefusalsLeaveTheStoreAsItWas) {
    // This account is added to the test's own store, so its folder id is known there and not in
    // the fresh worlds.
    const auto foreign = add_server_account(contracts::AccountKind::Imap, "cy@example.org").second;
    struct Case {
        const char* name;
        std::vector<remote::FolderDeltaEntry> entries;
        std::string setup;
        std::string want;
    };
    // Builds a filled delta inside an expression, so that each case can stay one initialiser.
    auto with = [](auto fill) {
        remote::FolderDelta d;
        fill(d);
        return d;
    };
    // One byte above the limit is enough to be refused.
    const std::string large_token(remote::max_imap_sync_token_bytes + 1, 'x');
    // The folder ids in the entries come from this test's world. They also fit the fresh worlds,
    // whose folders are created in the same order.
    const Case cases[] = {
        {"same folder twice",
         {entry(inbox_, "t1", "t2"), entry(inbox_, "t1", "t3")},
         "",
         "Invalid(\"Duplicate folder in sync batch\")"},
        {"virtual folder", {entry(outbox_, std::nullopt, "o1")}, "", "NotFound"},
        {"folder of another account",
         {entry(foreign, std::nullopt, "f1")},
         "",
         "Invalid(\"Folder sync crosses an account boundary\")"},
        {"stale token", {entry(inbox_, "t0", "t2")}, "", "Conflict(\"Folder sync token changed\")"},
        {"envelope and flag update of one message",
         {entry(inbox_, "t1", "t2", with([&](remote::FolderDelta& d) {
                    d.envelopes = {envelope("r9", "INBOX", "x")};
                    d.flag_updates = {
                        contracts::RemoteFlagsUpdate{.remote = ref("r9"), .keywords = {}, .flags = {}}};
                }))},
         "",
         "Invalid(\"Duplicate message in server delta\")"},
        {"listed and removed",
         {entry(inbox_, "t1", "t2", with([&](remote::FolderDelta& d) {
                    d.envelopes = {envelope("r9", "INBOX", "x")};
                    d.removed = {"r9"};
                }))},
         "",
         "Invalid(\"Invalid or overlapping server removal\")"},
        {"empty removed id",
         {entry(inbox_, "t1", "t2", with([](remote::FolderDelta& d) { d.removed = {""}; }))},
         "",
         "Invalid(\"Invalid or overlapping server removal\")"},
        {"envelope of another folder",
         {entry(inbox_, "t1", "t2",
                with([&](remote::FolderDelta& d) { d.envelopes = {envelope("r9", "Archive", "x")}; }))},
         "",
         "Invalid(\"Envelope belongs to another folder or has invalid size\")"},
        {"remote id with a tab",
         {entry(inbox_, "t1", "t2",
                with([&](remote::FolderDelta& d) { d.envelopes = {envelope("r\t9", "INBOX", "x")}; }))},
         "",
         "Invalid(\"Remote reference crosses an account boundary or is invalid\")"},
        {"token beyond 8 MiB",
         {entry(inbox_, "t1", large_token)},
         "",
         "Invalid(\"Server delta exceeds its size limit\")"},
        {"local change ready for replay",
         {entry(inbox_, "t1", "t2")},
         "INSERT INTO local_ops(account_id,kind,payload_json,created_at) VALUES(1,'\"SetFlags\"','{}',0)",
         "Conflict(\"Outbound work appeared before inbound sync committed\")"},
        {"deletion of a message held by a job",
         {entry(inbox_, "t1", "t2", with([](remote::FolderDelta& d) { d.removed = {"r2"}; }))},
         "UPDATE messages SET in_flight_job_id=5 WHERE remote_id='r2'",
         "Conflict(\"Server deletion is waiting for pinned local work\")"},
        {"deletion without stored search terms",
         {entry(inbox_, "t1", "t2", with([](remote::FolderDelta& d) { d.removed = {"r2"}; }))},
         "UPDATE messages SET sidecar_json=json_remove(sidecar_json,'$.index') WHERE remote_id='r2'",
         "Conflict(\"Cached search terms need reconciliation before deletion\")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh world for each case keeps the SQL of one case, such as a queued operation or a
        // removed index, from causing the refusal of the next.
        SynchronisedWorld fresh;
        if (!c.setup.empty()) fresh.exec(c.setup);
        // The foreign folder exists only in this test's store; the fresh one refuses it as missing.
        auto entries = c.entries;
        const bool foreign_case = std::string_view(c.name) == "folder of another account";
        auto receiver = (foreign_case ? store_ : fresh.store_).subscribe_changes();
        auto applied = remote::apply_server_delta(foreign_case ? store_ : fresh.store_, account_, entries,
                                                  true, std::nullopt, false);
        // The refusal text is compared first, then messages, tokens and notices, since a partly
        // applied batch could show in any of the three.
        ASSERT_FALSE(applied);
        EXPECT_EQ(applied.error().diagnostic(), c.want);
        EXPECT_EQ((foreign_case ? messages() : fresh.messages()), "r1@INBOX 0\nr2@INBOX 0");
        EXPECT_EQ((foreign_case ? tokens() : fresh.tokens()), "t1,a1,-");
        EXPECT_TRUE(drain(receiver).empty());
    }
}

TEST_F(ServerDelta, ModeAndAccountRefusals) {
    auto local = folders::ensure_local_account(store_, {});
    ASSERT_TRUE(local) << local.error().diagnostic();
    // Readable settings, so that the refusal comes from the account's kind.
    exec("UPDATE accounts SET settings_json='" +
         records::to_json(testing::settings_of(contracts::AccountKind::Local, "")) + "' WHERE kind='local'");
    const auto local_inbox = id(std::stoll(
        query("SELECT id FROM folders WHERE account_id=" + local->to_string() + " AND role='inbox'")));
    // No such period has been stored, so a plan that names generation 0 no longer matches the
    // device and is turned down. The copy below differs in its account alone.
    mobile_cache::MobileMailPeriod period{
        .cutoff = {}, .mail_days = 30, .account_id = account_, .generation = 0};
    auto other_period = period;
    other_period.account_id = *local;
    // All 51 envelopes have the same id, and the answer is still about their number: the size is
    // checked before duplicates.
    const std::vector<contracts::RemoteEnvelope> fifty_one(51, envelope("p", "INBOX", "x"));
    // The calls run while the table is being built, in the order written, and the loop afterwards
    // just compares their results. None of them may change the store, or a later case would start
    // from another state.
    const struct {
        const char* name;
        std::expected<void, StoreError> result;
        std::string want;
    } cases[] = {
        {"Local Folders",
         remote::apply_server_delta(store_, *local, {entry(local_inbox, std::nullopt, "l1")}, true,
                                    std::nullopt, false),
         "Invalid(\"Server sync cannot overwrite Local Folders\")"},
        {"plan of another account",
         remote::apply_server_delta(store_, account_, {entry(inbox_, "t1", "t2")}, true, other_period, false),
         "Invalid(\"Mobile plan account mismatch\")"},
        {"device period gone",
         remote::apply_server_delta(store_, account_, {entry(inbox_, "t1", "t2")}, true, period, false),
         "Conflict(\"Device mail period changed during synchronization\")"},
        {"preview of 51", remote::seed_inbox_envelopes(store_, inbox_, fifty_one),
         "Invalid(\"Inbox preview exceeds 50 messages\")"},
        {"preview outside the Inbox", remote::seed_inbox_envelopes(store_, archive_, {}), "Forbidden"},
        {"preview into the Outbox", remote::seed_inbox_envelopes(store_, outbox_, {}), "Forbidden"},
        {"preview of a synchronised account",
         remote::seed_inbox_envelopes(store_, inbox_, {envelope("p1", "INBOX", "x")}),
         "Conflict(\"Inbox preview no longer targets an empty account\")"},
        {"unknown account",
         remote::apply_server_delta(store_, id(99), {entry(inbox_, "t1", "t2")}, true, std::nullopt, false),
         "NotFound"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_FALSE(c.result);
        EXPECT_EQ(c.result.error().diagnostic(), c.want);
    }
    EXPECT_EQ(messages(), "r1@INBOX 0\nr2@INBOX 0");
}

TEST_F(ServerDelta, TheInboxPreviewSeedsAnUnsynchronisedAccountWithoutAToken) {
    // The account is new and has no synchronised folder, which the preview requires; the world's
    // own account is refused for this reason in the test above.
    const auto [fresh, fresh_inbox] = add_server_account(contracts::AccountKind::Gmail, "di@example.org");
    EXPECT_EQ(remote::needs_inbox_preview(store_, fresh), true);
    // envelope() fills in the world's account, so both references have to be moved to the new one
    // or the envelope would cross an account boundary.
    auto e = envelope("p1", "INBOX", "Welcome");
    e.remote.account_id = fresh;
    e.folder.account_id = fresh;
    ASSERT_TRUE(remote::seed_inbox_envelopes(store_, fresh_inbox, {e}));
    EXPECT_EQ(remote::needs_inbox_preview(store_, fresh), false);
    // The folder holds one message and still has no token, so the first real synchronisation
    // starts without a base as before.
    EXPECT_EQ(
        query("SELECT f.sync_token IS NULL,count(*) FROM messages m JOIN folders f ON f.id=m.folder_id WHERE "
              "m.account_id=" +
              fresh.to_string()),
        "1|1");
}

TEST_F(ServerDelta, AHeaderKeepsTheSearchTermsItWasIndexedWith) {
    auto document = remote::remote_search_document(store_, id(2));
    ASSERT_TRUE(document) << document.error().diagnostic();
    // The recipient has no name, so to_text begins with the space that separates name and address.
    // A header alone gives no body and no attachment names.
    EXPECT_EQ(*document, (records::SearchDocument{.subject = "Quarterly plans",
                                                  .from_text = "Bo Berg bo@example.net",
                                                  .to_text = " ann@example.org",
                                                  .body = "",
                                                  .attachment_names = ""}));
    // Without the stored terms the document cannot be given. It is not rebuilt from the message's
    // columns, since a deletion has to take out exactly the terms that were indexed.
    exec("UPDATE messages SET sidecar_json=json_remove(sidecar_json,'$.index') WHERE id=2");
    const struct {
        std::int64_t message;
        const char* want;
    } cases[] = {
        {2, "Conflict(\"Cached search terms need reconciliation before deletion\")"},
        {99, "Sql(Query returned no rows)"},
    };
    for (const auto& c : cases) {
        auto refused = remote::remote_search_document(store_, id(c.message));
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().diagnostic(), c.want);
    }
}

}  // namespace
}  // namespace quorvane::store
