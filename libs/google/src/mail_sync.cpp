#include "quorvane/google/checkpoints.hpp"
#include "quorvane/google/envelopes.hpp"
#include "quorvane/google/provider.hpp"

#include <quorvane/json/codec.hpp>

#include <algorithm>
#include <set>

namespace quorvane::google {

using transport::ApiService;

namespace {

constexpr std::size_t sync_page_size = 50;
constexpr std::size_t max_sync_page_ids = 200;
constexpr std::size_t max_sync_ids = 100000;

ProviderError too_many_ids() {
    return invalid("Gmail folder exceeds the safe synchronization limit");
}

// The ids of the messages named by history records; records of other forms add nothing.
std::expected<std::set<std::string>, ProviderError> history_ids(const std::vector<json::Value>& records) {
    std::set<std::string> ids;
    for (const auto& record : records) {
        for (const auto& message : array(record, "messages")) {
            auto id = string(message, "id");
            if (!id) return std::unexpected(std::move(id.error()));
            ids.emplace(*id);
        }
    }
    return ids;
}

}  // namespace

contracts::Async<contracts::MailSyncBatch> GoogleProvider::sync_folder(contracts::RemoteRef folder,
                                                                       std::optional<std::string> checkpoint,
                                                                       contracts::SyncWindow window) {
    auto self = shared_from_this();
    co_return co_await sync_mail(std::move(folder), std::move(checkpoint), window.days(), std::nullopt);
}

contracts::Async<contracts::MailSyncBatch> GoogleProvider::sync_folder_bounded(
    contracts::RemoteRef folder, std::optional<std::string> checkpoint, contracts::SyncBound bound) {
    auto self = shared_from_this();
    co_return co_await sync_mail(std::move(folder), std::move(checkpoint), bound.days, bound.cutoff);
}

contracts::Async<contracts::MailSyncBatch> GoogleProvider::sync_mail(contracts::RemoteRef folder,
                                                                     std::optional<std::string> cursor,
                                                                     std::optional<std::uint16_t> days,
                                                                     std::optional<text::Instant> cutoff) {
    auto self = std::static_pointer_cast<GoogleProvider>(shared_from_this());
    if (auto checked = check(folder); !checked) co_return std::unexpected(std::move(checked.error()));
    const std::string& folder_id = folder.remote_id;
    const bool bounded = cutoff.has_value();
    const std::string kind = bounded ? "mail-bounded" : "mail";
    const std::string scope = kind + ":" + folder_id;
    const std::string baseline_key = kind + "-baseline:" + folder_id;

    auto loaded = co_await load_checkpoint(self, scope, cursor);
    if (!loaded) co_return std::unexpected(std::move(loaded.error()));
    std::optional<Checkpoint> previous;
    if (*loaded) {
        auto decoded = json::from_value<Checkpoint>(**loaded);
        if (!decoded) co_return std::unexpected(invalid("Invalid Gmail checkpoint"));
        previous = std::move(*decoded);
    }
    if (bounded && previous &&
        (previous->folder != folder_id || previous->window != days || !previous->cutoff ||
         *cutoff < *previous->cutoff))
        co_return std::unexpected(ProviderError::conflict());
    // A state of another folder or window starts afresh.
    if (previous && (previous->folder != folder_id || previous->window != days)) previous.reset();

    std::vector<std::string> profile_path{"profile"};
    transport::Query no_query;
    auto profile =
        co_await api_->request_json(ApiService::Gmail, std::move(profile_path), std::move(no_query));
    if (!profile) co_return std::unexpected(std::move(profile.error()));
    auto current = string(*profile, "historyId");
    if (!current) co_return std::unexpected(std::move(current.error()));
    const std::string history(*current);

    if (previous && !previous->scanning && previous->history == history) {
        if (!cursor) co_return std::unexpected(invalid("Missing Gmail checkpoint token"));
        co_return contracts::MailSyncBatch{
            .envelopes = {}, .flag_updates = {}, .removed = {}, .checkpoint = *cursor};
    }

    Checkpoint state;
    bool full_scan = false;
    std::vector<std::string> batch;
    if (previous && previous->scanning) {
        state = *previous;
        state.window = days;
        state.cutoff = cutoff;
        state.scanning = true;
    } else {
        std::set<std::string> old_ids;
        std::optional<std::set<std::string>> changed;
        if (!previous) {
            std::string key = baseline_key;
            auto stored = co_await state_->get(std::move(key));
            if (!stored) co_return std::unexpected(std::move(stored.error()));
            if (*stored) {
                auto ids = json::from_value<std::vector<std::string>>(**stored);
                if (!ids) co_return std::unexpected(invalid("Invalid Gmail baseline"));
                old_ids.insert(ids->begin(), ids->end());
            }
        } else {
            std::string key = baseline_key;
            json::Value ids = text_array(previous->ids);
            auto written = co_await state_->put(std::move(key), std::move(ids));
            if (!written) co_return std::unexpected(std::move(written.error()));
            std::vector<std::string> path{"history"};
            transport::Query query{{"startHistoryId", previous->history}, {"maxResults", "500"}};
            std::string items_key = "history";
            auto records = co_await api_->list_all(ApiService::Gmail, std::move(path), std::move(query),
                                                   std::move(items_key));
            old_ids = previous->ids;
            if (records) {
                auto ids = history_ids(*records);
                if (!ids) co_return std::unexpected(std::move(ids.error()));
                changed = std::move(*ids);
            } else if (!records.error().is<ProviderError::NotFound>()) {
                co_return std::unexpected(std::move(records.error()));
            }
        }
        full_scan = !changed.has_value();
        state.folder = folder_id;
        state.history = history;
        state.window = days;
        state.page = std::nullopt;
        state.scanning = full_scan;
        state.ids = full_scan ? std::set<std::string>() : old_ids;
        state.old_ids = std::move(old_ids);
        state.cutoff = cutoff;
        if (bounded)
            state.after = previous && previous->after ? previous->after : cutoff->unix_seconds() - 1;
        else
            state.after = window_start(days, api_->now());
        if (changed) batch.assign(changed->begin(), changed->end());
    }

    if (state.scanning) {
        // One page of the scan.
        const bool marker = folder_id == all_mail_id || folder_id == any_mail_id;
        transport::Query query{{"maxResults", std::to_string(sync_page_size)}, {"includeSpamTrash", "true"}};
        if (!marker) query.emplace_back("labelIds", folder_id);
        std::string q = (folder_id == "SPAM" || folder_id == "TRASH" || folder_id == any_mail_id)
                            ? std::string()
                            : std::string("-in:trash -in:spam");
        if (state.after) q += " after:" + std::to_string(*state.after);
        if (!q.empty()) query.emplace_back("q", std::move(q));
        if (state.page) query.emplace_back("pageToken", *state.page);
        std::vector<std::string> path{"messages"};
        auto answer = co_await api_->request_json(ApiService::Gmail, std::move(path), std::move(query));
        if (!answer)
            co_return std::unexpected(co_await unless_label_gone(folder_id, std::move(answer.error())));
        auto ids = message_ids(array(*answer, "messages"));
        if (!ids) co_return std::unexpected(std::move(ids.error()));
        if (ids->size() > max_sync_page_ids)
            co_return std::unexpected(invalid("Gmail returned an oversized synchronization page"));
        state.ids.insert(ids->begin(), ids->end());
        if (state.ids.size() > max_sync_ids) co_return std::unexpected(too_many_ids());
        std::string next = text(*answer, "nextPageToken");
        if (!next.empty() && state.page && next == *state.page)
            co_return std::unexpected(invalid("Google pagination did not advance"));
        state.page = next.empty() ? std::nullopt : std::optional<std::string>(std::move(next));
        state.scanning = state.page.has_value();
        batch = std::move(*ids);
    }

    std::optional<text::Instant> envelope_cutoff = cutoff;
    if (!bounded && days)
        envelope_cutoff = api_->now().plus(-std::chrono::seconds(std::int64_t{*days} * 86400));

    contracts::MailSyncBatch result;
    std::set<std::string> reported;
    for (const auto& id : batch) {
        std::string format = "metadata";
        auto message = co_await get_message(id, std::move(format));
        if (!message) {
            if (message.error().is<ProviderError::NotFound>()) continue;
            co_return std::unexpected(std::move(message.error()));
        }
        if (!belongs_to_folder(*message, folder_id)) continue;
        auto read = co_await envelope(std::move(*message), folder);
        if (!read) co_return std::unexpected(std::move(read.error()));
        // An old message that was never reported is not taken up.
        if (envelope_cutoff && read->received_at < *envelope_cutoff && !state.old_ids.contains(id)) continue;
        state.ids.insert(id);
        reported.insert(id);
        result.envelopes.push_back(std::move(*read));
    }
    if (state.ids.size() > max_sync_ids) co_return std::unexpected(too_many_ids());
    for (const auto& id : batch)
        if (!reported.contains(id)) state.ids.erase(id);
    if (bounded)
        std::erase_if(result.envelopes,
                      [&](const contracts::RemoteEnvelope& e) { return e.received_at < *cutoff; });

    if (!state.scanning) {
        std::ranges::set_difference(state.old_ids, state.ids, std::back_inserter(result.removed));
        std::set<std::string> known = state.old_ids;
        known.insert(state.ids.begin(), state.ids.end());
        std::string key = baseline_key;
        json::Value ids = text_array(known);
        auto written = co_await state_->put(std::move(key), std::move(ids));
        if (!written) co_return std::unexpected(std::move(written.error()));
        state.old_ids.clear();
    }

    json::Value value = json::to_value(state);
    auto saved = co_await save_checkpoint(self, scope, std::move(value), cursor);
    if (!saved) co_return std::unexpected(std::move(saved.error()));
    result.checkpoint = std::move(*saved);
    co_return result;
}

}  // namespace quorvane::google
