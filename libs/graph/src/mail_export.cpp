// What a migration reads of a folder: the inventory in pages of message ids, and each message as
// its MIME bytes with the state (received time, flags, categories) it had while it was read.

#include "quorvane/graph/cursor.hpp"
#include "quorvane/graph/mail.hpp"
#include "quorvane/graph/provider.hpp"

#include <quorvane/text/ascii.hpp>
#include <quorvane/url/percent.hpp>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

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

namespace {

// A folder's messages are paged by position: the "$skip" of Graph's next link is where the next page
// starts, and "$top" is how many messages a page holds. The links are Graph's own; only these two pairs
// are read and rewritten, the rest of the link is kept as Graph wrote it.

bool named(std::string_view pair, std::string_view name) {
    return url::form_decode(pair.substr(0, pair.find('='))) == name;
}

// The position a link goes on from: its one "$skip" pair. A link without one, with two, or with one
// that is no count has no position known here, and is followed as it stands.
std::optional<std::uint32_t> skip_of(const url::Url& link) {
    if (!link.query()) return std::nullopt;
    std::optional<std::uint32_t> skip;
    for (const std::string_view pair : text::split(*link.query(), '&')) {
        if (!named(pair, "$skip")) continue;
        if (skip) return std::nullopt;
        const std::size_t equals = pair.find('=');
        const std::string digits =
            url::form_decode(equals == std::string_view::npos ? "" : pair.substr(equals + 1));
        std::uint32_t value = 0;
        const auto [end, failure] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
        if (digits.empty() || failure != std::errc{} || end != digits.data() + digits.size())
            return std::nullopt;
        skip = value;
    }
    return skip;
}

// `link` with the value of its `name` pair replaced by `value`, or with that pair added.
url::Url with_count(url::Url link, std::string_view name, std::uint64_t value) {
    const std::string old = link.query().value_or(std::string());
    std::string query;
    bool replaced = false;
    for (const std::string_view pair : text::split(old, '&')) {
        if (!query.empty()) query += '&';
        if (named(pair, name)) {
            query += pair.substr(0, pair.find('='));
            query += '=' + std::to_string(value);
            replaced = true;
        } else {
            query += pair;
        }
    }
    link.set_query(old.empty() ? std::nullopt : std::optional<std::string_view>(query));
    if (!replaced) link.append_query_pair(name, std::to_string(value));
    return link;
}

}  // namespace

// The inventory pages by position, and a message filed away from, or arriving in, the folder ahead of
// the position moves every message behind it. So a page keeps an anchor, the message the page before
// ended with, and is asked from a little before its offset with as many messages more: the page is
// what follows the anchor, wherever the anchor now stands. Messages that arrived in front of it or left
// before it only move it. Only when the anchor is not in the answer (it left the folder itself, or the
// folder moved by more than the margin) does the page answer Conflict: the engine lists the folder
// again from the start (recording a message twice is harmless), and no message that stays in the
// folder is skipped.
contracts::Async<contracts::MigrationPage> GraphProvider::migration_page(RemoteRef folder,
                                                                         std::optional<std::string> cursor) {
    auto self = shared_from_this();
    if (auto own = check(folder); !own) co_return std::unexpected(own.error());
    auto first = url({"me", "mailFolders", folder.remote_id, "messages"});
    if (!first) co_return std::unexpected(first.error());
    first->append_query_pair("$top", std::to_string(inventory_page_size));
    first->append_query_pair("$select", "id");
    url::Url link = *first;
    std::optional<std::string> anchor;
    if (cursor) {
        auto read = read_inventory_cursor(*cursor);
        if (!read) co_return std::unexpected(read.error());
        // A cursor is this provider's, for this folder, or nobody's.
        if (read->account != account_ || read->user != user_ || read->folder != folder.remote_id)
            co_return std::unexpected(invalid());
        auto checked = continuation(read->url, *first);
        if (!checked) co_return std::unexpected(checked.error());
        link = std::move(*checked);
        anchor = std::move(read->anchor);
    }
    // Where the link goes on from; the first page starts at the folder's start.
    const std::optional<std::uint32_t> offset = cursor ? skip_of(link) : std::optional<std::uint32_t>(0);
    const bool anchored = anchor && offset;
    const std::size_t margin = anchored ? std::min<std::size_t>(inventory_anchor_margin, *offset) : 0;
    const std::size_t wanted = inventory_page_size + margin;
    url::Url request = link;
    if (anchored)
        request = with_count(with_count(std::move(request), "$skip", *offset - margin), "$top", wanted);
    const std::string requested = request.href();
    url::Url sent = request;
    auto page = co_await get_json(std::move(sent));
    if (!page) co_return std::unexpected(page.error());
    auto ids = read_page_ids(*page, wanted);
    if (!ids) co_return std::unexpected(ids.error());
    std::size_t from = 0;
    if (anchored) {
        const auto found = std::ranges::find(*ids, *anchor);
        if (found == ids->end()) co_return std::unexpected(ProviderError::conflict());
        from = static_cast<std::size_t>(found - ids->begin()) + 1;
    }
    // Messages removed before the anchor leave more than a page behind it; the rest is the next page's.
    const std::size_t end = std::min(ids->size(), from + inventory_page_size);
    auto next = next_link(*page, request);
    if (!next) co_return std::unexpected(next.error());
    // A link back to the page just read would hand the engine the same page for ever.
    if (*next && (**next).href() == requested) co_return std::unexpected(invalid());
    contracts::MigrationPage out;
    out.entries.reserve(end - from);
    for (std::size_t i = from; i < end; ++i)
        out.entries.push_back(remote(std::move((*ids)[i])));
    if (!*next && end == ids->size()) co_return out;

    // The next page goes on after the last message taken (the anchor again when none follows it yet),
    // at the position counted in messages from where the answer started. Where Graph's "$skip" also
    // counts items of the folder that are no messages, the count stays behind it: the anchor is then
    // found later in the next answer, and nothing is skipped.
    const bool moved_on = end > from;
    std::optional<std::string> next_anchor = moved_on ? std::optional(out.entries.back().remote_id) : anchor;
    url::Url next_page = *next ? **next : request;
    if (offset) {
        const std::uint64_t next_offset = *offset - margin + end;
        if (!moved_on && next_offset == *offset && *next) {
            // Nothing past the anchor, though Graph goes on: its "$skip" also counts items of the folder
            // that are no messages. Its link is followed as it stands, with no anchor to look for.
            next_page = with_count(std::move(next_page), "$top", inventory_page_size);
            next_anchor.reset();
        } else {
            next_page = with_count(with_count(std::move(next_page), "$skip", next_offset), "$top",
                                   inventory_page_size);
        }
    }
    out.next = write_cursor(InventoryCursor{.account = account_,
                                            .user = user_,
                                            .folder = folder.remote_id,
                                            .url = next_page.href(),
                                            .anchor = std::move(next_anchor)});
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
