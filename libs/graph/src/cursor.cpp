#include "quorvane/graph/cursor.hpp"

#include "quorvane/graph/transport.hpp"

#include <quorvane/json/codec.hpp>

namespace quorvane::graph {

namespace {

template <class Record>
std::expected<Record, ProviderError> read_bounded(std::string_view text, std::size_t limit,
                                                  ProviderError unreadable) {
    if (text.size() > limit) return std::unexpected(invalid());
    auto record = json::from_text<Record>(text);
    if (!record) return std::unexpected(std::move(unreadable));
    return std::move(*record);
}

}  // namespace

std::string write_cursor(const Cursor& cursor) {
    return json::to_text(cursor);
}

std::string write_cursor(const InventoryCursor& cursor) {
    return json::to_text(cursor);
}

std::string write_cursor(const DeltaCursor& cursor) {
    return json::to_text(cursor);
}

std::string write_cursor(const CalendarCursor& cursor) {
    return json::to_text(cursor);
}

std::expected<Cursor, ProviderError> read_cursor(std::string_view text) {
    return read_bounded<Cursor>(text, max_cursor_bytes, invalid());
}

std::expected<InventoryCursor, ProviderError> read_inventory_cursor(std::string_view text) {
    // The shape and members as every Cursor has them; then the same text once more for the anchor.
    if (auto plain = read_cursor(text); !plain) return std::unexpected(plain.error());
    return read_bounded<InventoryCursor>(text, max_cursor_bytes, invalid());
}

std::expected<DeltaCursor, ProviderError> read_delta_cursor(std::string_view text) {
    return read_bounded<DeltaCursor>(text, max_calendar_cursor_bytes, ProviderError::conflict());
}

std::expected<CalendarCursor, ProviderError> read_calendar_cursor(std::string_view text) {
    return read_bounded<CalendarCursor>(text, max_calendar_cursor_bytes, invalid());
}

}  // namespace quorvane::graph
