#include <quorvane/store/setup_profiles.hpp>

#include <quorvane/store/account_rows.hpp>
#include <quorvane/store/accounts.hpp>
#include <quorvane/store/catalogues.hpp>
#include <quorvane/store/configuration.hpp>
#include <quorvane/store/configuration_profiles.hpp>
#include <quorvane/store/local_ids.hpp>
#include <quorvane/store/records/conventions.hpp>
#include <quorvane/text/utf8.hpp>

#include <quorvane/store/statements.hpp>

#include <algorithm>
#include <utility>

namespace quorvane::store::account_setup_profiles {

namespace {

bool is_request_id(std::string_view id) {
    if (id.size() < 8 || id.size() > 80) return false;
    return std::ranges::all_of(id, [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
               c == '_';
    });
}

std::expected<contracts::LocalId, StoreError> find_or_create_profile(sqlite::Connection& connection,
                                                                     contracts::LocalId account,
                                                                     const NewAccountProfile& request) {
    const std::string key = std::string(receipt_key_prefix) + request.request_id;
    auto stored = statements::absent_when_no_row(
        statements::query_row<std::string>(connection, "SELECT value_json FROM settings WHERE key=?1", key));
    if (!stored) return std::unexpected(StoreError(std::move(stored.error())));
    if (*stored) {
        auto receipt = records::from_json<Receipt>(std::get<0>(**stored));
        if (!receipt) return std::unexpected(StoreError::Json{std::move(receipt.error().message)});
        if (receipt->account != account || receipt->intent != request) {
            return std::unexpected(StoreError::conflict(creation_request_changed));
        }
        auto exists = profile_exists(connection, receipt->profile);
        if (!exists) return std::unexpected(std::move(exists.error()));
        if (!*exists) return std::unexpected(StoreError::not_found());
        return receipt->profile;
    }
    auto count = statements::query_row<std::int64_t>(connection, "SELECT count(*) FROM account_profiles");
    if (!count) return std::unexpected(StoreError(std::move(count.error())));
    if (std::get<0>(*count) >= max_profiles) return std::unexpected(StoreError::invalid(too_many_profiles));
    auto profile = ids::next_local_id(connection, ids::LocalIdSequence::AccountProfile);
    if (!profile) return profile;
    auto inserted = statements::execute(
        connection, "INSERT INTO account_profiles(id,name,icon,colour) VALUES(?1,?2,?3,?4)", *profile,
        text::trim_white_space(request.name), request.icon, request.colour);
    if (!inserted) return std::unexpected(StoreError(std::move(inserted.error())));
    // The receipt keeps the request as it was sent, untrimmed: a retry must send the same bytes.
    const Receipt receipt{.account = account, .profile = *profile, .intent = request};
    auto recorded = statements::execute(connection, "INSERT INTO settings(key,value_json) VALUES(?1,?2)", key,
                                        records::to_json(receipt));
    if (!recorded) return std::unexpected(StoreError(std::move(recorded.error())));
    return profile;
}

}  // namespace

StoreChange setup_changed() {
    return StoreChange{.folder_id = std::nullopt,
                       .ids = {},
                       .account_id = *contracts::LocalId::from_row_id(1),
                       .action = ChangeAction::Changed,
                       .area = ChangeArea::SetupProfiles};
}

void notify_setup_change(const Store& store) {
    store.notify_change(setup_changed());
}

std::expected<bool, StoreError> profile_exists(sqlite::Connection& connection, contracts::LocalId profile) {
    auto exists = statements::query_row<bool>(
        connection, "SELECT EXISTS(SELECT 1 FROM account_profiles WHERE id=?1)", profile);
    if (!exists) return std::unexpected(StoreError(std::move(exists.error())));
    return std::get<0>(*exists);
}

std::expected<void, StoreError> check_profile_selection(sqlite::Connection& connection,
                                                        const AccountProfileSelection& selection) {
    if (!selection.profiles.empty()) {
        auto sorted = selection.profiles;
        std::ranges::sort(sorted);
        const auto distinct = static_cast<std::size_t>(
            std::distance(sorted.begin(), std::unique(sorted.begin(), sorted.end())));
        if (distinct != selection.profiles.size() || distinct > max_selected_profiles) {
            return std::unexpected(StoreError::invalid(choose_different_profiles));
        }
    }
    for (const auto profile : selection.profiles) {
        auto members = statements::absent_when_no_row(
            statements::query_row<std::int64_t>(connection,
                                                "SELECT (SELECT count(*) FROM account_profile_members "
                                                "WHERE profile_id=?1) FROM account_profiles WHERE "
                                                "id=?1",
                                                profile));
        if (!members) return std::unexpected(StoreError(std::move(members.error())));
        if (!*members) return std::unexpected(StoreError::not_found());
    }
    if (!selection.new_profile) return {};
    const auto& request = *selection.new_profile;
    if (!catalogues::is_profile_name(text::trim_white_space(request.name))) {
        return std::unexpected(StoreError::invalid(choose_profile_name));
    }
    if (!catalogues::is_profile_icon(request.icon) || !catalogues::is_profile_colour(request.colour)) {
        return std::unexpected(StoreError::invalid(choose_from_catalog));
    }
    if (!is_request_id(request.request_id))
        return std::unexpected(StoreError::invalid(invalid_creation_request));
    return {};
}

std::expected<void, StoreError> apply_profile_selection(sqlite::Connection& connection,
                                                        contracts::LocalId account,
                                                        const AccountProfileSelection& selection) {
    if (auto checked = check_profile_selection(connection, selection); !checked) return checked;
    auto profiles = selection.profiles;
    if (selection.new_profile) {
        auto created = find_or_create_profile(connection, account, *selection.new_profile);
        if (!created) return std::unexpected(std::move(created.error()));
        profiles.push_back(*created);
    }
    for (const auto profile : profiles) {
        auto state =
            statements::prepare(connection,
                                "SELECT (SELECT count(*) FROM account_profile_members WHERE profile_id=?1),"
                                "EXISTS(SELECT 1 FROM account_profile_members WHERE profile_id=?1 AND "
                                "account_id=?2)",
                                profile, account);
        if (!state) return std::unexpected(StoreError(std::move(state.error())));
        auto row = state->step();
        if (!row) return std::unexpected(StoreError(std::move(row.error())));
        if (!*row) return std::unexpected(StoreError(statements::no_rows_error()));
        auto count = state->int64(0);
        auto member = state->flag(1);
        if (!count) return std::unexpected(StoreError(std::move(count.error())));
        if (!member) return std::unexpected(StoreError(std::move(member.error())));
        state->reset();
        if (*count >= max_profile_members && !*member) {
            return std::unexpected(StoreError::invalid(too_many_members));
        }
        auto joined = statements::execute(
            connection, "INSERT OR IGNORE INTO account_profile_members(profile_id,account_id) VALUES(?1,?2)",
            profile, account);
        if (!joined) return std::unexpected(StoreError(std::move(joined.error())));
        if (auto record = configuration_profiles::write_profile_record(connection, profile); !record)
            return record;
    }
    return {};
}

std::expected<contracts::LocalId, StoreError> reserve_account_id(const Store& store) {
    return store.write(
        [](sqlite::Connection& connection) -> std::expected<Written<contracts::LocalId>, StoreError> {
            auto id = accounts::next_account_id(connection);
            if (!id) return std::unexpected(std::move(id.error()));
            return Written<contracts::LocalId>{*id, {}};
        });
}

std::expected<void, StoreError> validate_account_profile_selection(const Store& store,
                                                                   AccountProfileSelection selection) {
    auto connection = store.read_connection();
    if (!connection) return std::unexpected(std::move(connection.error()));
    return check_profile_selection(**connection, selection);
}

std::expected<contracts::Account, StoreError> commit_account_setup(const Store& store,
                                                                   contracts::LocalId account,
                                                                   contracts::AccountSettings settings,
                                                                   std::optional<std::string> credential_ref,
                                                                   AccountProfileSelection selection) {
    auto committed = store.write(
        [&](sqlite::Connection& connection) -> std::expected<Written<std::monostate>, StoreError> {
            if (auto r = accounts::insert_account_row(connection, settings, credential_ref, account); !r) {
                return std::unexpected(std::move(r.error()));
            }
            if (auto r = configuration::write_account_record(connection, account); !r) {
                return std::unexpected(std::move(r.error()));
            }
            if (auto r = apply_profile_selection(connection, account, selection); !r) {
                return std::unexpected(std::move(r.error()));
            }
            if (auto r = configuration::write_order_record(connection); !r)
                return std::unexpected(std::move(r.error()));
            return Written<std::monostate>{std::monostate{},
                                           {accounts::account_changed(account), setup_changed()}};
        });
    if (!committed) return std::unexpected(std::move(committed.error()));
    return account_rows::listed_account(store, account);
}

std::expected<void, StoreError> commit_account_credentials_and_profiles(const Store& store,
                                                                        contracts::LocalId account,
                                                                        std::string credential_ref,
                                                                        AccountProfileSelection selection) {
    return statements::discard_value(store.write(
        [&](sqlite::Connection& connection) -> std::expected<Written<std::monostate>, StoreError> {
            auto changed = statements::execute(connection,
                                               "UPDATE accounts SET credential_ref=?2 WHERE id=?1 AND "
                                               "kind<>'local' AND NOT EXISTS(SELECT 1 FROM "
                                               "settings WHERE key='internal.account_removal.'||accounts.id)",
                                               account, credential_ref);
            if (!changed) return std::unexpected(StoreError(std::move(changed.error())));
            if (*changed == 0) return std::unexpected(StoreError::not_found());
            if (auto r = apply_profile_selection(connection, account, selection); !r) {
                return std::unexpected(std::move(r.error()));
            }
            auto marked = statements::execute(
                connection, "UPDATE configuration_accounts SET credential_sync_pending=1 WHERE account_id=?1",
                account);
            if (!marked) return std::unexpected(StoreError(std::move(marked.error())));
            return Written<std::monostate>{std::monostate{},
                                           {accounts::account_changed(account), setup_changed()}};
        }));
}

}  // namespace quorvane::store::account_setup_profiles
