// Google Contacts against the scripted People API: the one address book, synchronisation by whole
// listing, retry-safe creates with their reservations, and changes conditional on the etag.

#include "calendar_fixture.hpp"

#include "quorvane/google/contact_convert.hpp"

#include <quorvane/text/sha256.hpp>
#include <quorvane/vcard/card.hpp>

#include <gtest/gtest.h>

namespace quorvane::google {
namespace {

using json::Value;
using quorvane::testing::GooglePeopleScript;

std::string contact_card(const std::string& uid, const std::string& name) {
    return "BEGIN:VCARD\r\nVERSION:4.0\r\nUID:" + uid + "\r\nFN:" + name + "\r\nEMAIL;TYPE=work:" + uid +
           "\r\nBDAY:19800101\r\nEND:VCARD\r\n";
}

class GoogleContactsTest : public testing::GoogleCalendarTest {
  protected:
    void people_script(const std::function<void(GooglePeopleScript&)>& change) {
        server_->script([&](quorvane::testing::GmailScript& s) { change(s.people); });
    }
    GooglePeopleScript people_state() {
        GooglePeopleScript copy;
        people_script([&](GooglePeopleScript& s) { copy = s; });
        return copy;
    }
    contracts::RemoteRef book() const { return calendar_ref("contacts"); }
    contracts::Async<contracts::ContactChanges> sync_book(contracts::RemoteRef address_book,
                                                          std::optional<std::string> cursor) {
        co_return co_await provider_->sync_addressbook(std::move(address_book), std::move(cursor));
    }
    contracts::Async<contracts::ImportOutcome> import_card(std::string text, std::string uid) {
        co_return co_await provider_->import_vcard(book(), std::move(text), std::move(uid));
    }
    contracts::Async<contracts::RemoteRef> upsert_card(std::string text,
                                                       std::optional<contracts::RemoteRef> existing) {
        co_return co_await provider_->upsert_contact(book(), std::move(text), std::move(existing));
    }
    contracts::Async<void> delete_person(contracts::RemoteRef person) {
        co_return co_await provider_->delete_contact(std::move(person));
    }
    contracts::Async<std::string> fetch_card(contracts::RemoteRef person) {
        co_return co_await provider_->fetch_vcard(std::move(person));
    }
    std::string etag_of(const std::string& name) {
        return *people_state().person(name)->find("etag")->as_string();
    }
};

TEST_F(GoogleContactsTest, TheAddressBookIsSynchronisedWholeWithItsRemovals) {
    const auto books = run(provider_->list_addressbooks());
    ASSERT_TRUE(books);
    ASSERT_EQ(books->size(), 1u);
    EXPECT_EQ((*books)[0].remote.remote_id, "contacts");
    EXPECT_EQ((*books)[0].name, "Google Contacts");
    EXPECT_TRUE((*books)[0].is_default && (*books)[0].can_write && !(*books)[0].is_directory);

    std::string native, nameless, ours;
    people_script([&](GooglePeopleScript& s) {
        native = s.add_person(parsed(R"j({"names":[{"givenName":"Bob","familyName":"Ray"}],
            "emailAddresses":[{"value":"bob@example.org","type":"home"}]})j"));
        nameless = s.add_person(parsed(R"j({"phoneNumbers":[{"value":"+1 555 0100"}]})j"));
        s.page_size = 2;
    });
    const auto imported = run(import_card(contact_card("ann@example.org", "Ann"), "ann@example.org"));
    ASSERT_TRUE(imported) << imported.error().message();
    ours = imported->target.remote_id;

    const auto first = run(sync_book(book(), std::nullopt));
    ASSERT_TRUE(first) << first.error().message();
    ASSERT_EQ(first->created.size(), 3u);
    EXPECT_EQ(first->created[0].uid, native + "@google");
    EXPECT_EQ(first->created[1].uid, nameless + "@google");
    EXPECT_EQ(vcard::parse(first->created[1].vcard)->display_name, "+1 555 0100");
    EXPECT_EQ(first->created[2].uid, "ann@example.org");
    EXPECT_TRUE(vcard::same_card(contact_card("ann@example.org", "Ann"), first->created[2].vcard))
        << first->created[2].vcard;
    EXPECT_TRUE(first->updated.empty());

    const auto removed =
        run(delete_person(contracts::RemoteRef{testing::gmail_account, native, etag_of(native)}));
    ASSERT_TRUE(removed) << removed.error().message();
    const auto again = run(delete_person(contracts::RemoteRef{testing::gmail_account, native, std::nullopt}));
    EXPECT_TRUE(again) << again.error().message();
    const auto second = run(sync_book(book(), first->checkpoint));
    ASSERT_TRUE(second) << second.error().message();
    EXPECT_EQ(second->created.size(), 2u);
    EXPECT_EQ(second->removed, std::vector<std::string>{native});

    const auto other = run(sync_book(calendar_ref("other"), std::nullopt));
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().message(), "Item not found");
    const auto bad = run(fetch_card(calendar_ref("contacts/c1")));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "Invalid data or provider response: Invalid Google contact identifier");
    const auto directory = run(provider_->directory_search("ann", 5));
    ASSERT_FALSE(directory);
    EXPECT_EQ(directory.error().message(), "Not supported: Google organisation directory access");
}

TEST_F(GoogleContactsTest, CreatesAreMadeOnceAndReservationsExpire) {
    auto clock = use_manual_clock();
    const std::string text = contact_card("once@example.org", "Once");
    const auto first = run(import_card(text, "once@example.org"));
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_FALSE(first->already_present());
    const auto second = run(import_card(text, "once@example.org"));
    ASSERT_TRUE(second) << second.error().message();
    EXPECT_TRUE(second->already_present());
    EXPECT_EQ(second->target.remote_id, first->target.remote_id);
    EXPECT_EQ(people_state().creates, 1u);
    const auto mismatch = run(import_card(text, "other@example.org"));
    ASSERT_FALSE(mismatch);
    EXPECT_EQ(mismatch.error().message(), "Invalid data or provider response: Contact UID mismatch");

    // A create that never reached Google left its reservation behind.
    {
        std::lock_guard lock(state_->mutex);
        state_->records.insert_or_assign(
            "contact-import:" + text::to_hex_lower(text::sha256("lost@example.org")),
            parsed(R"j({"pending":true,"reserved_at":1700000000})j"));
    }
    const std::string lost = contact_card("lost@example.org", "Lost");
    const auto early = run(import_card(lost, "lost@example.org"));
    ASSERT_FALSE(early);
    EXPECT_EQ(early.error().message(), "Item changed or conflicts with existing data");
    EXPECT_EQ(people_state().creates, 1u);
    clock->advance(std::chrono::minutes(15));
    const auto retried = run(import_card(lost, "lost@example.org"));
    ASSERT_TRUE(retried) << retried.error().message();
    EXPECT_FALSE(retried->already_present());
    EXPECT_EQ(people_state().creates, 2u);

    // One that reached Google, whose answer never came back: the person carries the UID in its client
    // data, and the retry finds it before and after the reservation expires.
    const std::string arrived = contact_card("arrived@example.org", "Arrived");
    const auto body = contacts::contact_body(arrived, std::nullopt);
    ASSERT_TRUE(body) << body.error().message();
    std::string name;
    people_script([&](GooglePeopleScript& s) { name = s.add_person(*body); });
    {
        std::lock_guard lock(state_->mutex);
        state_->records.insert_or_assign(
            "contact-import:" + text::to_hex_lower(text::sha256("arrived@example.org")),
            parsed(R"j({"pending":true,"reserved_at":1700000900})j"));
    }
    for (const auto wait : {std::chrono::minutes(0), std::chrono::minutes(30)}) {
        clock->advance(wait);
        const auto found = run(import_card(arrived, "arrived@example.org"));
        ASSERT_TRUE(found) << found.error().message();
        EXPECT_TRUE(found->already_present());
        EXPECT_EQ(found->target.remote_id, name);
    }
    EXPECT_EQ(people_state().creates, 2u);
}

TEST_F(GoogleContactsTest, ChangesAreConditionalOnTheEtag) {
    const auto created = run(import_card(contact_card("ann@example.org", "Ann"), "ann@example.org"));
    ASSERT_TRUE(created) << created.error().message();
    const std::string name = created->target.remote_id;
    const std::string etag = etag_of(name);
    const auto updated = run(upsert_card(contact_card("ann@example.org", "Ann Lee"),
                                         contracts::RemoteRef{testing::gmail_account, name, etag}));
    ASSERT_TRUE(updated) << updated.error().message();
    EXPECT_EQ(people_state().updates, 1u);
    const auto fetched = run(fetch_card(*updated));
    ASSERT_TRUE(fetched) << fetched.error().message();
    EXPECT_EQ(vcard::parse(*fetched)->display_name, "Ann Lee");
    EXPECT_NE(fetched->find("BDAY:19800101"), std::string::npos) << *fetched;

    const std::vector<std::pair<std::string, std::optional<std::string>>> stale{{"stale", etag},
                                                                                {"none", std::nullopt}};
    for (const auto& [label, rev] : stale) {
        SCOPED_TRACE(label);
        const auto refused = run(upsert_card(contact_card("ann@example.org", "Ann X"),
                                             contracts::RemoteRef{testing::gmail_account, name, rev}));
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().message(), "Item changed or conflicts with existing data");
        const auto kept = run(delete_person(contracts::RemoteRef{testing::gmail_account, name, rev}));
        ASSERT_FALSE(kept);
        EXPECT_EQ(kept.error().message(), "Item changed or conflicts with existing data");
    }
    EXPECT_EQ(people_state().updates, 1u);
    EXPECT_NE(people_state().person(name), nullptr);
}

}  // namespace
}  // namespace quorvane::google
