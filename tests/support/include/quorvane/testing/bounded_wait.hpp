#pragma once
// A test's wait for a coroutine with a bound. Runtime::block_on waits as long as the work takes, so
// a coroutine that never completes (an answer the code under test waits for in vain, a turn of a
// loop that never ends) holds the test until the suite's time limit, and the suite's report then
// names no test. block_on_within waits at most `bound`; past it the test program ends at once with
// a message naming the test. It cannot go on with the next test instead: the abandoned work still
// refers to the test's objects, and would run on into whatever the next test puts in their place.

#include <quorvane/runtime/runtime.hpp>

#include <gtest/gtest.h>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <optional>
#include <utility>

namespace quorvane::testing {

// Far beyond what one wait of a unit test takes on a machine running two test commands at once
// (seconds), and well inside a suite's time limit.
inline constexpr std::chrono::seconds hang_bound{120};

// Ends the test program: a wait of the current test was not over after `bound`.
[[noreturn]] inline void end_hung_test(std::chrono::seconds bound) {
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    std::fprintf(stderr, "%s.%s: a wait did not end within %lld s; the work it waits for never completes\n",
                 test ? test->test_suite_name() : "?", test ? test->name() : "?",
                 static_cast<long long>(bound.count()));
    std::fflush(stderr);
    std::_Exit(EXIT_FAILURE);
}

// Runs `work` on `runtime` and waits for it from the calling thread (a test's, never one of the
// runtime's), for at most `bound`. Rethrows its exception.
inline void block_on_within(rt::Runtime& runtime, asio::awaitable<void> work,
                            std::chrono::seconds bound = hang_bound) {
    std::future<void> done = asio::co_spawn(runtime.executor(), std::move(work), asio::use_future);
    if (done.wait_for(bound) != std::future_status::ready) end_hung_test(bound);
    done.get();
}

// The same for work with a result, which it returns.
template <class T>
T block_on_within(rt::Runtime& runtime, asio::awaitable<T> work, std::chrono::seconds bound = hang_bound) {
    std::optional<T> result;
    block_on_within(runtime, rt::detail::store_result(std::move(work), result), bound);
    return std::move(*result);
}

}  // namespace quorvane::testing
