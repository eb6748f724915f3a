// The mail header run against a real store and the fake provider of the test support (a fake written
// from the provider interface, scripted where a case needs an answer no real server gives on demand):
// folders and headers arriving, changes of another client reconciled, moved messages told from deleted
// ones, refused reconciliation answers, tokens the server no longer accepts, the Inbox preview and the
// staged batches of large deltas.

#include <quorvane/sync/mail_headers.hpp>

#include <quorvane/store/change.hpp>
#include <quorvane/store/outbound_lease.hpp>
#include <quorvane/sync/pass.hpp>
#include <quorvane/testing/sqlite_rows.hpp>

#include "mail_views.hpp"
#include "replay_fixture.hpp"
#include "sync_fixture.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

namespace quorvane::sync {
namespace {

using contracts::AccountKind;
using contracts::FolderRole;
using contracts::ProviderError;
using contracts::ReconciledMessage;
using contracts::RemoteEnvelope;
using quorvane::testing::Scripted;

std::string mime_of(std::string_view id) {
    return fmt::format(
        "From: a@example.test\r\nSubject: Message {}\r\nMessage-ID: <{}@example.test>\r\n\r\nHi\r\n", id, id);
}

// "ok" or the error's display text.
template <class T>
std::string result_text(const std::expected<T, SyncError>& result) {
    return result ? "ok" : result.error().message();
}

class MailHeaders : public testing::SyncFixture {
  protected:
    explicit MailHeaders(AccountKind kind = AccountKind::Vantrel) : SyncFixture(kind) { add_folders(); }

    void add_folders() {
        provider_->add_folder("INBOX", "Inbox", FolderRole::Inbox);
        provider_->add_folder("Archive", "Archive", FolderRole::Archive);
        provider_->add_folder("Lists", "Lists");
    }

    void add(std::string folder, std::string id, contracts::Flags flags = {}) {
        provider_->add_message(std::move(folder), id, mime_of(id), contracts::MessageMeta{.flags = flags});
    }

    std::expected<std::vector<contracts::RemoteRef>, SyncError> run() {
        progress_.clear();
        mail::HeaderReporter report = [this](const actor::HeaderProgress& p) {
            progress_.push_back(actor::progress_text(p));
        };
        return runtime_.block_on(mail::sync_headers_with_progress(context(), std::move(report)));
    }

    void exec(const std::string& sql) {
        auto connection = store_.write_connection();
        ASSERT_TRUE(connection);
        auto done = (*connection)->execute_batch(sql);
        ASSERT_TRUE(done) << done.error().message;
    }

    std::string rows(std::string_view sql) const { return mail_views::store_rows(store_, sql); }

    std::set<std::string> stored_view() const { return mail_views::stored_mail_view(store_); }
    std::set<std::string> server_view() { return mail_views::server_mail_view(runtime_, *provider_); }
    std::string token_of(std::string_view folder) const {
        return rows(
            fmt::format("SELECT ifnull(sync_token,'none') FROM folders WHERE remote_id='{}'", folder));
    }

    std::vector<std::string> progress_;
};

TEST_F(MailHeaders, FirstRunStoresFoldersAndHeadersWithItsProgress) {
    add("INBOX", "m1");
    add("INBOX", "m2", {.seen = true});
    add("Archive", "m3", {.flagged = true});

    auto listed = run();
    ASSERT_TRUE(listed) << listed.error().message();
    std::vector<std::string> folders;
    for (const auto& folder : *listed)
        folders.push_back(folder.remote_id);
    EXPECT_EQ(folders, (std::vector<std::string>{"INBOX", "Archive", "Lists"}));
    EXPECT_EQ(stored_view(), server_view());
    EXPECT_EQ(rows("SELECT count(*) FROM folders WHERE sync_token IS NULL AND is_virtual=0"), "0");
    EXPECT_EQ(progress_, (std::vector<std::string>{
                             "Finding mail folders…",
                             // Shown before the provider is asked; this one has no recent listing.
                             "Loading recent mail from Inbox…",
                             "Mail folders checked: 0 of 3",
                             "Checking Inbox: 0 of 3 folders complete",
                             "Mail folders checked: 1 of 3",
                             "Checking Archive: 1 of 3 folders complete",
                             "Mail folders checked: 2 of 3",
                             "Checking Lists: 2 of 3 folders complete",
                             "Mail folders checked: 3 of 3",
                             "Checking moved and deleted messages…",
                             "Saving mail changes on this computer…",
                         }));
}

TEST_F(MailHeaders, ChangesOfAnotherClientAreReconciled) {
    for (int i = 1; i <= 6; ++i)
        add("INBOX", "m" + std::to_string(i));
    add("Archive", "a1");
    ASSERT_TRUE(run());
    ASSERT_EQ(stored_view(), server_view());

    // Another client: a new message, a flag, a move, a deletion, and a folder deleted with its message.
    add("INBOX", "m7");
    ASSERT_TRUE(runtime_.block_on(
        provider_->set_flags({provider_->ref("m2")}, contracts::FlagsPatch{.flagged = true})));
    ASSERT_TRUE(runtime_.block_on(provider_->move_messages({provider_->ref("m3")}, provider_->ref("Lists"))));
    ASSERT_TRUE(provider_->remove("m4"));
    ASSERT_TRUE(
        runtime_.block_on(provider_->move_messages({provider_->ref("m5")}, provider_->ref("Archive"))));
    provider_->clear_calls();

    ASSERT_TRUE(run());
    EXPECT_EQ(stored_view(), server_view());
    // Only the deleted message was a candidate: looked for in every listed folder, then confirmed gone.
    EXPECT_EQ(testing::calls_of(*provider_, "fetch_mime"), 1u);
    EXPECT_EQ(testing::calls_of(*provider_, "fetch_envelopes"), 3u);
}

TEST_F(MailHeaders, AFolderGoneFromTheServerIsPrunedAfterItsMessagesAreLocated) {
    add("Lists", "l1");
    add("Lists", "l2");
    ASSERT_TRUE(run());
    // Another client moves one message out and deletes the folder with the other.
    ASSERT_TRUE(runtime_.block_on(provider_->move_messages({provider_->ref("l1")}, provider_->ref("INBOX"))));
    ASSERT_TRUE(provider_->remove("l2"));
    ASSERT_TRUE(runtime_.block_on(provider_->delete_folder(provider_->ref("Lists"))));

    auto listed = run();
    ASSERT_TRUE(listed) << listed.error().message();
    EXPECT_EQ(rows("SELECT remote_id FROM folders WHERE is_virtual=0 ORDER BY remote_id"), "Archive\nINBOX");
    EXPECT_EQ(stored_view(), (std::set<std::string>{"l1 INBOX 0 0"}));
}

// Folders deleted on the server while the run goes: Lists after the listing named it (its turn finds it
// gone), Archive after its own turn (the lookup of moved messages finds it gone). The run treats them as
// folders the server no longer lists, instead of failing every pass: the Inbox's deletion commits, a
// message moved out of Lists is kept, and Lists goes with its last message.
TEST_F(MailHeaders, FoldersDeletedDuringTheRunAreTreatedAsNoLongerListed) {
    add("INBOX", "m1");
    add("INBOX", "m2");
    add("Lists", "l1");
    add("Lists", "l2");
    ASSERT_TRUE(run());
    auto listing = runtime_.block_on(provider_->list_folders());
    ASSERT_TRUE(listing);
    ASSERT_TRUE(provider_->remove("m2"));
    ASSERT_TRUE(runtime_.block_on(provider_->move_messages({provider_->ref("l1")}, provider_->ref("INBOX"))));
    ASSERT_TRUE(provider_->remove("l2"));
    ASSERT_TRUE(runtime_.block_on(provider_->delete_folder(provider_->ref("Lists"))));
    provider_->script("list_folders", Scripted::value(*listing));
    provider_->script("fetch_envelopes", Scripted::fall_through());
    provider_->script("fetch_envelopes", Scripted::error(ProviderError::not_found()));

    auto listed = run();
    ASSERT_TRUE(listed) << listed.error().message();
    std::vector<std::string> folders;
    for (const auto& folder : *listed)
        folders.push_back(folder.remote_id);
    EXPECT_EQ(folders, (std::vector<std::string>{"INBOX", "Archive"}));
    EXPECT_EQ(rows("SELECT remote_id FROM folders WHERE is_virtual=0 ORDER BY remote_id"), "Archive\nINBOX");
    EXPECT_EQ(stored_view(), (std::set<std::string>{"m1 INBOX 0 0", "l1 INBOX 0 0"}));
    ASSERT_TRUE(run());
    EXPECT_EQ(stored_view(), server_view());
}

// A stored message that the folder listing no longer shows while the server still serves its MIME: the
// listings missed it, and deleting it locally would lose it.
TEST_F(MailHeaders, AMessageStillRetrievableEndsTheRunWithConflict) {
    add("INBOX", "m1");
    add("Archive", "a1");
    ASSERT_TRUE(run());
    const auto inbox_token = token_of("INBOX");
    contracts::MailSyncBatch lost{.removed = {"m1"}, .checkpoint = "later"};
    provider_->script("sync_folder", Scripted::value(lost));
    for (int i = 0; i < 3; ++i)
        provider_->script("fetch_envelopes", Scripted::value(std::vector<RemoteEnvelope>{}));

    EXPECT_EQ(result_text(run()), ProviderError::conflict().message());
    EXPECT_EQ(token_of("INBOX"), inbox_token);
    EXPECT_EQ(rows("SELECT count(*) FROM messages"), "2");
}

// The token a folder keeps when a later step of the run fails: committed folders advance, folders held
// back for reconciliation do not, and nothing is deleted.
TEST_F(MailHeaders, DeferredFoldersKeepTheirOldTokensWhenTheRunFails) {
    add("INBOX", "m1");
    add("Archive", "a1");
    ASSERT_TRUE(run());
    const auto inbox_token = token_of("INBOX");
    const auto archive_token = token_of("Archive");
    ASSERT_TRUE(provider_->remove("m1"));
    add("Archive", "a2");
    provider_->script("fetch_mime", Scripted::error(ProviderError::network("reset")));

    EXPECT_EQ(result_text(run()), SyncError(ProviderError::network("reset")).message());
    EXPECT_EQ(token_of("INBOX"), inbox_token);
    EXPECT_NE(token_of("Archive"), archive_token);
    EXPECT_EQ(rows("SELECT remote_id FROM messages ORDER BY remote_id"), "a1\na2\nm1");
}

TEST_F(MailHeaders, ATokenTheServerNoLongerAcceptsIsListedAgainOnce) {
    add("INBOX", "m1");
    add("INBOX", "m2");
    ASSERT_TRUE(run());
    ASSERT_TRUE(provider_->remove("m2"));
    const struct {
        const char* name;
        std::vector<Scripted> answers;
        std::string want;
    } cases[] = {
        {"second listing counts", {Scripted::error(ProviderError::conflict())}, "ok"},
        {"second conflict ends the run",
         {Scripted::error(ProviderError::conflict()), Scripted::error(ProviderError::conflict())},
         ProviderError::conflict().message()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        provider_->clear_calls();
        for (const auto& answer : c.answers)
            provider_->script("sync_folder", answer);
        EXPECT_EQ(result_text(run()), c.want);
        EXPECT_EQ(testing::calls_of(*provider_, "sync_folder"), c.want == "ok" ? 4u : 2u);
    }
    // The complete listing derived the removal, and the deleted message left the store.
    EXPECT_EQ(rows("SELECT remote_id FROM messages"), "m1");
}

TEST_F(MailHeaders, LocalWorkAndOtherHoldersComeFirst) {
    add("INBOX", "m1");
    const auto busy = store::StoreError(store::StoreError::Busy{}).message();
    {
        // Another holder of the account's lease, such as another process on the same profile.
        auto lease = store::outbound::try_outbound_lease(store_, account_);
        ASSERT_TRUE(lease);
        EXPECT_EQ(result_text(run()), SyncError(store::StoreError(store::StoreError::Busy{})).message());
        EXPECT_EQ(progress_, std::vector<std::string>{"Finding mail folders…"});
        EXPECT_TRUE(provider_->calls().empty());
    }
    const struct {
        const char* name;
        std::string sql;
    } cases[] = {
        {"ready local change",
         "INSERT INTO local_ops(account_id,kind,payload_json,state,attempts,created_at) "
         "VALUES({},'\"SetFlags\"','{{}}',"
         "'pending',0,0)"},
        {"move job of the account",
         "INSERT INTO jobs(kind,source_json,target_json,state,created_at,updated_at) "
         "VALUES('\"MoveMessages\"',"
         "'{{\"account_id\":{}}}','{{}}','queued',0,0)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        exec(fmt::format(fmt::runtime(c.sql), account_.value()));
        EXPECT_EQ(result_text(run()), SyncError(store::StoreError(store::StoreError::Busy{})).message());
        EXPECT_TRUE(provider_->calls().empty());
        exec("DELETE FROM local_ops; DELETE FROM jobs;");
    }
    EXPECT_FALSE(busy.empty());
    EXPECT_EQ(result_text(run()), "ok");
}

// Account-wide answers are used whole or not at all: any answer that does not cover exactly the asked
// ids with envelopes of this account in folders that took part ends the run, and nothing is deleted.
class Reconciliation : public MailHeaders {
  protected:
    Reconciliation() : MailHeaders(AccountKind::MicrosoftGraph) {}
    void SetUp() override {
        testing_options_.graph_desktop = true;
        remake_provider(testing_options_.connect_info.capabilities);
        add_folders();
        add("INBOX", "m1");
        add("INBOX", "m2");
        ASSERT_TRUE(run());
        script_removals();
    }

    // m1 moves to Archive, whose delta of the next run will not show it; m2 is deleted. A refused run
    // changes nothing, so each row of a table scripts the same removals again.
    void script_removals() {
        contracts::MailSyncBatch inbox{.removed = {"m1", "m2"}, .checkpoint = "inbox-later"};
        contracts::MailSyncBatch nothing{.checkpoint = "unchanged"};
        provider_->script("sync_folder", Scripted::value(inbox));
        provider_->script("sync_folder", Scripted::value(nothing));
        provider_->script("sync_folder", Scripted::value(nothing));
    }

    RemoteEnvelope envelope(std::string id, std::string folder) const {
        return RemoteEnvelope{.remote = provider_->ref(std::move(id)),
                              .folder = provider_->ref(std::move(folder)),
                              .size = 10,
                              .received_at = *text::Instant::from_unix(1'700'000'000)};
    }
};

TEST_F(Reconciliation, RefusedAnswers) {
    auto foreign = envelope("m1", "Archive");
    foreign.remote.account_id = *contracts::LocalId::from_row_id(account_.value() + 1);
    const struct {
        const char* name;
        std::vector<ReconciledMessage> answer;
        std::string want;
    } cases[] = {
        {"omits an id", {{"m1", {envelope("m1", "Archive")}}}, "incomplete"},
        {"names an id not asked", {{"m1", {}}, {"m2", {}}, {"m9", {}}}, "invalid"},
        {"repeats an id", {{"m1", {}}, {"m1", {}}, {"m2", {}}}, "invalid"},
        {"envelope of another message", {{"m1", {envelope("m2", "Archive")}}, {"m2", {}}}, "invalid"},
        {"folder outside the run", {{"m1", {envelope("m1", "Elsewhere")}}, {"m2", {}}}, "invalid"},
        {"envelope of another account", {{"m1", {foreign}}, {"m2", {}}}, "invalid"},
    };
    const std::map<std::string, std::string> texts{
        {"incomplete", ProviderError::invalid(std::string(mail::incomplete_reconciliation)).message()},
        {"invalid", ProviderError::invalid(std::string(mail::invalid_reconciliation)).message()}};
    const auto inbox_token = token_of("INBOX");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        provider_->script("reconcile_messages", Scripted::value(std::optional(c.answer)));
        EXPECT_EQ(result_text(run()), texts.at(c.want));
        EXPECT_EQ(rows("SELECT remote_id FROM messages ORDER BY 1"), "m1\nm2");
        EXPECT_EQ(token_of("INBOX"), inbox_token);
        script_removals();
    }
}

TEST_F(Reconciliation, AnsweredMessagesAreMovedOrDeletedWithoutFurtherQuestions) {
    provider_->clear_calls();
    const std::vector<ReconciledMessage> answer{{"m1", {envelope("m1", "Archive")}}, {"m2", {}}};
    provider_->script("reconcile_messages", Scripted::value(std::optional(answer)));
    ASSERT_TRUE(run());
    EXPECT_EQ(rows("SELECT m.remote_id, f.remote_id FROM messages m JOIN folders f ON f.id=m.folder_id"),
              "m1|Archive");
    EXPECT_EQ(testing::calls_of(*provider_, "fetch_envelopes"), 0u);
    EXPECT_EQ(testing::calls_of(*provider_, "fetch_mime"), 0u);
    EXPECT_EQ(token_of("INBOX"), "inbox-later");
}

TEST_F(Reconciliation, OrphanListingsAreChecked) {
    const struct {
        const char* name;
        RemoteEnvelope found;
    } cases[] = {
        {"a message not asked about", envelope("m7", "INBOX")},
        {"a message in another folder", envelope("m1", "Archive")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        provider_->script("reconcile_messages",
                          Scripted::value(std::optional<std::vector<ReconciledMessage>>()));
        provider_->script("fetch_envelopes", Scripted::value(std::vector<RemoteEnvelope>{c.found}));
        EXPECT_EQ(result_text(run()),
                  ProviderError::invalid(std::string(mail::invalid_orphan_reconciliation)).message());
        EXPECT_EQ(rows("SELECT count(*) FROM messages"), "2");
        script_removals();
    }
}

// Many candidates: 50 ids per account-wide call, with the progress before each; then 200 per folder
// listing of what no answer located.
class ManyCandidates : public MailHeaders {
  protected:
    ManyCandidates() : MailHeaders(AccountKind::MicrosoftGraph) {}
};

TEST_F(ManyCandidates, AccountWideCallsTakeFiftyIds) {
    testing_options_.graph_desktop = true;
    remake_provider(testing_options_.connect_info.capabilities);
    add_folders();
    for (int i = 0; i < 120; ++i)
        add("INBOX", fmt::format("m{:03}", i));
    ASSERT_TRUE(run());
    for (int i = 0; i < 120; ++i)
        ASSERT_TRUE(provider_->remove(fmt::format("m{:03}", i)));
    provider_->clear_calls();

    ASSERT_TRUE(run());
    EXPECT_EQ(testing::calls_of(*provider_, "reconcile_messages"), 3u);
    std::vector<std::string> removals;
    for (const auto& text : progress_) {
        if (text.starts_with("Checking moved and deleted messages:")) removals.push_back(text);
    }
    EXPECT_EQ(removals, (std::vector<std::string>{"Checking moved and deleted messages: 0 of 120",
                                                  "Checking moved and deleted messages: 50 of 120",
                                                  "Checking moved and deleted messages: 100 of 120",
                                                  "Checking moved and deleted messages: 120 of 120"}));
    EXPECT_EQ(testing::calls_of(*provider_, "fetch_envelopes"), 0u);
    EXPECT_EQ(rows("SELECT count(*) FROM messages"), "0");
}

TEST_F(MailHeaders, OrphansAreListedTwoHundredAFolder) {
    for (int i = 0; i < 450; ++i)
        add("INBOX", fmt::format("m{:03}", i));
    ASSERT_TRUE(run());
    for (int i = 0; i < 450; ++i)
        ASSERT_TRUE(provider_->remove(fmt::format("m{:03}", i)));
    provider_->clear_calls();

    ASSERT_TRUE(run());
    // Without an account-wide lookup one call says so; each of the three folders is asked three times.
    EXPECT_EQ(testing::calls_of(*provider_, "reconcile_messages"), 1u);
    EXPECT_EQ(testing::calls_of(*provider_, "fetch_envelopes"), 9u);
    EXPECT_EQ(testing::calls_of(*provider_, "fetch_mime"), 450u);
    EXPECT_EQ(rows("SELECT count(*) FROM messages"), "0");
}

// Changed messages of each Messages notice the store published for a folder, in order.
std::vector<std::size_t> message_batches(rt::broadcast::Receiver<store::StoreChange>& changes) {
    std::vector<std::size_t> sizes;
    for (auto change = changes.try_recv(); change; change = changes.try_recv()) {
        if (change->area == store::ChangeArea::Messages && change->action == store::ChangeAction::Changed)
            sizes.push_back(change->ids.size());
    }
    return sizes;
}

TEST_F(MailHeaders, LargeDeltasWithoutRemovalsAreWrittenInBatchesOfTwoHundred) {
    for (int i = 0; i < 30; ++i)
        add("Archive", fmt::format("old{:02}", i));
    ASSERT_TRUE(run());
    const struct {
        const char* name;
        int envelopes;
        int flag_updates;
        std::vector<std::size_t> batches;
    } cases[] = {
        {"exactly 200 entries", 170, 30, {200}},
        {"201 entries", 171, 30, {171, 30}},
        {"450 envelopes and 30 flag updates", 450, 30, {200, 200, 50, 30}},
    };
    int next = 0;
    bool seen = false;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (int i = 0; i < c.envelopes; ++i)
            add("Archive", fmt::format("new{:04}", next++));
        seen = !seen;  // every flag update of a row changes its message
        for (int i = 0; i < c.flag_updates; ++i) {
            const auto flags = contracts::FlagsPatch{.seen = seen};
            ASSERT_TRUE(
                runtime_.block_on(provider_->set_flags({provider_->ref(fmt::format("old{:02}", i))}, flags)));
        }
        auto changes = store_.subscribe_changes();
        ASSERT_TRUE(run());
        EXPECT_EQ(message_batches(changes), c.batches);
        EXPECT_EQ(stored_view(), server_view());
        EXPECT_EQ(rows("SELECT count(*) FROM settings WHERE key LIKE 'internal.sync_staging.%'"), "0");
    }
}

TEST_F(MailHeaders, ADeltaWithARemovalIsNeverStaged) {
    for (int i = 0; i < 10; ++i)
        add("Archive", fmt::format("old{}", i));
    ASSERT_TRUE(run());
    for (int i = 0; i < 500; ++i)
        add("Archive", fmt::format("new{:03}", i));
    ASSERT_TRUE(provider_->remove("old0"));
    auto changes = store_.subscribe_changes();
    ASSERT_TRUE(run());
    EXPECT_EQ(message_batches(changes), std::vector<std::size_t>{500});
}

// The Inbox preview: only the Exchange and Gmail kinds offer a recent-envelope listing.
class InboxPreview : public MailHeaders {
  protected:
    InboxPreview() : MailHeaders(AccountKind::ExchangeEws) {}
};

TEST_F(InboxPreview, ANewAccountGetsItsRecentInboxFirst) {
    for (int i = 0; i < 60; ++i) {
        provider_->add_message(
            "INBOX", fmt::format("m{:02}", i), mime_of(fmt::format("m{:02}", i)),
            contracts::MessageMeta{.received_at = *text::Instant::from_unix(1'700'000'000 + i)});
    }
    provider_->script("sync_folder", Scripted::error(ProviderError::network("down")));
    EXPECT_EQ(result_text(run()), SyncError(ProviderError::network("down")).message());
    // The 50 newest were stored before any folder was listed; the Inbox keeps no token.
    EXPECT_EQ(rows("SELECT count(*), min(remote_id) FROM messages"), "50|m10");
    EXPECT_EQ(token_of("INBOX"), "none");
    EXPECT_EQ(progress_.at(1), "Loading recent mail from Inbox…");

    // The account has messages now: no preview again, and the Inbox is listed in full.
    provider_->clear_calls();
    ASSERT_TRUE(run());
    EXPECT_EQ(testing::calls_of(*provider_, "recent_envelopes"), 0u);
    EXPECT_EQ(rows("SELECT count(*) FROM messages"), "60");
}

TEST_F(InboxPreview, Answers) {
    std::vector<RemoteEnvelope> too_many;
    for (int i = 0; i < 51; ++i) {
        too_many.push_back(RemoteEnvelope{.remote = provider_->ref(fmt::format("p{}", i)),
                                          .folder = provider_->ref("INBOX"),
                                          .received_at = *text::Instant::from_unix(1'700'000'000)});
    }
    const struct {
        const char* name;
        Scripted answer;
        std::string want;
    } cases[] = {
        {"51 envelopes", Scripted::value(too_many),
         SyncError(store::StoreError::invalid(store::remote::preview_too_large)).message()},
        {"a network error", Scripted::error(ProviderError::network("down")),
         SyncError(ProviderError::network("down")).message()},
        {"not offered", Scripted::error(ProviderError::unsupported("Recent Inbox preview")), "ok"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        provider_->script("recent_envelopes", c.answer);
        EXPECT_EQ(result_text(run()), c.want);
        if (c.want != "ok") {
            EXPECT_EQ(rows("SELECT count(*) FROM messages"), "0");
        }
    }
}

TEST_F(MailHeaders, LocalFoldersAndAMismatchedProviderAreRefused) {
    const struct {
        const char* stored_kind;
        std::string want;
    } cases[] = {
        {"Imap", ProviderError::invalid(std::string(mail::provider_does_not_match)).message()},
        {"Local", ProviderError::unsupported(std::string(mail::no_local_folders_sync)).message()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored_kind);
        exec(
            fmt::format("UPDATE accounts SET settings_json=json_set(settings_json,'$.kind','{}') WHERE id={}",
                        c.stored_kind, account_.value()));
        EXPECT_EQ(result_text(run()), c.want);
        EXPECT_EQ(rows("SELECT count(*) FROM folders"), "0");
    }
}

// The pass as the actor runs it: the header phase with its progress on the account's status, then the
// offline download of the bodies the account's policy asks for.
TEST_F(MailHeaders, ThePassSynchronisesHeadersThenDownloadsBodies) {
    add("INBOX", "m1");
    add("Archive", "a1");
    exec(
        fmt::format("INSERT INTO settings(key,value_json) VALUES('internal.mail_download.v1.{}',"
                    "'{{\"download_on_open\":false,\"window\":\"All\"}}')",
                    account_.value()));
    auto channel =
        rt::watch::channel(actor::SyncStatus{.state = actor::SyncState::syncing, .account = account_});
    auto sender = std::make_shared<actor::StatusSender>(std::move(channel.sender));
    auto state = std::make_shared<actor::PassState>();
    state->mail_enabled = true;
    const auto phases = std::make_shared<const actor::Phases>(actor::standard_phases());

    auto outcome = runtime_.block_on(actor::run_pass(context(), state, sender, phases));
    ASSERT_TRUE(outcome) << outcome.error().message();
    EXPECT_EQ(outcome->downloaded, 2u);
    EXPECT_FALSE(state->remote_due);
    EXPECT_EQ(stored_view(), server_view());
    EXPECT_EQ(rows("SELECT count(*) FROM messages WHERE body_cached=1"), "2");
    EXPECT_EQ(channel.receiver.borrow().detail, "Downloading Inbox: 2 of 2 known messages available offline");
}

}  // namespace
}  // namespace quorvane::sync
