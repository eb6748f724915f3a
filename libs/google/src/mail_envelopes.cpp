#include "quorvane/google/envelopes.hpp"
#include "quorvane/google/provider.hpp"

#include <quorvane/mime/parse.hpp>
#include <quorvane/text/utf8.hpp>

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <set>
#include <span>

namespace quorvane::google {

using transport::ApiService;

contracts::Async<json::Value> GoogleProvider::get_message(std::string id, std::string format) {
    auto self = shared_from_this();
    std::vector<std::string> path{"messages", std::move(id)};
    transport::Query query{{"format", format}};
    if (format == "metadata") {
        for (const auto header : metadata_headers)
            query.emplace_back("metadataHeaders", std::string(header));
    }
    co_return co_await api_->request_json(ApiService::Gmail, std::move(path), std::move(query));
}

contracts::Async<contracts::RemoteEnvelope> GoogleProvider::envelope(json::Value message,
                                                                     contracts::RemoteRef folder) {
    auto self = shared_from_this();
    auto id = string(message, "id");
    if (!id) co_return std::unexpected(std::move(id.error()));
    auto received = received_at(message);
    if (!received) co_return std::unexpected(std::move(received.error()));
    auto block = header_block(message);
    if (!block) co_return std::unexpected(std::move(block.error()));

    // A provider made after a restart, or a label made after the last listing, would otherwise
    // export the message without its labels, and verification compares with the same export.
    auto names = co_await label_names();
    if (!names) co_return std::unexpected(std::move(names.error()));
    if (labels_unknown(message, *names)) {
        auto listed = co_await list_labels();
        if (!listed) co_return std::unexpected(std::move(listed.error()));
        names = co_await label_names();
        if (!names) co_return std::unexpected(std::move(names.error()));
    }
    contracts::MessageMeta meta{.received_at = *received,
                                .flags = label_flags(message),
                                .keywords = user_label_names(message, *names)};
    for (const auto& keyword : meta.keywords) {
        if (keyword == answered_label) meta.flags.answered = true;
        if (keyword == forwarded_label) meta.flags.forwarded = true;
    }

    const auto bytes = std::as_bytes(std::span(block->data(), block->size()));
    auto parsed = mime::parse(bytes, folder, meta);
    if (!parsed) co_return std::unexpected(std::move(parsed.error()));
    contracts::RemoteEnvelope envelope = std::move(parsed->envelope);
    envelope.folder = std::move(folder);
    envelope.remote = mail_ref(std::string(*id));
    envelope.thread_id = text(message, "threadId");
    const json::Value* size = message.find("sizeEstimate");
    const auto estimate = size != nullptr ? size->as_u64() : std::nullopt;
    if (!estimate) co_return std::unexpected(invalid("Missing Gmail size estimate"));
    envelope.size = *estimate;
    envelope.snippet = text(message, "snippet");
    envelope.has_attachments = has_attachment(message["payload"]);
    co_return envelope;
}

}  // namespace quorvane::google

namespace quorvane::google {

contracts::Async<std::vector<contracts::RemoteEnvelope>> GoogleProvider::fetch_envelopes(
    contracts::RemoteRef folder, std::vector<std::string> message_ids) {
    auto self = shared_from_this();
    if (auto checked = check(folder); !checked) co_return std::unexpected(std::move(checked.error()));
    std::vector<contracts::RemoteEnvelope> envelopes;
    // One at a time: the transport's pacing spaces the requests anyway.
    for (auto& id : message_ids) {
        std::string format = "metadata";
        auto message = co_await get_message(std::move(id), std::move(format));
        if (!message) {
            // Deleted since it was listed: left out.
            if (message.error().is<ProviderError::NotFound>()) continue;
            co_return std::unexpected(std::move(message.error()));
        }
        if (!belongs_to_folder(*message, folder.remote_id)) continue;
        auto read = co_await envelope(std::move(*message), folder);
        if (!read) co_return std::unexpected(std::move(read.error()));
        envelopes.push_back(std::move(*read));
    }
    co_return envelopes;
}

contracts::Async<std::vector<contracts::RemoteEnvelope>> GoogleProvider::recent_envelopes(
    contracts::RemoteRef folder, std::uint32_t limit, contracts::SyncWindow window) {
    auto self = shared_from_this();
    if (auto checked = check(folder); !checked) co_return std::unexpected(std::move(checked.error()));
    constexpr std::uint32_t max_preview = 100;
    std::vector<std::string> path{"messages"};
    transport::Query query{{"maxResults", std::to_string(std::clamp<std::uint32_t>(limit, 1, max_preview))},
                           {"labelIds", folder.remote_id}};
    if (const auto after = window_start(window.days(), api_->now()))
        query.emplace_back("q", "after:" + std::to_string(*after));
    auto answer = co_await api_->request_json(ApiService::Gmail, std::move(path), std::move(query));
    if (!answer)
        co_return std::unexpected(co_await unless_label_gone(folder.remote_id, std::move(answer.error())));
    // Gmail lists newest first, so the preview holds the newest messages that still belong here.
    auto ids = message_ids(array(*answer, "messages"), std::min(limit, max_preview));
    if (!ids) co_return std::unexpected(std::move(ids.error()));
    co_return co_await fetch_envelopes(std::move(folder), std::move(*ids));
}

contracts::Async<std::vector<std::string>> GoogleProvider::list_message_ids(contracts::RemoteRef folder,
                                                                            std::optional<std::string> search,
                                                                            contracts::SyncWindow window) {
    auto self = shared_from_this();
    if (auto checked = check(folder); !checked) co_return std::unexpected(std::move(checked.error()));
    const std::string& id = folder.remote_id;
    const bool marker = id == all_mail_id || id == any_mail_id;
    transport::Query query{{"maxResults", "500"}, {"includeSpamTrash", "true"}};
    if (!marker) query.emplace_back("labelIds", id);
    std::string q = (id == "SPAM" || id == "TRASH" || id == any_mail_id) ? "" : "-in:trash -in:spam";
    if (const auto after = window_start(window.days(), api_->now())) q += " after:" + std::to_string(*after);
    if (search) q += " " + *search;
    const std::string_view trimmed = text::trim_white_space(q);
    if (!trimmed.empty()) query.emplace_back("q", std::string(trimmed));
    std::vector<std::string> path{"messages"};
    std::string items_key = "messages";
    auto items =
        co_await api_->list_all(ApiService::Gmail, std::move(path), std::move(query), std::move(items_key));
    if (!items) co_return std::unexpected(co_await unless_label_gone(id, std::move(items.error())));
    co_return message_ids(*items);
}

}  // namespace quorvane::google
