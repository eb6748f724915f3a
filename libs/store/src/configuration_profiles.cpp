/*
 * Shares account profiles as records whose members are named by configuration UUIDs instead of
 * local ids. write_profile_record joins the local profile row and its members with members kept
 * from the stored record, then hands the result to configuration::write_record. Both the stored
 * and the newly built value pass through read_portable_profile, so one set of rules holds for
 * reading and writing. The configuration_meta row and the account UUIDs must be in place first,
 * since records need the one and members are found through the other.
 */
#include <quorvane/store/configuration_profiles.hpp>

#include <quorvane/store/catalogues.hpp>
#include <quorvane/store/configuration.hpp>
#include <quorvane/store/records/conventions.hpp>
#include <quorvane/store/row_readers.hpp>
#include <quorvane/text/utf8.hpp>

#include <quorvane/store/statements.hpp>

#include <set>
#include <utility>

namespace quorvane::store::configuration_profiles {

// An empty list has no invalid entry and gives false, so a profile without accounts passes.
bool any_invalid_uuid(const std::vector<std::string>& texts) {
    for (const auto& text : texts) {
        if (!records::is_account_config_id(text)) return true;
    }
    return false;
}

// Parses a shared profile and refuses it whole if one rule fails; nothing is corrected or dropped.
// JSON that does not fit the record gives a Json error, while a broken rule gives
// invalid_shared_profile.
std::expected<records::PortableProfile, StoreError> read_portable_profile(const json::Value& value) {
    auto profile = records::from_json_value<records::PortableProfile>(value);
    if (!profile) return std::unexpected(StoreError::Json{std::move(profile.error().message)});
    const auto invalid = [] { return std::unexpected(StoreError::invalid(records::invalid_shared_profile)); };
    // A name with outer white space is refused rather than trimmed, so " Work" fails and "Work"
    // passes this test.
    if (text::trim_white_space(profile->name) != profile->name) return invalid();
    if (!catalogues::is_profile_name(profile->name)) return invalid();
    if (!catalogues::is_profile_icon(profile->icon) || !catalogues::is_profile_colour(profile->colour)) {
        return invalid();
    }
    // Exactly max_profile_accounts members are still accepted.
    if (profile->accounts.size() > max_profile_accounts) return invalid();
    if (any_invalid_uuid(profile->accounts)) return invalid();
    const std::set<std::string> distinct(profile->accounts.begin(), profile->accounts.end());
    // A repeated member makes the set smaller than the list: A, B, A gives 2 against 3 and is
    // refused.
    if (distinct.size() != profile->accounts.size()) return invalid();
    return std::move(*profile);
}

// Rebuilds the whole record of one profile and gives the profile a UUID on first use. Members
// unknown to this device survive the rewrite, so a local edit does not remove accounts that exist
// only elsewhere.
std::expected<void, StoreError> write_profile_record(sqlite::Connection& connection,
                                                     contracts::LocalId profile) {
    // The profile row first: a missing profile is then the no-rows failure, not a foreign key one.
    auto row =
        statements::prepare(connection, "SELECT name,icon,colour FROM account_profiles WHERE id=?1", profile);
    if (!row) return std::unexpected(StoreError(std::move(row.error())));
    auto found = row->step();
    if (!found) return std::unexpected(StoreError(std::move(found.error())));
    if (!*found) return std::unexpected(StoreError(statements::no_rows_error()));
    records::PortableProfile built;
    for (auto [index, field] : {std::pair{0, &built.name}, {1, &built.icon}, {2, &built.colour}}) {
        auto text = row->text(index);
        if (!text) return std::unexpected(StoreError(std::move(text.error())));
        *field = std::move(*text);
    }
    row->reset();

    auto uuid = statements::absent_when_no_row(statements::query_row<std::string>(
        connection, "SELECT uuid FROM configuration_profiles WHERE profile_id=?1", profile));
    if (!uuid) return std::unexpected(StoreError(std::move(uuid.error())));
    if (!*uuid) {
        auto made = configuration::new_uuid(connection);
        if (!made) return std::unexpected(std::move(made.error()));
        auto inserted = statements::execute(
            connection, "INSERT INTO configuration_profiles(uuid,profile_id) VALUES(?1,?2)", *made, profile);
        if (!inserted) return std::unexpected(StoreError(std::move(inserted.error())));
        *uuid = std::move(*made);
    }

    // The inner join skips members without a configuration UUID, such as local accounts, so they
    // never reach the shared record.
    auto members =
        statements::prepare(connection,
                            "SELECT c.uuid FROM account_profile_members m JOIN configuration_accounts c ON "
                            "c.account_id=m.account_id WHERE m.profile_id=?1 ORDER BY c.uuid",
                            profile);
    if (!members) return std::unexpected(StoreError(std::move(members.error())));
    auto local = read_rows(*members, [](const sqlite::Statement& r) { return r.text(0); });
    if (!local) return std::unexpected(StoreError(std::move(local.error())));
    // The set removes duplicates and sorts the UUIDs. Equal membership therefore gives an equal
    // array, which write_record recognises as no change.
    std::set<std::string> accounts(local->begin(), local->end());

    const std::string key = "profile/" + std::get<0>(**uuid);
    auto stored = statements::absent_when_no_row(statements::query_row<std::string>(
        connection, "SELECT value_json FROM configuration_records WHERE key=?1", key));
    if (!stored) return std::unexpected(StoreError(std::move(stored.error())));
    if (*stored) {
        auto value = records::from_json<json::Value>(std::get<0>(**stored));
        if (!value) return std::unexpected(StoreError::Json{std::move(value.error().message)});
        auto earlier = read_portable_profile(*value);
        if (!earlier) return std::unexpected(std::move(earlier.error()));
        for (const auto& member : earlier->accounts) {
            // A member that is an account of this device is kept only through the membership rows
            // above; one that left, or that carries a tombstone, drops out here.
            auto here = statements::query_row<bool>(connection,
                                                    "SELECT EXISTS(SELECT 1 FROM configuration_accounts "
                                                    "WHERE uuid=?1 AND account_id IS NOT NULL)",
                                                    member);
            if (!here) return std::unexpected(StoreError(std::move(here.error())));
            auto deleted = statements::query_row<bool>(
                connection, "SELECT EXISTS(SELECT 1 FROM configuration_records WHERE key=?1)",
                "deleted/" + member);
            if (!deleted) return std::unexpected(StoreError(std::move(deleted.error())));
            // With A, B and C stored and only A a member here, B drops out if it is an account of
            // this device, while C stays if it is unknown here and has no tombstone. The result is
            // A and C.
            if (!std::get<0>(*here) && !std::get<0>(*deleted)) accounts.insert(member);
        }
    }
    built.accounts.assign(accounts.begin(), accounts.end());
    const json::Value value = records::to_json_value(built);
    // The merged list can exceed the limit even when the local members alone do not, so the rules
    // are checked again before anything is stored under the key.
    if (auto checked = read_portable_profile(value); !checked)
        return std::unexpected(std::move(checked.error()));
    return configuration::write_record(connection, key, value);
}

// Writes a record for each existing profile in ascending id order, which is also the order in
// which new records take their revisions. The first failure stops the loop.
std::expected<void, StoreError> initialize(sqlite::Connection& connection) {
    auto ids = connection.prepare("SELECT id FROM account_profiles ORDER BY id");
    if (!ids) return std::unexpected(StoreError(std::move(ids.error())));
    auto profiles = read_rows(*ids, [](const sqlite::Statement& row) { return local_id(row, 0); });
    if (!profiles) return std::unexpected(StoreError(std::move(profiles.error())));
    for (const auto profile : *profiles) {
        if (auto written = write_profile_record(connection, profile); !written) return written;
    }
    return {};
}

}  // namespace quorvane::store::configuration_profiles
