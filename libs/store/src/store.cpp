#include <quorvane/store/store.hpp>

#include <quorvane/contracts/identity.hpp>
#include <quorvane/store/blob.hpp>
#include <quorvane/store/connection_settings.hpp>
#include <quorvane/store/content_cache_staging.hpp>
#include <quorvane/store/remote.hpp>
#include <quorvane/store/row_readers.hpp>
#include <quorvane/store/schema.hpp>

#include <fmt/format.h>

#include <cerrno>
#include <optional>
#include <system_error>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quorvane::store {

struct Store::Inner {
    std::filesystem::path profile_dir;  // canonical: symbolic links resolved
    std::shared_ptr<sqlite::Pool> read_pool;
    std::shared_ptr<sqlite::Pool> write_pool;
    std::shared_ptr<WriterQueue> writer;
    // Sending is synchronised inside the channel; the handle stays logically unchanged.
    mutable rt::broadcast::Sender<StoreChange> changes;
    // Serialises blob file creation and collection within the process.
    mutable BlobLock blob_lock;
};

namespace {

constexpr std::string_view startup_lock_name = "database-startup.lock";
constexpr std::string_view database_name = "quorvane.db";

// The exclusive flock on the start-up lock file, released when the file is closed.
class StartupLock {
  public:
    static std::expected<StartupLock, StoreError> take(const std::filesystem::path& dir) {
        const auto path = dir / startup_lock_name;
        // Never truncated: the file is only a lock, and another process may hold it right now.
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        if (fd < 0) return std::unexpected(StoreError::last_os_error(path.string()));
        while (::flock(fd, LOCK_EX) != 0) {
            if (errno == EINTR) continue;
            auto error = StoreError::last_os_error(path.string());
            ::close(fd);
            return std::unexpected(std::move(error));
        }
        return StartupLock(fd);
    }
    StartupLock(StartupLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    StartupLock& operator=(StartupLock&&) = delete;
    StartupLock(const StartupLock&) = delete;
    StartupLock& operator=(const StartupLock&) = delete;
    ~StartupLock() {
        if (fd_ >= 0) ::close(fd_);
    }

  private:
    explicit StartupLock(int fd) : fd_(fd) {}
    int fd_ = -1;
};

std::expected<std::filesystem::path, StoreError> prepare_folder(const std::filesystem::path& dir) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return std::unexpected(StoreError::io(ec, dir.string()));
    // The folder holds mail and account data: owner only, also when it existed with wider rights.
    if (::chmod(dir.c_str(), 0700) != 0) return std::unexpected(StoreError::last_os_error(dir.string()));
    auto canonical = std::filesystem::canonical(dir, ec);
    if (ec) return std::unexpected(StoreError::io(ec, dir.string()));
    return canonical;
}

sqlite::OpenFlags database_flags() {
    return sqlite::OpenFlags{.read_only = false, .create = true, .uri = true, .no_mutex = true};
}

std::expected<std::vector<contracts::LocalId>, StoreError> staged_accounts(sqlite::Connection& connection) {
    auto select = connection.prepare(
        "SELECT id FROM accounts WHERE EXISTS(SELECT 1 FROM settings WHERE "
        "key='internal.sync_staging.'||accounts.id)");
    if (!select) return std::unexpected(std::move(select.error()));
    auto accounts = read_rows(*select, [](const sqlite::Statement& row) { return local_id(row, 0); });
    if (!accounts) return std::unexpected(std::move(accounts.error()));
    return std::move(*accounts);
}

// Clears the markers of synchronisation runs that were interrupted: their folder counts may reflect
// half-applied server state, so they are recomputed and the marker dropped, one account per transaction.
std::expected<void, StoreError> clear_staging_markers(sqlite::Connection& connection) {
    auto accounts = staged_accounts(connection);
    if (!accounts) return std::unexpected(std::move(accounts.error()));
    for (const auto account : *accounts) {
        auto transaction = sqlite::Transaction::begin_immediate(connection);
        if (!transaction) return std::unexpected(std::move(transaction.error()));
        if (auto counted = remote::counts(connection, account); !counted) return counted;
        auto remove = connection.prepare("DELETE FROM settings WHERE key=?1");
        if (!remove) return std::unexpected(std::move(remove.error()));
        const auto key = fmt::format("internal.sync_staging.{}", account.value());
        if (auto bound = remove->bind(1, key); !bound) return std::unexpected(std::move(bound.error()));
        if (auto done = remove->execute(); !done) return std::unexpected(std::move(done.error()));
        if (auto committed = transaction->commit(); !committed) {
            return std::unexpected(std::move(committed.error()));
        }
    }
    return {};
}

std::expected<std::shared_ptr<sqlite::Pool>, StoreError> build_pool(const std::filesystem::path& database,
                                                                    bool query_only, std::size_t max_size) {
    auto opener = [path = database.string()] { return sqlite::Connection::open(path, database_flags()); };
    auto initialiser = [query_only](sqlite::Connection& connection) -> std::expected<void, sqlite::Error> {
        if (auto configured = configure(connection); !configured) return configured;
        if (query_only) return set_query_only(connection, true);
        return {};
    };
    auto pool =
        sqlite::Pool::build(std::move(opener), std::move(initialiser),
                            sqlite::PoolOptions{.max_size = max_size, .min_idle = 1, .test_on_loan = true});
    if (!pool) return std::unexpected(StoreError::Pool{std::move(pool.error().message)});
    return std::move(*pool);
}

// Waits in slices while the pool has connections that are all lent; fails only when it has none.
std::expected<sqlite::Loan, StoreError> checkout(sqlite::Pool& pool) {
    for (;;) {
        auto loan = pool.lend(Store::checkout_slice);
        if (loan) return std::move(*loan);
        if (pool.live_count() == 0) return std::unexpected(StoreError::Pool{std::move(loan.error().message)});
    }
}

}  // namespace

std::expected<Store, StoreError> Store::open(std::filesystem::path profile_dir) {
    auto dir = prepare_folder(profile_dir);
    if (!dir) return std::unexpected(std::move(dir.error()));
    auto startup_lock = StartupLock::take(*dir);
    if (!startup_lock) return std::unexpected(std::move(startup_lock.error()));
    auto writer = WriterQueue::for_profile(*dir);
    if (!writer) return std::unexpected(std::move(writer.error()));
    auto permit = (*writer)->acquire();
    if (!permit) return std::unexpected(std::move(permit.error()));

    const auto database = *dir / database_name;
    std::uint64_t staged_released = 0;
    {
        auto connection = sqlite::Connection::open(database.string(), database_flags());
        if (!connection) return std::unexpected(std::move(connection.error()));
        if (auto configured = configure(*connection); !configured)
            return std::unexpected(std::move(configured.error()));
        if (auto upgraded = schema::upgrade(*connection); !upgraded)
            return std::unexpected(std::move(upgraded.error()));
        auto released = content_cache::recover_staging(*connection, *dir);
        if (!released) return std::unexpected(std::move(released.error()));
        staged_released = *released;
        if (auto cleared = clear_staging_markers(*connection); !cleared)
            return std::unexpected(std::move(cleared.error()));
    }  // the start-up connection is closed before the pools open theirs

    auto read_pool = build_pool(database, true, read_pool_size);
    if (!read_pool) return std::unexpected(std::move(read_pool.error()));
    auto write_pool = build_pool(database, false, 1);
    if (!write_pool) return std::unexpected(std::move(write_pool.error()));

    // The receiver made with the channel is dropped at once: nobody listens until someone subscribes.
    auto channel = rt::broadcast::channel<StoreChange>(change_channel_capacity);
    auto inner = std::make_shared<Inner>(*dir, std::move(*read_pool), std::move(*write_pool),
                                         std::move(*writer), std::move(channel.sender));
    // Released in this order: the writer turn, then the start-up lock.
    { auto turn = std::move(*permit); }
    { auto lock = std::move(*startup_lock); }
    Store store(std::move(inner));
    // Released reservations may have been the last reference of their blobs. Collection takes the blob
    // lock and its own writer turns, so it waits until the turn and the start-up lock are given back.
    if (staged_released != 0) {
        if (auto collected = blobs::collect_blobs(store); !collected)
            return std::unexpected(std::move(collected.error()));
    }
    return store;
}

std::expected<sqlite::Loan, StoreError> Store::read_connection() const {
    auto loan = checkout(*inner_->read_pool);
    if (!loan) return loan;
    // Made again on every loan: a caller may have switched query-only off on this connection.
    if (auto query_only = set_query_only(**loan, true); !query_only) {
        return std::unexpected(std::move(query_only.error()));
    }
    if (auto handler = (*loan)->set_busy_handler(&busy_handler); !handler) {
        return std::unexpected(std::move(handler.error()));
    }
    return loan;
}

std::expected<WriterConnection, StoreError> Store::write_connection() const {
    auto permit = inner_->writer->acquire();
    if (!permit) return std::unexpected(std::move(permit.error()));
    auto loan = checkout(*inner_->write_pool);
    if (!loan) return std::unexpected(std::move(loan.error()));  // the turn ends with `permit` here
    return WriterConnection(std::move(*permit), std::move(*loan));
}

std::string Store::profile_namespace() const {
    return contracts::Fingerprint::sha256(std::string_view(inner_->profile_dir.native())).hex();
}

void Store::notify_change(StoreChange change) const {
    (void)inner_->changes.send(std::move(change));
}

rt::broadcast::Receiver<StoreChange> Store::subscribe_changes() const {
    return inner_->changes.subscribe();
}

const std::filesystem::path& Store::profile_dir() const {
    return inner_->profile_dir;
}

BlobLock& Store::blob_lock() const {
    return inner_->blob_lock;
}

std::size_t Store::read_pool_live_count() const {
    return inner_->read_pool->live_count();
}

}  // namespace quorvane::store
