#include "quorvane/core/status_publication.hpp"

#include <string>
#include <utility>

#include "busy_retry.hpp"
#include "quorvane/store/accounts.hpp"

namespace quorvane::core::scheduler {

namespace {

bool is_connected_state(SyncState state) {
    return state == SyncState::idle || state == SyncState::syncing;
}

}  // namespace

contracts::AccountStatus stored_status(const SyncStatus& status) {
    switch (status.state) {
        case SyncState::idle:
        case SyncState::syncing:
            return contracts::AccountStatus::Connected{};
        case SyncState::error:
            return contracts::AccountStatus::Error{status.detail.value_or("")};
        case SyncState::auth_required:
            return contracts::AccountStatus::AuthRequired{};
        case SyncState::backoff:
        case SyncState::connecting:
            return contracts::AccountStatus::Offline{};
    }
    return contracts::AccountStatus::Offline{};
}

bool status_needs_write(const SyncStatus& current, const SyncStatus& next) {
    if (next.state == SyncState::connecting) return true;
    if (is_connected_state(current.state) && is_connected_state(next.state)) return false;
    if (current.state != next.state) return true;
    if (next.state != SyncState::error) return false;
    return current.detail != next.detail;
}

asio::awaitable<void> publish(Publication publication, SyncStatus status) {
    // A removed account's runner may still be on its way out; it must leave no trace.
    if (publication.stopped->load()) co_return;

    if (status_needs_write(publication.watch->borrow(), status)) {
        auto write = [store = publication.store, account = status.account, form = stored_status(status)] {
            return store::accounts::set_account_status(store, account, form);
        };
        auto written =
            co_await detail::while_busy(std::move(write), publication.clock, account_storage_worker_stopped);
        if (!written) {
            status.state = SyncState::error;
            status.detail = std::string(status_not_persisted);
        }
    }
    if (publication.stopped->load()) co_return;
    publication.watch->send_modify([&status](SyncStatus& value) { value = status; });
    publication.broadcast.send(std::move(status));
}

}  // namespace quorvane::core::scheduler
