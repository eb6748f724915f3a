#pragma once
// The migration service: the one back-end object behind the window's commands. It owns the core,
// the journal "migration.db", the cache of connected providers, the catalog read last for each pair
// of accounts, the run tasks, and the profile's single-instance lock "migration.lock". It is opened
// once per process and lives until the process ends; nothing closes it.
//
// Run supervision lives here too: the supervisor lists the active runs every 2 seconds and makes
// sure each has exactly one task; a run task performs one engine step after another, waits out
// retry times and records the failures that come back to it.

#include <atomic>
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "quorvane/app/core_access.hpp"
#include "quorvane/contracts/account.hpp"
#include "quorvane/contracts/identity.hpp"
#include "quorvane/contracts/provider.hpp"
#include "quorvane/migration/error.hpp"
#include "quorvane/migration/journal.hpp"
#include "quorvane/migration/model.hpp"
#include "quorvane/runtime/clock.hpp"
#include "quorvane/runtime/mutex.hpp"

namespace quorvane::app {

// Fixed texts of the service, compared by tests and shown by the front end.
namespace texts {
inline constexpr std::string_view create_profile = "Could not create migration profile";
inline constexpr std::string_view protect_profile = "Could not protect migration profile";
inline constexpr std::string_view open_lock = "Could not open migration profile lock";
inline constexpr std::string_view already_running =
    "Vantrel Daderized Migration is already running for this profile";
inline constexpr std::string_view newer_journal = "Migration journal needs a newer application";
inline constexpr std::string_view account_gone = "Account no longer exists";
inline constexpr std::string_view connection_timed_out =
    "Connection timed out. The saved account and migration are preserved. Try again.";
inline constexpr std::string_view wrong_pair =
    "Choose different accounts and a Vantrel Daderized destination";
inline constexpr std::string_view catalog_missing = "Read the available collections before starting";
}  // namespace texts

// One step of a run: the engine's step, or a scripted one in tests.
using StepFn = std::function<asio::awaitable<std::expected<void, migration::Error>>(
    migration::journal::JournalHandle journal, std::string run, std::shared_ptr<contracts::Provider> source,
    std::shared_ptr<contracts::Provider> destination)>;

// The engine's step (engine_step), sleeping on `clock`.
[[nodiscard]] StepFn engine_step_fn(std::shared_ptr<rt::Clock> clock);

struct ServiceOptions {
    // Opens the core; the real core when empty.
    CoreOpener open_core;
    // The engine's step when empty.
    StepFn step;
    // Time of the run tasks and the supervisor (sleeps, retry times) and of the journal.
    std::shared_ptr<rt::Clock> clock;
    // The deadline for connecting one account's provider.
    std::chrono::nanoseconds connect_deadline = std::chrono::seconds(30);
    // How far ahead a failed step is retried.
    std::chrono::seconds retry_delay = std::chrono::seconds(30);
    // The supervisor's and a waiting run task's pauses.
    std::chrono::nanoseconds supervisor_interval = std::chrono::seconds(2);
    std::chrono::nanoseconds wait_interval = std::chrono::seconds(1);
};

// The lock file "migration.lock": an open descriptor holding flock(LOCK_EX). Closing it releases
// the lock; the file itself stays.
class ProfileLock {
  public:
    explicit ProfileLock(int fd) : fd_(fd) {}
    ProfileLock(const ProfileLock&) = delete;
    ProfileLock& operator=(const ProfileLock&) = delete;
    ProfileLock(ProfileLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    ProfileLock& operator=(ProfileLock&& other) noexcept;
    ~ProfileLock();

  private:
    int fd_ = -1;
};

// Steps 1 and 2 of the opening: the profile directory (created, mode 0700) and its lock.
[[nodiscard]] std::expected<ProfileLock, CoreError> lock_profile(const std::filesystem::path& profile_dir);

class MigrationService : public std::enable_shared_from_this<MigrationService> {
  public:
    using CatalogKey = std::pair<contracts::LocalId, contracts::LocalId>;  // (source, destination)

    // Opens the service for `profile_dir`: directory and lock, the Google client file (when given),
    // the core, then the journal. Every failure after the lock releases it.
    [[nodiscard]] static asio::awaitable<CoreResult<std::shared_ptr<MigrationService>>> open(
        std::filesystem::path profile_dir, std::optional<std::string> google_client_file = std::nullopt,
        ServiceOptions options = {});

    MigrationService(const MigrationService&) = delete;
    MigrationService& operator=(const MigrationService&) = delete;
    ~MigrationService();

    [[nodiscard]] CoreAccess& core() { return *core_; }
    [[nodiscard]] migration::journal::JournalHandle journal() const { return journal_; }
    [[nodiscard]] const std::shared_ptr<rt::Clock>& clock() const { return options_.clock; }
    [[nodiscard]] std::chrono::nanoseconds supervisor_interval() const {
        return options_.supervisor_interval;
    }

    // Account access (the provider cache).
    [[nodiscard]] asio::awaitable<CoreResult<contracts::Account>> find_account(contracts::LocalId id);
    // Connects afresh under the deadline and replaces the cached provider on success.
    [[nodiscard]] asio::awaitable<CoreResult<std::shared_ptr<contracts::Provider>>> connect_provider(
        contracts::LocalId id);
    // The cached provider, connecting first when none is cached.
    [[nodiscard]] asio::awaitable<CoreResult<std::shared_ptr<contracts::Provider>>> cached_provider(
        contracts::LocalId id);
    // Drops every cached provider, so that the next use connects afresh.
    asio::awaitable<void> clear_providers();
    [[nodiscard]] asio::awaitable<bool> has_cached_provider(contracts::LocalId id);

    // Catalogs: the one read last for each pair stays until the process ends.
    [[nodiscard]] asio::awaitable<CoreResult<migration::model::Catalog>> read_catalog(
        contracts::LocalId source, contracts::LocalId target);
    [[nodiscard]] asio::awaitable<std::optional<migration::model::Catalog>> stored_catalog(CatalogKey key);

    // Starts the run's task unless a live one exists; spawns on the caller's executor.
    asio::awaitable<void> ensure_run_task(std::string run);
    // Whether a task is recorded for the run and has not completed (for tests and diagnostics).
    [[nodiscard]] asio::awaitable<bool> has_live_task(std::string run);

  private:
    struct TaskEntry {
        // Set by the task in its last frame, however it ends; read under the map's lock. A task that
        // ends abnormally sets it without that lock, hence atomic.
        std::shared_ptr<std::atomic<bool>> done;
    };

    MigrationService(std::unique_ptr<CoreAccess> core, migration::journal::JournalHandle journal,
                     ProfileLock lock, ServiceOptions options);

    friend asio::awaitable<void> run_task(std::shared_ptr<MigrationService> service, std::string run);
    friend asio::awaitable<std::optional<CoreError>> step_once(std::shared_ptr<MigrationService> service,
                                                               std::string run);

    ProfileLock lock_;  // declared first: released only after everything else is gone
    std::unique_ptr<CoreAccess> core_;
    migration::journal::JournalHandle journal_;
    ServiceOptions options_;

    rt::AsyncMutex providers_mutex_;
    std::map<contracts::LocalId, std::shared_ptr<contracts::Provider>> providers_;
    rt::AsyncMutex catalogs_mutex_;
    std::map<CatalogKey, migration::model::Catalog> catalogs_;
    rt::AsyncMutex run_tasks_mutex_;
    std::map<std::string, TaskEntry> run_tasks_;
};

// The supervisor: never returns. Lists the active runs, ensures a task for each, sleeps, repeats.
asio::awaitable<void> supervisor_task(std::shared_ptr<MigrationService> service);

// One step of a run: its first failure, or nothing.
asio::awaitable<std::optional<CoreError>> step_once(std::shared_ptr<MigrationService> service,
                                                    std::string run);

// The body of one run task (spawned by ensure_run_task).
asio::awaitable<void> run_task(std::shared_ptr<MigrationService> service, std::string run);

// The conversion of a migration error into the command layer's error: a provider failure keeps
// the provider's code and retry flag; everything else is "Protocol" with the display text.
[[nodiscard]] CoreError core_error_of(const migration::Error& error);
// The core's conversion of a provider failure.
[[nodiscard]] CoreError core_error_of(const contracts::ProviderError& error);

}  // namespace quorvane::app
