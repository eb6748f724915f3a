#include "quorvane/google/labels.hpp"
#include "quorvane/google/provider.hpp"

#include <quorvane/text/utf8.hpp>

#include <algorithm>
#include <array>
#include <limits>

namespace quorvane::google {

using contracts::FolderRole;
using transport::ApiService;

namespace {

// Counts are unsigned 32-bit; larger ones are capped, anything but a non-negative integer is 0.
std::uint32_t label_count(const json::Value& label, std::string_view member) {
    const json::Value* found = label.find(member);
    const auto count = found != nullptr ? found->as_u64() : std::nullopt;
    if (!count) return 0;
    return static_cast<std::uint32_t>(
        std::min<std::uint64_t>(*count, std::numeric_limits<std::uint32_t>::max()));
}

bool user_label(const json::Value& label) {
    const json::Value* type = label.find("type");
    const std::string* t = type != nullptr ? type->as_string() : nullptr;
    return t != nullptr && *t == "user";
}

bool has_text(const json::Value& label, std::string_view member, std::string_view expected) {
    const json::Value* found = label.find(member);
    const std::string* s = found != nullptr ? found->as_string() : nullptr;
    return s != nullptr && *s == expected;
}

std::vector<std::string> label_path(std::string id) {
    std::vector<std::string> path{"labels"};
    if (!id.empty()) path.push_back(std::move(id));
    return path;
}

}  // namespace

contracts::Async<std::vector<json::Value>> GoogleProvider::list_labels() {
    auto self = shared_from_this();
    auto path = label_path({});
    transport::Query query;
    auto answer = co_await api_->request_json(ApiService::Gmail, std::move(path), std::move(query));
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    const auto labels = array(*answer, "labels");
    LabelNames names;
    for (const auto& label : labels) {
        auto id = string(label, "id");
        if (!id) co_return std::unexpected(std::move(id.error()));
        names.insert_or_assign(std::string(*id), text(label, "name"));
    }
    auto guard = co_await label_lock_.write();
    if (!guard) co_return std::unexpected(invalid("Gmail labels unavailable"));
    label_names_ = std::move(names);
    guard->unlock();
    co_return std::vector<json::Value>(labels.begin(), labels.end());
}

contracts::Async<LabelNames> GoogleProvider::label_names() {
    auto guard = co_await label_lock_.read();
    if (!guard) co_return std::unexpected(invalid("Gmail labels unavailable"));
    co_return label_names_;
}

asio::awaitable<ProviderError> GoogleProvider::unless_label_gone(std::string label, ProviderError failure) {
    auto self = shared_from_this();
    if (!failure.is<ProviderError::Invalid>() || label == all_mail_id || label == any_mail_id)
        co_return failure;
    transport::Query none;
    auto found =
        co_await api_->request_json(ApiService::Gmail, label_path(std::move(label)), std::move(none));
    if (!found && found.error().is<ProviderError::NotFound>()) co_return std::move(found.error());
    co_return failure;
}

std::expected<contracts::RemoteFolder, ProviderError> GoogleProvider::label_folder(
    const json::Value& label) const {
    auto id = string(label, "id");
    if (!id) return std::unexpected(std::move(id.error()));
    std::string name;
    std::optional<FolderRole> role;
    if (const auto system = system_folder(*id)) {
        name = system->name;
        role = system->role;
    } else {
        auto own = string(label, "name");
        if (!own) return std::unexpected(std::move(own.error()));
        name = *own;
    }
    return contracts::RemoteFolder{
        .remote = mail_ref(std::string(*id)),
        .parent = std::nullopt,
        .name = name,
        .full_path = name,
        .role = role,
        .counts = {.total = label_count(label, "messagesTotal"),
                   .unread = label_count(label, "messagesUnread")},
        .is_subscribed = true,
    };
}

contracts::Async<std::vector<contracts::RemoteFolder>> GoogleProvider::list_folders() {
    auto self = shared_from_this();
    auto labels = co_await list_labels();
    if (!labels) co_return std::unexpected(std::move(labels.error()));
    std::vector<contracts::RemoteFolder> folders;
    for (const auto& label : *labels) {
        if (hidden_label(text(label, "id"))) continue;
        auto folder = label_folder(label);
        if (!folder) co_return std::unexpected(std::move(folder.error()));
        folders.push_back(std::move(*folder));
    }
    const json::Value all_mail(
        json::Value::Object{{"id", json::Value(all_mail_id)}, {"name", json::Value("All Mail")}});
    folders.push_back(*label_folder(all_mail));
    co_return folders;
}

contracts::Async<json::Value> GoogleProvider::changeable_label(contracts::RemoteRef label) {
    auto self = shared_from_this();
    if (auto checked = check(label); !checked) co_return std::unexpected(std::move(checked.error()));
    if (label.remote_id == all_mail_id)
        co_return std::unexpected(ProviderError::unsupported("Changing the All Mail folder"));
    auto path = label_path(label.remote_id);
    transport::Query query;
    auto found = co_await api_->request_json(ApiService::Gmail, std::move(path), std::move(query));
    if (!found) co_return std::unexpected(std::move(found.error()));
    if (!user_label(*found))
        co_return std::unexpected(ProviderError::unsupported("Changing a Gmail system folder"));
    co_return std::move(*found);
}

contracts::Async<contracts::RemoteFolder> GoogleProvider::create_folder(
    std::optional<contracts::RemoteRef> parent, std::string name) {
    auto self = shared_from_this();
    auto guard = co_await write_lock_.lock();
    if (!guard) co_return std::unexpected(invalid("Gmail labels unavailable"));
    if (auto valid = valid_name(name); !valid) co_return std::unexpected(std::move(valid.error()));
    std::string full_name = name;
    if (parent) {
        auto parent_label = co_await changeable_label(*parent);
        if (!parent_label) co_return std::unexpected(std::move(parent_label.error()));
        auto parent_name = string(*parent_label, "name");
        if (!parent_name) co_return std::unexpected(std::move(parent_name.error()));
        full_name = std::string(*parent_name) + "/" + name;
        if (auto valid = valid_name(full_name); !valid) co_return std::unexpected(std::move(valid.error()));
    }
    auto labels = co_await list_labels();
    if (!labels) co_return std::unexpected(std::move(labels.error()));
    for (const auto& label : *labels)
        if (has_text(label, "name", full_name)) co_return label_folder(label);
    auto path = label_path({});
    transport::Query query;
    std::optional<json::Value> body(json::Value::Object{{"name", json::Value(full_name)}});
    std::optional<std::string> if_match;
    auto created = co_await api_->request_with_body("POST", ApiService::Gmail, std::move(path),
                                                    std::move(query), std::move(body), std::move(if_match));
    if (!created) co_return std::unexpected(std::move(created.error()));
    co_return label_folder(*created);
}

contracts::Async<void> GoogleProvider::rename_folder(contracts::RemoteRef folder, std::string new_name) {
    auto self = shared_from_this();
    if (auto valid = valid_name(new_name); !valid) co_return std::unexpected(std::move(valid.error()));
    auto label = co_await changeable_label(folder);
    if (!label) co_return std::unexpected(std::move(label.error()));
    auto path = label_path(folder.remote_id);
    transport::Query query;
    std::optional<json::Value> body(json::Value::Object{{"name", json::Value(std::move(new_name))}});
    std::optional<std::string> if_match;
    auto renamed = co_await api_->request_with_body("PATCH", ApiService::Gmail, std::move(path),
                                                    std::move(query), std::move(body), std::move(if_match));
    if (!renamed) co_return std::unexpected(std::move(renamed.error()));
    co_return std::expected<void, ProviderError>{};
}

contracts::Async<void> GoogleProvider::delete_folder(contracts::RemoteRef folder) {
    auto self = shared_from_this();
    auto label = co_await changeable_label(folder);
    if (!label) {
        // A label that is gone already counts as deleted.
        if (label.error().is<ProviderError::NotFound>()) co_return std::expected<void, ProviderError>{};
        co_return std::unexpected(std::move(label.error()));
    }
    auto path = label_path(folder.remote_id);
    transport::Query query;
    std::optional<json::Value> body;
    std::optional<std::string> if_match;
    auto deleted = co_await api_->request_with_body("DELETE", ApiService::Gmail, std::move(path),
                                                    std::move(query), std::move(body), std::move(if_match));
    if (!deleted) co_return std::unexpected(std::move(deleted.error()));
    co_return std::expected<void, ProviderError>{};
}

contracts::Async<std::vector<std::string>> GoogleProvider::label_ids(std::vector<std::string> names,
                                                                     bool create) {
    auto self = shared_from_this();
    if (names.size() > max_resolved_labels) co_return std::unexpected(invalid("Too many Gmail labels"));
    auto labels = co_await list_labels();
    if (!labels) co_return std::unexpected(std::move(labels.error()));
    std::vector<std::string> ids;
    for (const auto& name : names) {
        // Only user labels match: a system label id given as a name resolves to nothing.
        const auto match = std::ranges::find_if(*labels, [&](const json::Value& label) {
            return user_label(label) && (has_text(label, "name", name) || has_text(label, "id", name));
        });
        if (match != labels->end()) {
            ids.push_back(text(*match, "id"));
            continue;
        }
        if (!create) continue;
        if (auto valid = valid_name(name); !valid) co_return std::unexpected(std::move(valid.error()));
        auto path = label_path({});
        transport::Query query;
        std::optional<json::Value> body(json::Value::Object{{"labelListVisibility", json::Value("labelShow")},
                                                            {"messageListVisibility", json::Value("show")},
                                                            {"name", json::Value(name)}});
        std::optional<std::string> if_match;
        auto created =
            co_await api_->request_with_body("POST", ApiService::Gmail, std::move(path), std::move(query),
                                             std::move(body), std::move(if_match));
        if (!created) co_return std::unexpected(std::move(created.error()));
        auto id = string(*created, "id");
        if (!id) co_return std::unexpected(std::move(id.error()));
        ids.emplace_back(*id);
    }
    co_return ids;
}

}  // namespace quorvane::google
