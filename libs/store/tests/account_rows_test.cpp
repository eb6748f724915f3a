/*
 * Checks how stored account and identity rows turn into the listing that callers see: the mapping
 * of columns to values, the sort order, the hiding of accounts under removal, and the errors for
 * damaged rows. The table tests replace the rows, call list_accounts, and flatten the outcome into
 * one string, so a good row and a failure are compared the same way. Each test writes through the
 * fixture's exec and reads through its store_.
 */
#include <quorvane/store/account_rows.hpp>

#include "accounts_fixture.hpp"

#include <gtest/gtest.h>

namespace quorvane::store {
namespace {

using contracts::AccountKind;
using contracts::AccountStatus;

class AccountRows : public testing::StoreFixture {};

// One row, damaged or not, read through the listing; the kind check of the schema is dropped so that
// texts a damaged file could hold can be stored.
TEST_F(AccountRows, ReaderTable) {
    exec("PRAGMA ignore_check_constraints=1");
    // Unknown texts are tolerated while bad numbers are not. The kind 'exotic' reads as 3, the
    // same as 'imap', and an empty status reads as offline. A window must fit 0 to 65535 and an
    // order must not exceed 2147483647, otherwise the whole listing fails. A detail counts only
    // with status error: 'left over' beside 'connected' is dropped.
    const struct {
        const char* name;
        std::string columns;  // kind,status,status_detail,sort_order,sync_window_days,capabilities_json
        std::string want;     // kind|status|window|order, or the listing's error
    } cases[] = {
        {"imap", "'imap','offline',NULL,3,30,NULL", "3|offline|30|3"},
        {"unknown_kind", "'exotic','connected','left over',0,NULL,NULL", "3|connected|all|0"},
        {"graph", "'graph','auth_required',NULL,0,0,NULL", "2|auth_required|0|0"},
        {"error_without_detail", "'local','error',NULL,0,65535,NULL", "7|error:|65535|0"},
        {"error_with_detail", "'pop3','error','boom',0,NULL,NULL", "5|error:boom|all|0"},
        {"unknown_status", "'gmail','',NULL,0,NULL,NULL", "6|offline|all|0"},
        {"window_too_large", "'imap','offline',NULL,0,65536,NULL",
         "Sql(Integer 65536 out of range at index 6)"},
        {"window_negative", "'imap','offline',NULL,0,-1,NULL", "Sql(Integer -1 out of range at index 6)"},
        {"order_too_large", "'imap','offline',NULL,2147483648,NULL,NULL",
         "Sql(Integer 2147483648 out of range at index 5)"},
        {"empty_capabilities", "'imap','offline',NULL,0,NULL,''", "conversion"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The fixed columns come first so that a case can supply the last six values as one
        // string, in the order given at the columns field. The old row is deleted first because
        // each case uses id 1.
        exec(
            "DELETE FROM accounts; INSERT INTO "
            "accounts(id,display_name,email,colour,settings_json,created_at,kind,"
            "status,status_detail,sort_order,sync_window_days,capabilities_json) "
            "VALUES(1,'d','e','c','{}',0," +
            c.columns + ")");
        auto listed = account_rows::list_accounts(store_);
        std::string got;
        if (!listed) {
            got = listed.error().diagnostic();
            // Here only the kind of the error is compared. If the kind is another one, got keeps
            // the full diagnostic, and the failed comparison shows it.
            if (c.want == "conversion") {
                ASSERT_TRUE(listed.error().is<StoreError::Sql>());
                got = listed.error().get_if<StoreError::Sql>()->error.kind == sqlite::ErrorKind::conversion
                          ? "conversion"
                          : got;
            }
        } else {
            ASSERT_EQ(listed->size(), 1u);
            const auto& a = listed->front();
            std::string status = account_rows::status_text(a.status).status.data();
            if (const auto* e = std::get_if<AccountStatus::Error>(&a.status.value()))
                status += ":" + e->detail;
            // The kind is printed as its enum number, so renumbering AccountKind changes the
            // expected texts. No day count prints as "all", which keeps a NULL window apart from a
            // window of 0 days, as in the graph row.
            got = std::to_string(static_cast<int>(a.kind)) + "|" + status + "|" +
                  (a.sync_window.days() ? std::to_string(*a.sync_window.days()) : "all") + "|" +
                  std::to_string(a.order);
        }
        // Column indexes are positions in "SELECT *" of the current schema.
        EXPECT_EQ(got, c.want);
    }
}

TEST_F(AccountRows, ListingOrderRemovalMarkersAndIdentities) {
    // Account 5 shares the lowest sort_order and has an identity of its own, so it would stand out
    // in the listing if its removal marker were ignored.
    exec(
        "INSERT INTO accounts(id,kind,display_name,email,colour,sort_order,settings_json,created_at) VALUES"
        "(1,'local','L','','',0,'{}',0),(2,'imap','B','b','c',5,'{}',0),(3,'imap','C','c','c',1,'{}',0),"
        "(4,'imap','D','d','c',1,'{}',0),(5,'imap','E','e','c',0,'{}',0);"
        "INSERT INTO settings VALUES('internal.account_removal.5','true');"
        "INSERT INTO identities(id,account_id,name,email,is_default) VALUES"
        "(1,3,'x','x1',0),(2,3,'y','y1',1),(3,3,'z','z1',0),(4,5,'gone','g',1)");
    auto listed = account_rows::list_accounts(store_);
    ASSERT_TRUE(listed) << listed.error().diagnostic();
    std::string order;
    for (const auto& a : *listed) {
        order += a.id.to_string() + ":";
        for (const auto& i : a.identities)
            order += i.email + ",";
        order += " ";
    }
    // Accounts 3 and 4 tie at sort_order 1 and follow by id, then comes 2 with 5. The local
    // account is last in spite of its sort_order 0. Within account 3 the default identity y1 comes
    // first and the others follow by id.
    EXPECT_EQ(order, "3:y1,x1,z1, 4: 2: 1: ");
    // Looking up one account applies the marker as well, and the answer is the same not-found
    // error as for an id without a row.
    auto removing = account_rows::listed_account(store_, testing::id(5));
    ASSERT_FALSE(removing);
    EXPECT_EQ(removing.error(), StoreError::not_found());
}

TEST_F(AccountRows, NonPositiveIdFailsTheListing) {
    exec(
        "INSERT INTO accounts(id,kind,display_name,email,colour,settings_json,created_at) VALUES"
        "(0,'imap','a','a','a','{}',0),(2,'imap','b','b','b','{}',0)");
    // Account 2 is intact, but the id 0 beside it fails the whole listing, so damage is reported
    // and not skipped.
    auto listed = account_rows::list_accounts(store_);
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().get_if<StoreError::Sql>()->error.kind, sqlite::ErrorKind::integer_out_of_range);
}

// Identity rows as the schema allows them: a name may be missing, and an identity of a non-positive
// account id is damage that must not vanish silently.
TEST_F(AccountRows, IdentityRowsTable) {
    exec(
        "INSERT INTO accounts(id,kind,display_name,email,colour,settings_json,created_at) VALUES"
        "(1,'imap','a','a','a','{}',0)");
    const struct {
        const char* name;
        std::string identities;  // rows of identities(id,account_id,name,email,is_default)
        std::string want;        // name<email> of account 1's identities, or the listing's error
    } cases[] = {
        {"default_first_then_by_id", "(3,1,'A','a@x',0),(7,1,'B','b@x',1),(2,1,'C','c@x',0)",
         "B<b@x> C<c@x> A<a@x> "},
        {"name_missing", "(1,1,NULL,'n@x',1)", "<n@x> "},
        {"account_zero", "(1,1,'A','a@x',1),(2,0,'Z','z@x',0)", "Sql(Integer 0 out of range at index 1)"},
    };
    // Needed for the account_zero case: no accounts row has id 0, so with foreign keys enforced
    // the insert itself would fail before the listing could be tested.
    exec("PRAGMA foreign_keys=OFF");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        exec("DELETE FROM identities; INSERT INTO identities(id,account_id,name,email,is_default) VALUES" +
             c.identities);
        auto listed = account_rows::list_accounts(store_);
        std::string got;
        if (!listed) {
            got = listed.error().diagnostic();
        } else {
            // Account 1 is the only account here, so front() is the one meant. A missing name
            // reads as empty text and gives "<n@x> ".
            for (const auto& i : listed->front().identities)
                got += i.name + "<" + i.email + "> ";
        }
        EXPECT_EQ(got, c.want);
    }
    exec("PRAGMA foreign_keys=ON");
}

}  // namespace
}  // namespace quorvane::store
