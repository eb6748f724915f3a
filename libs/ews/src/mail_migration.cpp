// The read side of mail migration out of an Exchange mailbox: the inventory of a folder one page of
// references at a time, and each message's MIME content with its received time, flags and keywords.
//
// The inventory pages by position (FindItem's offset), and a message deleted from or added to the
// folder ahead of the position moves every message behind it. So a page after the first asks for
// the previous page's last item again and checks that it is still where it was; when it is not, the
// folder changed under the listing, and the page answers Conflict: the engine lists the folder again
// from the start (recording an item twice is harmless), and no message is skipped or taken twice.

#include <quorvane/ews/items.hpp>
#include <quorvane/ews/mail.hpp>
#include <quorvane/ews/provider.hpp>
#include <quorvane/ews/xml.hpp>

#include <quorvane/json/reader.hpp>
#include <quorvane/json/writer.hpp>
#include <quorvane/mime/parts.hpp>
#include <quorvane/text/instant.hpp>

#include <cstddef>
#include <limits>
#include <span>
#include <utility>

namespace quorvane::ews {

namespace provider {

using contracts::Bytes;
using contracts::MigrationPage;

namespace {

// Where the next inventory page starts: the folder, the offset, and the id of the item the previous
// page ended with, expected at offset - 1 when the folder has not changed.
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

    // After the first page, one more item in front: the previous page's last.
    const std::uint32_t offset = from ? from->offset - 1 : 0;
    const std::uint32_t wanted = from ? migration_page_size + 1 : migration_page_size;
    auto page = co_await find_item_page(*current, folder.remote_id, std::nullopt, offset, wanted);
    if (!page) co_return std::unexpected(page.error());
    if (from) {
        if (page->items.empty() || item_id_of(page->items.front()) != from->last_id)
            co_return std::unexpected(ProviderError::conflict());
        page->items.erase(page->items.begin());
    }
    if (page->items.size() > migration_page_size)
        co_return std::unexpected(xml::invalid("Migration page exceeds requested size"));
    auto entries = mail_item_references(page->items);
    if (!entries) co_return std::unexpected(entries.error());
    MigrationPage result{.entries = std::move(*entries), .next = std::nullopt};
    // Without an item there is no position to check the next page against.
    if (!page->includes_last && page->items.empty())
        co_return std::unexpected(xml::invalid("EWS item pagination did not advance"));
    if (!page->includes_last) {
        result.next = write_cursor(Cursor{.folder = folder.remote_id,
                                          .offset = page->next_offset,
                                          .last_id = item_id_of(page->items.back())});
    }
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
