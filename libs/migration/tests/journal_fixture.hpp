#pragma once
// Helpers of the journal's tests: a journal file in a private folder, a runtime to await the
// operations on, a clock that stands still, plans and collections, and rows rendered as text.

#include "quorvane/migration/journal.hpp"

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <stdlib.h>

#include "quorvane/runtime/clock.hpp"
#include "quorvane/runtime/runtime.hpp"
#include "quorvane/testing/bounded_wait.hpp"
#include "quorvane/testing/sqlite_rows.hpp"
#include "quorvane/testing/temp_dir.hpp"

namespace quorvane::migration::journal::testing {

using contracts::LocalId;
using contracts::RemoteRef;
using model::Collection;
using model::DataKind;

// The fixed "now" of every test, in Unix seconds.
inline constexpr std::int64_t test_now = 1'700'000'000;

inline LocalId id(std::int64_t value) {
    return *LocalId::from_row_id(value);
}

inline RemoteRef ref(std::int64_t account, std::string remote_id,
                     std::optional<std::string> rev = std::nullopt) {
    return RemoteRef{id(account), std::move(remote_id), std::move(rev)};
}

// A collection of account 1 keyed "{kind}:{remote_id}", going to `target` on account 2 when given.
inline Collection collection(DataKind kind, std::string remote_id,
                             std::optional<std::string> target = std::nullopt) {
    Collection c{.key = std::string(model::wire_name(kind)) + ":" + remote_id,
                 .kind = kind,
                 .remote = ref(1, remote_id),
                 .name = "Name of " + remote_id};
    if (target) c.target = ref(2, *target);
    return c;
}

inline Plan plan(std::vector<Collection> collections, std::int64_t source = 1, std::int64_t target = 2) {
    return Plan{id(source), id(target), "source@example.org", "target@example.org", std::move(collections)};
}

using quorvane::testing::TempDir;

// A payload as the journal and the copy step hold it: shared, read-only.
inline contracts::SharedBytes shared(std::string bytes) {
    return contracts::SharedBytes(std::move(bytes));
}

inline std::optional<contracts::SharedBytes> shared(std::optional<std::string> bytes) {
    if (!bytes) return std::nullopt;
    return shared(std::move(*bytes));
}

// Every row of `sql` with its columns joined by '|' and rows by '\n'; NULL reads "NULL" and a
// BLOB reads "blob:" and its bytes.
inline std::string journal_rows(const JournalHandle& journal, std::string_view sql) {
    auto body = [&](Locked& locked) -> Result<std::string> {
        return quorvane::testing::sqlite_rows(locked.connection, sql, quorvane::testing::BlobForm::bytes);
    };
    auto out = journal->with_connection(body);
    return out ? *out : "error: " + out.error().message();
}

class JournalTest : public ::testing::Test {
  protected:
    JournalTest() : clock_(std::make_shared<rt::ManualClock>(*text::Instant::from_unix(test_now))) {
        auto opened = Journal::open(database().string(), clock_);
        EXPECT_TRUE(opened) << (opened ? "" : opened.error().message());
        if (opened) journal_ = std::move(*opened);
    }

    [[nodiscard]] std::filesystem::path database() const { return dir_.path() / "migration.db"; }

    // An operation that never ends fails its test within minutes instead of holding the suite.
    template <class T>
    T await(asio::awaitable<T> work) {
        return quorvane::testing::block_on_within(runtime_, std::move(work));
    }

    // Runs `sql` on the journal's own connection (under its lock) and fails the test on error.
    void exec(std::string_view sql) {
        auto body = [&](Locked& locked) -> Result<void> {
            auto done = locked.connection.execute_batch(sql);
            if (!done) return std::unexpected(invalid(done.error().message));
            return {};
        };
        auto done = journal_->with_connection(body);
        ASSERT_TRUE(done) << sql << ": " << done.error().message();
    }

    std::string rows(std::string_view sql) { return journal_rows(journal_, sql); }

    // Starts a run of `p` and answers its id; the test fails when that is refused.
    std::string start(Plan p) {
        auto run = await(start_run(journal_, std::move(p)));
        EXPECT_TRUE(run) << (run ? "" : run.error().message());
        return run ? *run : std::string("0");
    }

    void set_state(const std::string& run, std::string_view state) {
        exec("UPDATE runs SET state='" + std::string(state) + "' WHERE id=" + run);
    }

    TempDir dir_;
    rt::Runtime runtime_{2, 2};
    std::shared_ptr<rt::ManualClock> clock_;
    JournalHandle journal_;
};

inline std::string message_of(const Error& error) {
    return error.message();
}

}  // namespace quorvane::migration::journal::testing
