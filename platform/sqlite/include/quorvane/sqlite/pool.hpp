#pragma once
// A pool of connections to one database file: at most `max_size` open connections, each prepared by a
// per-connection initialiser when the pool opens it, lent for one operation at a time and returned when
// the loan ends. Lending waits up to a time-out for a free connection; the number of live connections
// (lent or idle) tells a caller whether waiting longer can help.

#include <quorvane/sqlite/connection.hpp>
#include <quorvane/sqlite/error.hpp>

#include <asio/awaitable.hpp>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace quorvane::sqlite {

struct PoolError {
    enum Kind {
        build_failed,  // the pool could not open its first connection
        timed_out,     // no connection became free within the time-out
        worker_lost,   // lend_async's blocking task was lost
    };
    Kind kind = timed_out;
    std::string message;  // names the last failure the pool met while opening a connection, if any
    friend bool operator==(const PoolError&, const PoolError&) = default;
};

struct PoolOptions {
    std::size_t max_size = 8;
    // Connections opened when the pool is built and kept when idle.
    std::size_t min_idle = 1;
    // Runs a trivial statement on an idle connection before lending it, and replaces it on failure.
    bool test_on_loan = true;
};

class Pool;

// A connection on loan; the destructor returns it to its pool.
class Loan {
  public:
    Loan(Loan&& other) noexcept = default;
    Loan& operator=(Loan&& other) noexcept;
    Loan(const Loan&) = delete;
    Loan& operator=(const Loan&) = delete;
    ~Loan();

    [[nodiscard]] Connection& operator*() const { return *connection_; }
    [[nodiscard]] Connection* operator->() const { return connection_.get(); }

  private:
    friend class Pool;
    Loan(std::shared_ptr<Pool> pool, std::unique_ptr<Connection> connection)
        : pool_(std::move(pool)), connection_(std::move(connection)) {}
    void give_back();

    std::shared_ptr<Pool> pool_;
    std::unique_ptr<Connection> connection_;
};

class Pool : public std::enable_shared_from_this<Pool> {
  public:
    using Opener = std::function<std::expected<Connection, Error>()>;
    using Initialiser = std::function<std::expected<void, Error>(Connection&)>;

    // Opens and prepares the first `min_idle` connections before returning.
    [[nodiscard]] static std::expected<std::shared_ptr<Pool>, PoolError> build(Opener opener,
                                                                               Initialiser initialiser,
                                                                               PoolOptions options = {});

    // Blocks the calling thread up to `timeout` for a connection.
    [[nodiscard]] std::expected<Loan, PoolError> lend(std::chrono::milliseconds timeout);
    // The same wait on the runtime's blocking pool, for a coroutine.
    [[nodiscard]] asio::awaitable<std::expected<Loan, PoolError>> lend_async(
        std::chrono::milliseconds timeout);

    // Open connections, lent or idle.
    [[nodiscard]] std::size_t live_count() const;
    [[nodiscard]] std::size_t idle_count() const;

    Pool(Opener opener, Initialiser initialiser, PoolOptions options);

  private:
    friend class Loan;
    [[nodiscard]] std::expected<std::unique_ptr<Connection>, Error> open_prepared() const;
    void take_back(std::unique_ptr<Connection> connection);
    [[nodiscard]] std::string timeout_message() const;  // with mutex_ held

    Opener opener_;
    Initialiser initialiser_;
    PoolOptions options_;

    mutable std::mutex mutex_;
    std::condition_variable returned_;
    std::vector<std::unique_ptr<Connection>> idle_;
    std::size_t live_ = 0;  // idle + lent + being opened
    std::optional<Error> last_open_error_;
};

}  // namespace quorvane::sqlite
