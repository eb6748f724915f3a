#include <quorvane/store/messages.hpp>

#include <quorvane/store/records/conventions.hpp>
#include <quorvane/store/statements.hpp>

#include <optional>
#include <string>
#include <tuple>
#include <utility>

namespace quorvane::store::messages {

std::expected<records::MessageSidecar, StoreError> load_sidecar(sqlite::Connection& connection,
                                                                contracts::LocalId message) {
    auto row = statements::query_row<std::optional<std::string>>(
        connection, "SELECT sidecar_json FROM messages WHERE id=?1", message);
    if (!row) return std::unexpected(StoreError(std::move(row.error())));
    const auto& text = std::get<0>(*row);
    if (!text) return records::MessageSidecar{};
    auto sidecar = records::from_json<records::MessageSidecar>(*text);
    if (!sidecar) return std::unexpected(StoreError(std::move(sidecar.error())));
    return std::move(*sidecar);
}

std::expected<void, StoreError> index_search_document(sqlite::Connection& connection,
                                                      contracts::LocalId message,
                                                      const records::SearchDocument& document) {
    auto indexed =
        statements::execute(connection,
                            "INSERT INTO messages_fts(rowid,subject,from_text,to_text,body,attachment_names) "
                            "VALUES(?1,?2,?3,?4,?5,?6)",
                            message, document.subject, document.from_text, document.to_text, document.body,
                            document.attachment_names);
    if (!indexed) return std::unexpected(StoreError(std::move(indexed.error())));
    auto mapped = statements::execute(
        connection, "INSERT INTO messages_fts_map(message_id,fts_rowid) VALUES(?1,?1)", message);
    if (!mapped) return std::unexpected(StoreError(std::move(mapped.error())));
    return {};
}

std::expected<void, StoreError> remove_search_document(sqlite::Connection& connection,
                                                       contracts::LocalId message,
                                                       const records::SearchDocument& document) {
    auto removed = statements::execute(
        connection,
        "INSERT INTO messages_fts(messages_fts,rowid,subject,from_text,to_text,body,attachment_names) "
        "VALUES('delete',?1,?2,?3,?4,?5,?6)",
        message, document.subject, document.from_text, document.to_text, document.body,
        document.attachment_names);
    if (!removed) return std::unexpected(StoreError(std::move(removed.error())));
    auto unmapped =
        statements::execute(connection, "DELETE FROM messages_fts_map WHERE message_id=?1", message);
    if (!unmapped) return std::unexpected(StoreError(std::move(unmapped.error())));
    return {};
}

std::expected<void, StoreError> remove_indexed_message(sqlite::Connection& connection,
                                                       contracts::LocalId message, std::string_view missing) {
    auto sidecar = load_sidecar(connection, message);
    if (!sidecar) return std::unexpected(std::move(sidecar.error()));
    if (!sidecar->index) return std::unexpected(StoreError::conflict(missing));
    return remove_search_document(connection, message, *sidecar->index);
}

}  // namespace quorvane::store::messages
