/*
 * Answers task list and task requests from data held in memory, in the manner of the Google Tasks
 * API, and gives tests the helpers to fill that data. One counter, sequence, feeds both generated
 * ids and etags, so a stored task gets a new etag on each write. Inserts, patches and deletions
 * over HTTP end in add_task, which stamps the task and files it by id. answer expects the path
 * already split into segments and routes by their number and then by method.
 */
#include "quorvane/testing/fake_google_tasks.hpp"

#include "fake_google_replies.hpp"

#include <quorvane/json/codec.hpp>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <optional>

namespace quorvane::testing {

using json::Value;

namespace {

bool gtask_flag(const Value& value, std::string_view name) {
    const Value* found = value.find(name);
    return found != nullptr && found->as_bool() == true;
}

// The quotes are part of the value, so a client can send the etag from the JSON back unchanged in
// If-Match. Sequence 7 gives LTE1000007 between its quotes.
std::string gtask_etag(std::uint64_t sequence) {
    return "\"LTE" + std::to_string(1000000 + sequence) + "\"";
}

}  // namespace

void GoogleTasksScript::remove_list(const std::string& list_id) {
    std::erase_if(lists, [&](const TaskList& l) { return google_text_equals(l.resource, "id", list_id); });
}

std::string GoogleTasksScript::add_list(std::string title) {
    ++sequence;
    char id[32];
    // The padding keeps ids at one length: sequence 1 gives MTA0000000000001. Lists and tasks draw
    // on the same counter.
    std::snprintf(id, sizeof id, "MTA%013llu", static_cast<unsigned long long>(sequence));
    lists.push_back(TaskList{.resource = Value(Value::Object{{"kind", Value("tasks#taskList")},
                                                             {"id", Value(std::string(id))},
                                                             {"etag", Value(gtask_etag(sequence))},
                                                             {"title", Value(std::move(title))},
                                                             {"updated", Value("2024-06-01T00:00:00.000Z")}}),
                             .tasks = {}});
    return id;
}

GoogleTasksScript::TaskList* GoogleTasksScript::list(const std::string& list_id) {
    for (auto& l : lists)
        if (google_text_equals(l.resource, "id", list_id)) return &l;
    return nullptr;
}

const Value* GoogleTasksScript::task(const std::string& list_id, const std::string& task_id) const {
    for (const auto& l : lists)
        if (google_text_equals(l.resource, "id", list_id))
            for (const auto& t : l.tasks)
                if (google_text_equals(t, "id", task_id)) return &t;
    return nullptr;
}

std::string GoogleTasksScript::add_task(const std::string& list_id, Value task) {
    // An unknown list gives an empty string before sequence moves, so a failed call changes
    // nothing. The task must be an object, since its members are reached without a check.
    TaskList* target = list(list_id);
    if (target == nullptr) return {};
    ++sequence;
    Value::Object& members = *task.as_object();
    std::string id = google_text(task, "id");
    if (id.empty()) {
        char generated[32];
        std::snprintf(generated, sizeof generated, "dGFzay%014llu",
                      static_cast<unsigned long long>(sequence));
        id = generated;
        members.insert_or_assign("id", Value(id));
    }
    members.insert_or_assign("kind", Value("tasks#task"));
    members.insert_or_assign("etag", Value(gtask_etag(sequence)));
    // A status the caller set stays, while kind, etag and updated are overwritten even when a
    // patched copy still carries the old ones.
    members.try_emplace("status", Value("needsAction"));
    members.insert_or_assign("updated", Value("2024-06-01T00:00:00.000Z"));
    // A task with a known id is replaced in place and keeps its position, which is how answer
    // stores patches and deletions. A new id goes to the end.
    for (auto& existing : target->tasks)
        if (google_text_equals(existing, "id", id)) {
            existing = std::move(task);
            return id;
        }
    target->tasks.push_back(std::move(task));
    return id;
}

FakeReply GoogleTasksScript::answer(const ReceivedRequest& request,
                                    const std::vector<std::string>& segments) {
    const GooglePairs query = google_query(request.target);
    const auto page = [&](const std::string& kind, std::vector<Value> items, std::size_t limit) {
        std::size_t offset = 0;
        if (const auto token = google_param(query, "pageToken")) {
            // The token is "next-" and the offset of the page's first item, so next-2 starts at
            // the third item. The prefix test must come first, as the parse skips five characters.
            if (!token->starts_with("next-") ||
                std::from_chars(token->data() + 5, token->data() + token->size(), offset).ec != std::errc())
                return gmail_error(400, "invalid", "INVALID_ARGUMENT", "Invalid page token.");
        }
        // maxResults can lower the limit but not raise it, and zero or text that is no number
        // leaves it alone. Five items with maxResults=2 come as items 0 to 1, 2 to 3 and 4, with
        // the tokens next-2 and next-4 and none on the last page.
        std::size_t size = limit;
        if (const auto asked = google_param(query, "maxResults")) {
            std::size_t number = 0;
            if (std::from_chars(asked->data(), asked->data() + asked->size(), number).ec == std::errc() &&
                number > 0)
                size = std::min(size, number);
        }
        Value::Array chosen;
        for (std::size_t i = offset; i < items.size() && i < offset + size; ++i)
            chosen.push_back(std::move(items[i]));
        Value::Object body{{"kind", Value(kind)}, {"etag", Value(gtask_etag(sequence))}};
        if (offset + size < items.size())
            body.emplace("nextPageToken", Value("next-" + std::to_string(offset + size)));
        if (!chosen.empty()) body.emplace("items", Value(std::move(chosen)));
        return google_json(200, Value(std::move(body)));
    };

    if (segments.size() == 3 && segments[0] == "users" && segments[1] == "@me" && segments[2] == "lists" &&
        request.method == "GET") {
        std::vector<Value> items;
        for (const auto& l : lists)
            items.push_back(l.resource);
        return page("tasks#taskLists", std::move(items), std::min<std::size_t>(page_size, 1000));
    }
    if (segments.size() < 3 || segments[0] != "lists" || segments[2] != "tasks") return google_not_found();
    TaskList* target = list(segments[1]);
    if (target == nullptr) return google_not_found();

    if (segments.size() == 3 && request.method == "GET") {
        // Completed tasks are listed unless the query says false; hidden and deleted ones need an
        // explicit true.
        const bool completed = google_param(query, "showCompleted") != std::optional<std::string>("false");
        const bool hidden = google_param(query, "showHidden") == std::optional<std::string>("true");
        const bool deleted = google_param(query, "showDeleted") == std::optional<std::string>("true");
        std::vector<Value> items;
        for (const auto& t : target->tasks) {
            if (!deleted && gtask_flag(t, "deleted")) continue;
            if (!hidden && gtask_flag(t, "hidden")) continue;
            if (!completed && google_text(t, "status") == "completed") continue;
            items.push_back(t);
        }
        return page("tasks#tasks", std::move(items), std::min<std::size_t>(page_size, 100));
    }
    if (segments.size() == 3 && request.method == "POST") {
        auto body = json::from_text<Value>(request.body);
        if (!body || !body->is_object())
            return gmail_error(400, "parseError", "INVALID_ARGUMENT", "Parse Error");
        // The client's id is dropped so that add_task generates one. Otherwise a body naming an
        // existing id would replace that task.
        body->as_object()->erase("id");
        // Google keeps no empty or null members.
        std::erase_if(*body->as_object(), [](const auto& member) { return member.second.is_null(); });
        ++inserts;
        const std::string id = add_task(segments[1], std::move(*body));
        return google_json(200, *task(segments[1], id));
    }
    if (segments.size() != 4) return google_not_found();
    const Value* found = task(segments[1], segments[3]);
    // A deleted task stays readable by its id, but a change to it is answered as if it were not
    // there.
    if (found == nullptr || (request.method != "GET" && gtask_flag(*found, "deleted")))
        return google_not_found();
    if (request.method == "GET") return google_json(200, *found);
    const auto if_match = request.header("If-Match");
    if (if_match && *if_match != google_text(*found, "etag"))
        return gmail_error(412, "conditionNotMet", "FAILED_PRECONDITION", "Precondition Failed");
    // The change is made on a copy, since found points into the list that add_task writes to.
    // Deleting sets a flag, so the task can still be listed with showDeleted=true.
    Value changed = *found;
    if (request.method == "DELETE") {
        changed.as_object()->insert_or_assign("deleted", Value(true));
        add_task(segments[1], std::move(changed));
        return FakeReply{.status = 204, .headers = {}, .body = {}};
    }
    if (request.method == "PATCH") {
        auto patch = json::from_text<Value>(request.body);
        if (!patch || !patch->is_object())
            return gmail_error(400, "parseError", "INVALID_ARGUMENT", "Parse Error");
        for (const auto& [name, value] : *patch->as_object()) {
            // With a patched id, add_task would file the copy as another task and leave the old
            // one in place. A status removed by null comes back as needsAction in add_task.
            if (name == "id") continue;
            if (value.is_null())
                changed.as_object()->erase(name);
            else
                changed.as_object()->insert_or_assign(name, value);
        }
        ++patches;
        add_task(segments[1], std::move(changed));
        return google_json(200, *task(segments[1], segments[3]));
    }
    return google_not_found();
}

}  // namespace quorvane::testing
