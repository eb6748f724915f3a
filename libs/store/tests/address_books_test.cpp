#include <quorvane/store/address_books.hpp>

#include <gtest/gtest.h>

#include "statements_fixture.hpp"

namespace quorvane::store::records::address_books_test {
namespace {

using store::testing::id;
using store::testing::ProfileStore;

TEST(AddressBooks, ListedInAscendingIdWithTheAccountAskedFor) {
    ProfileStore profile;
    profile.add_account(1, "imap");
    profile.add_account(2, "imap");
    profile.exec(
        "INSERT INTO "
        "addressbooks(id,account_id,name,remote_id,remote_rev,sync_token,is_default,can_write,kind) "
        "VALUES(9,1,'Nine','r9','v9',NULL,0,1,'personal'),(4,1,'Four','r4',NULL,'tok',1,0,'directory'),"
        "(7,1,'Seven','r7',NULL,NULL,2,1,'personal'),(5,2,'Other','r5',NULL,NULL,0,1,'personal')");
    auto books = addressbooks(profile.store(), id(1));
    ASSERT_TRUE(books) << books.error().diagnostic();
    EXPECT_EQ(
        *books,
        (std::vector<AddressBookRecord>{
            {id(4), id(1), "Four", "r4", std::nullopt, "tok", true, false, AddressBookKind::directory},
            {id(7), id(1), "Seven", "r7", std::nullopt, std::nullopt, true, true, AddressBookKind::personal},
            {id(9), id(1), "Nine", "r9", "v9", std::nullopt, false, true, AddressBookKind::personal},
        }));
}

TEST(AddressBooks, EmptyForAnAccountWithoutBooksOrWithoutRow) {
    ProfileStore profile;
    profile.add_account(1, "imap");
    for (const std::int64_t account : {1, 99}) {
        SCOPED_TRACE(account);
        auto books = addressbooks(profile.store(), id(account));
        ASSERT_TRUE(books);
        EXPECT_TRUE(books->empty());
    }
}

TEST(AddressBooks, OneUnreadableRowFailsTheListing) {
    const struct {
        const char* name;
        const char* update;
        const char* want;
    } cases[] = {
        {"NULL server id", "UPDATE addressbooks SET remote_id=NULL WHERE id=8",
         "Sql(Invalid column type Null at index: 3, name: remote_id)"},
        {"id below 1", "UPDATE addressbooks SET id=0 WHERE id=8", "Sql(Integer 0 out of range at index 0)"},
        {"text flag", "UPDATE addressbooks SET can_write='yes' WHERE id=8",
         "Sql(Invalid column type Text at index: 7, name: can_write)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ProfileStore profile;
        profile.add_account(1, "imap");
        profile.exec(
            "INSERT INTO addressbooks(id,account_id,name,remote_id) "
            "VALUES(3,1,'Good','r3'),(8,1,'Bad','r8')");
        profile.exec(c.update);
        auto books = addressbooks(profile.store(), id(1));
        ASSERT_FALSE(books);
        EXPECT_EQ(books.error().diagnostic(), c.want);
    }
}

}  // namespace
}  // namespace quorvane::store::records::address_books_test
