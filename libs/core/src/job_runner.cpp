#include "quorvane/core/job_runner.hpp"

#include <string>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>

#include "quorvane/core/file_jobs.hpp"
#include "quorvane/runtime/blocking.hpp"

namespace quorvane::core::jobs {

namespace {

using store::records::Job;
using store::records::JobKind;
using store::records::JobState;

CoreError job_storage_lost() {
    return CoreError::invalid(std::string(storage_worker_stopped));
}

bool is_message_kind(JobKind kind) {
    return kind == JobKind::CopyMessages || kind == JobKind::MoveMessages;
}

bool is_calendar_kind(JobKind kind) {
    return kind == JobKind::CopyEvents || kind == JobKind::MoveEvents;
}

asio::awaitable<std::expected<Job, CoreError>> read_job(store::Store store, contracts::LocalId id) {
    auto read = [store, id] { return store::records::job(store, id); };
    auto job = co_await rt::blocking(std::move(read));
    if (!job) co_return std::unexpected(job_storage_lost());
    if (!*job) co_return std::unexpected(to_core_error(job->error()));
    co_return std::move(**job);
}

bool insert_running(const Core& core, contracts::LocalId id) {
    std::lock_guard lock(core.running_jobs->mutex);
    return core.running_jobs->ids.insert(id).second;
}

void remove_running(const Core& core, contracts::LocalId id) {
    std::lock_guard lock(core.running_jobs->mutex);
    core.running_jobs->ids.erase(id);
}

// The engine's failure becomes the job's, unless the job was paused, finished or cancelled meanwhile.
// Whatever this step meets is ignored: the task ends either way.
asio::awaitable<void> record_failure(store::Store store, contracts::LocalId id, CoreError error) {
    auto record = [store, id, message = std::move(error.message)] {
        auto job = store::records::job(store, id);
        if (!job) return;
        if (job->state == JobState::paused || job->state == JobState::done ||
            job->state == JobState::cancelled)
            return;
        (void)store::records::update_job(store, id, JobState::failed, job->total, job->done, job->failed,
                                         job->skipped, message);
    };
    (void)co_await rt::blocking(std::move(record));
}

asio::awaitable<bool> is_queued(store::Store store, contracts::LocalId id) {
    auto read = [store, id] {
        auto job = store::records::job(store, id);
        return job && job->state == JobState::queued;
    };
    auto queued = co_await rt::blocking(std::move(read));
    co_return queued&&* queued;
}

// The file-job branch, holding the gate's one permit.
asio::awaitable<std::expected<void, CoreError>> run_file_job(Core core, contracts::LocalId id) {
    auto job = co_await read_job(core.store, id);
    if (!job) co_return std::unexpected(std::move(job.error()));
    if (job->state == JobState::paused || job->state == JobState::done || job->state == JobState::cancelled)
        co_return std::expected<void, CoreError>{};

    auto mark = [store = core.store, id, total = job->total, done = job->done, failed = job->failed,
                 skipped = job->skipped] {
        return store::records::update_job(store, id, JobState::running, total, done, failed, skipped,
                                          std::nullopt);
    };
    auto marked = co_await rt::blocking(std::move(mark));
    if (!marked) co_return std::unexpected(job_storage_lost());
    if (!*marked) co_return std::unexpected(to_core_error(marked->error()));

    switch (job->kind) {
        case JobKind::ImportFile:
            co_return co_await import_files(core, std::move(*job));
        case JobKind::ExportFile:
            co_return co_await export_messages(core, std::move(*job));
        default:
            co_return std::unexpected(
                to_core_error(contracts::ProviderError::unsupported(std::string(no_transfer_engine))));
    }
}

}  // namespace

bool is_resumable(const Job& job) {
    const bool transfer = is_message_kind(job.kind) || is_calendar_kind(job.kind);
    switch (job.state) {
        case JobState::queued:
        case JobState::running:
            return transfer || job.kind == JobKind::ImportFile || job.kind == JobKind::ExportFile;
        case JobState::paused:
            return transfer && job.error.has_value();
        case JobState::cancelled:
            if (is_calendar_kind(job.kind)) return true;
            // Unsigned 32-bit sum, as the counters are stored.
            return is_message_kind(job.kind) &&
                   static_cast<std::uint32_t>(job.done + job.failed + job.skipped) < job.total;
        case JobState::failed:
        case JobState::done:
            return false;
    }
    return false;
}

asio::awaitable<std::expected<void, CoreError>> resume_jobs(Core core, JobEngines engines) {
    auto executor = co_await asio::this_coro::executor;
    std::uint32_t offset = 0;
    for (;;) {
        auto list = [store = core.store, offset] { return store::records::jobs(store, offset, resume_page); };
        auto page = co_await rt::blocking(std::move(list));
        if (!page) co_return std::unexpected(job_storage_lost());
        if (!*page) co_return std::unexpected(to_core_error(page->error()));
        for (const auto& job : **page) {
            if (!is_resumable(job)) continue;
            if (is_message_kind(job.kind) && !engines.messages) continue;
            if (is_calendar_kind(job.kind) && !engines.calendars) continue;
            schedule(executor, core, job.id, engines);
        }
        const auto count = static_cast<std::uint32_t>((*page)->size());
        offset += count;
        if (count < resume_page) break;
    }
    co_return std::expected<void, CoreError>{};
}

void schedule(asio::any_io_executor executor, Core core, contracts::LocalId job, JobEngines engines) {
    if (!insert_running(core, job)) return;
    auto task = drive_job(std::move(core), job, std::move(engines));
    asio::co_spawn(std::move(executor), std::move(task), asio::detached);
}

asio::awaitable<void> drive_job(Core core, contracts::LocalId id, JobEngines engines) {
    for (;;) {
        auto ran = co_await run_job(core, id, engines);
        if (!ran) co_await record_failure(core.store, id, std::move(ran.error()));
        remove_running(core, id);
        // A job set back to queued while it ran is run again by this task, unless another took it.
        const bool queued = co_await is_queued(core.store, id);
        if (!queued || !insert_running(core, id)) co_return;
    }
}

asio::awaitable<std::expected<void, CoreError>> run_job(Core core, contracts::LocalId id,
                                                        JobEngines engines) {
    auto job = co_await read_job(core.store, id);
    if (!job) co_return std::unexpected(std::move(job.error()));
    if (is_calendar_kind(job->kind) && engines.calendars) co_return co_await engines.calendars(core, id);
    if (is_message_kind(job->kind) && engines.messages) co_return co_await engines.messages(core, id);

    auto permit = co_await core.file_worker_gate->acquire();
    if (!permit) co_return std::unexpected(CoreError::invalid(std::string(file_job_queue_stopped)));
    auto ran = co_await run_file_job(std::move(core), id);
    permit->release();
    co_return ran;
}

}  // namespace quorvane::core::jobs
