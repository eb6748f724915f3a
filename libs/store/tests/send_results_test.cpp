/*
 * Checks how the floor for submission events is derived from the operation queue. The result is
 * the lowest id among sends that are pending or in flight, whichever account they belong to; with
 * none, it is one above the larger of the highest operation id and the stored counter. In that
 * case the call also raises the counter to the highest id, so a later call gives the same floor
 * after the rows are gone. The tests fill the tables with plain SQL to combine rows and counter
 * freely.
 */
#include <quorvane/store/send_results.hpp>

#include "accounts_fixture.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quorvane::store {
namespace {

class SubmissionEventFloor : public testing::StoreFixture {
  protected:
    void SetUp() override {
        // Two accounts are needed because the floor spans accounts: in one case the deciding send,
        // 6, belongs to account 2.
        exec(
            "INSERT INTO accounts(id,kind,display_name,email,colour,settings_json,created_at) VALUES"
            "(1,'imap','A','a@example.test','#000000','{}',0),(2,'ews','B','b@example.test','#000000','{}',"
            "0)");
    }
};

TEST_F(SubmissionEventFloor, LowestUnsettledSendOrOneAboveEveryOperationId) {
    // A send stops counting once it is done or failed, so 3 and 9 give 10. At the largest 64-bit
    // id, adding one would overflow, and the id itself is returned.
    const struct {
        const char* name;
        std::string operations;  // rows of local_ops(id,account_id,kind,state)
        std::string counter;     // the stored operation counter, or empty for none
        std::string want;
    } cases[] = {
        {"nothing_queued", "", "", "1"},
        {"pending_send", "(5,1,'\"Send\"','pending'),(7,2,'\"Send\"','pending')", "", "5"},
        {"inflight_send", "(4,1,'\"Send\"','done'),(6,2,'\"Send\"','inflight'),(8,1,'\"Send\"','pending')",
         "", "6"},
        {"only_settled_sends", "(3,1,'\"Send\"','done'),(9,1,'\"Send\"','failed')", "", "10"},
        {"other_kinds_do_not_hold_the_floor",
         "(2,1,'\"SaveDraft\"','pending'),(5,1,'\"SetFlags\"','inflight')", "", "6"},
        {"kind_compared_as_stored_json_text", "(2,1,'Send','pending')", "", "3"},
        {"counter_above_the_table", "(2,1,'\"Send\"','done')", "40", "41"},
        {"counter_below_the_table", "(12,1,'\"Send\"','done')", "4", "13"},
        {"saturates_at_the_largest_id", "", "9223372036854775807", "9223372036854775807"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Rows and counter both go, since either one left over from the case before could raise
        // the next result.
        exec("DELETE FROM local_ops; DELETE FROM settings WHERE key='internal.operation_sequence'");
        if (!c.operations.empty()) {
            std::string rows = c.operations;
            exec(
                "INSERT INTO local_ops(id,account_id,kind,state,payload_json,created_at) SELECT "
                "column1,column2,"
                "column3,column4,'{}',0 FROM (VALUES " +
                rows + ")");
        }
        if (!c.counter.empty()) {
            exec("INSERT INTO settings(key,value_json) VALUES('internal.operation_sequence','" + c.counter +
                 "')");
        }
        auto floor = send_results::submission_event_floor(store_);
        ASSERT_TRUE(floor) << floor.error().diagnostic();
        EXPECT_EQ(floor->to_string(), c.want);
    }
}

// The floor pins the counter, so an operation id at or above it can only be handed out after the call.
TEST_F(SubmissionEventFloor, PinsTheOperationCounter) {
    exec(
        "INSERT INTO local_ops(id,account_id,kind,state,payload_json,created_at) VALUES"
        "(7,1,'\"Send\"','done','{}',0)");
    auto changes = store_.subscribe_changes();
    auto floor = send_results::submission_event_floor(store_);
    ASSERT_TRUE(floor) << floor.error().diagnostic();
    EXPECT_EQ(floor->to_string(), "8");
    exec("DELETE FROM local_ops");
    // The counter was absent before; the call stored 7, the highest id, and 7 + 1 gives 8 again
    // with the table empty.
    EXPECT_EQ(query("SELECT value_json FROM settings WHERE key='internal.operation_sequence'"), "7");
    auto again = send_results::submission_event_floor(store_);
    ASSERT_TRUE(again) << again.error().diagnostic();
    EXPECT_EQ(again->to_string(), "8");
    // Writing the counter is silent: subscribers get no notice from either call.
    EXPECT_TRUE(drain(changes).empty());
}

TEST_F(SubmissionEventFloor, UnreadableCounterFails) {
    // The value is valid JSON but a string. The call reports it and does not start counting from
    // the table alone.
    exec("INSERT INTO settings(key,value_json) VALUES('internal.operation_sequence','\"x\"')");
    auto floor = send_results::submission_event_floor(store_);
    ASSERT_FALSE(floor);
    EXPECT_EQ(floor.error().diagnostic(),
              "Json(invalid type: string \"x\", expected i64 at line 1 column 3)");
}

}  // namespace
}  // namespace quorvane::store
