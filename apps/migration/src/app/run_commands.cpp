// The commands that start, list, show and steer migration runs.

#include "quorvane/app/commands.hpp"

#include <utility>

#include "quorvane/app/service.hpp"
#include "quorvane/migration/journal.hpp"
#include "quorvane/migration/plan.hpp"

namespace quorvane::app::commands {

using migration::model::RunView;

// The service already answers with a CoreResult, so its error goes through unchanged. The journal
// and plan errors in the other commands need core_error_of first.
asio::awaitable<CoreResult<migration::model::Catalog>> migration_catalog(Service service, LocalId source,
                                                                         LocalId target) {
    co_return co_await service->read_catalog(source, target);
}

asio::awaitable<CoreResult<RunView>> migration_start(Service service, LocalId source, LocalId target,
                                                     std::vector<migration::model::Selection> selections) {
    // Only a catalog read in this process binds a selection to what the servers offered.
    const MigrationService::CatalogKey key{source, target};
    // The catalog, both accounts and the plan are checked before start_run, so a refused start has
    // created no run in the journal.
    auto catalog = co_await service->stored_catalog(key);
    if (!catalog) co_return std::unexpected(CoreError::invalid(std::string(app::texts::catalog_missing)));
    auto source_account = co_await service->find_account(source);
    if (!source_account) co_return std::unexpected(source_account.error());
    auto target_account = co_await service->find_account(target);
    if (!target_account) co_return std::unexpected(target_account.error());
    auto plan = migration::catalog::plan(*source_account, *target_account, *catalog, std::move(selections));
    if (!plan) co_return std::unexpected(core_error_of(plan.error()));
    auto run = co_await migration::journal::start_run(service->journal(), std::move(*plan));
    if (!run) co_return std::unexpected(core_error_of(run.error()));
    // At once, rather than at the supervisor's next turn.
    co_await service->ensure_run_task(*run);
    // The view is read back after the task was ensured. If this read fails, the caller gets an
    // error although the run has already been started.
    auto view = co_await migration::journal::run_view(service->journal(), *run);
    if (!view) co_return std::unexpected(core_error_of(view.error()));
    co_return std::move(*view);
}

// Views come back in the order of the ids. One view that cannot be read fails the whole list, so
// the caller does not get a partial one, and no recent runs gives an empty list.
asio::awaitable<CoreResult<std::vector<RunView>>> migration_runs(Service service) {
    auto ids = co_await migration::journal::recent_runs(service->journal());
    if (!ids) co_return std::unexpected(core_error_of(ids.error()));
    std::vector<RunView> views;
    views.reserve(ids->size());
    for (auto& id : *ids) {
        auto view = co_await migration::journal::run_view(service->journal(), std::move(id));
        if (!view) co_return std::unexpected(core_error_of(view.error()));
        views.push_back(std::move(*view));
    }
    co_return views;
}

asio::awaitable<CoreResult<RunView>> migration_status(Service service, std::string id) {
    auto view = co_await migration::journal::run_view(service->journal(), std::move(id));
    if (!view) co_return std::unexpected(core_error_of(view.error()));
    co_return std::move(*view);
}

asio::awaitable<CoreResult<RunView>> migration_control(Service service, std::string id, std::string action) {
    // The id is passed without a move here and to ensure_run_task, since it is still needed for
    // the final status. A refused action returns its error before any task is touched.
    auto applied = co_await migration::journal::control_run(service->journal(), id, std::move(action));
    if (!applied) co_return std::unexpected(core_error_of(applied.error()));
    // Whatever the action: a paused or cancelled run's task ends at its next look, any other run
    // gets a task if it has none.
    co_await service->ensure_run_task(id);
    // Answers with the state read back from the journal after the action, just as a separate
    // status call would. Service and id can be moved now because this is their last use.
    co_return co_await migration_status(std::move(service), std::move(id));
}

}  // namespace quorvane::app::commands
