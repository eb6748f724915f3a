// What a migration reads of a folder: the inventory in pages of message ids, and each message as
// its MIME bytes with the state (received time, flags, categories) it had while it was read.

#include "quorvane/graph/cursor.hpp"
#include "quorvane/graph/mail.hpp"
#include "quorvane/graph/provider.hpp"

#include <utility>

namespace quorvane::graph {

using contracts::RemoteRef;

contracts::Async<std::optional<std::string>> GraphProvider::migration_identity() {
    co_return std::optional<std::string>("graph:" + user_);
}

std::expected<url::Url, ProviderError> GraphProvider::resume(const std::optional<std::string>& cursor,
                                                             const RemoteRef& folder,
                                                             const url::Url& first) const {
    if (!cursor) return first;
    auto read = read_cursor(*cursor);
    if (!read) return std::unexpected(read.error());
    // A cursor is this provider's, for this folder, or nobody's.
    if (read->account != account_ || read->user != user_ || read->folder != folder.remote_id)
        return std::unexpected(invalid());
    return continuation(read->url, first);
}

contracts::Async<contracts::MigrationPage> GraphProvider::migration_page(RemoteRef folder,
                                                                         std::optional<std::string> cursor) {
    auto self = shared_from_this();
    if (auto own = check(folder); !own) co_return std::unexpected(own.error());
    auto first = url({"me", "mailFolders", folder.remote_id, "messages"});
    if (!first) co_return std::unexpected(first.error());
    first->append_query_pair("$top", std::to_string(inventory_page_size));
    first->append_query_pair("$select", "id");
    auto resumed = resume(cursor, folder, *first);
    if (!resumed) co_return std::unexpected(resumed.error());
    const url::Url request = std::move(*resumed);
    const std::string requested = request.href();
    url::Url sent = request;
    auto page = co_await get_json(std::move(sent));
    if (!page) co_return std::unexpected(page.error());
    auto ids = read_page_ids(*page, inventory_page_size);
    if (!ids) co_return std::unexpected(ids.error());
    contracts::MigrationPage out;
    out.entries.reserve(ids->size());
    for (auto& id : *ids)
        out.entries.push_back(remote(std::move(id)));
    auto next = next_link(*page, request);
    if (!next) co_return std::unexpected(next.error());
    if (!*next) co_return out;
    const url::Url& checked = **next;
    // A link back to the page just read would hand the engine the same page for ever.
    if (checked.href() == requested) co_return std::unexpected(invalid());
    out.next = write_cursor(
        Cursor{.account = account_, .user = user_, .folder = folder.remote_id, .url = checked.href()});
    co_return out;
}

contracts::Async<json::Value> GraphProvider::message_state(RemoteRef message) const {
    auto self = shared_from_this();
    if (auto own = check(message); !own) co_return std::unexpected(own.error());
    auto target = url({"me", "messages", message.remote_id});
    if (!target) co_return std::unexpected(target.error());
    target->append_query_pair("$select", message_state_selection);
    co_return co_await get_json(std::move(*target));
}

contracts::Async<contracts::Bytes> GraphProvider::fetch_mime(RemoteRef message) {
    auto self = shared_from_this();
    if (auto own = check(message); !own) co_return std::unexpected(own.error());
    auto target = url({"me", "messages", message.remote_id, "$value"});
    if (!target) co_return std::unexpected(target.error());
    // A message body is bounded by its speed, not by the total time-out: a large message on a slow
    // link still arrives while it keeps moving.
    co_return co_await get(std::move(*target), max_mime_bytes, httpkit::Transfer::large);
}

contracts::Async<contracts::MimeExport> GraphProvider::export_mime(RemoteRef message) {
    auto self = shared_from_this();
    if (auto own = check(message); !own) co_return std::unexpected(own.error());
    auto before = co_await message_state(message);
    if (!before) co_return std::unexpected(before.error());
    auto mime = co_await fetch_mime(message);
    if (!mime) co_return std::unexpected(mime.error());
    auto after = co_await message_state(message);
    if (!after) co_return std::unexpected(after.error());
    auto first_key = string(*before, "changeKey");
    if (!first_key) co_return std::unexpected(first_key.error());
    auto second_key = string(*after, "changeKey");
    if (!second_key) co_return std::unexpected(second_key.error());
    // The bytes are those of the first state only if nothing changed while they were read.
    if (*first_key != *second_key || *before != *after) co_return std::unexpected(ProviderError::conflict());
    auto meta = read_message_meta(*before);
    if (!meta) co_return std::unexpected(meta.error());
    co_return contracts::MimeExport{.mime = std::move(*mime), .meta = std::move(*meta)};
}

}  // namespace quorvane::graph
