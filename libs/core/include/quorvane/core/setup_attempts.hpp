#pragma once
// The registry that links an account set-up run to the user's Cancel. Every submit of the set-up
// form carries a fresh attempt id; the run registers it and gets a Guard, a cancellation marks the
// attempt and wakes the run, and the run records through the guard that it saves its account, after
// which a cancellation no longer takes effect. Finished and cancelled ids are remembered for five
// minutes, so an id is never used twice and a Cancel that overtakes its run is not lost.

#include <chrono>
#include <cstddef>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "quorvane/core/core_error.hpp"
#include "quorvane/runtime/clock.hpp"
#include "quorvane/runtime/watch.hpp"

namespace quorvane::core::account_setup {

inline constexpr std::size_t min_attempt_id_size = 8;
inline constexpr std::size_t max_attempt_id_size = 80;
// Bounds the memory a front end that never stops submitting can make the registry hold.
inline constexpr std::size_t max_attempts = 256;
// How long a cancelled or ended attempt is remembered (at least, in whole seconds).
inline constexpr std::chrono::seconds attempt_memory{300};

inline constexpr std::string_view invalid_attempt = "Invalid account setup attempt";
inline constexpr std::string_view attempt_already_used = "Account setup attempt already used";
inline constexpr std::string_view too_many_attempts = "Too many account setup attempts. Try again shortly.";
inline constexpr std::string_view setup_cancelled = "Account setup cancelled. No account was saved.";

// {"Cancelled", setup_cancelled, not retryable}.
[[nodiscard]] CoreError cancelled_error();

enum class AttemptState { running, cancelled, saved, ended };

class Attempts;

// Owned by the set-up run that began the attempt. Releasing it (destruction) records that the
// attempt is over; a cancelled attempt stays cancelled.
class Guard {
  public:
    Guard(Guard&& other) noexcept = default;
    Guard& operator=(Guard&& other) noexcept;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard();

    // Records that the account is about to be saved; from then on a cancel answers false. Fails with
    // cancelled_error() unless the attempt is still running (a second save fails too).
    [[nodiscard]] std::expected<void, CoreError> save();

    // Carries true once the attempt is cancelled; the set-up run waits on it for a change.
    [[nodiscard]] rt::watch::Receiver<bool>& cancellation() { return cancel_; }
    [[nodiscard]] const std::string& attempt_id() const { return attempt_id_; }

  private:
    friend class Attempts;
    Guard(std::string attempt_id, std::shared_ptr<Attempts> attempts, rt::watch::Receiver<bool> cancel)
        : attempt_id_(std::move(attempt_id)), attempts_(std::move(attempts)), cancel_(std::move(cancel)) {}
    void release();

    std::string attempt_id_;
    std::shared_ptr<Attempts> attempts_;  // null once moved from
    rt::watch::Receiver<bool> cancel_;
};

class Attempts : public std::enable_shared_from_this<Attempts> {
  public:
    [[nodiscard]] static std::shared_ptr<Attempts> create(
        std::shared_ptr<rt::Clock> clock = rt::default_clock());

    // Registers a new running attempt. An id seen before is refused: cancelled_error() when it was
    // cancelled, attempt_already_used otherwise.
    [[nodiscard]] std::expected<Guard, CoreError> begin(std::string_view attempt_id);

    // True when the cancellation took effect or was remembered for a run still to come; false when
    // the account was already saved.
    [[nodiscard]] std::expected<bool, CoreError> cancel(std::string_view attempt_id);

    // The state of a remembered attempt (for tests).
    [[nodiscard]] std::optional<AttemptState> state(std::string_view attempt_id) const;

  private:
    friend class Guard;
    struct Entry {
        AttemptState state = AttemptState::running;
        std::chrono::steady_clock::time_point changed_at;
        rt::watch::Sender<bool> cancel;
    };
    explicit Attempts(std::shared_ptr<rt::Clock> clock) : clock_(std::move(clock)) {}
    // Under the lock: forgets cancelled and ended attempts older than attempt_memory.
    void forget_old();

    std::shared_ptr<rt::Clock> clock_;
    mutable std::mutex mutex_;
    std::map<std::string, Entry, std::less<>> entries_;  // guarded by mutex_
};

}  // namespace quorvane::core::account_setup
