#include <quorvane/store/folders.hpp>

#include <quorvane/store/accounts.hpp>
#include <quorvane/store/records/conventions.hpp>
#include <quorvane/store/statements.hpp>

#include <optional>
#include <tuple>
#include <utility>

namespace quorvane::store::folders {

namespace {

// The id of an existing Local Folders account, if any.
std::expected<std::optional<contracts::LocalId>, StoreError> existing_local_account(
    sqlite::Connection& connection) {
    auto row = statements::absent_when_no_row(
        statements::query_row<std::int64_t>(connection, "SELECT id FROM accounts WHERE kind='local'"));
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return std::optional<contracts::LocalId>();
    auto id = contracts::LocalId::from_row_id(std::get<0>(**row));
    if (!id) return std::unexpected(StoreError::invalid(id_not_positive));
    return id;
}

std::expected<contracts::LocalId, StoreError> create_local_account(
    sqlite::Connection& connection, const contracts::CapabilitySet& capabilities) {
    // The id comes from the account counter like every other account's, so a Local Folders account
    // never takes the id of an account removed earlier.
    auto account = accounts::next_account_id(connection);
    if (!account) return account;
    auto inserted = statements::execute(
        connection,
        "INSERT INTO accounts(id,kind,display_name,email,colour,settings_json,capabilities_json,status,"
        "created_at) VALUES(?1,'local',?2,'',?3,'{}',?4,'connected',unixepoch())",
        *account, local_account_name, local_account_colour, records::to_json(capabilities));
    if (!inserted) return std::unexpected(StoreError(std::move(inserted.error())));
    for (const auto& folder : local_default_folders) {
        auto made = statements::execute(
            connection,
            "INSERT INTO folders(account_id,name,full_path,role,remote_id) VALUES(?1,?2,?2,?3,?3)", *account,
            folder.name, folder.role);
        if (!made) return std::unexpected(StoreError(std::move(made.error())));
    }
    auto calendar = statements::execute(connection,
                                        "INSERT INTO calendars(account_id,name,colour,remote_id,is_default) "
                                        "VALUES(?1,'Calendar',?2,'calendar',1)",
                                        *account, local_account_colour);
    if (!calendar) return std::unexpected(StoreError(std::move(calendar.error())));
    auto address_book = statements::execute(
        connection,
        "INSERT INTO addressbooks(account_id,name,remote_id,is_default) VALUES(?1,'Contacts','contacts',1)",
        *account);
    if (!address_book) return std::unexpected(StoreError(std::move(address_book.error())));
    return account;
}

}  // namespace

std::expected<contracts::LocalId, StoreError> ensure_local_account(const Store& store,
                                                                   contracts::CapabilitySet capabilities) {
    // The check and the inserts share one immediate transaction under the writer turn, so two callers
    // can never both find no Local Folders account and create two.
    return store.write(
        [&](sqlite::Connection& connection) -> std::expected<Written<contracts::LocalId>, StoreError> {
            auto found = existing_local_account(connection);
            if (!found) return std::unexpected(std::move(found.error()));
            if (*found) {
                // Nothing was written; the commit of an empty transaction publishes nothing.
                return Written<contracts::LocalId>{.value = **found, .changes = {}};
            }
            auto created = create_local_account(connection, capabilities);
            if (!created) return std::unexpected(std::move(created.error()));
            return Written<contracts::LocalId>{.value = *created,
                                               .changes = {accounts::account_changed(*created)}};
        });
}

}  // namespace quorvane::store::folders
