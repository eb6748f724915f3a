#pragma once
// Helpers of the account, profile and configuration tests: a store in a private profile folder, SQL run
// on its connections, the notices published so far, and settings records to create accounts from.

#include <quorvane/contracts/account.hpp>
#include <quorvane/store/change.hpp>
#include <quorvane/store/store.hpp>

#include "store_fixture.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quorvane::store::testing {

inline contracts::AccountSettings settings_of(contracts::AccountKind kind, std::string email) {
    return contracts::AccountSettings{.kind = kind,
                                      .email = std::move(email),
                                      .display_name = "Work",
                                      .colour = "#2f6db5",
                                      .sync_window = contracts::SyncWindow::Days{30},
                                      .endpoints = {}};
}

class StoreFixture : public ::testing::Test {
  protected:
    StoreFixture() : store_(open()) {}

    Store open() {
        auto store = Store::open(dir_.path());
        EXPECT_TRUE(store) << store.error().diagnostic();
        return std::move(*store);
    }

    // The rows of a query on a read connection (see rows_of).
    std::string query(std::string_view sql) const {
        auto connection = store_.read_connection();
        EXPECT_TRUE(connection) << connection.error().diagnostic();
        return rows_of(**connection, sql);
    }

    // Statements run outside the store's operations, to set up or damage rows.
    void exec(std::string_view sql) const {
        auto connection = store_.write_connection();
        ASSERT_TRUE(connection) << connection.error().diagnostic();
        auto ran = (*connection)->execute_batch(sql);
        ASSERT_TRUE(ran) << ran.error().message;
    }

    // `step(connection)` (returning std::expected<void, StoreError>) in a committed write: "ok", or the
    // error's diagnostic after the rollback.
    template <class Step>
    std::string run(Step step) const {
        auto result = store_.write(
            [&](sqlite::Connection& connection) -> std::expected<Written<std::monostate>, StoreError> {
                auto done = step(connection);
                if (!done) return std::unexpected(std::move(done.error()));
                return Written<std::monostate>{};
            });
        return result ? "ok" : result.error().diagnostic();
    }

    // The notices received so far.
    static std::vector<StoreChange> drain(rt::broadcast::Receiver<StoreChange>& changes) {
        std::vector<StoreChange> out;
        for (auto change = changes.try_recv(); change; change = changes.try_recv())
            out.push_back(std::move(*change));
        return out;
    }

    TempDir dir_;
    Store store_;
};

}  // namespace quorvane::store::testing
