// The calendar, contact and task branch of the outbound replay, against a real store and the fake
// provider of the test support: each kind reaches the view of its kind and is settled with the
// server's answer, a conflict fails the row with the notice and keeps the local text, and every other
// failure leaves the row in flight for the next pass.

#include <quorvane/sync/outbound.hpp>

#include <quorvane/testing/fake_provider.hpp>

#include "collaboration_edits.hpp"
#include "replay_fixture.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

namespace quorvane::sync {
namespace {

using contracts::AccountKind;
using contracts::ProviderError;
using contracts::RemoteRef;
using quorvane::testing::FakeProvider;
using quorvane::testing::Scripted;
using testing::CollaborationEdits;
using testing::describe;
using testing::item_text;
using testing::ItemFamily;
using testing::local;
using testing::ReplayProfile;

const std::string conflict_notice = "notice: " + std::string(outbound::collaboration_conflict);
constexpr std::string_view conflict_row = "failed|1|Collaboration revision conflict; local content retained";

// Each family's collection (its server id, on the fake and in the profile) and item table.
struct FamilyNames {
    std::string collection;
    std::string table;
};

FamilyNames names_of(ItemFamily family) {
    switch (family) {
        case ItemFamily::Event:
            return {"cal", "events"};
        case ItemFamily::Contact:
            return {"/book/", "contacts"};
        case ItemFamily::Task:
            break;
    }
    return {"/tasks/", "tasks"};
}

std::string collection_of(ItemFamily family) {
    return names_of(family).collection;
}

// Account 1 with a calendar, an address book and a task list, on a fake server of its kind that holds
// the same three collections, each with one item the profile holds too.
class CollaborationReplay : public ::testing::Test {
  protected:
    void open(AccountKind kind = AccountKind::Vantrel) {
        profile_.emplace(kind);
        profile_->exec(
            "INSERT INTO calendars(id,account_id,name,colour,remote_id,can_write) "
            "VALUES(21,1,'Work','#222222','cal',1);"
            "INSERT INTO addressbooks(id,account_id,name,remote_id) VALUES(22,1,'Contacts','/book/');"
            "INSERT INTO task_lists(id,account_id,remote_id,name,can_write) "
            "VALUES(23,1,'/tasks/','Tasks',1);");
        fake_ = testing::fake_mail_server(kind);
        fake_->add_calendar("cal", "Work");
        fake_->add_address_book("/book/", "Contacts");
        fake_->add_task_list("/tasks/", "Tasks");
        edits_.emplace(profile_->store(), local(1));
        for (const auto family : {ItemFamily::Event, ItemFamily::Contact, ItemFamily::Task}) {
            const auto text = item_text(family, "anna", "Anna");
            const auto remote = server_add(family, collection_of(family) + "anna", text);
            items_[static_cast<int>(family)] =
                edits_->stored(family, collection_of(family), remote, "anna", "Anna", text);
        }
        fake_->clear_calls();
    }

    RemoteRef server_add(ItemFamily family, std::string id, std::string text) {
        switch (family) {
            case ItemFamily::Event:
                return fake_->add_event("cal", std::move(id), std::move(text));
            case ItemFamily::Contact:
                return fake_->add_contact("/book/", std::move(id), std::move(text));
            case ItemFamily::Task:
                break;
        }
        return fake_->add_task("/tasks/", std::move(id), std::move(text));
    }

    // The profile's copy of the server item "anna" of the family.
    [[nodiscard]] std::int64_t anna(ItemFamily family) const { return items_[static_cast<int>(family)]; }

    std::string replay() { return describe(profile_->replay(runtime_, fake_)); }

    std::string item_row(ItemFamily family, std::int64_t item) {
        return profile_->query("SELECT remote_id,remote_rev FROM " + names_of(family).table +
                               " WHERE id=" + std::to_string(item));
    }

    rt::Runtime runtime_{2, 1};
    std::optional<ReplayProfile> profile_;
    std::shared_ptr<FakeProvider> fake_;
    std::optional<CollaborationEdits> edits_;
    std::int64_t items_[3] = {};
};

// Each edit reaches the write or delete of its own view, with the scheduling flag for events only, and
// is settled with what the server answered: a write keeps the reference the server returned, a deletion
// removes the local item.
TEST_F(CollaborationReplay, EachEditReachesTheViewOfItsKindAndIsSettledWithTheServersAnswer) {
    enum class Edit { Create, Change, Remove };
    const struct {
        ItemFamily family;
        Edit edit;
        bool scheduling;
        std::string call;        // "%": the text's size; "$": the server copy the item came from
        std::string item_after;  // the local item's server id and revision; empty: the item is gone
    } cases[] = {
        {ItemFamily::Event, Edit::Create, false, "upsert_event(1:cal, <% bytes>, none, false)", "ev-new|r9"},
        {ItemFamily::Event, Edit::Change, true, "upsert_event(1:cal, <% bytes>, $, true)", "calanna|r9"},
        {ItemFamily::Event, Edit::Remove, true, "delete_event($, true)", ""},
        {ItemFamily::Contact, Edit::Create, false, "upsert_contact(1:/book/, <% bytes>, none)",
         "/book/new|r9"},
        {ItemFamily::Contact, Edit::Change, false, "upsert_contact(1:/book/, <% bytes>, $)", "/book/anna|r9"},
        {ItemFamily::Contact, Edit::Remove, false, "delete_contact($)", ""},
        {ItemFamily::Task, Edit::Create, false, "upsert_task(1:/tasks/, <% bytes>, none)", "/tasks/new|r9"},
        {ItemFamily::Task, Edit::Change, false, "upsert_task(1:/tasks/, <% bytes>, $)", "/tasks/anna|r9"},
        {ItemFamily::Task, Edit::Remove, false, "delete_task($)", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(names_of(c.family).table + " " + c.call);
        open();
        const auto family = c.family;
        const auto text = item_text(family, c.edit == Edit::Create ? "bram" : "anna", "Changed");
        std::int64_t item = anna(family);
        const auto server_copy =
            "1:" + profile_->query("SELECT remote_id||'@'||remote_rev FROM " + names_of(family).table +
                                   " WHERE id=" + std::to_string(item));
        const std::string written = c.item_after.substr(0, c.item_after.find('|'));
        const std::string write = family == ItemFamily::Event     ? "upsert_event"
                                  : family == ItemFamily::Contact ? "upsert_contact"
                                                                  : "upsert_task";
        switch (c.edit) {
            case Edit::Create:
                item = edits_->create(family, collection_of(family), "bram", "Changed", text);
                fake_->script(write, Scripted::value(RemoteRef{local(1), written, "r9"}));
                break;
            case Edit::Change:
                edits_->change(family, item, "Changed", text, c.scheduling);
                fake_->script(write, Scripted::value(RemoteRef{local(1), written, "r9"}));
                break;
            case Edit::Remove:
                edits_->remove(family, item, c.scheduling);
                break;
        }
        EXPECT_EQ(replay(), "ok 1");
        auto call = c.call;
        if (const auto size = call.find('%'); size != std::string::npos)
            call.replace(size, 1, std::to_string(text.size()));
        if (const auto copy = call.find('$'); copy != std::string::npos) call.replace(copy, 1, server_copy);
        EXPECT_EQ(fake_->calls(), std::vector<std::string>{call});
        EXPECT_EQ(profile_->query("SELECT state,attempts,last_error FROM local_ops"), "done|1|NULL");
        EXPECT_EQ(item_row(family, item), c.item_after);
        if (c.edit == Edit::Remove) {
            EXPECT_FALSE(fake_->item(collection_of(family) + "anna"));
        }
    }
}

// What each failure leaves behind, and what the next pass does with it: a conflict (from the server,
// or a deletion of an item that never reached it) fails the row for good with the notice and keeps the
// local text; any other failure leaves the row in flight and the next pass asks the server again.
TEST_F(CollaborationReplay, AFailureSettlesTheRowOnlyWhenTheServerReportedAConflict) {
    const struct {
        std::string name;
        bool never_on_server;                // the change deletes an item the server never had
        std::optional<ProviderError> error;  // the server's answer to the first attempt
        std::optional<RemoteRef> receipt;    // or the reference it answers
        std::string first;
        std::string row_after_first;
        std::string second;  // the next pass, the server answering as it holds the item
        std::string row_after_second;
    } cases[] = {
        {"server conflict", false, ProviderError::conflict(), std::nullopt, conflict_notice,
         std::string(conflict_row), "ok 0", std::string(conflict_row)},
        {"deletion without server copy", true, std::nullopt, std::nullopt, conflict_notice,
         std::string(conflict_row), "ok 0", std::string(conflict_row)},
        {"network failure", false, ProviderError::network("connection reset"), std::nullopt,
         "provider: " + ProviderError::network("connection reset").message(), "inflight|1|NULL", "ok 1",
         "done|2|NULL"},
        {"collection gone", false, ProviderError::not_found(), std::nullopt,
         "provider: " + ProviderError::not_found().message(), "inflight|1|NULL", "ok 1", "done|2|NULL"},
        {"receipt naming another item", false, std::nullopt, RemoteRef{local(1), "/book/other", "r9"},
         "store: Invalid collaboration receipt", "inflight|1|NULL", "ok 1", "done|2|NULL"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        open();
        const auto local_text = item_text(ItemFamily::Contact, "anna", "Anna Local");
        std::int64_t item = anna(ItemFamily::Contact);
        if (c.never_on_server) {
            item = edits_->create(ItemFamily::Contact, "/book/", "bram", "Bram",
                                  item_text(ItemFamily::Contact, "bram", "Bram"));
            profile_->exec("DELETE FROM local_ops");
            edits_->remove(ItemFamily::Contact, item);
        } else {
            edits_->change(ItemFamily::Contact, item, "Anna Local", local_text);
        }
        if (c.error) fake_->script("upsert_contact", Scripted::error(*c.error));
        if (c.receipt) fake_->script("upsert_contact", Scripted::value(*c.receipt));
        EXPECT_EQ(replay(), c.first);
        EXPECT_EQ(profile_->query("SELECT state,attempts,last_error FROM local_ops"), c.row_after_first);
        EXPECT_EQ(testing::calls_of(*fake_, "delete_contact"), 0u);
        // The local item keeps the text the user left, whatever happened on the server.
        if (!c.never_on_server) {
            EXPECT_EQ(profile_->query("SELECT display_name FROM contacts WHERE id=" + std::to_string(item)),
                      "Anna Local");
        }
        EXPECT_EQ(replay(), c.second);
        EXPECT_EQ(profile_->query("SELECT state,attempts,last_error FROM local_ops"), c.row_after_second);
    }
}

// The text is read and checked, deletions included, before the server hears anything: one byte over
// 4 MiB or a byte sequence that is not UTF-8 leaves the row in flight.
TEST_F(CollaborationReplay, TheItemTextIsBoundedAndCheckedBeforeTheServerIsAsked) {
    constexpr std::size_t limit = 4'194'304;
    const auto card_of_size = [](std::size_t size) {
        std::string card = item_text(ItemFamily::Contact, "anna", "Anna");
        card.insert(card.size() - std::string_view("END:VCARD\r\n").size(),
                    "NOTE:" + std::string(size - card.size() - 7, 'n') + "\r\n");
        return card;
    };
    ASSERT_EQ(card_of_size(limit).size(), limit);
    ASSERT_EQ(card_of_size(limit + 1).size(), limit + 1);
    const struct {
        std::string name;
        std::string text;
        bool deletion;
        std::string result;
        std::string row;
        std::size_t server_calls;
    } cases[] = {
        {"exactly 4 MiB", card_of_size(limit), false, "ok 1", "done|1|NULL", 1},
        {"one byte more", card_of_size(limit + 1), false, "store: Resource exceeds size limit",
         "inflight|1|NULL", 0},
        {"invalid UTF-8", item_text(ItemFamily::Contact, "anna", "Ann\xc3\x28"), false,
         "store: Invalid collaboration encoding", "inflight|1|NULL", 0},
        {"invalid UTF-8, deletion", item_text(ItemFamily::Contact, "anna", "Ann\xff"), true,
         "store: Invalid collaboration encoding", "inflight|1|NULL", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        open();
        const auto item = anna(ItemFamily::Contact);
        edits_->change(ItemFamily::Contact, item, "Anna", c.text);
        if (c.deletion) {
            profile_->exec("UPDATE local_ops SET state='done'");
            edits_->remove(ItemFamily::Contact, item);
        }
        EXPECT_EQ(replay(), c.result);
        EXPECT_EQ(profile_->query("SELECT state,attempts,last_error FROM local_ops WHERE state<>'done' OR "
                                  "attempts>0"),
                  c.row);
        EXPECT_EQ(fake_->calls().size(), c.server_calls);
    }
}

// A provider without the view the item needs: Unsupported with the view's label, the row in flight.
TEST_F(CollaborationReplay, AProviderWithoutTheViewLeavesTheRowInFlight) {
    const struct {
        ItemFamily family;
        std::string label;
    } cases[] = {
        {ItemFamily::Event, "Calendar provider"},
        {ItemFamily::Contact, "Contact provider"},
        {ItemFamily::Task, "Task provider"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        open(AccountKind::Imap);  // mail only
        edits_->change(c.family, anna(c.family), "Changed", item_text(c.family, "anna", "Changed"));
        EXPECT_EQ(replay(), "provider: " + ProviderError::unsupported(c.label).message());
        EXPECT_EQ(profile_->query("SELECT state,attempts FROM local_ops"), "inflight|1");
        EXPECT_TRUE(fake_->calls().empty());
    }
}

// A conflict ends the call at once: what was queued after it waits for the next pass, which goes on past
// the failed row and never offers it to the server again.
TEST_F(CollaborationReplay, ARejectedChangeIsNeverRetriedAndLaterRowsWaitForTheNextPass) {
    open();
    const auto contact = edits_->change(ItemFamily::Contact, anna(ItemFamily::Contact), "Anna Local",
                                        item_text(ItemFamily::Contact, "anna", "Anna Local"));
    const auto task = edits_->change(ItemFamily::Task, anna(ItemFamily::Task), "Done",
                                     item_text(ItemFamily::Task, "anna", "Done"));
    fake_->script("upsert_contact", Scripted::error(ProviderError::conflict()));
    EXPECT_EQ(replay(), conflict_notice);
    EXPECT_EQ(profile_->row(contact), conflict_row);
    EXPECT_EQ(profile_->row(task), "pending|0|NULL");
    EXPECT_EQ(replay(), "ok 1");
    EXPECT_EQ(profile_->row(task), "done|1|NULL");
    EXPECT_EQ(replay(), "ok 0");
    EXPECT_EQ(testing::calls_of(*fake_, "upsert_contact"), 1u);
    // The server keeps its own copy; the profile keeps the user's.
    EXPECT_EQ(fake_->item("/book/anna")->text, item_text(ItemFamily::Contact, "anna", "Anna"));
    EXPECT_EQ(profile_->query("SELECT display_name FROM contacts"), "Anna Local");
}

}  // namespace
}  // namespace quorvane::sync
