// Moves between folders of the Local Folders account: all or nothing, in id order, refused for server
// accounts and for messages with local work under way.

#include <quorvane/store/mail_moves.hpp>

#include "outbound_fixture.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvane::store {
namespace {

using testing::id;
using testing::outcome;

class MailMovesTest : public testing::OutboundTest {
  public:
    void SetUp() override {
        OutboundTest::SetUp();
        for (std::int64_t message : {1, 2, 3, 5})
            add_message({.id = message,
                         .account = local,
                         .folder = 91,
                         .thread = message,
                         .body_cached = message == 3});
        exec("UPDATE messages SET seen=1 WHERE id=1");
    }

    std::expected<void, StoreError> move(std::vector<std::int64_t> ids, std::int64_t target) {
        std::vector<contracts::LocalId> messages;
        for (auto message : ids)
            messages.push_back(id(message));
        return mail_moves::move_local_messages(store(), messages, id(target));
    }
};

TEST_F(MailMovesTest, MovesEachMessageOnceInIdOrder) {
    auto changes = store().subscribe_changes();
    ASSERT_EQ(outcome(move({5, 3, 5}, 92)), "ok");
    EXPECT_EQ(query("SELECT id,folder_id,os_index_state FROM messages ORDER BY id"),
              "1|91|NULL\n2|91|NULL\n3|92|stale\n5|92|NULL");
    EXPECT_EQ(query("SELECT id,total_count,unread_count FROM folders WHERE id IN(91,92)"), "91|2|1\n92|2|2");
    auto notice = changes.try_recv();
    ASSERT_TRUE(notice);
    EXPECT_EQ(notice->ids, (std::vector{id(3), id(5)}));
    EXPECT_EQ(notice->area, ChangeArea::Messages);
    // Already there: nothing changes, nothing is announced.
    ASSERT_EQ(outcome(move({3}, 92)), "ok");
    EXPECT_FALSE(changes.try_recv());
}

TEST_F(MailMovesTest, Refusals) {
    add_draft({.id = 100, .account = local, .folder = 91});
    exec("INSERT INTO folders(id,account_id,name,full_path,is_virtual) VALUES(94,1,'Virtual','Virtual',1)");
    const struct {
        const char* name;
        std::vector<std::int64_t> ids;
        std::int64_t target;
        const char* error;
    } cases[] = {
        {"no_ids", {}, 92, "Invalid(\"Select between 1 and 256 messages\")"},
        {"257_with_repeats", std::vector<std::int64_t>(257, 1), 92,
         "Invalid(\"Select between 1 and 256 messages\")"},
        {"unknown_folder", {1}, 999, "NotFound"},
        {"server_account_virtual_folder",
         {1},
         94,
         "Unsupported(\"Remote moves require durable synchronization\")"},
        {"server_account_folder",
         {1},
         inbox,
         "Unsupported(\"Remote moves require durable synchronization\")"},
        {"outbox", {1}, 93, "Invalid(\"Choose an ordinary mail folder\")"},
        {"unknown_message", {1, 999}, 92, "NotFound"},
        {"message_of_another_account", {1, 300}, 92, "Forbidden"},
        {"third_is_a_draft",
         {1, 2, 100},
         92,
         "Conflict(\"This message has an active draft or transfer operation\")"},
    };
    add_message({.id = 300});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(outcome(move(c.ids, c.target)), c.error);
        EXPECT_EQ(query("SELECT count(*) FROM messages WHERE folder_id=92"), "0");
    }
    EXPECT_EQ(outcome(move(std::vector<std::int64_t>(256, 1), 92)), "ok");
}

}  // namespace
}  // namespace quorvane::store
