#include "quorvane/sync/status.hpp"

#include <quorvane/runtime/runtime.hpp>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace quorvane::sync::actor {
namespace {

using contracts::ProviderError;
using store::StoreError;

class StatusChannel : public ::testing::Test {
  protected:
    SyncStatus value() const { return channel_.receiver.borrow(); }

    rt::watch::Channel<SyncStatus> channel_ = rt::watch::channel(
        SyncStatus{.state = SyncState::syncing, .account = *contracts::LocalId::from_row_id(7)});
};

TEST_F(StatusChannel, HeaderProgressTextsAndFractions) {
    const struct {
        const char* name;
        HeaderProgress report;
        std::string detail;
        std::optional<double> progress;
    } cases[] = {
        {"finding", FindingFolders{}, "Finding mail folders…", std::nullopt},
        {"recent", LoadingRecent{"INBOX"}, "Loading recent mail from INBOX…", std::nullopt},
        {"folder_path", Folders{"Archive", 3, 12}, "Checking Archive: 3 of 12 folders complete", 0.25},
        {"folders_none", Folders{std::nullopt, 0, 0}, "Mail folders checked: 0 of 0", std::nullopt},
        {"checking_removals", CheckingRemovals{}, "Checking moved and deleted messages…", std::nullopt},
        {"removals", Removals{1, 4}, "Checking moved and deleted messages: 1 of 4", 0.25},
        {"removals_none", Removals{0, 0}, "Checking moved and deleted messages: 0 of 0", std::nullopt},
        {"saving", Saving{}, "Saving mail changes on this computer…", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        status(channel_.sender, SyncState::idle, "before");
        header_progress(channel_.sender, c.report);
        const auto now = value();
        EXPECT_EQ(now.state, SyncState::syncing);
        EXPECT_EQ(now.detail, c.detail);
        EXPECT_EQ(now.progress, c.progress);
    }
}

TEST_F(StatusChannel, StatusClearsProgressAndKeepsTransferAndWarnings) {
    channel_.sender.send_modify(
        [](SyncStatus& v) { v.transfer = Transfer{.received_bytes = 10, .bytes_per_second = 2}; });
    publish_warnings(channel_.sender, std::nullopt, std::nullopt, "Tasks: Item not found");
    header_progress(channel_.sender, Folders{"Archive", 1, 2});
    status(channel_.sender, SyncState::backoff, "Network unavailable: down");
    const auto now = value();
    EXPECT_EQ(to_text(now.state), "backoff");
    EXPECT_EQ(now.detail, "Network unavailable: down");
    EXPECT_EQ(now.progress, std::nullopt);
    EXPECT_EQ(now.transfer, (Transfer{.received_bytes = 10, .bytes_per_second = 2}));
    EXPECT_EQ(now.warnings, std::vector<std::string>{"Tasks: Item not found"});
    EXPECT_EQ(now.account, *contracts::LocalId::from_row_id(7));
}

TEST_F(StatusChannel, WarningsKeepOrderAndNoneIsNoList) {
    publish_warnings(channel_.sender, "Contacts: a", std::nullopt, "Tasks: c");
    EXPECT_EQ(value().warnings, (std::vector<std::string>{"Contacts: a", "Tasks: c"}));
    publish_warnings(channel_.sender, std::nullopt, std::nullopt, std::nullopt);
    EXPECT_EQ(value().warnings, std::nullopt);
}

TEST_F(StatusChannel, PublishingTheSameValueTwiceIsTwoChanges) {
    rt::Runtime runtime(2, 1);
    auto receiver = channel_.receiver;
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        status(channel_.sender, SyncState::idle, std::nullopt);
        // Completes at once only when the write raised the version past what the receiver has seen.
        const auto changed = runtime.block_on(receiver.changed());
        EXPECT_TRUE(changed);
    }
}

TEST(CollaborationWarning, BusyAndThrottlingEndThePassOthersWarn) {
    const auto busy_sqlite = StoreError(sqlite::Error{.kind = sqlite::ErrorKind::sqlite, .code = 5});
    const auto locked_sqlite = StoreError(sqlite::Error{.kind = sqlite::ErrorKind::sqlite, .code = 6});
    const struct {
        const char* name;
        SyncError error;
        std::optional<std::string> warning;  // nullopt: the error is passed on
    } cases[] = {
        {"network", ProviderError::network("down"), "Calendar: Network unavailable: down"},
        {"not_found", ProviderError::not_found(), "Calendar: Item not found"},
        {"auth", ProviderError::auth(contracts::AuthKind::SignInRequired), "Calendar: Sign in required"},
        {"labelled", SyncError::labelled("Werk", ProviderError::conflict()),
         "Calendar: Werk: Item changed or conflicts with existing data"},
        {"worker", SyncError::worker_stopped(), "Calendar: Sync worker stopped"},
        {"store_conflict", StoreError::conflict("Calendar checkpoint changed"),
         "Calendar: Local synchronization conflict: Calendar checkpoint changed. Try again."},
        {"locked", locked_sqlite,
         "Calendar: The local mail database is busy. Try again shortly (SQLite code 6)."},
        {"throttled", ProviderError(ProviderError::Throttled{.retry_after = std::chrono::seconds(3)}),
         std::nullopt},
        {"store_busy", StoreError(StoreError::Busy{}), std::nullopt},
        {"pool_timeout", StoreError(StoreError::PoolTimeout{"x"}), std::nullopt},
        {"busy_sqlite", busy_sqlite, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::expected<void, SyncError> failed = std::unexpected(c.error);
        const auto got = collaboration_warning(failed, "Calendar");
        if (c.warning) {
            ASSERT_TRUE(got);
            EXPECT_EQ(*got, c.warning);
        } else {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error(), c.error);
        }
    }
    const auto ok = collaboration_warning(std::expected<void, SyncError>{}, "Contacts");
    ASSERT_TRUE(ok);
    EXPECT_EQ(*ok, std::nullopt);
}

}  // namespace
}  // namespace quorvane::sync::actor
