#include "quorvane/sync/collaboration.hpp"

#include "sync_fixture.hpp"

#include "quorvane/store/address_books.hpp"
#include "quorvane/store/calendars.hpp"
#include "quorvane/store/collections.hpp"
#include "quorvane/store/outbound_lease.hpp"
#include "quorvane/testing/sqlite_rows.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace quorvane::sync::collaboration {
namespace {

using contracts::ProviderError;
using quorvane::testing::Scripted;

std::string card(std::string_view uid, std::string_view name) {
    return fmt::format(
        "BEGIN:VCARD\r\nVERSION:4.0\r\nUID:{}\r\nFN:{}\r\nEMAIL;TYPE=work:{}@example.test\r\nEND:VCARD\r\n",
        uid, name, uid);
}

std::string todo(std::string_view uid, std::string_view summary) {
    return fmt::format(
        "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//quorvane//sync test//EN\r\nBEGIN:VTODO\r\nUID:{}\r\n"
        "DTSTAMP:20260101T000000Z\r\nDUE;VALUE=DATE:20260306\r\nSUMMARY:{}\r\nEND:VTODO\r\nEND:VCALENDAR\r\n",
        uid, summary);
}

class CollaborationSync : public testing::SyncFixture {
  protected:
    CollaborationSync() {
        contracts::CapabilitySet capabilities;
        capabilities.contacts = true;
        capabilities.tasks = true;
        remake_provider(capabilities);
    }

    std::expected<void, SyncError> contacts() { return runtime_.block_on(refresh_contacts(context())); }
    std::expected<void, SyncError> tasks() { return runtime_.block_on(refresh_tasks(context())); }

    std::optional<store::records::AddressBookRecord> book(std::string_view remote_id) {
        auto books = store::records::addressbooks(store_, account_);
        EXPECT_TRUE(books) << books.error().diagnostic();
        for (auto& b : books.value_or(std::vector<store::records::AddressBookRecord>{}))
            if (b.remote_id == remote_id) return b;
        return std::nullopt;
    }
    // "uid:name" of the book's stored contacts, sorted.
    std::vector<std::string> contacts_of(std::string_view remote_id) {
        const auto found = book(remote_id);
        if (!found) return {};
        auto stored = store::collections::contacts(store_, found->id, 0, 500);
        EXPECT_TRUE(stored) << stored.error().diagnostic();
        std::vector<std::string> out;
        for (const auto& c : stored.value_or(std::vector<store::collections::Contact>{}))
            out.push_back(c.uid + ":" + c.display_name.value_or(""));
        std::ranges::sort(out);
        return out;
    }
    std::string query(std::string_view sql) {
        auto connection = store_.read_connection();
        EXPECT_TRUE(connection);
        return quorvane::testing::sqlite_rows(**connection, sql);
    }
    std::size_t calls_of(std::string_view operation) const {
        const auto calls = provider_->calls();
        return static_cast<std::size_t>(std::ranges::count_if(
            calls, [&](const std::string& call) { return call.starts_with(std::string(operation) + "("); }));
    }
};

TEST(CollaborationReaders, ACardAndATaskBecomeTheirRowsFields) {
    const auto contact = read_contact(card("u1", "Anna de Vries"));
    ASSERT_TRUE(contact) << contact.error().message();
    EXPECT_EQ(contact->uid, "u1");
    EXPECT_EQ(contact->display_name, "Anna de Vries");
    EXPECT_EQ(contact->emails, (std::vector<store::records::Labelled>{{"work", "u1@example.test"}}));
    EXPECT_EQ(contact->org, std::nullopt);

    const auto task = read_task(todo("t1", "Belasting"));
    ASSERT_TRUE(task) << task.error().message();
    EXPECT_EQ(task->uid, "t1");
    EXPECT_EQ(task->title, "Belasting");
    EXPECT_EQ(task->due, (store::records::TaskDate{store::records::TaskDate::Date{"2026-03-06"}}));
    EXPECT_FALSE(read_task("BEGIN:VCALENDAR\r\nEND:VCALENDAR\r\n"));
}

TEST_F(CollaborationSync, ServerContactsArriveAndTheTokenAdvancesWithThem) {
    provider_->add_address_book("friends", "Vrienden");
    provider_->add_contact("friends", "c1", card("u1", "Anna"));
    ASSERT_TRUE(contacts());
    EXPECT_EQ(contacts_of("friends"), std::vector<std::string>{"u1:Anna"});
    const auto first = book("friends")->sync_token;
    ASSERT_TRUE(first);

    provider_->add_contact("friends", "c2", card("u2", "Bram"));
    ASSERT_TRUE(provider_->remove("c1"));
    ASSERT_TRUE(contacts());
    EXPECT_EQ(contacts_of("friends"), std::vector<std::string>{"u2:Bram"});
    EXPECT_NE(book("friends")->sync_token, first);
}

TEST_F(CollaborationSync, AStaleTokenIsDroppedOnceAndTheListingIsComplete) {
    provider_->add_address_book("friends", "Vrienden");
    provider_->add_contact("friends", "c1", card("u1", "Anna"));
    ASSERT_TRUE(contacts());
    provider_->script("sync_addressbook", Scripted::error(ProviderError::conflict()));
    provider_->clear_calls();
    ASSERT_TRUE(contacts());
    EXPECT_EQ(calls_of("sync_addressbook"), 2u);
    EXPECT_EQ(contacts_of("friends"), std::vector<std::string>{"u1:Anna"});

    // A Conflict to the listing without token fails the phase.
    provider_->script("sync_addressbook", Scripted::error(ProviderError::conflict()));
    provider_->script("sync_addressbook", Scripted::error(ProviderError::conflict()));
    const auto failed = contacts();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), SyncError(ProviderError::conflict()));
}

// A contact the provider could not read fails the listing: the others are not taken without it.
TEST_F(CollaborationSync, AContactTheProviderRefusedFailsTheListing) {
    provider_->add_address_book("friends", "Vrienden");
    provider_->add_contact("friends", "c1", card("u1", "Anna"));
    contracts::ContactChanges listed{
        .created = {{.remote = provider_->ref("c1"), .uid = "u1", .vcard = card("u1", "Anna")}},
        .updated = {},
        .removed = {},
        .checkpoint = "t",
        .refused = {{.remote = provider_->ref("c2"),
                     .error = ProviderError::invalid("Contact formatted name is required")}}};
    provider_->script("sync_addressbook", Scripted::value(listed));
    const auto failed = contacts();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), SyncError(ProviderError::invalid("Contact formatted name is required")));
    EXPECT_EQ(contacts_of("friends"), std::vector<std::string>{});
}

TEST_F(CollaborationSync, AFailureOnTheThirdBookLeavesEveryBookAsItWas) {
    for (const auto* id : {"a", "b", "c", "d", "e"}) {
        provider_->add_address_book(id, id);
        provider_->add_contact(id, std::string("c-") + id, card(std::string("u-") + id, id));
    }
    provider_->script("sync_addressbook", Scripted::fall_through());
    provider_->script("sync_addressbook", Scripted::fall_through());
    provider_->script("sync_addressbook", Scripted::error(ProviderError::network("down")));
    const auto failed = contacts();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), SyncError(ProviderError::network("down")));
    EXPECT_EQ(calls_of("sync_addressbook"), 3u);
    EXPECT_EQ(query("SELECT count(*) FROM contacts"), "0");
    EXPECT_EQ(book("a"), std::nullopt);
}

TEST_F(CollaborationSync, AnUnreadableCardKeepsEveryTokenAndItem) {
    provider_->add_address_book("friends", "Vrienden");
    provider_->add_contact("friends", "c1", card("u1", "Anna"));
    ASSERT_TRUE(contacts());
    const auto token = book("friends")->sync_token;
    provider_->add_contact("friends", "c2", "BEGIN:VCARD\r\nVERSION:4.0\r\nUID:u2\r\nFN:\r\nEND:VCARD\r\n");
    const auto failed = contacts();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(),
              "Local synchronization data needs attention: Cannot parse remote vCard");
    EXPECT_EQ(book("friends")->sync_token, token);
    EXPECT_EQ(contacts_of("friends"), std::vector<std::string>{"u1:Anna"});
}

TEST_F(CollaborationSync, ALeaseHeldElsewhereIsBusyBeforeTheServerIsAsked) {
    provider_->add_address_book("friends", "Vrienden");
    auto lease = store::outbound::try_outbound_lease(store_, account_);
    ASSERT_TRUE(lease);
    const auto failed = contacts();
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().is_store_busy());
    EXPECT_EQ(calls_of("list_addressbooks"), 0u);
}

TEST_F(CollaborationSync, TheCardsUidIsKeptNotTheOneTheServerReported) {
    provider_->add_address_book("friends", "Vrienden");
    contracts::ContactChanges listing;
    listing.created.push_back(
        {.remote = {.account_id = account_, .remote_id = "friends/c1", .remote_rev = "r1"},
         .uid = "server-uid",
         .vcard = card("card-uid", "Anna")});
    listing.checkpoint = "t1";
    provider_->script("sync_addressbook", Scripted::value(listing));
    ASSERT_TRUE(contacts());
    EXPECT_EQ(contacts_of("friends"), std::vector<std::string>{"card-uid:Anna"});
}

TEST_F(CollaborationSync, TasksArriveAndOtherAccountsListsAreNoTokenSource) {
    provider_->add_task_list("todo", "Taken");
    provider_->add_task("todo", "t1", todo("t1", "Belasting"));
    ASSERT_TRUE(tasks());
    EXPECT_EQ(query("SELECT uid, title FROM tasks ORDER BY uid"), "t1|Belasting");
    const auto token =
        query(fmt::format("SELECT sync_token FROM task_lists WHERE account_id={}", account_.value()));
    // A second account with a list of the same remote id and another token.
    const auto other = add_account(contracts::AccountKind::Vantrel);
    {
        auto connection = store_.write_connection();
        ASSERT_TRUE(connection);
        ASSERT_TRUE((*connection)
                        ->execute_batch(
                            fmt::format("INSERT INTO task_lists (account_id, remote_id, name, colour, "
                                        "can_write, sync_token) VALUES ({}, 'todo', 'x', '', 1, 'foreign')",
                                        other.value())));
    }
    provider_->clear_calls();
    ASSERT_TRUE(tasks());
    const auto calls = provider_->calls();
    EXPECT_EQ(std::ranges::count_if(calls, [](const std::string& c) { return c.find("foreign") != c.npos; }),
              0);
    EXPECT_EQ(std::ranges::count_if(calls, [&](const std::string& c) { return c.find(token) != c.npos; }), 1);
}

TEST_F(CollaborationSync, NoListedBookMakesTheStoredOnesReadOnly) {
    provider_->add_address_book("friends", "Vrienden");
    ASSERT_TRUE(contacts());
    EXPECT_TRUE(book("friends")->can_write);
    provider_->script("list_addressbooks", Scripted::value(std::vector<contracts::RemoteAddressBook>{}));
    ASSERT_TRUE(contacts());
    EXPECT_FALSE(book("friends")->can_write);
}

}  // namespace
}  // namespace quorvane::sync::collaboration
