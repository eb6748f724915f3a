#include <quorvane/store/folders.hpp>

#include <quorvane/store/account_rows.hpp>
#include <quorvane/store/accounts.hpp>

#include "accounts_fixture.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace quorvane::store {
namespace {

using testing::id;

class LocalFoldersAccount : public testing::StoreFixture {
  protected:
    static contracts::CapabilitySet capabilities() {
        contracts::CapabilitySet set;
        set.mail = true;
        set.folder_hierarchy = true;
        set.keyword_limit = 64;
        return set;
    }
};

TEST_F(LocalFoldersAccount, FirstCallCreatesTheAccountWithItsDefaultsAndOneNotice) {
    auto changes = store_.subscribe_changes();
    auto local = folders::ensure_local_account(store_, capabilities());
    ASSERT_TRUE(local) << local.error().diagnostic();
    EXPECT_EQ(*local, id(1));

    EXPECT_EQ(query("SELECT id,kind,display_name,email,colour,settings_json,status,sort_order,"
                    "sync_window_days,credential_ref,status_detail,created_at>0 FROM accounts"),
              "1|local|Local Folders||#185b94|{}|connected|0|NULL|NULL|NULL|1");
    EXPECT_EQ(query("SELECT name,full_path,role,remote_id,parent_id,is_subscribed,is_virtual FROM folders "
                    "WHERE account_id=1 ORDER BY id"),
              "Inbox|Inbox|inbox|inbox|NULL|1|0\n"
              "Drafts|Drafts|drafts|drafts|NULL|1|0\n"
              "Sent|Sent|sent|sent|NULL|1|0\n"
              "Trash|Trash|trash|trash|NULL|1|0\n"
              "Archive|Archive|archive|archive|NULL|1|0\n"
              "Outbox|Outbox|outbox|outbox|NULL|1|0");
    EXPECT_EQ(query("SELECT account_id,name,colour,remote_id,is_default FROM calendars"),
              "1|Calendar|#185b94|calendar|1");
    EXPECT_EQ(query("SELECT account_id,name,remote_id,is_default FROM addressbooks"),
              "1|Contacts|contacts|1");
    // Local Folders never travels to other devices.
    EXPECT_EQ(query("SELECT count(*) FROM configuration_accounts"), "0");

    auto listed = account_rows::list_accounts(store_);
    ASSERT_TRUE(listed) << listed.error().diagnostic();
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ(listed->front().kind, contracts::AccountKind::Local);
    EXPECT_EQ(listed->front().capabilities, capabilities());

    EXPECT_EQ(drain(changes), std::vector<StoreChange>{accounts::account_changed(id(1))});
}

TEST_F(LocalFoldersAccount, LaterCallsFindTheAccountAsItIsAndWriteNothing) {
    auto first = folders::ensure_local_account(store_, capabilities());
    ASSERT_TRUE(first) << first.error().diagnostic();
    exec("UPDATE folders SET name='Old mail' WHERE role='archive'; DELETE FROM folders WHERE role='outbox'");
    const std::string before = query("SELECT * FROM accounts") + "\n" + query("SELECT * FROM folders") +
                               "\n" +
                               query("SELECT value_json FROM settings WHERE key='internal.account_sequence'");

    auto changes = store_.subscribe_changes();
    auto again = folders::ensure_local_account(store_, contracts::CapabilitySet{});
    ASSERT_TRUE(again) << again.error().diagnostic();
    EXPECT_EQ(*again, *first);
    EXPECT_EQ(query("SELECT * FROM accounts") + "\n" + query("SELECT * FROM folders") + "\n" +
                  query("SELECT value_json FROM settings WHERE key='internal.account_sequence'"),
              before);
    EXPECT_TRUE(drain(changes).empty());
}

TEST_F(LocalFoldersAccount, TakesTheNextAccountIdAndNeverAnIdOfARemovedAccount) {
    // Account 3 existed and was removed: its id stays spent.
    exec(
        "INSERT INTO settings(key,value_json) VALUES('internal.account_sequence','3');"
        "INSERT INTO accounts(id,kind,display_name,email,colour,settings_json,created_at) "
        "VALUES(2,'imap','A','a@example.test','#000000','{}',0)");
    auto local = folders::ensure_local_account(store_, capabilities());
    ASSERT_TRUE(local) << local.error().diagnostic();
    EXPECT_EQ(*local, id(4));
    auto listed = account_rows::list_accounts(store_);
    ASSERT_TRUE(listed) << listed.error().diagnostic();
    ASSERT_EQ(listed->size(), 2u);
    EXPECT_EQ(listed->back().id, id(4));  // Local Folders comes last
}

TEST_F(LocalFoldersAccount, ConcurrentCallsCreateOneAccount) {
    constexpr int callers = 6;
    std::vector<std::expected<contracts::LocalId, StoreError>> results(
        callers, std::unexpected(StoreError::not_found()));
    {
        std::vector<std::jthread> threads;
        for (int i = 0; i < callers; ++i) {
            threads.emplace_back([this, &results, i] {
                results[static_cast<std::size_t>(i)] = folders::ensure_local_account(store_, capabilities());
            });
        }
    }
    for (const auto& result : results) {
        ASSERT_TRUE(result) << result.error().diagnostic();
        EXPECT_EQ(*result, id(1));
    }
    EXPECT_EQ(query("SELECT count(*) FROM accounts WHERE kind='local'"), "1");
    EXPECT_EQ(query("SELECT count(*) FROM folders"), "6");
}

TEST_F(LocalFoldersAccount, ExistingRowsThatAreNotUsable) {
    const struct {
        const char* name;
        std::string seed;
        std::string want;
    } cases[] = {
        {"id_zero",
         "INSERT INTO accounts(id,kind,display_name,email,colour,settings_json,created_at) "
         "VALUES(0,'local','L','','#185b94','{}',0)",
         "Invalid(\"ID must be a positive SQLite row ID\")"},
        {"counter_unreadable", "INSERT INTO settings(key,value_json) VALUES('internal.account_sequence','x')",
         "Json(expected value at line 1 column 1)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        exec("DELETE FROM accounts; DELETE FROM settings WHERE key='internal.account_sequence'");
        exec(c.seed);
        auto changes = store_.subscribe_changes();
        auto local = folders::ensure_local_account(store_, capabilities());
        ASSERT_FALSE(local);
        EXPECT_EQ(local.error().diagnostic(), c.want);
        EXPECT_EQ(query("SELECT count(*) FROM folders"), "0");
        EXPECT_TRUE(drain(changes).empty());
    }
}

// Account 1 (imap) with Inbox (1), Archive (2, no role) and a virtual Outbox (3); account 2 (local) with
// Trash (10). Folder ids 1 to 9 belong to account 1.
class FolderEdits : public testing::StoreFixture {
  protected:
    void SetUp() override {
        exec(
            "INSERT INTO accounts(id,kind,display_name,email,colour,settings_json,created_at) VALUES"
            "(1,'imap','A','a@example.test','#000000','{}',0),(2,'local','L','','#000000','{}',0);"
            "INSERT INTO folders(id,account_id,name,full_path,role,remote_id,is_virtual) VALUES"
            "(1,1,'Inbox','Inbox','inbox','INBOX',0),(2,1,'Archive','Archive',NULL,'arch',0),"
            "(3,1,'Outbox','Outbox','outbox',NULL,1),(10,2,'Trash','Trash','trash','trash',0)");
    }

    std::string paths(std::int64_t account) const {
        return query("SELECT id,name,full_path,remote_id FROM folders WHERE account_id=" +
                     std::to_string(account) + " ORDER BY id");
    }

    static std::string show(const std::expected<folders::Folder, StoreError>& folder) {
        if (!folder) return folder.error().diagnostic();
        return folder->id.to_string() + "|" + folder->full_path + "|" + folder->remote_id;
    }
    static std::string show(const std::expected<void, StoreError>& done) {
        return done ? "ok" : done.error().diagnostic();
    }
};

TEST_F(FolderEdits, NamesThatAreRefusedAndKept) {
    const struct {
        const char* name;
        std::string folder_name;
        bool valid;
    } cases[] = {
        {"spaces_only", "   ", false},
        {"empty", "", false},
        {"slash", "a/b", false},
        {"tab", "a\tb", false},
        {"next_line_c1", "a\u0085b", false},
        {"delete_control", "a\x7f", false},
        {"no_break_spaces_only", "\u00a0\u3000", false},
        {"not_utf8", "caf\xe9", false},
        {"spaces_around", " Projects ", true},
        {"non_ascii", "Ärger – 2024", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(folders::is_valid_folder_name(c.folder_name), c.valid);
        if (!c.valid) {
            EXPECT_EQ(show(folders::create_folder(store_, id(1), std::nullopt, c.folder_name)),
                      "Invalid(\"Folder name is empty or contains a separator\")");
            EXPECT_EQ(show(folders::rename_folder(store_, id(2), c.folder_name)),
                      "Invalid(\"Folder name is empty or contains a separator\")");
        }
    }
    auto kept = folders::create_folder(store_, id(1), std::nullopt, " Projects ");
    ASSERT_TRUE(kept) << kept.error().diagnostic();
    EXPECT_EQ(kept->name, " Projects ");
    EXPECT_EQ(query("SELECT count(*) FROM folders"), "5");
}

TEST_F(FolderEdits, CreateUnderAParentAndTheRefusals) {
    auto changes = store_.subscribe_changes();
    auto made = folders::create_folder(store_, id(1), id(2), "Projects");
    ASSERT_TRUE(made) << made.error().diagnostic();
    EXPECT_EQ(show(made), "11|Archive/Projects|11");
    EXPECT_EQ(made->parent_id, id(2));
    EXPECT_EQ(drain(changes), (std::vector<StoreChange>{{.folder_id = id(11),
                                                         .ids = {id(11)},
                                                         .account_id = id(1),
                                                         .action = ChangeAction::Changed,
                                                         .area = ChangeArea::Folders}}));

    const struct {
        const char* name;
        std::int64_t account;
        std::optional<std::int64_t> parent;
        std::string want;
    } refusals[] = {
        {"again", 1, 2, "Conflict(\"Folder already exists\")"},
        {"virtual_parent", 1, 3, "Invalid(\"Cannot create a child of a virtual folder\")"},
        {"parent_of_other_account", 2, 2, "NotFound"},
        {"unknown_parent", 1, 99, "NotFound"},
    };
    for (const auto& c : refusals) {
        SCOPED_TRACE(c.name);
        std::optional<contracts::LocalId> parent;
        if (c.parent) parent = id(*c.parent);
        EXPECT_EQ(show(folders::create_folder(store_, id(c.account), parent, "Projects")), c.want);
    }
    EXPECT_TRUE(drain(changes).empty());
    // The same name at the top level is another path.
    EXPECT_EQ(show(folders::create_folder(store_, id(1), std::nullopt, "Projects")), "12|Projects|12");
}

TEST_F(FolderEdits, RenameRewritesDescendantsOnly) {
    exec(
        "INSERT INTO folders(id,account_id,parent_id,name,full_path) VALUES"
        "(4,1,2,'Bücher','Archive/Bücher'),(5,1,4,'C','Archive/Bücher/C'),(6,1,5,'D','Archive/Bücher/C/D'),"
        "(7,1,2,'BücherX','Archive/BücherX'),(8,1,NULL,'Bücher','Bücher'),(9,1,2,'Z','Archive/Z2')");
    auto changes = store_.subscribe_changes();
    EXPECT_EQ(show(folders::rename_folder(store_, id(4), "Zeitschriften")), "ok");
    EXPECT_EQ(query("SELECT id,name,full_path FROM folders WHERE id BETWEEN 4 AND 9 ORDER BY id"),
              "4|Zeitschriften|Archive/Zeitschriften\n"
              "5|C|Archive/Zeitschriften/C\n"
              "6|D|Archive/Zeitschriften/C/D\n"
              "7|BücherX|Archive/BücherX\n"
              "8|Bücher|Bücher\n"
              "9|Z|Archive/Z2");
    EXPECT_EQ(drain(changes).size(), 1u);

    // To its own name: allowed. To a sibling's path: refused, nothing rewritten.
    EXPECT_EQ(show(folders::rename_folder(store_, id(4), "Zeitschriften")), "ok");
    exec("UPDATE folders SET full_path='Archive/Taken' WHERE id=9");
    EXPECT_EQ(show(folders::rename_folder(store_, id(4), "Taken")), "Conflict(\"Folder already exists\")");
    EXPECT_EQ(query("SELECT full_path FROM folders WHERE id=6"), "Archive/Zeitschriften/C/D");
    EXPECT_EQ(show(folders::rename_folder(store_, id(1), "Post")),
              "Conflict(\"Role folders cannot be renamed\")");
    EXPECT_EQ(show(folders::rename_folder(store_, id(99), "Post")), "NotFound");
}

TEST_F(FolderEdits, DeleteOnlyWhenEmpty) {
    exec(
        "INSERT INTO folders(id,account_id,parent_id,name,full_path) VALUES(4,1,2,'Sub','Archive/Sub'),"
        "(5,1,NULL,'Held','Held');"
        "INSERT INTO threads(id,account_id) VALUES(1,1);"
        "INSERT INTO messages(id,account_id,folder_id,thread_id,received_at,from_json) "
        "VALUES(1,1,5,1,0,'[]')");
    const struct {
        const char* name;
        std::int64_t folder;
        std::string want;
    } cases[] = {
        {"role", 1, "Conflict(\"Role folders cannot be deleted\")"},
        {"has_child", 2, "Conflict(\"Folder is not empty\")"},
        {"has_message", 5, "Conflict(\"Folder is not empty\")"},
        {"unknown", 99, "NotFound"},
        {"empty", 4, "ok"},
    };
    auto changes = store_.subscribe_changes();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(show(folders::delete_empty_folder(store_, id(c.folder))), c.want);
    }
    EXPECT_EQ(query("SELECT group_concat(id) FROM folders WHERE account_id=1"), "1,2,3,5");
    EXPECT_EQ(drain(changes), (std::vector<StoreChange>{{.folder_id = id(4),
                                                         .ids = {id(4)},
                                                         .account_id = id(1),
                                                         .action = ChangeAction::Removed,
                                                         .area = ChangeArea::Folders}}));
}

TEST_F(FolderEdits, ListOrderAndWhatItHides) {
    exec(
        "INSERT INTO folders(id,account_id,name,full_path,role) VALUES(4,1,'beta','beta',NULL),"
        "(5,1,'Alpha','Alpha',NULL),(6,1,'Drafts','Drafts','drafts'),(7,1,'Gone','Gone',NULL);"
        "INSERT INTO local_ops(id,account_id,kind,payload_json,created_at) VALUES(1,1,'\"Trash\"','{}',0);"
        "UPDATE folders SET pending_purge=1 WHERE id=7; UPDATE accounts SET sort_order=5 WHERE id=1");
    const auto listing = [&](std::optional<contracts::LocalId> account) {
        auto list = folders::folders(store_, account);
        if (!list) return list.error().diagnostic();
        std::string out;
        for (const auto& f : *list)
            out += (out.empty() ? "" : ",") + f.name;
        return out;
    };
    // Local Folders last; roles first in their fixed order, then names without regard to case.
    EXPECT_EQ(listing(std::nullopt), "Inbox,Drafts,Outbox,Alpha,Archive,beta,Trash");
    EXPECT_EQ(listing(id(2)), "Trash");
    exec("INSERT INTO settings(key,value_json) VALUES('internal.account_removal.1','true')");
    EXPECT_EQ(listing(id(1)), "");
    // The lookups still find what the list hides.
    EXPECT_EQ(show(folders::folder(store_, id(7))), "7|Gone|7");
    EXPECT_EQ(show(folders::resolve_folder(store_, {id(1), "INBOX", "ignored revision"})), "1|Inbox|INBOX");
    EXPECT_EQ(show(folders::resolve_folder(store_, {id(2), "INBOX", std::nullopt})), "NotFound");
}

TEST_F(FolderEdits, RowsTheReaderRefuses) {
    const struct {
        const char* name;
        std::string change;
        std::string want_prefix;
    } cases[] = {
        {"unknown_role",
         "UPDATE folders SET role=NULL WHERE id=2; PRAGMA ignore_check_constraints=1; "
         "UPDATE folders SET role='Inbox' WHERE id=2",
         "Sql("},
        {"count_negative", "UPDATE folders SET total_count=-1 WHERE id=2", "Sql("},
        {"count_too_large", "UPDATE folders SET unread_count=4294967296 WHERE id=2", "Sql("},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        exec(
            "PRAGMA ignore_check_constraints=0; UPDATE folders SET role=NULL,total_count=0,unread_count=0 "
            "WHERE id=2");
        exec(c.change);
        EXPECT_EQ(show(folders::folder(store_, id(2))).rfind(c.want_prefix, 0), 0u);
    }
}

}  // namespace
}  // namespace quorvane::store
