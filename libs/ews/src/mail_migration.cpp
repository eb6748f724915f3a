// The read side of mail migration out of an Exchange mailbox: the inventory of a folder one page of
// references at a time, and each message's MIME content with its received time, flags and keywords.
//
// The inventory pages by position (FindItem's offset), and a message added to or removed from the
// folder ahead of the position moves every message behind it. So a page keeps an anchor, the item the
// page before ended with, and is asked from a little before its offset with as many items more: the
// page is what follows the anchor, wherever the anchor now stands. Messages that arrive in front of it
// or leave before it only move it, so a busy Inbox (newest first) is listed to its end. Only when the
// anchor is not in the answer (it left the folder itself, or the folder moved by more than the margin)
// does the page answer Conflict: the engine lists the folder again from the start (recording an item
// twice is harmless), and no message that stays in the folder is skipped.

#include <quorvane/ews/items.hpp>
#include <quorvane/ews/mail.hpp>
#include <quorvane/ews/provider.hpp>
#include <quorvane/ews/xml.hpp>

#include <quorvane/json/reader.hpp>
#include <quorvane/json/writer.hpp>
#include <quorvane/mime/parts.hpp>
#include <quorvane/text/instant.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <utility>

namespace quorvane::ews {

namespace provider {

using contracts::Bytes;
using contracts::MigrationPage;

namespace {

// Where the next inventory page starts: the folder, the offset, and the anchor: the id of the item the
// previous page ended with, at offset - 1 while the folder has not changed.
struct Cursor {
    std::string folder;
    std::uint32_t offset = 0;
    std::string last_id;
};

std::optional<Cursor> read_cursor(std::string_view text) {
    json::TextReader reader(text);
    if (!reader.begin_array("an Exchange migration cursor")) return std::nullopt;
    Cursor cursor;
    for (int element = 0;; ++element) {
        auto next = reader.has_next_element();
        if (!next) return std::nullopt;
        if (!*next) {
            if (element != 3) return std::nullopt;
            break;
        }
        if (element == 0 || element == 2) {
            auto value = reader.read_string("a string");
            if (!value) return std::nullopt;
            (element == 0 ? cursor.folder : cursor.last_id) = std::string(*value);
        } else if (element == 1) {
            auto number = reader.read_number("an offset");
            if (!number || number->type != json::Number::Type::unsigned_integer ||
                number->unsigned_value > std::numeric_limits<std::uint32_t>::max())
                return std::nullopt;
            cursor.offset = static_cast<std::uint32_t>(number->unsigned_value);
        } else {
            return std::nullopt;
        }
    }
    if (!reader.finish()) return std::nullopt;
    return cursor;
}

std::string write_cursor(const Cursor& cursor) {
    std::string out;
    json::Writer writer(out);
    writer.begin_array();
    writer.string(cursor.folder);
    writer.integer(cursor.offset);
    writer.string(cursor.last_id);
    writer.end_array();
    return out;
}

std::string item_id_of(const xml::Node& item) {
    const xml::Node* id = item.child("ItemId");
    const std::string* value = id != nullptr ? id->attribute("Id") : nullptr;
    return value != nullptr ? *value : std::string();
}

}  // namespace

Async<MigrationPage> EwsProvider::migration_page(RemoteRef folder, std::optional<std::string> cursor) {
    auto self = shared_from_this();
    if (auto own = check(folder); !own) co_return std::unexpected(own.error());
    std::optional<Cursor> from;
    if (cursor) {
        from = read_cursor(*cursor);
        if (!from || from->folder != folder.remote_id || from->offset == 0)
            co_return std::unexpected(ProviderError::conflict());
    }
    auto current = co_await session();
    if (!current) co_return std::unexpected(current.error());

    // After the first page, the answer starts up to a margin before the offset, where the anchor is
    // looked for, and holds as many items more.
    const std::uint32_t margin = from ? std::min(migration_anchor_margin, from->offset) : 0;
    const std::uint32_t start = from ? from->offset - margin : 0;
    const std::uint32_t wanted = migration_page_size + margin;
    auto page = co_await find_item_page(*current, folder.remote_id, std::nullopt, start, wanted);
    if (!page) co_return std::unexpected(page.error());
    std::vector<xml::Node>& items = page->items;
    if (items.size() > wanted)
        co_return std::unexpected(xml::invalid("Migration page exceeds requested size"));
    std::size_t first = 0;
    if (from) {
        const auto anchor = std::ranges::find_if(
            items, [&](const xml::Node& item) { return item_id_of(item) == from->last_id; });
        if (anchor == items.end()) co_return std::unexpected(ProviderError::conflict());
        first = static_cast<std::size_t>(anchor - items.begin()) + 1;
    }
    // Messages removed before the anchor leave more than a page behind it; the rest is the next page's.
    const std::size_t end = std::min(items.size(), first + migration_page_size);
    const bool last = page->includes_last && end == items.size();
    // Counted from the items received: the offset where the next page starts, and its anchor (the
    // same as this page's when nothing follows the anchor yet).
    const auto next_offset = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(std::uint64_t{start} + end, std::numeric_limits<std::uint32_t>::max()));
    const bool moved_on = end > first;
    std::string next_anchor = moved_on ? item_id_of(items[end - 1]) : (from ? from->last_id : std::string());
    items.erase(items.begin() + static_cast<std::ptrdiff_t>(end), items.end());
    items.erase(items.begin(), items.begin() + static_cast<std::ptrdiff_t>(first));
    auto entries = mail_item_references(items);
    if (!entries) co_return std::unexpected(entries.error());
    MigrationPage result{.entries = std::move(*entries), .next = std::nullopt};
    if (last) co_return result;
    // Without an item to anchor the next page on, or without a step past the cursor given, the next
    // page would be this one again.
    if (!moved_on && (!from || next_offset == from->offset))
        co_return std::unexpected(xml::invalid("EWS item pagination did not advance"));
    result.next = write_cursor(
        Cursor{.folder = folder.remote_id, .offset = next_offset, .last_id = std::move(next_anchor)});
    co_return result;
}

Async<Bytes> EwsProvider::fetch_mime(RemoteRef message) {
    auto self = shared_from_this();
    if (auto own = check(message); !own) co_return std::unexpected(own.error());
    auto current = co_await session();
    if (!current) co_return std::unexpected(current.error());
    auto request = items::get_mime_request(message.remote_id);
    if (!request) co_return std::unexpected(request.error());
    auto answer = co_await (*current)->transport.request(std::move(*request), httpkit::Transfer::large);
    if (!answer) co_return std::unexpected(answer.error());
    co_return items::parse_mime_response(*answer);
}

Async<Bytes> EwsProvider::fetch_part(RemoteRef message, std::string part_id) {
    auto self = shared_from_this();
    auto bytes = co_await fetch_mime(std::move(message));
    if (!bytes) co_return std::unexpected(bytes.error());
    co_return mime::part(std::as_bytes(std::span(bytes->data(), bytes->size())), part_id);
}

Async<contracts::MimeExport> EwsProvider::export_mime(RemoteRef message) {
    auto self = shared_from_this();
    if (auto own = check(message); !own) co_return std::unexpected(own.error());
    auto current = co_await session();
    if (!current) co_return std::unexpected(current.error());
    auto item = co_await get_item_with_properties(*current, message.remote_id, true);
    if (!item) co_return std::unexpected(item.error());
    auto bytes = mail::mime_content(*item);
    if (!bytes) co_return std::unexpected(bytes.error());
    auto meta = mail::message_meta(*item);
    if (!meta) co_return std::unexpected(meta.error());
    co_return contracts::MimeExport{.mime = std::move(*bytes), .meta = std::move(*meta)};
}

}  // namespace provider

}  // namespace quorvane::ews
