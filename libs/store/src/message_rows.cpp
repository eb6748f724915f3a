#include <quorvane/store/message_rows.hpp>

#include <quorvane/store/records/conventions.hpp>
#include <quorvane/store/records/message_columns.hpp>
#include <quorvane/store/row_readers.hpp>
#include <quorvane/store/statements.hpp>

#include <fmt/format.h>

#include <limits>
#include <string>
#include <utility>

namespace quorvane::store::message_rows {

namespace {

// Each reader below names its column; a conversion failure carries that column's index.
std::expected<int, sqlite::Error> index_of(const sqlite::Statement& row, std::string_view name) {
    return row.column_index(name);
}

bool has_column(const sqlite::Statement& row, std::string_view name) {
    return row.column_index(name).has_value();
}

std::expected<contracts::LocalId, sqlite::Error> id_column(const sqlite::Statement& row,
                                                           std::string_view name) {
    auto index = index_of(row, name);
    if (!index) return std::unexpected(std::move(index.error()));
    return local_id(row, *index);
}

std::expected<bool, sqlite::Error> flag_column(const sqlite::Statement& row, std::string_view name) {
    auto index = index_of(row, name);
    if (!index) return std::unexpected(std::move(index.error()));
    auto value = row.int64(*index);
    if (!value) return std::unexpected(std::move(value.error()));
    return *value != 0;
}

contracts::Importance importance_of(std::int64_t value) {
    if (value == -1) return contracts::Importance::Low;
    if (value == 1) return contracts::Importance::High;
    return contracts::Importance::Normal;
}

}  // namespace

std::expected<text::Instant, sqlite::Error> instant_column(const sqlite::Statement& row, int index) {
    auto seconds = row.int64(index);
    if (!seconds) return std::unexpected(std::move(seconds.error()));
    auto instant = text::Instant::from_unix(*seconds);
    if (!instant) return std::unexpected(sqlite::Statement::out_of_range_error(index, *seconds));
    return *instant;
}

std::expected<text::Instant, sqlite::Error> received_at_from_row(const sqlite::Statement& row) {
    if (auto precise = index_of(row, "precise_received_at")) {
        auto text = row.get<std::optional<std::string>>(*precise);
        if (!text) return std::unexpected(std::move(text.error()));
        if (*text) {
            // json_extract gives the member's string without its quotation marks.
            auto instant = records::from_json<text::Instant>(fmt::format("\"{}\"", **text));
            if (!instant) {
                return std::unexpected(
                    sqlite::Statement::conversion_error(*precise, instant.error().message));
            }
            return *instant;
        }
    } else if (auto sidecar = index_of(row, "sidecar_json")) {
        auto text = row.get<std::optional<std::string>>(*sidecar);
        if (!text) return std::unexpected(std::move(text.error()));
        if (*text) {
            auto received = records::from_json<records::Received>(**text);
            if (!received) {
                return std::unexpected(
                    sqlite::Statement::conversion_error(*sidecar, received.error().message));
            }
            if (received->received_at) return *received->received_at;
        }
    }
    auto seconds = index_of(row, "received_at");
    if (!seconds) return std::unexpected(std::move(seconds.error()));
    return instant_column(row, *seconds);
}

std::expected<contracts::Flags, sqlite::Error> flags_from_row(const sqlite::Statement& row) {
    contracts::Flags flags;
    const std::pair<std::string_view, bool contracts::Flags::*> columns[] = {
        {"seen", &contracts::Flags::seen},         {"flagged", &contracts::Flags::flagged},
        {"answered", &contracts::Flags::answered}, {"forwarded", &contracts::Flags::forwarded},
        {"draft", &contracts::Flags::draft},       {"deleted", &contracts::Flags::deleted},
        {"junk", &contracts::Flags::junk},
    };
    for (const auto& [name, member] : columns) {
        auto value = flag_column(row, name);
        if (!value) return std::unexpected(std::move(value.error()));
        flags.*member = *value;
    }
    return flags;
}

std::expected<MessageRow, sqlite::Error> message_row_from_row(const sqlite::Statement& row) {
    auto account = id_column(row, "account_id");
    if (!account) return std::unexpected(std::move(account.error()));
    auto id = id_column(row, "id");
    if (!id) return std::unexpected(std::move(id.error()));
    auto folder = id_column(row, has_column(row, "display_folder_id") ? "display_folder_id" : "folder_id");
    if (!folder) return std::unexpected(std::move(folder.error()));
    auto remote_id = row.get<std::optional<std::string>>("remote_id");
    if (!remote_id) return std::unexpected(std::move(remote_id.error()));
    auto remote_rev = row.get<std::optional<std::string>>("remote_rev");
    if (!remote_rev) return std::unexpected(std::move(remote_rev.error()));
    auto message_id = row.get<std::optional<std::string>>("message_id");
    if (!message_id) return std::unexpected(std::move(message_id.error()));
    auto thread = id_column(row, "thread_id");
    if (!thread) return std::unexpected(std::move(thread.error()));
    auto size_index = index_of(row, "size");
    if (!size_index) return std::unexpected(std::move(size_index.error()));
    auto size = row.int64(*size_index);
    if (!size) return std::unexpected(std::move(size.error()));
    if (*size < 0) return std::unexpected(sqlite::Statement::out_of_range_error(*size_index, *size));
    auto received = received_at_from_row(row);
    if (!received) return std::unexpected(std::move(received.error()));
    auto sent_index = index_of(row, "sent_at");
    if (!sent_index) return std::unexpected(std::move(sent_index.error()));
    std::optional<text::Instant> sent;
    if (row.column_type(*sent_index) != sqlite::ValueType::null) {
        auto instant = instant_column(row, *sent_index);
        if (!instant) return std::unexpected(std::move(instant.error()));
        sent = *instant;
    }
    auto from = json_column<std::vector<contracts::Address>>(row, "from_json");
    if (!from) return std::unexpected(std::move(from.error()));
    auto to = json_column<std::vector<contracts::Address>>(row, "to_json");
    if (!to) return std::unexpected(std::move(to.error()));
    auto cc = json_column<std::vector<contracts::Address>>(row, "cc_json");
    if (!cc) return std::unexpected(std::move(cc.error()));
    auto subject = row.get<std::string>("subject");
    if (!subject) return std::unexpected(std::move(subject.error()));
    auto snippet = row.get<std::string>("snippet");
    if (!snippet) return std::unexpected(std::move(snippet.error()));
    auto flags = flags_from_row(row);
    if (!flags) return std::unexpected(std::move(flags.error()));
    auto keywords = json_column<std::set<std::string>>(row, "keywords_json");
    if (!keywords) return std::unexpected(std::move(keywords.error()));
    auto importance_index = index_of(row, "importance");
    if (!importance_index) return std::unexpected(std::move(importance_index.error()));
    auto importance = row.int64(*importance_index);
    if (!importance) return std::unexpected(std::move(importance.error()));
    if (*importance < std::numeric_limits<std::int32_t>::min() ||
        *importance > std::numeric_limits<std::int32_t>::max()) {
        return std::unexpected(sqlite::Statement::out_of_range_error(*importance_index, *importance));
    }
    auto attachments = flag_column(row, "has_attachments");
    if (!attachments) return std::unexpected(std::move(attachments.error()));
    auto cached = flag_column(row, "body_cached");
    if (!cached) return std::unexpected(std::move(cached.error()));
    return MessageRow{.account_id = *account,
                      .id = *id,
                      .folder_id = *folder,
                      .remote_id = remote_id->value_or(fmt::format("{}", id->value())),
                      .remote_rev = std::move(*remote_rev),
                      .message_id = std::move(*message_id),
                      .thread_id = *thread,
                      .size = static_cast<std::uint64_t>(*size),
                      .received_at = *received,
                      .sent_at = sent,
                      .from = std::move(*from),
                      .to = std::move(*to),
                      .cc = std::move(*cc),
                      .subject = std::move(*subject),
                      .snippet = std::move(*snippet),
                      .flags = *flags,
                      .keywords = std::move(*keywords),
                      .importance = importance_of(*importance),
                      .has_attachments = *attachments,
                      .body_cached = *cached};
}

std::expected<MessageRow, StoreError> message_row(const Store& store, contracts::LocalId message) {
    static const std::string sql = fmt::format(
        "SELECT {},{} FROM messages WHERE id=?1 AND NOT EXISTS(SELECT 1 FROM settings WHERE "
        "key='internal.account_removal.'||messages.account_id)",
        message_row_columns, display_folder_id);
    auto connection = store.read_connection();
    if (!connection) return std::unexpected(std::move(connection.error()));
    auto statement = statements::prepare(**connection, sql, message);
    if (!statement) return std::unexpected(StoreError(std::move(statement.error())));
    auto found = statement->step();
    if (!found) return std::unexpected(StoreError(std::move(found.error())));
    if (!*found) return std::unexpected(StoreError::not_found());
    auto row = message_row_from_row(*statement);
    if (!row) return std::unexpected(StoreError(std::move(row.error())));
    return std::move(*row);
}

}  // namespace quorvane::store::message_rows
