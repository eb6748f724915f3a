#include <quorvane/store/account_rows.hpp>

#include <quorvane/store/records/accounts.hpp>
#include <quorvane/store/records/conventions.hpp>
#include <quorvane/store/row_readers.hpp>

#include <fmt/format.h>

#include <map>
#include <string>
#include <utility>

namespace quorvane::store::account_rows {

namespace {

contracts::AccountKind kind_from_text(std::string_view text) {
    // Every text the schema does not admit, 'imap' included, reads as Imap.
    auto kind = contracts::account_kind_from_store_text(text);
    return kind.value_or(contracts::AccountKind::Imap);
}

template <class T>
std::expected<T, sqlite::Error> column(const sqlite::Statement& row, std::string_view name) {
    return row.get<T>(name);
}

std::expected<contracts::Identity, sqlite::Error> identity_from_row(const sqlite::Statement& row) {
    contracts::Identity identity;
    // The schema allows an identity without a display name; the record carries it as empty.
    auto name = column<std::optional<std::string>>(row, "name");
    if (!name) return std::unexpected(std::move(name.error()));
    auto email = column<std::string>(row, "email");
    if (!email) return std::unexpected(std::move(email.error()));
    auto html = column<std::optional<std::string>>(row, "signature_html");
    if (!html) return std::unexpected(std::move(html.error()));
    auto text = column<std::optional<std::string>>(row, "signature_text");
    if (!text) return std::unexpected(std::move(text.error()));
    auto reply_to = column<std::optional<std::string>>(row, "reply_to");
    if (!reply_to) return std::unexpected(std::move(reply_to.error()));
    auto is_default = column<bool>(row, "is_default");
    if (!is_default) return std::unexpected(std::move(is_default.error()));
    identity.name = std::move(*name).value_or(std::string());
    identity.email = std::move(*email);
    identity.signature_html = std::move(*html);
    identity.signature_text = std::move(*text);
    identity.reply_to = std::move(*reply_to);
    identity.is_default = *is_default;
    return identity;
}

}  // namespace

StatusText status_text(const contracts::AccountStatus& status) {
    using S = contracts::AccountStatus;
    if (std::holds_alternative<S::Connected>(status.value())) return {"connected", std::nullopt};
    if (std::holds_alternative<S::AuthRequired>(status.value())) return {"auth_required", std::nullopt};
    if (const auto* error = std::get_if<S::Error>(&status.value())) return {"error", error->detail};
    return {"offline", std::nullopt};
}

std::expected<contracts::Account, sqlite::Error> account_from_row(const sqlite::Statement& row) {
    auto kind = column<std::string>(row, "kind");
    if (!kind) return std::unexpected(std::move(kind.error()));
    auto status = column<std::string>(row, "status");
    if (!status) return std::unexpected(std::move(status.error()));
    auto id_index = row.column_index("id");
    if (!id_index) return std::unexpected(std::move(id_index.error()));
    auto id = local_id(row, *id_index);
    if (!id) return std::unexpected(std::move(id.error()));
    auto display_name = column<std::string>(row, "display_name");
    if (!display_name) return std::unexpected(std::move(display_name.error()));
    auto email = column<std::string>(row, "email");
    if (!email) return std::unexpected(std::move(email.error()));
    auto colour = column<std::string>(row, "colour");
    if (!colour) return std::unexpected(std::move(colour.error()));

    auto order_index = row.column_index("sort_order");
    if (!order_index) return std::unexpected(std::move(order_index.error()));
    auto order = row.int64(*order_index);
    if (!order) return std::unexpected(std::move(order.error()));
    if (*order < INT32_MIN || *order > INT32_MAX) {
        return std::unexpected(sqlite::Statement::out_of_range_error(*order_index, *order));
    }
    auto window_index = row.column_index("sync_window_days");
    if (!window_index) return std::unexpected(std::move(window_index.error()));
    auto days = row.get<std::optional<std::int64_t>>(*window_index);
    if (!days) return std::unexpected(std::move(days.error()));
    if (*days && (**days < 0 || **days > UINT16_MAX)) {
        return std::unexpected(sqlite::Statement::out_of_range_error(*window_index, **days));
    }

    auto capabilities_text = column<std::optional<std::string>>(row, "capabilities_json");
    if (!capabilities_text) return std::unexpected(std::move(capabilities_text.error()));
    contracts::CapabilitySet capabilities;
    if (*capabilities_text) {
        auto parsed = records::from_json<contracts::CapabilitySet>(**capabilities_text);
        if (!parsed) return std::unexpected(sqlite::Statement::conversion_error(0, parsed.error().message));
        capabilities = std::move(*parsed);
    }
    auto credential_ref = column<std::optional<std::string>>(row, "credential_ref");
    if (!credential_ref) return std::unexpected(std::move(credential_ref.error()));

    contracts::AccountStatus account_status = contracts::AccountStatus::Offline{};
    if (*status == "connected") {
        account_status = contracts::AccountStatus::Connected{};
    } else if (*status == "auth_required") {
        account_status = contracts::AccountStatus::AuthRequired{};
    } else if (*status == "error") {
        auto detail = column<std::optional<std::string>>(row, "status_detail");
        if (!detail) return std::unexpected(std::move(detail.error()));
        account_status = contracts::AccountStatus::Error{detail->value_or(std::string())};
    }

    contracts::SyncWindow window = contracts::SyncWindow::All{};
    if (*days) window = contracts::SyncWindow::Days{static_cast<std::uint16_t>(**days)};
    return contracts::Account{.id = *id,
                              .kind = kind_from_text(*kind),
                              .display_name = std::move(*display_name),
                              .email = std::move(*email),
                              .colour = std::move(*colour),
                              .order = static_cast<std::int32_t>(*order),
                              .sync_window = window,
                              .capabilities = std::move(capabilities),
                              .identities = {},
                              .credential_ref = std::move(*credential_ref),
                              .oauth = std::nullopt,
                              .status = std::move(account_status)};
}

std::expected<std::vector<contracts::Account>, StoreError> list_accounts(sqlite::Connection& connection) {
    const std::string sql = fmt::format(
        "SELECT * FROM accounts WHERE NOT EXISTS(SELECT 1 FROM settings WHERE "
        "key='internal.account_removal.'||accounts.id) ORDER BY {}",
        account_order);
    auto statement = connection.prepare(sql);
    if (!statement) return std::unexpected(StoreError(std::move(statement.error())));
    auto accounts = read_rows(*statement, account_from_row);
    if (!accounts) return std::unexpected(StoreError(std::move(accounts.error())));

    auto identities = connection.prepare("SELECT * FROM identities ORDER BY account_id,is_default DESC,id");
    if (!identities) return std::unexpected(StoreError(std::move(identities.error())));
    auto rows = read_rows(*identities,
                          [](const sqlite::Statement& row)
                              -> std::expected<std::pair<std::int64_t, contracts::Identity>, sqlite::Error> {
                              // An identity of account 0 or less fails the listing: it would
                              // otherwise be silently lost.
                              auto index = row.column_index("account_id");
                              if (!index) return std::unexpected(std::move(index.error()));
                              auto account = local_id(row, *index);
                              if (!account) return std::unexpected(std::move(account.error()));
                              auto identity = identity_from_row(row);
                              if (!identity) return std::unexpected(std::move(identity.error()));
                              return std::pair{account->value(), std::move(*identity)};
                          });
    if (!rows) return std::unexpected(StoreError(std::move(rows.error())));
    std::map<std::int64_t, std::vector<contracts::Identity>> by_account;
    for (auto& [account, identity] : *rows)
        by_account[account].push_back(std::move(identity));
    for (auto& account : *accounts) {
        if (auto found = by_account.find(account.id.value()); found != by_account.end()) {
            account.identities = std::move(found->second);
        }
    }
    return std::move(*accounts);
}

std::expected<std::vector<contracts::Account>, StoreError> list_accounts(const Store& store) {
    auto connection = store.read_connection();
    if (!connection) return std::unexpected(std::move(connection.error()));
    return list_accounts(**connection);
}

std::expected<contracts::Account, StoreError> listed_account(const Store& store, contracts::LocalId account) {
    auto accounts = list_accounts(store);
    if (!accounts) return std::unexpected(std::move(accounts.error()));
    auto found = records::find_account(std::move(*accounts), account);
    if (!found) return std::unexpected(StoreError::not_found());
    return std::move(*found);
}

}  // namespace quorvane::store::account_rows
