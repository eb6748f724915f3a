#include <quorvane/store/body_batches.hpp>
#include <quorvane/store/mail_download.hpp>

#include <quorvane/store/content_cache.hpp>
#include <quorvane/store/records/conventions.hpp>
#include <quorvane/store/remote.hpp>
#include <quorvane/store/row_readers.hpp>
#include <quorvane/store/statements.hpp>

#include <fmt/format.h>

#include <chrono>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace quorvane::store {

namespace {

constexpr std::string_view saved_policy_sql = "SELECT value_json FROM settings WHERE key=?1";
constexpr std::string_view device_policy_exists_sql =
    "SELECT EXISTS(SELECT 1 FROM mobile_device_policy WHERE id=1)";
constexpr std::string_view arm_all_headers_sql =
    "INSERT OR IGNORE INTO settings(key,value_json) SELECT ?1,'true' FROM accounts WHERE id=?2";
constexpr std::string_view forget_sync_tokens_sql = "UPDATE folders SET sync_token=NULL WHERE account_id=?1";

std::expected<mail_download::MailDownloadPolicy, StoreError> derived_policy(
    sqlite::Connection& connection, contracts::LocalId account, const contracts::AccountSettings& settings) {
    auto saved = statements::absent_when_no_row(statements::query_row<std::string>(
        connection, saved_policy_sql, fmt::format("internal.mail_download.v1.{}", account.value())));
    if (!saved) return std::unexpected(std::move(saved.error()));
    if (*saved) {
        auto policy = records::from_json<mail_download::MailDownloadPolicy>(std::get<0>(**saved));
        if (!policy) return std::unexpected(StoreError::invalid(mail_download::invalid_saved_policy));
        return std::move(*policy);
    }
    auto device = statements::query_row<bool>(connection, device_policy_exists_sql);
    if (!device) return std::unexpected(StoreError(std::move(device.error())));
    if (std::get<0>(*device)) {
        auto days = mail_download::mobile_mail_days(connection, account);
        if (!days) return std::unexpected(std::move(days.error()));
        return mail_download::MailDownloadPolicy{.download_on_open = true,
                                                 .window = contracts::SyncWindow::Days{days->value_or(30)}};
    }
    return mail_download::MailDownloadPolicy{.download_on_open = true, .window = settings.sync_window};
}

const std::string& uncached_messages_sql() {
    static const std::string sql = fmt::format(
        "SELECT {} FROM messages WHERE account_id=?1 AND pending_purge IS NULL AND body_cached=0 AND {} AND "
        "(?4 IS "
        "NULL OR received_at>=?4) AND size<=?3 AND coalesce((SELECT required_bytes FROM "
        "mobile_deferred_bodies d "
        "WHERE d.message_id=messages.id),0)<=?3 ORDER BY received_at DESC,id DESC LIMIT ?2",
        message_rows::message_row_columns, message_rows::trash_transfer_guard);
    return sql;
}

}  // namespace

namespace mail_download {

std::expected<MailDownloadPolicy, StoreError> mail_download_policy(const Store& store,
                                                                   contracts::LocalId account) {
    auto settings = remote::account_settings(store, account);
    if (!settings) return std::unexpected(std::move(settings.error()));
    if (settings->kind == contracts::AccountKind::CalDav || settings->kind == contracts::AccountKind::Local) {
        return std::unexpected(StoreError::invalid(no_download_policy));
    }
    auto connection = store.read_connection();
    if (!connection) return std::unexpected(std::move(connection.error()));
    auto policy = derived_policy(**connection, account, *settings);
    if (!policy) return policy;
    const auto* days = std::get_if<contracts::SyncWindow::Days>(&policy->window.value());
    if (days && days->count == 0) return std::unexpected(StoreError::invalid(positive_period_required));
    return policy;
}

std::expected<void, StoreError> prepare_all_headers(const Store& store, contracts::LocalId account) {
    return statements::discard_value(store.write(
        [&](sqlite::Connection& connection) -> std::expected<Written<std::monostate>, StoreError> {
            auto armed =
                statements::execute(connection, arm_all_headers_sql,
                                    fmt::format("internal.all_headers.v1.{}", account.value()), account);
            if (!armed) return std::unexpected(StoreError(std::move(armed.error())));
            if (*armed == 1) {
                auto cleared = statements::execute(connection, forget_sync_tokens_sql, account);
                if (!cleared) return std::unexpected(StoreError(std::move(cleared.error())));
            }
            return Written<std::monostate>{};
        }));
}

}  // namespace mail_download

namespace message_rows {

std::expected<std::vector<MessageRow>, StoreError> uncached_messages(const Store& store,
                                                                     contracts::LocalId account,
                                                                     std::uint32_t limit) {
    if (limit < 1 || limit > max_body_batch)
        return std::unexpected(StoreError::invalid(invalid_body_batch_size));
    auto policy = mail_download::mail_download_policy(store, account);
    if (!policy) return std::unexpected(std::move(policy.error()));
    std::optional<std::int64_t> floor;
    if (const auto* days = std::get_if<contracts::SyncWindow::Days>(&policy->window.value())) {
        const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
        floor = now - static_cast<std::int64_t>(days->count) * 86400;
    }
    auto connection = store.read_connection();
    if (!connection) return std::unexpected(std::move(connection.error()));
    // Budget, usage and rows from one snapshot; a reader keeps nothing, so it always rolls back.
    if (auto begun = (*connection)->execute_batch("BEGIN DEFERRED"); !begun) {
        return std::unexpected(StoreError(std::move(begun.error())));
    }
    auto rows = [&]() -> std::expected<std::vector<MessageRow>, StoreError> {
        constexpr std::int64_t unlimited = std::numeric_limits<std::int64_t>::max();
        std::int64_t remaining = unlimited;
        auto budget = content_cache::cache_budget_bytes(**connection);
        if (!budget) return std::unexpected(std::move(budget.error()));
        if (*budget) {
            auto used = content_cache::content_usage_bytes(**connection);
            if (!used) return std::unexpected(std::move(used.error()));
            remaining = *used > **budget ? 0 : **budget - std::max<std::int64_t>(*used, 0);
        }
        auto statement = statements::prepare(**connection, uncached_messages_sql(), account,
                                             static_cast<std::int64_t>(limit), remaining, floor);
        if (!statement) return std::unexpected(StoreError(std::move(statement.error())));
        auto read = read_rows(*statement, message_row_from_row);
        if (!read) return std::unexpected(StoreError(std::move(read.error())));
        return std::move(*read);
    }();
    if ((*connection)->in_transaction()) (void)(*connection)->execute_batch("ROLLBACK");
    return rows;
}

}  // namespace message_rows

}  // namespace quorvane::store
