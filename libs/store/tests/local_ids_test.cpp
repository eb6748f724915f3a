#include <quorvane/store/local_ids.hpp>

#include "accounts_fixture.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace quorvane::store {
namespace {

using ids::LocalIdSequence;

class LocalIds : public testing::StoreFixture {
  protected:
    // Reserves inside a committed write; the high or the error's diagnostic.
    std::string reserve(LocalIdSequence sequence, std::int64_t count) {
        auto high = store_.write(
            [&](sqlite::Connection& connection) -> std::expected<Written<std::int64_t>, StoreError> {
                auto reserved = ids::reserve_local_ids(connection, sequence, count);
                if (!reserved) return std::unexpected(std::move(reserved.error()));
                return Written<std::int64_t>{*reserved, {}};
            });
        return high ? std::to_string(*high) : high.error().diagnostic();
    }
    std::string next(LocalIdSequence sequence) {
        auto id = store_.write(
            [&](sqlite::Connection& connection) -> std::expected<Written<std::int64_t>, StoreError> {
                auto next = ids::next_local_id(connection, sequence);
                if (!next) return std::unexpected(std::move(next.error()));
                return Written<std::int64_t>{next->value(), {}};
            });
        return id ? std::to_string(*id) : id.error().diagnostic();
    }
    std::string counter() {
        return query("SELECT value_json FROM settings WHERE key='internal.account_profile_sequence'");
    }
    void profile_row(int id) {
        exec("INSERT INTO account_profiles(id,name,icon,colour) VALUES(" + std::to_string(id) +
             ",'p','star','#E1190E')");
    }
};

TEST_F(LocalIds, NamesOfTheSequences) {
    const struct {
        LocalIdSequence sequence;
        std::string_view table;
        std::string_view key;
    } cases[] = {
        {LocalIdSequence::MailNotification, "mail_notifications", "internal.mail_notification_sequence"},
        {LocalIdSequence::AccountProfile, "account_profiles", "internal.account_profile_sequence"},
        {LocalIdSequence::Draft, "messages", "internal.draft_sequence"},
        {LocalIdSequence::Operation, "local_ops", "internal.operation_sequence"},
        {LocalIdSequence::Event, "events", "internal.event_sequence"},
        {LocalIdSequence::Calendar, "calendars", "internal.calendar_sequence"},
        {LocalIdSequence::Contact, "contacts", "internal.contact_sequence"},
        {LocalIdSequence::Addressbook, "addressbooks", "internal.addressbook_sequence"},
        {LocalIdSequence::Tasklist, "task_lists", "internal.tasklist_sequence"},
        {LocalIdSequence::Task, "tasks", "internal.task_sequence"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.table);
        EXPECT_EQ(ids::table_of(c.sequence), c.table);
        EXPECT_EQ(ids::counter_key_of(c.sequence), c.key);
        // Every table exists in the schema: the fixed statement runs.
        EXPECT_EQ(next(c.sequence), "1");
    }
}

TEST_F(LocalIds, ReservationTable) {
    const struct {
        const char* name;
        std::vector<int> rows;               // account_profiles ids present
        std::optional<std::string> counter;  // stored counter text
        std::int64_t count;
        std::string want;
        std::string counter_after;
    } cases[] = {
        {"empty", {}, std::nullopt, 1, "1", "1"},
        {"rows_above_counter", {3, 10}, "5", 1, "11", "11"},
        {"counter_above_rows", {10}, "20", 1, "21", "21"},
        {"several", {}, "4", 3, "7", "7"},
        {"pin_only", {7}, std::nullopt, 0, "7", "7"},
        {"quoted_counter",
         {},
         "\"4\"",
         1,
         "Json(invalid type: string \"4\", expected i64 at line 1 column 3)",
         "\"4\""},
        {"fraction_counter",
         {},
         "4.5",
         1,
         "Json(invalid type: floating point `4.5`, expected i64 at line 1 column 3)",
         "4.5"},
        {"exhausted",
         {},
         "9223372036854775807",
         1,
         "Invalid(\"Local IDs exhausted\")",
         "9223372036854775807"},
        {"exhausted_pin", {}, "9223372036854775807", 0, "9223372036854775807", "9223372036854775807"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        exec(
            "DELETE FROM account_profiles; DELETE FROM settings WHERE "
            "key='internal.account_profile_sequence'");
        for (int row : c.rows)
            profile_row(row);
        if (c.counter)
            exec("INSERT INTO settings VALUES('internal.account_profile_sequence','" + *c.counter + "')");
        EXPECT_EQ(reserve(LocalIdSequence::AccountProfile, c.count), c.want);
        EXPECT_EQ(counter(), c.counter_after);
    }
}

TEST_F(LocalIds, DeletedIdsAreNotHandedOutAgain) {
    profile_row(1);
    profile_row(2);
    EXPECT_EQ(reserve(LocalIdSequence::AccountProfile, 0), "2");  // pinned before the delete
    exec("DELETE FROM account_profiles WHERE id=2");
    EXPECT_EQ(next(LocalIdSequence::AccountProfile), "3");
    EXPECT_EQ(next(LocalIdSequence::AccountProfile), "4");
}

TEST_F(LocalIds, NonPositiveHighIsRefused) {
    exec("INSERT INTO settings VALUES('internal.account_profile_sequence','-9')");
    profile_row(-5);
    EXPECT_EQ(next(LocalIdSequence::AccountProfile), "Invalid(\"ID must be a positive SQLite row ID\")");
}

TEST_F(LocalIds, RollbackUndoesTheReservation) {
    auto failed =
        store_.write([&](sqlite::Connection& connection) -> std::expected<Written<int>, StoreError> {
            auto id = ids::next_local_id(connection, LocalIdSequence::Event);
            EXPECT_EQ(id, testing::id(1));
            return std::unexpected(StoreError::not_found());
        });
    ASSERT_FALSE(failed);
    EXPECT_EQ(query("SELECT count(*) FROM settings WHERE key='internal.event_sequence'"), "0");
    EXPECT_EQ(next(LocalIdSequence::Event), "1");
}

}  // namespace
}  // namespace quorvane::store
