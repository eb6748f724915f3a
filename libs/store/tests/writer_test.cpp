#include <quorvane/store/writer.hpp>

#include <gtest/gtest.h>

#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quorvane::store {
namespace {

// Waits (without a time limit) until the queue shows `waiting` tickets: the writers started so far
// have all taken theirs, so the next one started gets the next ticket.
void wait_for_waiting(const WriterQueue& queue, std::size_t waiting) {
    for (;;) {
        const auto s = queue.snapshot();
        if (s.normal_waiting + s.background_waiting >= waiting) return;
        std::this_thread::yield();
    }
}

// Writers named "n…" (normal) or "b…" (background) queue, in the order given, behind a permit that is
// out; then the permit is released and the order of their turns recorded. `streak` normal turns come
// just before (a background turn when 0, so the streak starts from nothing); the last is the held one.
std::vector<std::string> grant_order(const std::vector<std::string>& writers, std::uint8_t streak) {
    auto queue = std::make_shared<WriterQueue>();
    for (std::uint8_t i = 1; i < streak; ++i)
        (void)queue->acquire();  // granted and released at once
    std::optional<writer::BackgroundWrites> held_in_background;
    if (streak == 0) held_in_background.emplace();
    auto held = queue->acquire();
    held_in_background.reset();
    EXPECT_TRUE(held);
    EXPECT_EQ(queue->snapshot().normal_streak, streak);
    std::mutex mutex;
    std::vector<std::string> order;
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < writers.size(); ++i) {
        threads.emplace_back([&, name = writers[i]] {
            std::optional<writer::BackgroundWrites> background;
            if (name.front() == 'b') background.emplace();
            auto permit = queue->acquire();
            EXPECT_TRUE(permit);
            std::lock_guard lock(mutex);
            order.push_back(name);
        });
        wait_for_waiting(*queue, i + 1);
    }
    { auto released = std::move(*held); }
    for (auto& t : threads)
        t.join();
    return order;
}

TEST(WriterQueue, SchedulingTable) {
    const struct {
        const char* name;
        std::vector<std::string> writers;  // in ticket order
        std::uint8_t streak;               // normal grants in a row just before, the held one included
        std::vector<std::string> want;     // in grant order
    } cases[] = {
        {"a background writer goes after eight normal turns",
         {"n1", "n2", "n3", "n4", "n5", "n6", "n7", "n8", "n9", "b1"},
         0,
         {"n1", "n2", "n3", "n4", "n5", "n6", "n7", "n8", "b1", "n9"}},
        {"only background writers: ticket order", {"b1", "b2", "b3"}, 0, {"b1", "b2", "b3"}},
        {"a background writer is served at once when no normal writer waits", {"b1"}, 0, {"b1"}},
        {"a streak already at eight lets the background writer go first",
         {"n1", "n2", "b1"},
         8,
         {"b1", "n1", "n2"}},
        {"classes keep their own ticket order", {"b1", "n1", "b2", "n2"}, 0, {"n1", "n2", "b1", "b2"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(grant_order(c.writers, c.streak), c.want);
    }
}

TEST(WriterQueue, IdleQueueGrantsAtOnceStartingAtTicketZero) {
    auto queue = std::make_shared<WriterQueue>();
    auto first = queue->acquire();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->ticket(), 0u);
    EXPECT_EQ(queue->snapshot(), (WriterQueue::Snapshot{0, 0, 1, true, 1}));
}

TEST(WriterQueue, StreakIsHeldAt255AndResetByABackgroundGrant) {
    auto queue = std::make_shared<WriterQueue>();
    for (int i = 0; i < 300; ++i)
        (void)queue->acquire();
    EXPECT_EQ(queue->snapshot().normal_streak, 255);
    {
        writer::BackgroundWrites background;
        (void)queue->acquire();
    }
    EXPECT_EQ(queue->snapshot().normal_streak, 0);
    EXPECT_FALSE(writer::PRIORITY);
}

TEST(WriterQueue, SequenceExhaustedQueuesNothing) {
    auto queue = std::make_shared<WriterQueue>(
        WriterQueue::Options{.first_ticket = std::numeric_limits<std::uint64_t>::max()});
    auto permit = queue->acquire();
    ASSERT_FALSE(permit);
    EXPECT_EQ(permit.error(), StoreError::conflict("Writer sequence exhausted"));
    EXPECT_EQ(queue->snapshot().normal_waiting, 0u);
    EXPECT_FALSE(queue->snapshot().busy);
}

TEST(WriterQueue, FullQueueMakesTheNextWriterWaitBeforeTakingATicket) {
    auto queue = std::make_shared<WriterQueue>(WriterQueue::Options{.capacity = 2});
    auto held = queue->acquire();
    ASSERT_TRUE(held);
    std::vector<std::thread> threads;
    std::vector<std::uint64_t> tickets(3);
    for (int i = 0; i < 3; ++i) {
        threads.emplace_back([&, i] {
            auto permit = queue->acquire();
            EXPECT_TRUE(permit);
            tickets[static_cast<std::size_t>(i)] = permit->ticket();
        });
        if (i < 2) wait_for_waiting(*queue, static_cast<std::size_t>(i) + 1);
    }
    // The third writer finds two tickets waiting and waits for room without taking one.
    while (queue->snapshot().waiting_for_room == 0)
        std::this_thread::yield();
    EXPECT_EQ(queue->snapshot(), (WriterQueue::Snapshot{2, 0, 3, true, 1, 1}));
    { auto released = std::move(*held); }
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(tickets[0], 1u);
    EXPECT_EQ(tickets[1], 2u);
    EXPECT_EQ(tickets[2], 3u);
}

TEST(WriterQueue, OneQueuePerFolderWhileItLives) {
    const std::filesystem::path folder = "/nonexistent/profile-a";
    auto first = WriterQueue::for_profile(folder);
    auto other = WriterQueue::for_profile("/nonexistent/profile-b");
    ASSERT_TRUE(first && other);
    EXPECT_EQ(first->get(), WriterQueue::for_profile(folder).value().get());
    EXPECT_NE(first->get(), other->get());
    (void)(*first)->acquire();
    first->reset();
    auto fresh = WriterQueue::for_profile(folder);
    ASSERT_TRUE(fresh);
    EXPECT_EQ((*fresh)->snapshot().next_ticket, 0u);  // a new queue: the old one is gone
}

}  // namespace
}  // namespace quorvane::store
