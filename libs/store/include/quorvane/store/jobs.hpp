#pragma once
// Stored background jobs: reading one job or a page of jobs, recording a job's state and counts,
// replacing its options, and recording one imported message as a finished item. No operation here
// creates a job; the core resumes the jobs an earlier run left in the database. The transfer modules
// keep their own guarded statements on the same tables.

#include <quorvane/contracts/identity.hpp>
#include <quorvane/json/value.hpp>
#include <quorvane/sqlite/error.hpp>
#include <quorvane/sqlite/statement.hpp>
#include <quorvane/store/error.hpp>
#include <quorvane/store/records/enumerations.hpp>
#include <quorvane/store/records/jobs.hpp>
#include <quorvane/store/store.hpp>
#include <quorvane/text/instant.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace quorvane::store::records {

// One `jobs` row.
struct Job {
    contracts::LocalId id;
    JobKind kind = JobKind::CopyMessages;
    Scope source;
    Scope target;
    json::Value options;
    JobState state = JobState::queued;
    text::Instant created_at;
    text::Instant updated_at;
    std::uint32_t total = 0;
    std::uint32_t done = 0;
    std::uint32_t failed = 0;
    std::uint32_t skipped = 0;
    std::optional<std::string> error;
    friend bool operator==(const Job&, const Job&) = default;
};

// A page never holds more jobs than this, whatever the caller asks for.
inline constexpr std::uint32_t max_jobs_page = 500;

// The fields of the message record that an imported item is made of.
struct ImportedMessage {
    contracts::LocalId id;
    contracts::Fingerprint blob_hash;  // the message's content, on which the import held a reference
    contracts::LocalId folder_id;
    std::string remote_id;
    friend bool operator==(const ImportedMessage&, const ImportedMessage&) = default;
};

// Reads the current row of "SELECT * FROM jobs ..." by column name; the first failing column ends it.
[[nodiscard]] std::expected<Job, sqlite::Error> job_from_row(const sqlite::Statement& row);

// NotFound when no row has the id.
[[nodiscard]] std::expected<Job, StoreError> job(const Store& store, contracts::LocalId id);
// Newest id first; `limit` is capped at max_jobs_page. The first unreadable row fails the whole page.
[[nodiscard]] std::expected<std::vector<Job>, StoreError> jobs(const Store& store, std::uint32_t offset,
                                                               std::uint32_t limit);
// Records state and counts and publishes a Jobs notice for the account of the job's target. NotFound,
// with nothing written, when the job does not exist when it is read.
[[nodiscard]] std::expected<void, StoreError> update_job(const Store& store, contracts::LocalId id,
                                                         JobState state, std::uint32_t total,
                                                         std::uint32_t done, std::uint32_t failed,
                                                         std::uint32_t skipped,
                                                         std::optional<std::string> error);
// Replaces the options; an unknown id changes nothing and is no failure. No notice.
[[nodiscard]] std::expected<void, StoreError> set_job_options(const Store& store, contracts::LocalId id,
                                                              const json::Value& options);
// In one transaction: adds the finished item (an existing item of that sequence number stays), replaces
// the options and gives back one reference on the message's blob, which the message row now holds
// instead of the import. No notice.
[[nodiscard]] std::expected<void, StoreError> finish_import_item(const Store& store, contracts::LocalId job,
                                                                 std::uint32_t seq,
                                                                 const ImportedMessage& message,
                                                                 const json::Value& options);

}  // namespace quorvane::store::records
