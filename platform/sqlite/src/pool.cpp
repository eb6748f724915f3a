#include <quorvane/sqlite/pool.hpp>

#include <quorvane/runtime/blocking.hpp>

#include <fmt/format.h>

#include <utility>

namespace quorvane::sqlite {

Loan& Loan::operator=(Loan&& other) noexcept {
    if (this != &other) {
        give_back();
        pool_ = std::move(other.pool_);
        connection_ = std::move(other.connection_);
    }
    return *this;
}

Loan::~Loan() {
    give_back();
}

void Loan::give_back() {
    if (pool_ && connection_) pool_->take_back(std::move(connection_));
    pool_.reset();
}

Pool::Pool(Opener opener, Initialiser initialiser, PoolOptions options)
    : opener_(std::move(opener)), initialiser_(std::move(initialiser)), options_(options) {
    if (options_.max_size == 0) options_.max_size = 1;
    if (options_.min_idle > options_.max_size) options_.min_idle = options_.max_size;
}

std::expected<std::shared_ptr<Pool>, PoolError> Pool::build(Opener opener, Initialiser initialiser,
                                                            PoolOptions options) {
    auto pool = std::make_shared<Pool>(std::move(opener), std::move(initialiser), options);
    for (std::size_t i = 0; i < pool->options_.min_idle; ++i) {
        auto connection = pool->open_prepared();
        if (!connection) {
            return std::unexpected(PoolError{PoolError::build_failed, connection.error().message});
        }
        std::lock_guard lock(pool->mutex_);
        pool->idle_.push_back(std::move(*connection));
        ++pool->live_;
    }
    return pool;
}

std::expected<std::unique_ptr<Connection>, Error> Pool::open_prepared() const {
    auto connection = opener_();
    if (!connection) return std::unexpected(std::move(connection.error()));
    if (initialiser_) {
        if (auto prepared = initialiser_(*connection); !prepared)
            return std::unexpected(std::move(prepared.error()));
    }
    return std::make_unique<Connection>(std::move(*connection));
}

std::expected<Loan, PoolError> Pool::lend(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock lock(mutex_);
    for (;;) {
        while (!idle_.empty()) {
            auto connection = std::move(idle_.back());
            idle_.pop_back();
            if (!options_.test_on_loan) return Loan(shared_from_this(), std::move(connection));
            lock.unlock();
            auto tested = connection->execute_batch("SELECT 1");
            if (tested) return Loan(shared_from_this(), std::move(connection));
            connection.reset();  // broken: close it outside the lock and make room for a new one
            lock.lock();
            --live_;
            last_open_error_ = std::move(tested.error());
        }
        if (live_ < options_.max_size) {
            ++live_;  // the slot is ours while the connection is opened without the lock
            lock.unlock();
            auto connection = open_prepared();
            if (connection) return Loan(shared_from_this(), std::move(*connection));
            lock.lock();
            --live_;
            last_open_error_ = std::move(connection.error());
        }
        if (returned_.wait_until(lock, deadline) == std::cv_status::timeout && idle_.empty()) {
            return std::unexpected(PoolError{PoolError::timed_out, timeout_message()});
        }
    }
}

asio::awaitable<std::expected<Loan, PoolError>> Pool::lend_async(std::chrono::milliseconds timeout) {
    // Named in their own statements: GCC 12 destroys temporaries of a co_await expression twice.
    auto wait = [pool = shared_from_this(), timeout] { return pool->lend(timeout); };
    PoolError lost{PoolError::worker_lost, "Connection pool worker stopped"};
    auto loan = rt::blocking_or(std::move(wait), std::move(lost));
    co_return co_await std::move(loan);
}

std::string Pool::timeout_message() const {
    if (!last_open_error_) return "Timed out waiting for a database connection";
    return fmt::format("Timed out waiting for a database connection; last error: {}",
                       last_open_error_->message);
}

void Pool::take_back(std::unique_ptr<Connection> connection) {
    // A transaction left open would hold the write lock, or a stale read snapshot, for the next borrower.
    if (connection->in_transaction()) (void)connection->execute_batch("ROLLBACK");
    {
        std::lock_guard lock(mutex_);
        idle_.push_back(std::move(connection));
    }
    returned_.notify_one();
}

std::size_t Pool::live_count() const {
    std::lock_guard lock(mutex_);
    return live_;
}

std::size_t Pool::idle_count() const {
    std::lock_guard lock(mutex_);
    return idle_.size();
}

}  // namespace quorvane::sqlite
