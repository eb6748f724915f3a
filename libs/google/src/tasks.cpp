// Google Tasks: task lists, synchronisation by whole listing, export, and retry-safe writes. A create
// takes a reservation per list and UID before its request and replaces it by the written task's
// reference afterwards; the UID written is kept per task so that the task reads back with it.

#include "quorvane/google/tasks.hpp"

#include "quorvane/google/listing_checkpoint.hpp"
#include "quorvane/google/pending.hpp"
#include "quorvane/google/readers.hpp"

#include <quorvane/ical/task.hpp>
#include <quorvane/ical/transfer.hpp>
#include <quorvane/json/codec.hpp>
#include <quorvane/text/instant.hpp>
#include <quorvane/text/sha256.hpp>

#include <algorithm>
#include <set>

namespace quorvane::google {

using transport::ApiService;

namespace tasks {

contracts::Async<std::vector<json::Value>> list_tasks(std::shared_ptr<GoogleProvider> provider,
                                                      std::string list_id) {
    std::vector<std::string> path{"lists", std::move(list_id), "tasks"};
    transport::Query query{
        {"maxResults", "100"}, {"showCompleted", "true"}, {"showHidden", "true"}, {"showDeleted", "false"}};
    std::string items = "items";
    co_return co_await provider->api()->list_all(ApiService::Tasks, std::move(path), std::move(query),
                                                 std::move(items));
}

contracts::Async<std::string> task_vtodo(std::shared_ptr<GoogleProvider> provider, std::string list_id,
                                         json::Value task) {
    auto id = string(task, "id");
    if (!id) co_return std::unexpected(std::move(id.error()));
    const std::string compound_id = compound(list_id, *id);
    std::string key = std::string(canonical_prefix) + compound_id;
    auto record = co_await provider->state_store()->get(std::move(key));
    if (!record) co_return std::unexpected(std::move(record.error()));
    std::string uid;
    if (*record && (*record)->is_object() && (**record)["uid"].as_string() != nullptr)
        uid = *(**record)["uid"].as_string();
    else
        uid = derived_uid(compound_id);

    auto vtodo = task_text(task, uid);
    if (!vtodo) co_return std::unexpected(std::move(vtodo.error()));
    co_return std::move(*vtodo);
}

}  // namespace tasks

contracts::Async<std::vector<contracts::RemoteTaskList>> GoogleProvider::list_task_lists() {
    auto self = shared_from_this();
    std::vector<std::string> path{"users", "@me", "lists"};
    transport::Query query{{"maxResults", "100"}};
    std::string items = "items";
    auto lists =
        co_await api_->list_all(ApiService::Tasks, std::move(path), std::move(query), std::move(items));
    if (!lists) co_return std::unexpected(std::move(lists.error()));
    std::vector<contracts::RemoteTaskList> records;
    for (const auto& list : *lists) {
        auto id = string(list, "id");
        if (!id) co_return std::unexpected(std::move(id.error()));
        records.push_back(contracts::RemoteTaskList{
            .remote =
                contracts::RemoteRef{
                    .account_id = account_, .remote_id = std::string(*id), .remote_rev = text(list, "etag")},
            .name = text(list, "title"),
            .colour = std::nullopt,
            .can_write = true});
    }
    co_return records;
}

contracts::Async<contracts::TaskChanges> GoogleProvider::sync_tasks(contracts::RemoteRef list,
                                                                    std::optional<std::string> checkpoint) {
    auto self = std::static_pointer_cast<GoogleProvider>(shared_from_this());
    if (auto checked = check(list); !checked) co_return std::unexpected(std::move(checked.error()));
    const std::string kind = std::string(tasks::checkpoint_prefix) + list.remote_id;
    auto before = co_await listed_before(self, kind, checkpoint);
    if (!before) co_return std::unexpected(std::move(before.error()));
    auto listed = co_await tasks::list_tasks(self, list.remote_id);
    if (!listed) co_return std::unexpected(std::move(listed.error()));

    contracts::TaskChanges changes;
    std::set<std::string> current;
    for (auto& task : *listed) {
        auto id = string(task, "id");
        if (!id) co_return std::unexpected(std::move(id.error()));
        std::string compound_id = compound(list.remote_id, *id);
        current.insert(compound_id);
        contracts::RemoteRef reference{
            .account_id = account_, .remote_id = std::move(compound_id), .remote_rev = text(task, "etag")};
        auto vtodo = co_await tasks::task_vtodo(self, list.remote_id, std::move(task));
        if (!vtodo) co_return std::unexpected(std::move(vtodo.error()));
        changes.created.push_back(
            contracts::RemoteTask{.remote = std::move(reference), .vtodo = std::move(*vtodo)});
    }
    auto saved = co_await save_listing(self, kind, std::move(*before), std::move(current), checkpoint);
    if (!saved) co_return std::unexpected(std::move(saved.error()));
    changes.removed = std::move(saved->removed);
    changes.checkpoint = std::move(saved->cursor);
    co_return changes;
}

contracts::Async<std::string> GoogleProvider::export_vtodo(contracts::RemoteRef task) {
    auto self = std::static_pointer_cast<GoogleProvider>(shared_from_this());
    if (auto checked = check(task); !checked) co_return std::unexpected(std::move(checked.error()));
    auto ids = split(task.remote_id);
    if (!ids) co_return std::unexpected(std::move(ids.error()));
    std::vector<std::string> path{"lists", ids->first, "tasks", ids->second};
    transport::Query no_query;
    auto answer = co_await api_->request_json(ApiService::Tasks, std::move(path), std::move(no_query));
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    // Google may still answer a deleted task, marked so.
    if (const json::Value* deleted = answer->find("deleted");
        deleted != nullptr && deleted->as_bool() == true)
        co_return std::unexpected(ProviderError::not_found());
    co_return co_await tasks::task_vtodo(self, ids->first, std::move(*answer));
}

contracts::Async<contracts::ImportOutcome> GoogleProvider::import_vtodo(contracts::RemoteRef list,
                                                                        std::string vtodo) {
    auto self = shared_from_this();
    co_return co_await write_task(std::move(list), std::move(vtodo), std::nullopt);
}

contracts::Async<contracts::RemoteRef> GoogleProvider::upsert_task(
    contracts::RemoteRef list, std::string vtodo, std::optional<contracts::RemoteRef> existing) {
    auto self = shared_from_this();
    auto outcome = co_await write_task(std::move(list), std::move(vtodo), std::move(existing));
    if (!outcome) co_return std::unexpected(std::move(outcome.error()));
    co_return std::move(outcome->target);
}

contracts::Async<contracts::ImportOutcome> GoogleProvider::write_task(
    contracts::RemoteRef list, std::string vtodo, std::optional<contracts::RemoteRef> existing) {
    auto self = std::static_pointer_cast<GoogleProvider>(shared_from_this());
    if (auto checked = check(list); !checked) co_return std::unexpected(std::move(checked.error()));
    auto guard = co_await write_lock_.lock();
    if (!guard) co_return std::unexpected(ProviderError::network("Google write was cancelled"));
    const std::string& list_id = list.remote_id;

    auto body = tasks::task_body(vtodo);
    if (!body) co_return std::unexpected(std::move(body.error()));
    auto parsed = ical::task::parse_task(vtodo);
    if (!parsed) co_return std::unexpected(std::move(parsed.error()));
    const std::string uid = parsed->uid;
    const std::string marker =
        std::string(tasks::import_prefix) + list_id + ":" + text::to_hex_lower(text::sha256(uid));

    std::optional<json::Value> answer;
    bool adopted = false;
    if (!existing) {
        auto held = co_await state_->get(marker);
        if (!held) co_return std::unexpected(std::move(held.error()));
        if (*held) {
            if (auto receipt = json::from_value<contracts::RemoteRef>(**held)) {
                auto present = co_await export_vtodo(*receipt);
                if (!present) co_return std::unexpected(std::move(present.error()));
                co_return contracts::ImportOutcome{.kind = contracts::ImportKind::AlreadyPresent,
                                                   .target = std::move(*receipt)};
            }
        }
        // A task that carries the UID already, whatever the reservation says.
        auto listed = co_await tasks::list_tasks(self, list_id);
        if (!listed) co_return std::unexpected(std::move(listed.error()));
        std::vector<json::Value> unclaimed;  // tasks no write of this provider has recorded a UID for
        for (auto& task : *listed) {
            json::Value copy = task;
            auto text_of = co_await tasks::task_vtodo(self, list_id, std::move(copy));
            if (!text_of) co_return std::unexpected(std::move(text_of.error()));
            auto read = ical::task::parse_task(*text_of);
            if (!read) co_return std::unexpected(std::move(read.error()));
            auto id = string(task, "id");
            if (!id) co_return std::unexpected(std::move(id.error()));
            if (read->uid != uid) {
                if (read->uid == tasks::derived_uid(compound(list_id, *id)))
                    unclaimed.push_back(std::move(task));
                continue;
            }
            co_return contracts::ImportOutcome{
                .kind = contracts::ImportKind::AlreadyPresent,
                .target = contracts::RemoteRef{.account_id = account_,
                                               .remote_id = compound(list_id, *id),
                                               .remote_rev = text(task, "etag")}};
        }
        // An earlier create of this UID began and its outcome is unknown. Google keeps no UID on a
        // task, so one whose answer was lost holds only the content it was given: a task of exactly
        // this content that no write has claimed is that create's task, and is not made again.
        if (*held) {
            for (auto& task : unclaimed) {
                auto as_ours = tasks::task_text(task, uid);
                if (!as_ours || !ical::transfer::tasks_match(vtodo, *as_ours)) continue;
                answer = std::move(task);
                adopted = true;
                break;
            }
        }
    }
    if (!existing && !adopted) {
        auto reserved = co_await reserve_create(state_, marker, api_->now());
        if (!reserved) co_return std::unexpected(std::move(reserved.error()));
        std::vector<std::string> path{"lists", list_id, "tasks"};
        std::string method = "POST";
        transport::Query none;
        auto written = co_await api_->request_with_body(std::move(method), ApiService::Tasks, std::move(path),
                                                        std::move(none), std::move(*body), std::nullopt);
        if (!written) co_return std::unexpected(std::move(written.error()));
        answer = std::move(*written);
    } else if (existing) {
        if (auto checked = check(*existing); !checked) co_return std::unexpected(std::move(checked.error()));
        auto ids = split(existing->remote_id);
        if (!ids) co_return std::unexpected(std::move(ids.error()));
        if (ids->first != list_id) co_return std::unexpected(ProviderError::conflict());
        std::vector<std::string> path{"lists", ids->first, "tasks", ids->second};
        std::string method = "PATCH";
        transport::Query none;
        auto written =
            co_await api_->request_with_body(std::move(method), ApiService::Tasks, std::move(path),
                                             std::move(none), std::move(*body), existing->remote_rev);
        if (!written) co_return std::unexpected(std::move(written.error()));
        answer = std::move(*written);
    }

    if (!answer->is_object()) co_return std::unexpected(invalid(incomplete_response));
    auto id = string(*answer, "id");
    if (!id) co_return std::unexpected(std::move(id.error()));
    contracts::RemoteRef reference{
        .account_id = account_, .remote_id = compound(list_id, *id), .remote_rev = text(*answer, "etag")};
    std::string canonical_key = std::string(tasks::canonical_prefix) + reference.remote_id;
    json::Value canonical_uid(json::Value::Object{{"uid", json::Value(uid)}});
    auto kept = co_await state_->put(std::move(canonical_key), std::move(canonical_uid));
    if (!kept) co_return std::unexpected(std::move(kept.error()));
    json::Value receipt = json::to_value(reference);
    auto stored = co_await state_->put(marker, std::move(receipt));
    if (!stored) co_return std::unexpected(std::move(stored.error()));
    co_return contracts::ImportOutcome{
        .kind = adopted ? contracts::ImportKind::AlreadyPresent : contracts::ImportKind::Imported,
        .target = std::move(reference)};
}

contracts::Async<void> GoogleProvider::delete_task(contracts::RemoteRef task) {
    auto self = shared_from_this();
    if (auto checked = check(task); !checked) co_return std::unexpected(std::move(checked.error()));
    auto ids = split(task.remote_id);
    if (!ids) co_return std::unexpected(std::move(ids.error()));
    std::vector<std::string> path{"lists", ids->first, "tasks", ids->second};
    std::string method = "DELETE";
    transport::Query none;
    auto removed = co_await api_->request_with_body(std::move(method), ApiService::Tasks, std::move(path),
                                                    std::move(none), std::nullopt, task.remote_rev);
    if (!removed && !std::holds_alternative<ProviderError::NotFound>(removed.error().value()))
        co_return std::unexpected(std::move(removed.error()));
    co_return std::expected<void, ProviderError>{};
}

}  // namespace quorvane::google
