#pragma once
// The writer turn of a profile: one WriterQueue per canonical profile folder in the process, shared by
// every Store opened on that folder, grants at most one WriterPermit at a time. Waiting writers queue in
// two first-in-first-out classes: normal writers, and the background writes of the synchronisation
// actor. A waiting background writer is served after 8 consecutive normal turns, or at once when no
// normal writer waits, so synchronisation cannot starve the user's writes nor be starved by them.
//
// The queue blocks its thread: it is used only on the blocking threads where store operations run,
// never from a coroutine directly. It is not re-entrant: a thread holding a permit that asks for a
// second turn of the same profile waits for itself forever.

#include <quorvane/store/error.hpp>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>

namespace quorvane::store {

namespace writer {

// While true on a thread, that thread's writer turns join the background class. False on every new
// thread; the store never sets it. Use BackgroundWrites rather than setting it by hand.
inline thread_local bool PRIORITY = false;

// Puts the calling thread's writes in the background class for its lifetime, then restores the
// previous value.
class BackgroundWrites {
  public:
    BackgroundWrites() : previous_(PRIORITY) { PRIORITY = true; }
    BackgroundWrites(const BackgroundWrites&) = delete;
    BackgroundWrites& operator=(const BackgroundWrites&) = delete;
    ~BackgroundWrites() { PRIORITY = previous_; }

  private:
    bool previous_;
};

}  // namespace writer

class WriterQueue;

// A granted writer turn; destroying it hands the turn on.
class WriterPermit {
  public:
    WriterPermit(WriterPermit&& other) noexcept = default;
    WriterPermit& operator=(WriterPermit&& other) noexcept;
    WriterPermit(const WriterPermit&) = delete;
    WriterPermit& operator=(const WriterPermit&) = delete;
    ~WriterPermit();

    [[nodiscard]] std::uint64_t ticket() const { return ticket_; }

  private:
    friend class WriterQueue;
    WriterPermit(std::shared_ptr<WriterQueue> queue, std::uint64_t ticket)
        : queue_(std::move(queue)), ticket_(ticket) {}

    std::shared_ptr<WriterQueue> queue_;
    std::uint64_t ticket_ = 0;
};

class WriterQueue : public std::enable_shared_from_this<WriterQueue> {
  public:
    // Normal turns in a row after which a waiting background writer goes first.
    static constexpr std::uint8_t normal_turns_before_background = 8;
    // Tickets that may wait at once, both classes together; a further acquirer waits for room.
    static constexpr std::uint64_t default_capacity = 512;

    struct Options {
        std::uint64_t capacity = default_capacity;
        std::uint64_t first_ticket = 0;
    };

    // What the scheduler holds, for tests and diagnostics.
    struct Snapshot {
        std::size_t normal_waiting = 0;
        std::size_t background_waiting = 0;
        std::uint64_t next_ticket = 0;
        bool busy = false;
        std::uint8_t normal_streak = 0;
        std::size_t waiting_for_room = 0;  // acquirers that found the queue full and hold no ticket yet
        friend bool operator==(const Snapshot&, const Snapshot&) = default;
    };

    // The process-wide queue of `canonical_dir`, created on first use; lives as long as a Store handle
    // or permit refers to it. The path must already be canonical: two spellings of one folder would get
    // two queues.
    [[nodiscard]] static std::expected<std::shared_ptr<WriterQueue>, StoreError> for_profile(
        const std::filesystem::path& canonical_dir);

    // A queue of its own, outside the registry (tests).
    explicit WriterQueue(Options options);
    WriterQueue() : WriterQueue(Options{}) {}

    // Blocks until the calling thread holds the turn. Fails with Conflict("Writer sequence exhausted")
    // without queueing when the ticket numbers are used up.
    [[nodiscard]] std::expected<WriterPermit, StoreError> acquire();

    [[nodiscard]] Snapshot snapshot() const;

  private:
    friend class WriterPermit;
    void release();
    // The ticket that may take the turn next, if any; with mutex_ held.
    [[nodiscard]] const std::deque<std::uint64_t>* class_to_serve() const;

    mutable std::mutex mutex_;
    std::condition_variable turn_;
    std::deque<std::uint64_t> normal_;
    std::deque<std::uint64_t> background_;
    std::uint64_t next_ticket_ = 0;
    bool busy_ = false;
    std::uint8_t normal_streak_ = 0;  // normal grants since the last background grant, held at 255
    std::uint64_t capacity_ = default_capacity;
    std::size_t waiting_for_room_ = 0;
};

}  // namespace quorvane::store
