#pragma once
// Store: the shared handle to one profile's store, the SQLite database "quorvane.db" and the files
// beside it in the profile folder. Store::open is the only way to get one. Handles are cheap copies of
// one shared record, which no operation changes after opening and which goes with the last handle.
//
// Every operation is blocking and runs on the calling thread; coroutines move store calls to the
// runtime's blocking pool. Writes follow one order: writer turn, the single write connection,
// BEGIN IMMEDIATE, the statements, COMMIT (ROLLBACK on any failure), the connection back to its pool,
// the turn released, and only then the change notices.

#include <quorvane/runtime/broadcast.hpp>
#include <quorvane/sqlite/connection.hpp>
#include <quorvane/sqlite/pool.hpp>
#include <quorvane/sqlite/transaction.hpp>
#include <quorvane/store/blob_lock.hpp>
#include <quorvane/store/change.hpp>
#include <quorvane/store/error.hpp>
#include <quorvane/store/writer.hpp>

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace quorvane::store {

// A writer turn together with the single write connection. Destroying it returns the connection to the
// write pool first, then ends the turn (members are destroyed in reverse order).
class WriterConnection {
  public:
    [[nodiscard]] sqlite::Connection& operator*() const { return *connection_; }
    [[nodiscard]] sqlite::Connection* operator->() const { return &*connection_; }

  private:
    friend class Store;
    WriterConnection(WriterPermit permit, sqlite::Loan connection)
        : permit_(std::move(permit)), connection_(std::move(connection)) {}
    WriterPermit permit_;
    sqlite::Loan connection_;
};

// What a write body returns: its value and the notices to publish once it has committed.
template <class T>
struct Written {
    T value;
    std::vector<StoreChange> changes;
};

class Store {
  public:
    static constexpr std::size_t read_pool_size = 8;
    // How long one wait for a pooled connection lasts before the pool's live count is checked.
    static constexpr std::chrono::milliseconds checkout_slice{250};

    // Prepares the profile folder (created, owner only), serialises start-up against other processes
    // ("database-startup.lock") and against this process's writers (the writer turn), brings the
    // database to the newest schema, repairs what an interrupted run left, and builds the pools.
    [[nodiscard]] static std::expected<Store, StoreError> open(std::filesystem::path profile_dir);

    // A pooled query-only connection with the store's busy handler; waits while all eight are lent.
    [[nodiscard]] std::expected<sqlite::Loan, StoreError> read_connection() const;
    // Takes the writer turn, then the single write connection.
    [[nodiscard]] std::expected<WriterConnection, StoreError> write_connection() const;

    // One write in its own immediate transaction: `body(sqlite::Connection&)` returns
    // std::expected<Written<T>, StoreError>. On success the transaction commits, connection and turn
    // are given back, the notices are published and the value returned; on any failure it is rolled
    // back and nothing is published.
    template <class Body>
    [[nodiscard]] auto write(Body body) const;

    // The profile's stable key for names outside the database: SHA-256 of the canonical folder path,
    // 64 lower-case hexadecimal digits.
    [[nodiscard]] std::string profile_namespace() const;

    // Publishes a notice to the current receivers; with none it is dropped. Never fails.
    void notify_change(StoreChange change) const;
    // A receiver of the notices published from now on.
    [[nodiscard]] rt::broadcast::Receiver<StoreChange> subscribe_changes() const;

    [[nodiscard]] const std::filesystem::path& profile_dir() const;
    // The process's lock over blob file writes and blob collection of this handle's store (blob.hpp).
    [[nodiscard]] BlobLock& blob_lock() const;
    // Live connections of the read pool (tests and diagnostics).
    [[nodiscard]] std::size_t read_pool_live_count() const;

  private:
    struct Inner;
    explicit Store(std::shared_ptr<const Inner> inner) : inner_(std::move(inner)) {}
    std::shared_ptr<const Inner> inner_;
};

namespace detail {
template <class T>
struct WrittenValue;
template <class T>
struct WrittenValue<std::expected<Written<T>, StoreError>> {
    using type = T;
};
}  // namespace detail

template <class Body>
auto Store::write(Body body) const {
    using T = typename detail::WrittenValue<std::invoke_result_t<Body, sqlite::Connection&>>::type;
    std::vector<StoreChange> changes;
    std::expected<T, StoreError> result = [&]() -> std::expected<T, StoreError> {
        auto connection = write_connection();
        if (!connection) return std::unexpected(std::move(connection.error()));
        auto transaction = sqlite::Transaction::begin_immediate(**connection);
        if (!transaction) return std::unexpected(StoreError(std::move(transaction.error())));
        auto written = body(**connection);
        if (!written) return std::unexpected(std::move(written.error()));
        if (auto committed = transaction->commit(); !committed) {
            return std::unexpected(StoreError(std::move(committed.error())));
        }
        changes = std::move(written->changes);
        return std::move(written->value);
    }();  // the connection and the turn are given back here, before anything is published
    if (result) {
        for (auto& change : changes)
            notify_change(std::move(change));
    }
    return result;
}

}  // namespace quorvane::store
