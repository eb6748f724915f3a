#pragma once
// The Google Tasks API (v1) of the scripted Google server (fake_google_server.hpp), written for tests
// from Google's published REST reference: task lists (users/@me/lists, paged) and the tasks of each
// list (list with maxResults up to 100, pageToken, showCompleted, showHidden and showDeleted; get;
// insert; patch with If-Match answered 412 on another etag; delete, which marks the task deleted as
// Google does, so that only a list with showDeleted still shows it).

#include <quorvane/json/value.hpp>
#include <quorvane/testing/fake_http_server.hpp>

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::testing {

struct GoogleTasksScript {
    static constexpr std::string_view base_path = "/tasks/v1/";

    struct TaskList {
        json::Value resource;            // id, title, etag, ...
        std::vector<json::Value> tasks;  // in list order
    };
    std::vector<TaskList> lists;
    std::size_t page_size = 100;  // the largest page answered, below the request's maxResults
    std::uint64_t sequence = 0;
    std::size_t inserts = 0;
    std::size_t patches = 0;

    // A new empty list; returns its id.
    std::string add_list(std::string title);
    // Deletes a list with its tasks, as tasklists.delete does; requests naming it answer 404.
    void remove_list(const std::string& list_id);
    // Stores a task as Google would answer it (id when absent, etag, kind, status, updated); its id.
    std::string add_task(const std::string& list_id, json::Value task);
    [[nodiscard]] TaskList* list(const std::string& list_id);
    [[nodiscard]] const json::Value* task(const std::string& list_id, const std::string& task_id) const;

    // `segments`: the path below base_path, percent-decoded.
    [[nodiscard]] FakeReply answer(const ReceivedRequest& request, const std::vector<std::string>& segments);
};

}  // namespace quorvane::testing
