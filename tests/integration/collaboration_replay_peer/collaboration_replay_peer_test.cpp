// Local edits of contacts, tasks and events replayed to real DAV servers (Radicale, Xandikos, Cyrus), and
// what those servers send back, through the providers the program uses: contacts and tasks of a
// workspace account (the JMAP provider, whose DAV side is the peer: behind the scripted JMAP server for
// Radicale and Xandikos, Cyrus's own for Cyrus), events of a CalDAV account on the same peer. Another
// client reads and writes the same resources with plain requests to the peer.

#include <quorvane/store/accounts.hpp>
#include <quorvane/sync/calendar.hpp>
#include <quorvane/sync/collaboration.hpp>
#include <quorvane/sync/outbound.hpp>
#include <quorvane/testing/sqlite_rows.hpp>
#include <quorvane/testing/temp_dir.hpp>

#include "collaboration_edits.hpp"
#include "dav_destination.hpp"
#include "own_collections.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>

namespace quorvane::sync {
namespace {

using testing::CollaborationEdits;
using testing::item_text;
using testing::ItemFamily;

// "ok <n>", "notice: <text>" or the error's text.
std::string outcome(const std::expected<std::uint32_t, SyncError>& result) {
    if (result) return "ok " + std::to_string(*result);
    if (const auto* notice = result.error().get_if<SyncError::Notice>()) return "notice: " + notice->text;
    return result.error().message();
}

// The path of an href ("https://host:port/a/b.vcf" -> "/a/b.vcf").
std::string path_of(const std::string& href) {
    const auto scheme = href.find("://");
    if (scheme == std::string::npos) return href;
    const auto slash = href.find('/', scheme + 3);
    return slash == std::string::npos ? "/" : href.substr(slash);
}

// One kind of item and where it lives: its tables, the phase that brings it in and its collection.
struct Family {
    ItemFamily family;
    const char* name;
    const char* items;        // table
    const char* title;        // column
    const char* collections;  // table
    const char* extension;
};
constexpr Family families[] = {
    {ItemFamily::Contact, "contacts", "contacts", "display_name", "addressbooks", ".vcf"},
    {ItemFamily::Task, "tasks", "tasks", "title", "task_lists", ".ics"},
    {ItemFamily::Event, "events", "events", "title", "calendars", ".ics"},
};

class CollaborationReplayPeer : public ::testing::TestWithParam<const char*> {
  protected:
    void SetUp() override {
        auto store = store::Store::open(dir_.path() / "profile");
        ASSERT_TRUE(store) << store.error().diagnostic();
        store_.emplace(std::move(*store));
        workspace_ = add_account(contracts::AccountKind::Vantrel);
        caldav_ = add_account(contracts::AccountKind::CalDav);
        auto opened = quorvane::testing::DavDestination::open(GetParam(), runtime_, workspace_);
        ASSERT_TRUE(opened) << opened.error();
        destination_ = std::move(*opened);
        auto events = destination_->events_calendar();
        ASSERT_TRUE(events) << events.error();
        events_path_ = *events;
        auto calendar_account = destination_->caldav_account(caldav_);
        ASSERT_TRUE(calendar_account) << calendar_account.error();
        workspace_view_ = quorvane::testing::OwnCollections::over(
            destination_->provider(), {destination_->book_path(), destination_->list_path()});
        caldav_view_ = quorvane::testing::OwnCollections::over(*calendar_account, {events_path_});
    }

    contracts::LocalId add_account(contracts::AccountKind kind) {
        const contracts::AccountSettings settings{.kind = kind,
                                                  .email = "user@example.com",
                                                  .display_name = "user@example.com",
                                                  .colour = "#2f6db5",
                                                  .sync_window = contracts::SyncWindow::All{}};
        auto account = store::accounts::insert_account(*store_, settings, std::nullopt);
        EXPECT_TRUE(account) << account.error().diagnostic();
        return account ? account->id : *contracts::LocalId::from_row_id(1);
    }

    [[nodiscard]] SyncContext context(const Family& f) const {
        if (f.family == ItemFamily::Event)
            return SyncContext{.store = *store_, .provider = caldav_view_, .account = caldav_};
        return SyncContext{.store = *store_, .provider = workspace_view_, .account = workspace_};
    }
    [[nodiscard]] contracts::LocalId account(const Family& f) const {
        return f.family == ItemFamily::Event ? caldav_ : workspace_;
    }
    [[nodiscard]] std::string collection_path(const Family& f) const {
        switch (f.family) {
            case ItemFamily::Contact:
                return destination_->book_path();
            case ItemFamily::Task:
                return destination_->list_path();
            case ItemFamily::Event:
                break;
        }
        return events_path_;
    }

    // The family's phase of a pass: the server's changes into the store.
    std::expected<void, SyncError> refresh(const Family& f) {
        switch (f.family) {
            case ItemFamily::Contact:
                return runtime_.block_on(collaboration::refresh_contacts(context(f)));
            case ItemFamily::Task:
                return runtime_.block_on(collaboration::refresh_tasks(context(f)));
            case ItemFamily::Event:
                break;
        }
        return runtime_.block_on(calendar::refresh_calendars(context(f)));
    }
    std::string replay(const Family& f) {
        const auto c = context(f);
        return outcome(runtime_.block_on(outbound::replay_outbound(c.store, c.provider, c.account, 20)));
    }

    std::string rows(const std::string& sql) {
        auto connection = store_->read_connection();
        EXPECT_TRUE(connection);
        return connection ? quorvane::testing::sqlite_rows(**connection, sql) : std::string();
    }
    // The family's stored collection: its server id and sync token.
    std::string collection_id(const Family& f) {
        return rows(std::string("SELECT remote_id FROM ") + f.collections +
                    " WHERE account_id=" + std::to_string(account(f).value()) + " AND remote_id LIKE " +
                    quorvane::testing::sql_literal("%" + collection_path(f)));
    }
    std::string token(const Family& f) {
        return rows(std::string("SELECT sync_token FROM ") + f.collections +
                    " WHERE account_id=" + std::to_string(account(f).value()) + " AND remote_id LIKE " +
                    quorvane::testing::sql_literal("%" + collection_path(f)));
    }
    std::string item(const Family& f, const std::string& uid, const std::string& column) {
        return rows(std::string("SELECT ") + column + " FROM " + f.items +
                    " WHERE uid=" + quorvane::testing::sql_literal(uid));
    }
    // A UID of this test case: Cyrus wants UIDs unique in the whole calendar home, which other tests
    // share.
    [[nodiscard]] std::string uid(const Family& f, const std::string& name) const {
        return std::string(f.name) + "-" + name + "-" + tag_;
    }
    std::int64_t item_id(const Family& f, const std::string& uid) {
        const auto id = item(f, uid, "id");
        return id.empty() ? 0 : std::stoll(id);
    }

    // Another client's view of a resource: its text, or "status <n>".
    std::string server_text(const std::string& path) {
        auto answer = destination_->raw("GET", path);
        if (!answer) return answer.error();
        if (answer->status != 200) return "status " + std::to_string(answer->status);
        return answer->body;
    }
    void put_foreign(const Family& f, const std::string& name, const std::string& text) {
        const auto failed = destination_->put_foreign(collection_path(f) + name + f.extension, text,
                                                      f.family != ItemFamily::Contact);
        EXPECT_FALSE(failed) << *failed;
    }

    rt::Runtime runtime_{2, 2};
    quorvane::testing::TempDir dir_;
    std::optional<store::Store> store_;
    contracts::LocalId workspace_ = *contracts::LocalId::from_row_id(1);
    contracts::LocalId caldav_ = *contracts::LocalId::from_row_id(1);
    std::unique_ptr<quorvane::testing::DavDestination> destination_;
    std::string events_path_;
    std::string tag_ = std::to_string(::getpid()) + "-" + std::to_string(++cases_);
    static inline std::atomic<int> cases_{0};
    std::shared_ptr<quorvane::testing::OwnCollections> workspace_view_;
    std::shared_ptr<quorvane::testing::OwnCollections> caldav_view_;
};

// A change, a new item and a deletion made locally reach the server, where another client sees them;
// what that client changes arrives in the store, whose token moves with each commit.
TEST_P(CollaborationReplayPeer, LocalEditsReachTheServerAndServerChangesArrive) {
    for (const auto& f : families) {
        SCOPED_TRACE(f.name);
        put_foreign(f, "anna", item_text(f.family, uid(f, "anna"), "Anna"));
        ASSERT_TRUE(refresh(f)) << refresh(f).error().message();
        ASSERT_EQ(item(f, uid(f, "anna"), f.title), "Anna");
        const auto first_token = token(f);
        EXPECT_FALSE(first_token.empty());

        CollaborationEdits edits(*store_, account(f));
        edits.change(f.family, item_id(f, uid(f, "anna")), "Anna de Vries",
                     item_text(f.family, uid(f, "anna"), "Anna de Vries"));
        edits.create(f.family, collection_id(f), uid(f, "bram"), "Bram",
                     item_text(f.family, uid(f, "bram"), "Bram"));
        EXPECT_EQ(replay(f), "ok 2");
        EXPECT_EQ(rows("SELECT count(*) FROM local_ops WHERE state<>'done'"), "0");
        EXPECT_NE(server_text(collection_path(f) + "anna" + f.extension).find("Anna de Vries"),
                  std::string::npos);
        const auto bram = path_of(item(f, uid(f, "bram"), "remote_id"));
        ASSERT_TRUE(bram.starts_with(collection_path(f))) << bram;
        EXPECT_NE(server_text(bram).find("Bram"), std::string::npos);

        edits.remove(f.family, item_id(f, uid(f, "bram")));
        EXPECT_EQ(replay(f), "ok 1");
        EXPECT_EQ(server_text(bram), "status 404");
        EXPECT_EQ(item_id(f, uid(f, "bram")), 0);

        // Another client renames Anna and adds Cleo; both arrive with a new token.
        put_foreign(f, "anna", item_text(f.family, uid(f, "anna"), "Anna (server)"));
        put_foreign(f, "cleo", item_text(f.family, uid(f, "cleo"), "Cleo"));
        ASSERT_TRUE(refresh(f)) << refresh(f).error().message();
        EXPECT_EQ(rows(std::string("SELECT uid,") + f.title + " FROM " + f.items + " ORDER BY uid"),
                  uid(f, "anna") + "|Anna (server)\n" + uid(f, "cleo") + "|Cleo");
        EXPECT_NE(token(f), first_token);
    }
}

// Another client changed the item after the profile read it: the server's copy stays, the local edit
// stays, the row fails with the notice, and the family's inbound synchronisation waits without moving
// its token until the conflict is resolved.
TEST_P(CollaborationReplayPeer, AServerSideConflictRetainsTheLocalContentWithTheNotice) {
    for (const auto& f : families) {
        SCOPED_TRACE(f.name);
        put_foreign(f, "anna", item_text(f.family, uid(f, "anna"), "Anna"));
        ASSERT_TRUE(refresh(f)) << refresh(f).error().message();
        const auto stored_token = token(f);
        put_foreign(f, "anna", item_text(f.family, uid(f, "anna"), "Anna (other client)"));

        CollaborationEdits edits(*store_, account(f));
        const auto change = edits.change(f.family, item_id(f, uid(f, "anna")), "Anna (here)",
                                         item_text(f.family, uid(f, "anna"), "Anna (here)"));
        EXPECT_EQ(replay(f), "notice: " + std::string(outbound::collaboration_conflict));
        EXPECT_EQ(rows("SELECT state,last_error FROM local_ops WHERE id=" + std::to_string(change)),
                  "failed|Collaboration revision conflict; local content retained");
        const auto on_server = server_text(collection_path(f) + "anna" + f.extension);
        EXPECT_NE(on_server.find("Anna (other client)"), std::string::npos) << on_server;
        EXPECT_EQ(item(f, uid(f, "anna"), f.title), "Anna (here)");

        EXPECT_FALSE(refresh(f));
        EXPECT_EQ(token(f), stored_token);
        EXPECT_EQ(item(f, uid(f, "anna"), f.title), "Anna (here)");
        EXPECT_EQ(replay(f), "ok 0");
    }
}

INSTANTIATE_TEST_SUITE_P(Peers, CollaborationReplayPeer, ::testing::Values("radicale", "xandikos", "cyrus"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace quorvane::sync
