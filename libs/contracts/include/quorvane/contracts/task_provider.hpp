#pragma once
// The tasks service of a provider object, reached through Provider::tasks(). Tasks cross it as
// iCalendar text holding one VTODO. Every operation must be implemented by a provider that offers
// the view. References handed in must belong to the provider's own account (account_guard.hpp).

#include <optional>
#include <string>
#include <vector>

#include "quorvane/contracts/async.hpp"
#include "quorvane/contracts/identity.hpp"
#include "quorvane/contracts/remote_records.hpp"

namespace quorvane::contracts {

struct RemoteTaskList {
    RemoteRef remote;
    std::string name;
    std::optional<std::string> colour;  // not every server colours task lists
    bool can_write = false;
    friend bool operator==(const RemoteTaskList&, const RemoteTaskList&) = default;
};

class TaskProvider {
  public:
    // 1.
    virtual Async<std::vector<RemoteTaskList>> list_task_lists() = 0;
    // 2. Without a checkpoint: every task of the list, which is how a migration inventories it.
    virtual Async<TaskChanges> sync_tasks(RemoteRef list, std::optional<std::string> checkpoint) = 0;
    // 3. The task's text for copying out of this account.
    virtual Async<std::string> export_vtodo(RemoteRef task) = 0;
    // 4. Stores exported text in `list`.
    virtual Async<ImportOutcome> import_vtodo(RemoteRef list, std::string vtodo) = 0;
    // 5.
    virtual Async<RemoteRef> upsert_task(RemoteRef list, std::string vtodo,
                                         std::optional<RemoteRef> existing) = 0;
    // 6.
    virtual Async<void> delete_task(RemoteRef task) = 0;

  protected:
    TaskProvider() = default;
    TaskProvider(const TaskProvider&) = default;
    TaskProvider& operator=(const TaskProvider&) = default;
    // The provider object is owned and destroyed through its Provider handle, never through a view.
    virtual ~TaskProvider() = default;
};

}  // namespace quorvane::contracts
