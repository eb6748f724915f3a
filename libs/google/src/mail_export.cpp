#include "quorvane/google/envelopes.hpp"
#include "quorvane/google/provider.hpp"

#include <quorvane/json/codec.hpp>
#include <quorvane/mime/compose.hpp>

#include <array>
#include <span>

namespace quorvane::google {

using transport::ApiService;

namespace {

constexpr std::size_t migration_page_size = 200;
// The bound of one attachment, the same as that of an import.
constexpr std::uint64_t max_part_bytes = max_message_bytes;

}  // namespace

contracts::Async<contracts::MigrationPage> GoogleProvider::migration_page(contracts::RemoteRef folder,
                                                                          std::optional<std::string> cursor) {
    auto self = shared_from_this();
    if (auto checked = check(folder); !checked) co_return std::unexpected(std::move(checked.error()));
    std::optional<std::string> page_token;
    if (cursor) {
        // The cursor is [folder id, page token]; one of another folder or form is refused.
        auto pair = json::from_text<std::array<std::string, 2>>(*cursor);
        if (!pair || (*pair)[0] != folder.remote_id) co_return std::unexpected(ProviderError::conflict());
        page_token = std::move((*pair)[1]);
    }
    std::vector<std::string> path{"messages"};
    transport::Query query{{"maxResults", std::to_string(migration_page_size)}, {"includeSpamTrash", "true"}};
    if (folder.remote_id != all_mail_id) query.emplace_back("labelIds", folder.remote_id);
    if (page_token) query.emplace_back("pageToken", *page_token);
    auto answer = co_await api_->request_json(ApiService::Gmail, std::move(path), std::move(query));
    if (!answer)
        co_return std::unexpected(co_await unless_label_gone(folder.remote_id, std::move(answer.error())));

    const auto messages = array(*answer, "messages");
    if (messages.size() > migration_page_size)
        co_return std::unexpected(invalid("Migration page exceeds requested size"));
    contracts::MigrationPage page;
    for (const auto& message : messages) {
        auto id = string(message, "id");
        if (!id) co_return std::unexpected(std::move(id.error()));
        page.entries.push_back(mail_ref(std::string(*id)));
    }
    const std::string next = text(*answer, "nextPageToken");
    if (!next.empty()) page.next = json::to_text(std::array<std::string, 2>{folder.remote_id, next});
    co_return page;
}

contracts::Async<contracts::Bytes> GoogleProvider::fetch_mime(contracts::RemoteRef message) {
    auto self = shared_from_this();
    if (auto checked = check(message); !checked) co_return std::unexpected(std::move(checked.error()));
    std::string format = "raw";
    auto answer = co_await get_message(message.remote_id, std::move(format));
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    auto raw = string(*answer, "raw");
    if (!raw) co_return std::unexpected(std::move(raw.error()));
    co_return raw_bytes(*raw);
}

contracts::Async<contracts::Bytes> GoogleProvider::fetch_part(contracts::RemoteRef message,
                                                              std::string part_id) {
    auto self = shared_from_this();
    auto raw = co_await fetch_mime(std::move(message));
    if (!raw) co_return std::unexpected(std::move(raw.error()));
    const std::vector<std::string> ids{std::move(part_id)};
    auto parts = mime::compose_parts(std::as_bytes(std::span(raw->data(), raw->size())), ids, max_part_bytes);
    if (!parts) co_return std::unexpected(std::move(parts.error()));
    if (parts->empty()) co_return std::unexpected(ProviderError::not_found());
    co_return std::move(parts->front().content);
}

contracts::Async<contracts::MimeExport> GoogleProvider::export_mime(contracts::RemoteRef message) {
    auto self = shared_from_this();
    if (auto checked = check(message); !checked) co_return std::unexpected(std::move(checked.error()));
    std::string format = "metadata";
    auto metadata = co_await get_message(message.remote_id, std::move(format));
    if (!metadata) co_return std::unexpected(std::move(metadata.error()));
    auto all_mail = mail_ref(std::string(all_mail_id));
    auto read = co_await envelope(std::move(*metadata), std::move(all_mail));
    if (!read) co_return std::unexpected(std::move(read.error()));
    auto raw = co_await fetch_mime(message);
    if (!raw) co_return std::unexpected(std::move(raw.error()));
    co_return contracts::MimeExport{
        .mime = std::move(*raw),
        .meta = contracts::MessageMeta{.received_at = read->received_at,
                                       .flags = read->flags,
                                       .keywords = std::move(read->keywords)},
    };
}

}  // namespace quorvane::google
