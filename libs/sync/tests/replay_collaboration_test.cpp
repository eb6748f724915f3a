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

// The server id of each family's collection, on the fake and in the profile.
std::string collection_of(ItemFamily family) {
    switch (family) {
        case ItemFamily::Event:
            return "cal";
        case ItemFamily::Contact:
            return "/book/";
        case ItemFamily::Task:
            break;
    }
    return "/tasks/";
}

std::string table_of(ItemFamily family) {
    switch (family) {
        case ItemFamily::Event:
            return "events";
        case ItemFamily::Contact:
            return "contacts";
        case ItemFamily::Task:
            break;
    }
    return "tasks";
}

std::string family_name(ItemFamily family) {
    return table_of(family);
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
        return profile_->query("SELECT remote_id,remote_rev FROM " + table_of(family) +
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
        SCOPED_TRACE(family_name(c.family) + " " + c.call);
        open();
        const auto family = c.family;
        const auto text = item_text(family, c.edit == Edit::Create ? "bram" : "anna", "Changed");
        std::int64_t item = anna(family);
        const auto server_copy =
            "1:" + profile_->query("SELECT remote_id||'@'||remote_rev FROM " + table_of(family) +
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

}  // namespace
}  // namespace quorvane::sync
