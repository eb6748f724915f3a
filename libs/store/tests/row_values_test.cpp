#include <quorvane/store/row_values.hpp>

#include <gtest/gtest.h>

#include "statements_fixture.hpp"

#include <string>
#include <vector>

namespace quorvane::store {
namespace {

using testing::id;
using testing::ProfileStore;

struct FolderRow {
    std::string name;
    bool is_virtual = false;
};

TEST(RowValues, DropVirtualFolders) {
    const struct {
        const char* name;
        std::vector<FolderRow> folders;
        std::vector<std::string> want;
    } cases[] = {
        {"only virtual", {{"Outbox", true}, {"Flagged", true}}, {}},
        {"none virtual", {{"Inbox"}, {"Sent"}}, {"Inbox", "Sent"}},
        {"mixed keeps order",
         {{"Inbox"}, {"Outbox", true}, {"Sent"}, {"All", true}, {"Trash"}},
         {"Inbox", "Sent", "Trash"}},
        {"empty", {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> kept;
        for (const auto& folder : remote::drop_virtual_folders(c.folders))
            kept.push_back(folder.name);
        EXPECT_EQ(kept, c.want);
    }
}

TEST(RowValues, AddressTexts) {
    const struct {
        const char* name;
        std::vector<contracts::Address> addresses;
        std::string want;
    } cases[] = {
        {"with display name", {{"Ann Lee", "ann@example.test"}}, "Ann Lee ann@example.test"},
        {"without display name", {{std::nullopt, "ann@example.test"}}, " ann@example.test"},
        {"empty display name", {{"", "ann@example.test"}}, " ann@example.test"},
        {"two addresses", {{"Ann", "a@x.test"}, {std::nullopt, "b@x.test"}}, "Ann a@x.test  b@x.test"},
        {"none", {}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(messages::address_texts(c.addresses), c.want);
    }
}

TEST(RowValues, RoleFromText) {
    const struct {
        const char* text;
        std::optional<contracts::FolderRole> want;
        const char* error;
    } cases[] = {
        {"inbox", contracts::FolderRole::Inbox, ""},
        {"important", contracts::FolderRole::Important, ""},
        {"Inbox", std::nullopt,
         "Conversion error from type at index: 5, unknown variant `Inbox`, expected one of `inbox`, "
         "`drafts`, "
         "`sent`, `junk`, `trash`, `archive`, `outbox`, `all`, `flagged`, `important` at line 1 column 7"},
        {"", std::nullopt,
         "Conversion error from type at index: 5, unknown variant ``, expected one of `inbox`, `drafts`, "
         "`sent`, "
         "`junk`, `trash`, `archive`, `outbox`, `all`, `flagged`, `important` at line 1 column 2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto role = folders::role_from_text(c.text, 5);
        if (c.want) {
            ASSERT_TRUE(role) << role.error().message;
            EXPECT_EQ(*role, *c.want);
        } else {
            ASSERT_FALSE(role);
            EXPECT_EQ(role.error().kind, sqlite::ErrorKind::conversion);
            EXPECT_EQ(role.error().message, c.error);
        }
    }
}

TEST(RowValues, FingerprintFromBlob) {
    const struct {
        const char* name;
        std::size_t size;
        const char* error;
    } cases[] = {
        {"32 zero bytes", 32, ""},
        {"31 bytes", 31, "Conversion error from type at index: 2, a SHA-256 digest needs 32 bytes, found 31"},
        {"33 bytes", 33, "Conversion error from type at index: 2, a SHA-256 digest needs 32 bytes, found 33"},
        {"empty", 0, "Conversion error from type at index: 2, a SHA-256 digest needs 32 bytes, found 0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto digest = fingerprint_from_blob(sqlite::Bytes(c.size, 0), 2);
        if (*c.error == '\0') {
            ASSERT_TRUE(digest);
            EXPECT_EQ(*digest, contracts::Fingerprint{});
        } else {
            ASSERT_FALSE(digest);
            EXPECT_EQ(digest.error().message, c.error);
        }
    }
}

TEST(RowValues, SameRemoteIdentity) {
    const contracts::RemoteRef base{id(1), "ev-1", "rev-1"};
    const struct {
        const char* name;
        contracts::RemoteRef other;
        bool want;
    } cases[] = {
        {"differs only in revision", {id(1), "ev-1", "rev-2"}, true},
        {"revision absent", {id(1), "ev-1", std::nullopt}, true},
        {"same server id in another account", {id(2), "ev-1", "rev-1"}, false},
        {"server id in another letter case", {id(1), "EV-1", "rev-1"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(event_transfers::same_remote_identity(base, c.other), c.want);
    }
}

TEST(RowValues, PendingPurgeRefs) {
    ProfileStore profile;
    profile.add_account(1, "imap");
    profile.add_account(2, "imap");
    profile.exec(
        "INSERT INTO local_ops(id,account_id,kind,payload_json,created_at) VALUES"
        " (50,1,'\"EmptyTrash\"','{}',0),(51,1,'\"EmptyTrash\"','{}',0),(52,2,'\"EmptyTrash\"','{}',0);"
        "INSERT INTO folders(id,account_id,name,full_path,remote_id,remote_rev,pending_purge) VALUES"
        " (10,1,'A','A','fa','ra',50),(11,1,'B','B','fb',NULL,50),(12,1,'C','C','fc',NULL,51),"
        " (13,2,'D','D','fd',NULL,50),(14,1,'E','E','fe',NULL,NULL),(15,1,'F','F',NULL,NULL,52);"
        "INSERT INTO "
        "messages(id,account_id,folder_id,remote_id,remote_rev,received_at,from_json,pending_purge) "
        "VALUES(100,1,14,'ma','mr',0,'[]',50),(101,1,14,'mb',NULL,0,'[]',51);");
    auto connection = profile.store().write_connection();
    ASSERT_TRUE(connection);
    using trash::PurgeTable;
    const struct {
        const char* name;
        std::int64_t account;
        std::int64_t operation;
        PurgeTable table;
        std::vector<contracts::RemoteRef> want;
    } cases[] = {
        {"folders of the active operation",
         1,
         50,
         PurgeTable::folders,
         {{id(1), "fa", "ra"}, {id(1), "fb", std::nullopt}}},
        {"another operation of the same account", 1, 51, PurgeTable::folders, {{id(1), "fc", std::nullopt}}},
        {"messages", 1, 50, PurgeTable::messages, {{id(1), "ma", "mr"}}},
        {"nothing pending", 2, 51, PurgeTable::messages, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto refs = trash::pending_purge_refs(**connection, id(c.account), id(c.operation), c.table);
        ASSERT_TRUE(refs) << refs.error().diagnostic();
        EXPECT_EQ(*refs, c.want);
    }
    // A NULL server id fails the read rather than giving an empty reference.
    auto broken = trash::pending_purge_refs(**connection, id(1), id(52), PurgeTable::folders);
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().diagnostic(), "Sql(Invalid column type Null at index: 0, name: remote_id)");
}

}  // namespace
}  // namespace quorvane::store
