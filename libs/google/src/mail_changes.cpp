#include "quorvane/google/envelopes.hpp"
#include "quorvane/google/provider.hpp"

#include <algorithm>
#include <array>
#include <set>

namespace quorvane::google {

using transport::ApiService;

namespace {

constexpr std::size_t batch_modify_chunk = 1000;
constexpr std::size_t max_permanent_deletion = 256;
constexpr std::size_t max_reconciled = 200;
constexpr std::size_t trash_page_size = 100;
constexpr std::size_t max_trash_listings = 1000;
constexpr std::uint32_t max_search_results = 1000;

// The labels a move removes and adds, by the first matching rule.
std::pair<std::vector<std::string>, std::vector<std::string>> move_labels(const std::string& source,
                                                                          const std::string& target) {
    if (target == all_mail_id) {
        std::vector<std::string> removed{"INBOX"};
        if (source == "SPAM" || source == "TRASH") removed.push_back(source);
        return {removed, {}};
    }
    if (target == "TRASH" || target == "SPAM") return {{"INBOX"}, {target}};
    if (source == all_mail_id || source == target) return {{}, {target}};
    return {{source}, {target}};
}

}  // namespace

contracts::Async<void> GoogleProvider::batch_modify(std::vector<contracts::RemoteRef> messages,
                                                    std::vector<std::string> add,
                                                    std::vector<std::string> remove) {
    auto self = shared_from_this();
    if (auto checked = check(messages); !checked) co_return std::unexpected(std::move(checked.error()));
    for (std::size_t start = 0; start < messages.size(); start += batch_modify_chunk) {
        const std::size_t end = std::min(messages.size(), start + batch_modify_chunk);
        json::Value::Array ids;
        for (std::size_t i = start; i < end; ++i)
            ids.emplace_back(messages[i].remote_id);
        std::optional<json::Value> body(json::Value::Object{{"addLabelIds", text_array(add)},
                                                            {"ids", json::Value(std::move(ids))},
                                                            {"removeLabelIds", text_array(remove)}});
        std::vector<std::string> path{"messages", "batchModify"};
        transport::Query query;
        std::optional<std::string> if_match;
        auto sent = co_await api_->request_with_body("POST", ApiService::Gmail, std::move(path),
                                                     std::move(query), std::move(body), std::move(if_match));
        if (!sent) co_return std::unexpected(std::move(sent.error()));
    }
    co_return std::expected<void, ProviderError>{};
}

contracts::Async<void> GoogleProvider::set_flags(std::vector<contracts::RemoteRef> messages,
                                                 contracts::FlagsPatch change) {
    auto self = shared_from_this();
    // Before the draft reads and the flag labels' creation.
    if (auto checked = check(messages); !checked) co_return std::unexpected(std::move(checked.error()));
    if (change.draft) {
        // Gmail makes a draft only through the drafts service; a flag change cannot.
        for (const auto& message : messages) {
            std::string format = "metadata";
            auto read = co_await get_message(message.remote_id, std::move(format));
            if (!read) co_return std::unexpected(std::move(read.error()));
            if (label_flags(*read).draft != *change.draft)
                co_return std::unexpected(
                    ProviderError::unsupported("Changing the Gmail draft flag directly"));
        }
    }
    std::vector<std::string> add;
    std::vector<std::string> remove;
    const auto apply = [&](const std::optional<bool>& member, bool add_when_true, std::string_view label) {
        if (!member) return;
        auto& list = *member == add_when_true ? add : remove;
        list.emplace_back(label);
    };
    apply(change.seen, false, "UNREAD");
    apply(change.flagged, true, "STARRED");
    apply(change.deleted, true, "TRASH");
    apply(change.junk, true, "SPAM");
    // Gmail has no system label for these two flags; user labels of fixed names carry them.
    const std::array<std::pair<std::optional<bool>, std::string_view>, 2> user_flags{
        std::pair(change.answered, answered_label), std::pair(change.forwarded, forwarded_label)};
    for (const auto& [member, name] : user_flags) {
        if (!member) continue;
        std::vector<std::string> names{std::string(name)};
        auto ids = co_await label_ids(std::move(names), *member);
        if (!ids) co_return std::unexpected(std::move(ids.error()));
        auto& list = *member ? add : remove;
        list.insert(list.end(), ids->begin(), ids->end());
    }
    co_return co_await batch_modify(std::move(messages), std::move(add), std::move(remove));
}

contracts::Async<void> GoogleProvider::set_keywords(std::vector<contracts::RemoteRef> messages,
                                                    std::vector<std::string> add,
                                                    std::vector<std::string> remove) {
    auto self = shared_from_this();
    // Before the keyword labels' creation.
    if (auto checked = check(messages); !checked) co_return std::unexpected(std::move(checked.error()));
    auto guard = co_await write_lock_.lock();
    if (!guard) co_return std::unexpected(invalid("Gmail labels unavailable"));
    auto added = co_await label_ids(std::move(add), true);
    if (!added) co_return std::unexpected(std::move(added.error()));
    auto removed = co_await label_ids(std::move(remove), false);
    if (!removed) co_return std::unexpected(std::move(removed.error()));
    co_return co_await batch_modify(std::move(messages), std::move(*added), std::move(*removed));
}

contracts::Async<std::vector<contracts::RemoteRef>> GoogleProvider::copy_messages(
    std::vector<contracts::RemoteRef> messages, contracts::RemoteRef target) {
    auto self = shared_from_this();
    if (auto checked = check(target); !checked) co_return std::unexpected(std::move(checked.error()));
    if (target.remote_id == all_mail_id)
        co_return std::unexpected(ProviderError::unsupported("Copying to All Mail"));
    std::vector<std::string> add{target.remote_id};
    std::vector<std::string> remove;
    auto changed = co_await batch_modify(messages, std::move(add), std::move(remove));
    if (!changed) co_return std::unexpected(std::move(changed.error()));
    std::vector<contracts::RemoteRef> copies;
    for (auto& message : messages)
        copies.push_back(mail_ref(std::move(message.remote_id)));
    co_return copies;
}

contracts::Async<std::vector<contracts::RemoteRef>> GoogleProvider::move_messages_from(
    std::vector<contracts::RemoteRef> messages, contracts::RemoteRef source, contracts::RemoteRef target) {
    auto self = shared_from_this();
    if (auto checked = check(source); !checked) co_return std::unexpected(std::move(checked.error()));
    if (auto checked = check(target); !checked) co_return std::unexpected(std::move(checked.error()));
    auto [remove, add] = move_labels(source.remote_id, target.remote_id);
    auto changed = co_await batch_modify(messages, std::move(add), std::move(remove));
    if (!changed) co_return std::unexpected(std::move(changed.error()));
    std::vector<contracts::RemoteRef> moved;
    for (auto& message : messages)
        moved.push_back(mail_ref(std::move(message.remote_id)));
    co_return moved;
}

contracts::Async<void> GoogleProvider::delete_messages(std::vector<contracts::RemoteRef> messages,
                                                       bool permanently) {
    auto self = shared_from_this();
    if (!permanently) {
        std::vector<std::string> add{"TRASH"};
        std::vector<std::string> remove;
        co_return co_await batch_modify(std::move(messages), std::move(add), std::move(remove));
    }
    if (messages.empty() || messages.size() > max_permanent_deletion)
        co_return std::unexpected(invalid("Select between 1 and 256 messages"));
    // Before the person is asked to allow the deletion.
    if (auto checked = check(messages); !checked) co_return std::unexpected(std::move(checked.error()));
    auto authorized = co_await api_->authorize_permanent_deletion();
    if (!authorized) co_return std::unexpected(std::move(authorized.error()));
    auto guard = co_await write_lock_.lock();
    if (!guard) co_return std::unexpected(invalid("Gmail deletion unavailable"));
    // Every message is read first, so that a message outside Trash stops the call before any
    // deletion: only what the user sees in Trash is ever deleted for good.
    std::vector<std::string> kept;
    for (const auto& message : messages) {
        std::vector<std::string> path{"messages", message.remote_id};
        transport::Query query{{"format", "minimal"}, {"fields", "id,labelIds"}};
        auto state = co_await api_->request_json(ApiService::Gmail, std::move(path), std::move(query));
        if (!state) {
            if (state.error().is<ProviderError::NotFound>()) continue;
            co_return std::unexpected(std::move(state.error()));
        }
        auto id = string(*state, "id");
        if (!id) co_return std::unexpected(std::move(id.error()));
        if (*id != message.remote_id) co_return std::unexpected(ProviderError::conflict());
        const json::Value* labels = state->find("labelIds");
        const auto* list = labels != nullptr ? labels->as_array() : nullptr;
        const bool in_trash = list != nullptr && std::ranges::any_of(*list, [](const json::Value& label) {
                                  const std::string* text = label.as_string();
                                  return text != nullptr && *text == "TRASH";
                              });
        if (!in_trash) co_return std::unexpected(ProviderError::conflict());
        kept.push_back(message.remote_id);
    }
    for (auto& id : kept) {
        std::vector<std::string> path{"messages", std::move(id)};
        auto deleted = co_await remove(std::move(path));
        if (!deleted) co_return std::unexpected(std::move(deleted.error()));
    }
    co_return std::expected<void, ProviderError>{};
}

contracts::Async<void> GoogleProvider::remove(std::vector<std::string> path) {
    auto self = shared_from_this();
    transport::Query query;
    std::optional<json::Value> body;
    std::optional<std::string> if_match;
    auto deleted = co_await api_->request_with_body("DELETE", ApiService::Gmail, std::move(path),
                                                    std::move(query), std::move(body), std::move(if_match));
    // Gone already counts as deleted.
    if (!deleted && !deleted.error().is<ProviderError::NotFound>())
        co_return std::unexpected(std::move(deleted.error()));
    co_return std::expected<void, ProviderError>{};
}

contracts::Async<void> GoogleProvider::cleanup_transferred(contracts::RemoteRef message) {
    auto self = shared_from_this();
    std::vector<contracts::RemoteRef> one{std::move(message)};
    co_return co_await delete_messages(std::move(one), false);
}

contracts::Async<void> GoogleProvider::empty_trash(contracts::RemoteRef trash) {
    auto self = shared_from_this();
    if (auto checked = check(trash); !checked) co_return std::unexpected(std::move(checked.error()));
    if (trash.remote_id != "TRASH")
        co_return std::unexpected(ProviderError::auth(contracts::AuthKind::PermissionDenied));
    auto authorized = co_await api_->authorize_permanent_deletion();
    if (!authorized) co_return std::unexpected(std::move(authorized.error()));
    std::set<std::string> seen;
    for (std::size_t listings = 0;; ++listings) {
        if (listings == max_trash_listings)
            co_return std::unexpected(
                invalid("Google Trash emptying exceeded its bounded inventory; synchronize and retry"));
        // Always the first page: the pass before deleted what it listed.
        std::vector<std::string> path{"messages"};
        transport::Query query{{"labelIds", "TRASH"},
                               {"includeSpamTrash", "true"},
                               {"maxResults", std::to_string(trash_page_size)},
                               {"fields", "messages(id),nextPageToken"}};
        auto page = co_await api_->request_json(ApiService::Gmail, std::move(path), std::move(query));
        if (!page) co_return std::unexpected(std::move(page.error()));
        const auto listed = array(*page, "messages");
        if (listed.empty()) {
            if (!text(*page, "nextPageToken").empty())
                co_return std::unexpected(invalid("Incomplete Google Trash inventory"));
            co_return std::expected<void, ProviderError>{};
        }
        if (listed.size() > trash_page_size)
            co_return std::unexpected(invalid("Oversized Google Trash page"));
        std::vector<contracts::RemoteRef> batch;
        for (const auto& item : listed) {
            auto id = string(item, "id");
            if (!id) co_return std::unexpected(std::move(id.error()));
            // A message listed again was not deleted by the pass before: stop rather than loop.
            if (!seen.emplace(*id).second) co_return std::unexpected(ProviderError::conflict());
            batch.push_back(mail_ref(std::string(*id)));
        }
        auto deleted = co_await delete_messages(std::move(batch), true);
        if (!deleted) co_return std::unexpected(std::move(deleted.error()));
    }
}

contracts::Async<std::optional<std::vector<contracts::ReconciledMessage>>> GoogleProvider::reconcile_messages(
    std::vector<contracts::RemoteRef> folders, std::vector<std::string> message_ids) {
    auto self = shared_from_this();
    const std::set<std::string> distinct(message_ids.begin(), message_ids.end());
    if (message_ids.size() > max_reconciled || distinct.size() != message_ids.size())
        co_return std::unexpected(invalid("Invalid Gmail reconciliation batch"));
    for (const auto& folder : folders)
        if (auto checked = check(folder); !checked) co_return std::unexpected(std::move(checked.error()));
    std::vector<contracts::ReconciledMessage> entries;
    for (auto& id : message_ids) {
        if (auto checked = check(mail_ref(id)); !checked)
            co_return std::unexpected(std::move(checked.error()));
        std::string format = "metadata";
        auto message = co_await get_message(id, std::move(format));
        contracts::ReconciledMessage entry{.remote_id = id, .envelopes = {}};
        if (!message) {
            if (!message.error().is<ProviderError::NotFound>())
                co_return std::unexpected(std::move(message.error()));
            entries.push_back(std::move(entry));
            continue;
        }
        auto answered = string(*message, "id");
        if (!answered) co_return std::unexpected(std::move(answered.error()));
        if (*answered != id) co_return std::unexpected(invalid("Invalid Gmail reconciliation identity"));
        for (const auto& folder : folders) {
            if (!belongs_to_folder(*message, folder.remote_id)) continue;
            auto read = co_await envelope(*message, folder);
            if (!read) co_return std::unexpected(std::move(read.error()));
            entry.envelopes.push_back(std::move(*read));
        }
        entries.push_back(std::move(entry));
    }
    co_return std::optional(std::move(entries));
}

contracts::Async<std::vector<contracts::RemoteRef>> GoogleProvider::search(contracts::SearchQuery query) {
    auto self = shared_from_this();
    std::vector<std::string> folders = std::move(query.folders);
    if (folders.empty()) folders.emplace_back(all_mail_id);
    std::vector<std::string> found;
    std::set<std::string> listed;
    const contracts::SyncWindow everything = contracts::SyncWindow::All();
    for (auto& folder : folders) {
        auto ids = co_await list_message_ids(mail_ref(std::move(folder)), query.text, everything);
        if (!ids) co_return std::unexpected(std::move(ids.error()));
        for (auto& id : *ids)
            if (listed.insert(id).second) found.push_back(std::move(id));
    }
    std::vector<contracts::RemoteRef> results;
    const std::size_t limit = std::min(query.limit, max_search_results);
    for (std::size_t i = query.offset; i < found.size() && results.size() < limit; ++i)
        results.push_back(mail_ref(std::move(found[i])));
    co_return results;
}

}  // namespace quorvane::google
