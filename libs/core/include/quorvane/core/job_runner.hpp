#pragma once
// Running the profile's stored jobs: at open, a desktop core lists the stored jobs that still need work
// and schedules each; a scheduled job runs in one task of its own (never two for one job), which hands
// the job to the engine of its kind and records the job as failed when the engine fails. File jobs
// pass one at a time through the core's file-job gate.
//
// The message and calendar transfer engines are handed in (JobEngines); a core without them leaves
// stored transfer jobs untouched rather than failing jobs it cannot run.

#include <cstdint>
#include <expected>
#include <functional>
#include <string_view>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "quorvane/contracts/identity.hpp"
#include "quorvane/core/core.hpp"
#include "quorvane/core/core_error.hpp"
#include "quorvane/store/jobs.hpp"

namespace quorvane::core::jobs {

inline constexpr std::string_view file_job_queue_stopped = "File job queue stopped";
// The feature of the not-supported error of a kind without an engine.
inline constexpr std::string_view no_transfer_engine = "Transfer engine is implemented in Phase 1";
// Stored jobs read per store call while resuming.
inline constexpr std::uint32_t resume_page = 500;

using JobEngine =
    std::function<asio::awaitable<std::expected<void, CoreError>>(Core core, contracts::LocalId job)>;

struct JobEngines {
    JobEngine messages;   // CopyMessages, MoveMessages
    JobEngine calendars;  // CopyEvents, MoveEvents
};

// Whether the job is resumed at open: queued or running file and transfer jobs, transfer jobs paused
// with a reason, cancelled calendar transfers, and cancelled message transfers with items left.
[[nodiscard]] bool is_resumable(const store::records::Job& job);

// Lists the stored jobs, newest first, 500 at a time, and schedules each resumable one whose engine
// `engines` has (file jobs always). A store error or a lost task fails the call.
[[nodiscard]] asio::awaitable<std::expected<void, CoreError>> resume_jobs(Core core, JobEngines engines);

// Registers the job in core.running_jobs and starts its task on `executor`; nothing when it already has
// one.
void schedule(asio::any_io_executor executor, Core core, contracts::LocalId job, JobEngines engines);

// The job task: runs the job, records a failure unless the job was paused, finished or cancelled
// meanwhile, and runs it again when it was set back to queued while it ran.
asio::awaitable<void> drive_job(Core core, contracts::LocalId job, JobEngines engines);

// Reads the job and runs its engine once. File jobs (and kinds without an engine) take the file-job
// gate, are read again, are skipped when paused, done or cancelled, and are marked running first.
[[nodiscard]] asio::awaitable<std::expected<void, CoreError>> run_job(Core core, contracts::LocalId job,
                                                                      JobEngines engines);

}  // namespace quorvane::core::jobs
