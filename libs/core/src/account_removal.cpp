#include "quorvane/core/account_removal.hpp"

#include <algorithm>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/dispatch.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>

#include "quorvane/core/credential_cleanup.hpp"
#include "quorvane/runtime/blocking.hpp"
#include "quorvane/runtime/timeout.hpp"
#include "quorvane/store/account_removal.hpp"
#include "quorvane/store/accounts.hpp"

namespace quorvane::core::account_removal {

// The running worker's stop switch. The signal is emitted on the worker's strand only (asio's
// cancellation signals are not thread-safe); the flag tells the worker, after any wait the signal
// ended, that it is to stop rather than go on.
struct RemovalWorker::Task {
    explicit Task(asio::any_io_executor executor) : strand(asio::make_strand(std::move(executor))) {}
    asio::strand<asio::any_io_executor> strand;
    asio::cancellation_signal signal;
    std::atomic<bool> stopped{false};
};

namespace {

// What the worker task owns: copies of the core's handles, never the core itself, so the core can go
// while the task still runs.
struct Handles {
    store::Store store;
    std::shared_ptr<scheduler::Scheduler> scheduler;
    std::shared_ptr<rt::Semaphore> part_session_permit;
    std::shared_ptr<rt::Semaphore> file_worker_gate;
    std::shared_ptr<rt::Semaphore> transfer_worker_gate;
    std::weak_ptr<attachments::PartSessionSlot> part_session;
    accounts::AccountManager accounts;
    std::shared_ptr<rt::Notify> wake;
    std::shared_ptr<rt::Clock> clock;
    DiagnosticSink diagnostics;
};

// The stored kind text of the account's row, or nothing when the row is gone already.
std::expected<std::optional<std::string>, store::StoreError> stored_kind(const store::Store& store,
                                                                         contracts::LocalId id) {
    auto connection = store.read_connection();
    if (!connection) return std::unexpected(std::move(connection.error()));
    auto kind = store::accounts::account_kind(**connection, id);
    if (kind) return std::move(*kind);
    if (kind.error().kind == sqlite::ErrorKind::no_rows) return std::nullopt;
    return std::unexpected(store::StoreError(std::move(kind.error())));
}

CoreError stopped_error(std::string_view text) {
    return CoreError::invalid(std::string(text));
}

asio::awaitable<std::expected<rt::Semaphore::Permit, CoreError>> take_permit(
    std::shared_ptr<rt::Semaphore> gate, std::string_view name) {
    auto permit = co_await gate->acquire();
    if (!permit) co_return std::unexpected(stopped_error(name));
    co_return std::move(*permit);
}

// The account steps for one id. Each failure ends them with its error; the three permits go back on
// every way out.
asio::awaitable<std::expected<void, CoreError>> remove_account(Handles handles, contracts::LocalId id) {
    {
        auto attachment = co_await take_permit(handles.part_session_permit, attachment_worker_stopped);
        if (!attachment) co_return std::unexpected(std::move(attachment.error()));
        auto file = co_await take_permit(handles.file_worker_gate, file_worker_stopped);
        if (!file) co_return std::unexpected(std::move(file.error()));
        auto transfer = co_await take_permit(handles.transfer_worker_gate, transfer_worker_stopped);
        if (!transfer) co_return std::unexpected(std::move(transfer.error()));

        // The store's account list leaves out accounts with a marker, so the row's kind is read directly:
        // a marker on the Local Folders account must never remove it.
        auto read_kind = [store = handles.accounts.store(), id] { return stored_kind(store, id); };
        auto kind = co_await rt::blocking(std::move(read_kind));
        if (!kind) co_return std::unexpected(stopped_error(account_worker_stopped));
        if (!*kind) co_return std::unexpected(to_core_error(kind->error()));
        if (**kind == contracts::to_store_text(contracts::AccountKind::Local))
            co_return std::unexpected(
                CoreError::invalid(std::string(store::account_removal::local_folders_cannot_be_removed)));

        co_await handles.scheduler->remove_account(id);

        auto slot = handles.part_session.lock();
        if (!slot) co_return std::unexpected(stopped_error(attachment_worker_stopped));
        auto prune = [slot, store = handles.store, id] {
            return attachments::prune_account_in_slot(*slot, store, id);
        };
        auto pruned = co_await rt::blocking(std::move(prune));
        if (!pruned) co_return std::unexpected(stopped_error(attachment_cleanup_worker_stopped));
        if (!*pruned) co_return std::unexpected(std::move(pruned->error()));

        attachment->release();
        file->release();
        transfer->release();
    }

    // The last batch deletes the account's row and with it the Microsoft identity that names the
    // grant; the grant must go first or nothing could find it afterwards.
    auto grant_removed = co_await remove_microsoft_grant(handles.accounts, id);
    if (!grant_removed) co_return grant_removed;

    // Messages go in small batches, each its own write transaction, so other writers get turns.
    for (;;) {
        auto read_pending = [store = handles.store] {
            return store::account_removal::pending_account_removals(store);
        };
        auto pending = co_await rt::blocking(std::move(read_pending));
        if (!pending) co_return std::unexpected(stopped_error(account_cleanup_worker_stopped));
        if (!*pending) co_return std::unexpected(to_core_error(pending->error()));
        if (std::ranges::find(**pending, id) == (*pending)->end()) break;

        auto batch = [store = handles.store, id] {
            return store::account_removal::remove_account_batch(store, id);
        };
        auto complete = co_await rt::blocking(std::move(batch));
        if (!complete) co_return std::unexpected(stopped_error(account_cleanup_worker_stopped));
        if (!*complete) co_return std::unexpected(to_core_error(complete->error()));
        if (**complete) break;
        co_await handles.clock->sleep(batch_pause);
    }

    co_return co_await remove_credentials(handles.accounts, id);
}

void report(const DiagnosticSink& diagnostics, const CoreError& error) {
    auto line = fmt::format("Background account cleanup will retry ({})\n", error.code);
    if (diagnostics) {
        diagnostics(line);
    } else {
        std::fputs(line.c_str(), stderr);
    }
}

asio::awaitable<void> run(Handles handles, std::shared_ptr<RemovalWorker::Task> task) {
    // The stop flag, read after every wait, ends the task; an exception thrown into the next wait
    // would end it too, but leave no room to finish a step's bookkeeping.
    co_await asio::this_coro::throw_if_cancelled(false);
    while (!task->stopped) {
        bool failed = false;
        auto read_pending = [store = handles.store] {
            return store::account_removal::pending_account_removals(store);
        };
        auto pending = co_await rt::blocking(std::move(read_pending));
        if (task->stopped) co_return;
        if (!pending || !*pending) {
            failed = true;
        } else {
            for (auto id : **pending) {
                auto removed = co_await remove_account(handles, id);
                if (task->stopped) co_return;
                if (!removed) {
                    report(handles.diagnostics, removed.error());
                    failed = true;
                }
            }
        }
        auto wait = failed ? std::chrono::nanoseconds(wait_after_failed_round)
                           : std::chrono::nanoseconds(wait_after_clean_round);
        (void)co_await rt::with_timeout(wait, handles.wake->notified(), handles.clock);
    }
}

}  // namespace

RemovalWorker::RemovalWorker(DiagnosticSink diagnostics)
    : diagnostics_(std::move(diagnostics)), wake_(std::make_shared<rt::Notify>()) {}

RemovalWorker::~RemovalWorker() {
    std::shared_ptr<Task> task;
    {
        std::lock_guard lock(mutex_);
        task = std::move(task_);
    }
    if (!task) return;
    task->stopped = true;
    asio::dispatch(task->strand, [task] { task->signal.emit(asio::cancellation_type::all); });
}

void RemovalWorker::start(asio::any_io_executor executor, const Core& core) {
    std::lock_guard lock(mutex_);
    if (task_) return;
    task_ = std::make_shared<Task>(std::move(executor));
    Handles handles{
        .store = core.store,
        .scheduler = core.scheduler,
        .part_session_permit = core.part_session_permit,
        .file_worker_gate = core.file_worker_gate,
        .transfer_worker_gate = core.transfer_worker_gate,
        .part_session = core.part_session,
        .accounts = core.accounts,
        .wake = wake_,
        .clock = core.clock,
        .diagnostics = diagnostics_,
    };
    asio::co_spawn(task_->strand, run(std::move(handles), task_),
                   asio::bind_cancellation_slot(task_->signal.slot(), [](std::exception_ptr) {}));
}

void RemovalWorker::wake() {
    wake_->notify_one();
}

bool RemovalWorker::started() const {
    std::lock_guard lock(mutex_);
    return task_ != nullptr;
}

std::weak_ptr<const void> RemovalWorker::task_alive() const {
    std::lock_guard lock(mutex_);
    return task_;
}

}  // namespace quorvane::core::account_removal
