#include <quorvane/store/schema.hpp>

#include <quorvane/sqlite/transaction.hpp>
#include <quorvane/store/configuration.hpp>
#include <quorvane/store/configuration_profiles.hpp>
#include <quorvane/store/connection_settings.hpp>

#include "schema_scripts.hpp"

#include <fmt/format.h>

#include <vector>

namespace quorvane::store::schema {

namespace {

using sqlite::Transaction;

std::expected<void, StoreError> create_version_1(sqlite::Connection& connection) {
    auto transaction = Transaction::begin_immediate(connection);
    if (!transaction) return std::unexpected(std::move(transaction.error()));
    if (auto created = connection.execute_batch(detail::version_1_script); !created) {
        return std::unexpected(std::move(created.error()));
    }
    if (auto recorded = connection.execute_batch("INSERT INTO schema_version VALUES (1)"); !recorded) {
        return std::unexpected(std::move(recorded.error()));
    }
    if (auto committed = transaction->commit(); !committed)
        return std::unexpected(std::move(committed.error()));
    return {};
}

std::expected<void, StoreError> recount_outboxes(sqlite::Connection& connection) {
    auto accounts =
        connection.prepare("SELECT DISTINCT account_id FROM folders WHERE is_virtual=1 AND role='outbox'");
    if (!accounts) return std::unexpected(std::move(accounts.error()));
    std::vector<std::int64_t> ids;
    for (;;) {
        auto row = accounts->step();
        if (!row) return std::unexpected(std::move(row.error()));
        if (!*row) break;
        auto id = accounts->int64(0);
        if (!id) return std::unexpected(std::move(id.error()));
        ids.push_back(*id);
    }
    auto recount = connection.prepare(detail::outbox_recount);
    if (!recount) return std::unexpected(std::move(recount.error()));
    for (const auto id : ids) {
        recount->reset();
        if (auto bound = recount->bind(1, id); !bound) return std::unexpected(std::move(bound.error()));
        if (auto done = recount->execute(); !done) return std::unexpected(std::move(done.error()));
    }
    return {};
}

std::expected<void, StoreError> extra_work(sqlite::Connection& connection, std::int64_t step) {
    switch (step) {
        case 3:
            return recount_outboxes(connection);
        case 14:
            return configuration::initialize(connection);
        case 20:
            return configuration_profiles::initialize(connection);
        default:
            return {};
    }
}

std::expected<void, StoreError> record_version(sqlite::Connection& connection, std::int64_t step) {
    if (auto updated = connection.execute_batch(fmt::format("UPDATE schema_version SET version={}", step));
        !updated) {
        return std::unexpected(std::move(updated.error()));
    }
    return {};
}

std::expected<void, StoreError> run_step(sqlite::Connection& connection, std::int64_t step) {
    auto transaction = Transaction::begin_immediate(connection);
    if (!transaction) return std::unexpected(std::move(transaction.error()));
    if (auto ran = connection.execute_batch(detail::step_scripts[step]); !ran) {
        return std::unexpected(std::move(ran.error()));
    }
    if (auto extra = extra_work(connection, step); !extra) return extra;
    if (auto recorded = record_version(connection, step); !recorded) return recorded;
    if (auto committed = transaction->commit(); !committed)
        return std::unexpected(std::move(committed.error()));
    return {};
}

std::expected<std::int64_t, sqlite::Error> count_foreign_key_violations(sqlite::Connection& connection) {
    auto check = connection.prepare("SELECT count(*) FROM pragma_foreign_key_check");
    if (!check) return std::unexpected(std::move(check.error()));
    auto row = check->step();
    if (!row) return std::unexpected(std::move(row.error()));
    return check->int64(0);
}

// With foreign keys already off on the connection.
std::expected<void, StoreError> rebuild_accounts(sqlite::Connection& connection, std::int64_t step) {
    auto transaction = Transaction::begin_immediate(connection);
    if (!transaction) return std::unexpected(std::move(transaction.error()));
    if (auto ran = connection.execute_batch(detail::step_scripts[step]); !ran) {
        return std::unexpected(std::move(ran.error()));
    }
    auto broken = count_foreign_key_violations(connection);
    if (!broken) return std::unexpected(std::move(broken.error()));
    if (*broken != 0) return std::unexpected(StoreError::invalid(account_migration_broke_references));
    if (auto recorded = record_version(connection, step); !recorded) return recorded;
    if (auto committed = transaction->commit(); !committed)
        return std::unexpected(std::move(committed.error()));
    return {};
}

// SQLite ignores the foreign_keys pragma inside a transaction, so it is switched outside, and always
// switched back on whatever the rebuild did.
std::expected<void, StoreError> run_rebuild(sqlite::Connection& connection, std::int64_t step) {
    if (auto off = set_foreign_keys(connection, false); !off) return std::unexpected(std::move(off.error()));
    auto rebuilt = rebuild_accounts(connection, step);
    auto on = set_foreign_keys(connection, true);
    if (!rebuilt) return rebuilt;
    if (!on) return std::unexpected(std::move(on.error()));
    return {};
}

}  // namespace

std::expected<std::optional<std::int64_t>, StoreError> read_version(sqlite::Connection& connection) {
    auto table = connection.prepare("SELECT 1 FROM sqlite_master WHERE name='schema_version'");
    if (!table) return std::unexpected(std::move(table.error()));
    auto exists = table->step();
    if (!exists) return std::unexpected(std::move(exists.error()));
    if (!*exists) return std::nullopt;
    auto version = connection.prepare("SELECT version FROM schema_version");
    if (!version) return std::unexpected(std::move(version.error()));
    auto row = version->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return std::nullopt;
    auto value = version->int64(0);
    if (!value) return std::unexpected(std::move(value.error()));
    return *value;
}

std::expected<void, StoreError> upgrade(sqlite::Connection& connection, std::int64_t target) {
    auto stored = read_version(connection);
    if (!stored) return std::unexpected(std::move(stored.error()));
    std::int64_t version = 0;
    if (*stored) {
        version = **stored;
        if (version < 1 || version > latest_version) {
            return std::unexpected(StoreError::invalid(unsupported_schema_version));
        }
    } else {
        if (auto created = create_version_1(connection); !created) return created;
        version = 1;
    }
    for (auto step = version + 1; step <= std::min(target, latest_version); ++step) {
        auto ran = (step == 9 || step == 24) ? run_rebuild(connection, step) : run_step(connection, step);
        if (!ran) return ran;
    }
    return {};
}

}  // namespace quorvane::store::schema
