#include <quorvane/store/remote.hpp>

#include <quorvane/store/message_rows.hpp>
#include <quorvane/store/messages.hpp>
#include <quorvane/store/records/conventions.hpp>
#include <quorvane/store/statements.hpp>
#include <quorvane/text/utf8.hpp>

#include <string>
#include <utility>

namespace quorvane::store::remote {

namespace {

constexpr std::string_view account_settings_sql =
    "SELECT settings_json FROM accounts WHERE id=?1 AND NOT EXISTS(SELECT 1 FROM settings WHERE "
    "key='internal.account_removal.'||accounts.id)";

// C0 controls, DEL and the C1 controls.
bool is_control_code_point(char32_t c) {
    return c < 0x20 || (c >= 0x7f && c <= 0x9f);
}

}  // namespace

bool holds_control_character(std::string_view text) {
    while (!text.empty()) {
        const auto c = text::decode_next(text);
        if (!c) {
            text.remove_prefix(1);
            continue;
        }
        if (is_control_code_point(*c)) return true;
    }
    return false;
}

bool valid_remote_id(std::string_view remote_id) {
    return !remote_id.empty() && remote_id.size() <= max_remote_id_bytes &&
           !holds_control_character(remote_id);
}

std::expected<void, StoreError> check_remote_ref(contracts::LocalId account,
                                                 const contracts::RemoteRef& reference) {
    if (reference.account_id != account || !valid_remote_id(reference.remote_id)) {
        return std::unexpected(StoreError::invalid(invalid_remote_reference));
    }
    return {};
}

std::expected<void, StoreError> ensure_server_account(sqlite::Connection& connection,
                                                      contracts::LocalId account) {
    auto kind =
        statements::query_row<std::string>(connection, "SELECT kind FROM accounts WHERE id=?1", account);
    if (!kind) {
        if (kind.error().kind == sqlite::ErrorKind::no_rows) return std::unexpected(StoreError::not_found());
        return std::unexpected(StoreError(std::move(kind.error())));
    }
    if (std::get<0>(*kind) == "local")
        return std::unexpected(StoreError::invalid(local_folders_not_synchronised));
    return {};
}

std::expected<records::SearchDocument, StoreError> remote_search_document(const Store& store,
                                                                          contracts::LocalId message) {
    auto connection = store.read_connection();
    if (!connection) return std::unexpected(std::move(connection.error()));
    if (auto begun = (*connection)->execute_batch("BEGIN DEFERRED"); !begun) {
        return std::unexpected(StoreError(std::move(begun.error())));
    }
    auto document = [&]() -> std::expected<records::SearchDocument, StoreError> {
        auto sidecar = messages::load_sidecar(**connection, message);
        if (!sidecar) return std::unexpected(std::move(sidecar.error()));
        if (!sidecar->index) return std::unexpected(StoreError::conflict(search_terms_need_reconciliation));
        return std::move(*sidecar->index);
    }();
    if ((*connection)->in_transaction()) (void)(*connection)->execute_batch("ROLLBACK");
    return document;
}

std::expected<contracts::AccountSettings, StoreError> account_settings(const Store& store,
                                                                       contracts::LocalId account) {
    auto connection = store.read_connection();
    if (!connection) return std::unexpected(std::move(connection.error()));
    auto row = statements::query_row<std::string>(**connection, account_settings_sql, account);
    if (!row) {
        if (row.error().kind == sqlite::ErrorKind::no_rows) return std::unexpected(StoreError::not_found());
        return std::unexpected(StoreError(std::move(row.error())));
    }
    auto settings = records::from_json<contracts::AccountSettings>(std::get<0>(*row));
    if (!settings) return std::unexpected(StoreError::Json{std::move(settings.error().message)});
    return std::move(*settings);
}

// A message counts at most once per folder: in its own folder unless it is a member of the account's
// virtual outbox (a queued send is shown only there), and in every folder of message_folders.
const std::string& counts_statement() {
    static const std::string statement =
        "WITH visible AS MATERIALIZED (\n"
        "SELECT id,folder_id,seen FROM messages WHERE account_id=?1 AND " +
        std::string(message_rows::trash_transfer_guard) +
        "\n"
        "AND pending_purge IS NULL AND COALESCE(json_extract(sidecar_json,'$.discarded'),0)=0\n"
        "), memberships AS (\n"
        "SELECT id,folder_id,seen FROM visible WHERE id NOT IN (\n"
        "SELECT mf.message_id FROM folders f JOIN message_folders mf ON mf.folder_id=f.id\n"
        "WHERE f.account_id=?1 AND f.role='outbox' AND f.is_virtual=1)\n"
        "UNION\n"
        "SELECT m.id,mf.folder_id,m.seen FROM visible m\n"
        "JOIN message_folders mf ON mf.message_id=m.id\n"
        "), totals AS MATERIALIZED (\n"
        "SELECT folder_id,COUNT(*) AS total,SUM(seen=0) AS unread\n"
        "FROM memberships GROUP BY folder_id\n"
        ")\n"
        "UPDATE folders SET\n"
        "total_count=COALESCE((SELECT total FROM totals WHERE folder_id=folders.id),0),\n"
        "unread_count=COALESCE((SELECT unread FROM totals WHERE folder_id=folders.id),0)\n"
        "WHERE account_id=?1";
    return statement;
}

std::expected<void, StoreError> counts(sqlite::Connection& connection, contracts::LocalId account) {
    auto updated = statements::execute(connection, counts_statement(), account);
    if (!updated) return std::unexpected(StoreError(std::move(updated.error())));
    return {};
}

}  // namespace quorvane::store::remote
