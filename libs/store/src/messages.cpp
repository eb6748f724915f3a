#include <quorvane/store/messages.hpp>

#include <quorvane/store/accounts.hpp>
#include <quorvane/store/blob.hpp>
#include <quorvane/store/folders.hpp>
#include <quorvane/store/message_rows.hpp>
#include <quorvane/store/records/conventions.hpp>
#include <quorvane/store/row_readers.hpp>
#include <quorvane/store/statements.hpp>

#include <fmt/format.h>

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

namespace {

std::expected<std::optional<OsIndexState>, sqlite::Error> os_index_state_from_row(
    const sqlite::Statement& row) {
    auto index = row.column_index("os_index_state");
    if (!index) return std::unexpected(std::move(index.error()));
    auto text = row.get<std::optional<std::string>>(*index);
    if (!text) return std::unexpected(std::move(text.error()));
    if (!*text) return std::optional<OsIndexState>();
    if (**text == "none") return OsIndexState::None;
    if (**text == "indexed") return OsIndexState::Indexed;
    if (**text == "stale") return OsIndexState::Stale;
    return std::unexpected(
        sqlite::Statement::conversion_error(*index, fmt::format("unknown index state `{}`", **text)));
}

// One message of a statement whose parameters are `params`, on a read connection; NotFound without a row.
template <class... Params>
std::expected<StoredMessage, StoreError> one_message(const Store& store, std::string_view sql,
                                                     const Params&... params) {
    auto connection = store.read_connection();
    if (!connection) return std::unexpected(std::move(connection.error()));
    return statements::query_record(**connection, sql, message_from_row, params...);
}

// What the import's transaction found or wrote: the server id of the row in either case.
struct Imported {
    ImportKind kind = ImportKind::Imported;
    std::string remote_id;
};

std::expected<Written<Imported>, StoreError> write_import(sqlite::Connection& connection,
                                                          const folders::Folder& folder,
                                                          const MessageImport& content,
                                                          const contracts::RemoteEnvelope& envelope,
                                                          const SearchDocument& document,
                                                          const std::vector<std::string>& copies_of_others) {
    // The server ids to pass over travel as one bound JSON array, never as statement text.
    auto existing = statements::absent_when_no_row(statements::query_row<std::optional<std::string>>(
        connection,
        "SELECT remote_id FROM messages WHERE folder_id=?1 AND fingerprint=?2 AND remote_id IS NOT NULL AND "
        "remote_id NOT IN "
        "(SELECT value FROM json_each(?3)) ORDER BY id LIMIT 1",
        folder.id, content.fingerprint, records::to_json(copies_of_others)));
    if (!existing) return std::unexpected(std::move(existing.error()));
    if (*existing && std::get<0>(**existing)) {
        return Written<Imported>{.value = {ImportKind::Existing, std::move(*std::get<0>(**existing))},
                                 .changes = {}};
    }
    auto id =
        insert_message(connection, folder.account_id, folder.id, content, envelope, document, std::nullopt);
    if (!id) return std::unexpected(std::move(id.error()));
    auto counted = statements::execute(
        connection,
        "UPDATE folders SET total_count=(SELECT count(*) FROM messages WHERE folder_id=?1),unread_count=("
        "SELECT count(*) FROM messages WHERE folder_id=?1 AND seen=0) WHERE id=?1",
        folder.id);
    if (!counted) return std::unexpected(StoreError(std::move(counted.error())));
    return Written<Imported>{.value = {ImportKind::Imported, id->to_string()},
                             .changes = {StoreChange{.folder_id = folder.id,
                                                     .ids = {*id},
                                                     .account_id = folder.account_id,
                                                     .action = ChangeAction::Stored,
                                                     .area = ChangeArea::Messages}}};
}

}  // namespace

std::string folder_condition(std::string_view folder) {
    return fmt::format(
        "((messages.folder_id={0} AND NOT EXISTS\n"
        "        (SELECT 1 FROM message_folders mf JOIN folders f ON f.id=mf.folder_id\n"
        "         WHERE mf.message_id=messages.id AND f.account_id=messages.account_id AND f.role='outbox' "
        "AND f.is_virtual=1))\n"
        "        OR messages.id IN (SELECT message_id FROM message_folders WHERE folder_id={0}))",
        folder);
}

std::expected<StoredMessage, sqlite::Error> message_from_row(const sqlite::Statement& row) {
    auto id_index = row.column_index("id");
    if (!id_index) return std::unexpected(std::move(id_index.error()));
    if (auto id = local_id(row, *id_index); !id) return std::unexpected(std::move(id.error()));
    auto hash_index = row.column_index("blob_hash");
    if (!hash_index) return std::unexpected(std::move(hash_index.error()));
    auto blob_hash = fingerprint(row, *hash_index);
    if (!blob_hash) return std::unexpected(std::move(blob_hash.error()));
    // The summary row's reader takes the columns both records share.
    auto summary = message_rows::message_row_from_row(row);
    if (!summary) return std::unexpected(std::move(summary.error()));
    auto bcc = message_rows::json_column<std::vector<contracts::Address>>(row, "bcc_json");
    if (!bcc) return std::unexpected(std::move(bcc.error()));
    auto reply_to = message_rows::json_column<std::vector<contracts::Address>>(row, "reply_to_json");
    if (!reply_to) return std::unexpected(std::move(reply_to.error()));
    auto attachments =
        message_rows::json_column<std::vector<contracts::AttachmentMeta>>(row, "attachments_json");
    if (!attachments) return std::unexpected(std::move(attachments.error()));
    auto state = os_index_state_from_row(row);
    if (!state) return std::unexpected(std::move(state.error()));
    auto indexed_at_index = row.column_index("os_index_at");
    if (!indexed_at_index) return std::unexpected(std::move(indexed_at_index.error()));
    std::optional<text::Instant> indexed_at;
    if (row.column_type(*indexed_at_index) != sqlite::ValueType::null) {
        auto instant = message_rows::instant_column(row, *indexed_at_index);
        if (!instant) return std::unexpected(std::move(instant.error()));
        indexed_at = *instant;
    }
    auto& m = *summary;
    return StoredMessage{.id = m.id,
                         .account_id = m.account_id,
                         .blob_hash = *blob_hash,
                         .folder_id = m.folder_id,
                         .remote_id = std::move(m.remote_id),
                         .remote_rev = std::move(m.remote_rev),
                         .message_id = std::move(m.message_id),
                         .thread_id = m.thread_id,
                         .size = m.size,
                         .received_at = m.received_at,
                         .sent_at = m.sent_at,
                         .from = std::move(m.from),
                         .to = std::move(m.to),
                         .cc = std::move(m.cc),
                         .bcc = std::move(*bcc),
                         .reply_to = std::move(*reply_to),
                         .subject = std::move(m.subject),
                         .snippet = std::move(m.snippet),
                         .flags = m.flags,
                         .keywords = std::move(m.keywords),
                         .importance = m.importance,
                         .has_attachments = m.has_attachments,
                         .attachments = std::move(*attachments),
                         .body_cached = m.body_cached,
                         .os_index_state = *state,
                         .os_index_at = indexed_at};
}

std::expected<StoredMessage, StoreError> stored_message(sqlite::Connection& connection,
                                                        contracts::LocalId id) {
    return statements::query_record(connection, "SELECT * FROM messages WHERE id=?1", message_from_row, id);
}

std::expected<ImportOutcome, StoreError> import_message(const Store& store, contracts::LocalId folder_id,
                                                        const MessageImport& content,
                                                        const contracts::RemoteEnvelope& envelope,
                                                        const SearchDocument& document,
                                                        const std::vector<std::string>& copies_of_others) {
    if (contracts::Fingerprint::sha256(content.mime) != content.fingerprint)
        return std::unexpected(StoreError::invalid(fingerprint_mismatch));
    auto folder = folders::folder(store, folder_id);
    if (!folder) return std::unexpected(std::move(folder.error()));
    if (folder->is_virtual) return std::unexpected(StoreError::invalid(virtual_folder_import));
    {
        // Only Local Folders keeps messages that exist nowhere else; a server account's folder gets
        // its messages from the server, never from here.
        auto connection = store.read_connection();
        if (!connection) return std::unexpected(std::move(connection.error()));
        auto kind = accounts::account_kind(**connection, folder->account_id);
        if (!kind) return std::unexpected(StoreError(std::move(kind.error())));
        if (*kind != "local") return std::unexpected(StoreError::invalid(foreign_folder_import));
    }
    auto blob = blobs::put_blob(store, content.mime);
    if (!blob) return std::unexpected(std::move(blob.error()));
    auto written = store.write([&](sqlite::Connection& connection) {
        return write_import(connection, *folder, content, envelope, document, copies_of_others);
    });
    // Only a committed new row keeps the reference put_blob took.
    if (!written || written->kind == ImportKind::Existing) {
        if (auto released = blobs::release_blob(store, content.fingerprint); !released)
            return std::unexpected(std::move(released.error()));
    }
    if (!written) return std::unexpected(std::move(written.error()));
    return ImportOutcome{.kind = written->kind,
                         .message = {folder->account_id, std::move(written->remote_id), std::nullopt}};
}

std::expected<StoredMessage, StoreError> resolve_message(const Store& store,
                                                         const contracts::RemoteRef& reference) {
    return one_message(store, "SELECT * FROM messages WHERE account_id=?1 AND remote_id=?2",
                       reference.account_id, reference.remote_id);
}

std::expected<StoredMessage, StoreError> message(const Store& store, contracts::LocalId id) {
    static const std::string sql = fmt::format(
        "SELECT *,{} FROM messages WHERE id=?1 AND NOT EXISTS(SELECT 1 FROM settings WHERE "
        "key='internal.account_removal.'||messages.account_id)",
        message_rows::display_folder_id);
    return one_message(store, sql, id);
}

// The messages that sit in their account's virtual Outbox, found once per statement from the few
// Outbox folders rather than probed once per listed row.
constexpr std::string_view outbox_members =
    "messages.id IN (SELECT mf.message_id FROM folders f CROSS JOIN message_folders mf ON mf.folder_id=f.id "
    "CROSS JOIN messages m ON m.id=mf.message_id AND m.account_id=f.account_id "
    "WHERE f.role='outbox' AND f.is_virtual=1)";

const ListingStatements& listing_statements() {
    static const ListingStatements texts = [] {
        const std::string search_filter =
            "(?2 IS NULL OR id IN(SELECT message_id FROM messages_fts_map JOIN messages_fts ON "
            "messages_fts.rowid=fts_rowid WHERE messages_fts MATCH ?2))";
        const std::string filter =
            fmt::format("pending_purge IS NULL AND {} AND (?1 IS NULL OR {}) AND {}",
                        message_rows::trash_transfer_guard, folder_condition("?1"), search_filter);
        // A folder's members, in two parts that never overlap: the messages whose own folder it is (and
        // which are not in the Outbox), and the other messages that message_folders places in it. The
        // first part walks the folder's index in listing order, so a page stops after its rows and a
        // count reads the index alone; the same rows as the single condition above, in the same order.
        const std::string visible = fmt::format("pending_purge IS NULL AND {} AND {}",
                                                message_rows::trash_transfer_guard, search_filter);
        const std::string own = fmt::format("folder_id=?1 AND NOT {} AND {}", outbox_members, visible);
        const std::string placed = fmt::format(
            "id IN (SELECT message_id FROM message_folders WHERE folder_id=?1) AND NOT (folder_id=?1 AND NOT "
            "{}) AND {}",
            outbox_members, visible);
        return ListingStatements{
            .count = fmt::format("SELECT count(*) FROM messages WHERE {}", filter),
            .page =
                fmt::format("SELECT *,{} FROM messages WHERE {} ORDER BY received_at DESC,id DESC LIMIT ?3 "
                            "OFFSET ?4",
                            message_rows::display_folder_id, filter),
            .folder_count = fmt::format(
                "SELECT (SELECT count(*) FROM messages WHERE {}) + (SELECT count(*) FROM messages WHERE {})",
                own, placed),
            .folder_page = fmt::format("SELECT *,{0} FROM messages WHERE {1} UNION ALL SELECT *,{0} FROM "
                                       "messages WHERE {2} ORDER BY "
                                       "received_at DESC,id DESC LIMIT ?3 OFFSET ?4",
                                       message_rows::display_folder_id, own, placed)};
    }();
    return texts;
}

std::optional<std::string> search_expression(std::string_view text) {
    const auto terms = search_terms(text);
    if (terms.empty()) return std::nullopt;
    std::string expression;
    for (const auto& term : terms) {
        if (!expression.empty()) expression += " AND ";
        expression += term;
    }
    return expression;
}

std::expected<MessagePage, StoreError> messages(const Store& store, std::optional<contracts::LocalId> folder,
                                                std::optional<std::string> search, std::uint32_t offset,
                                                std::uint32_t limit) {
    if (limit < 1 || limit > max_page_size)
        return std::unexpected(StoreError::invalid(page_size_out_of_range));
    const auto& texts = listing_statements();
    auto connection = store.read_connection();
    if (!connection) return std::unexpected(std::move(connection.error()));
    std::optional<std::int64_t> folder_value;
    if (folder) folder_value = folder->value();
    std::optional<std::string> expression;
    if (search) expression = search_expression(*search);

    const std::string& count_text = folder ? texts.folder_count : texts.count;
    const std::string& page_text = folder ? texts.folder_page : texts.page;
    auto total = statements::query_row<std::int64_t>(**connection, count_text, folder_value, expression);
    if (!total) return std::unexpected(StoreError(std::move(total.error())));
    const auto count = std::get<0>(*total);
    if (count < 0 || count > std::numeric_limits<std::uint32_t>::max())
        return std::unexpected(StoreError(sqlite::Statement::out_of_range_error(0, count)));

    auto page = statements::prepare(**connection, page_text, folder_value, expression,
                                    static_cast<std::int64_t>(limit), static_cast<std::int64_t>(offset));
    if (!page) return std::unexpected(StoreError(std::move(page.error())));
    auto rows = read_rows(*page, message_from_row);
    if (!rows) return std::unexpected(StoreError(std::move(rows.error())));
    return MessagePage{.messages = std::move(*rows), .total = static_cast<std::uint32_t>(count)};
}

}  // namespace quorvane::store::messages
