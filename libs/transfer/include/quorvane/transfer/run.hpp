#pragma once
// The run of one mail transfer job (copy or move messages into one folder): checks that the job is
// still wanted and that both accounts can take part, then walks the plan's items in order and hands
// each unsettled one to the item step (item.hpp) while it holds the outbound leases of both accounts,
// so that neither account replays its own local changes meanwhile. Network failures and throttling
// are waited out and retried (5, 15, 60, 300 seconds; the server's retry time), and pause the job from
// the fifth attempt on; a refused sign-in pauses it at once; any other failure fails the item with a
// fixed text and the run goes on. The job is closed once every item is settled.
//
// The run keeps nothing between runs: a run stopped anywhere is continued by the next one.

#include <quorvane/contracts/identity.hpp>
#include <quorvane/contracts/provider.hpp>
#include <quorvane/runtime/clock.hpp>
#include <quorvane/store/store.hpp>
#include <quorvane/transfer/error.hpp>

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>

namespace quorvane::transfer {

inline constexpr std::string_view not_a_message_transfer = "Not a message transfer";
inline constexpr std::string_view invalid_transfer_plan = "Invalid transfer plan";
inline constexpr std::string_view read_only_source = "Read-only sources require Copy";
inline constexpr std::string_view mail_import_export = "Mail import/export";

// The wait before the same item is tried again while an account's lease is held elsewhere or an
// account has local changes ready for replay.
inline constexpr std::chrono::milliseconds lease_retry{250};
// The attempt from which a network failure or throttling pauses the job instead of waiting.
inline constexpr std::uint32_t pausing_attempt = 5;
// The longest single sleep of a wait; the job's state is checked between sleeps.
inline constexpr std::chrono::seconds wait_slice{1};

// The wait after a network failure of `attempt` (1 to 4).
[[nodiscard]] std::chrono::seconds network_delay(std::uint32_t attempt);

// The size limit the run applies to the plan's recorded sizes: the destination's maximum when it is
// below mime_limit, else mime_limit.
[[nodiscard]] std::uint64_t size_limit(std::optional<std::uint64_t> destination_maximum);

// Runs the job once, as far as it goes. Success also when it stops early: the job is no longer queued or
// running, the run paused it, or nothing was left to do. `clock` is what the waits sleep on.
[[nodiscard]] asio::awaitable<std::expected<void, TransferError>> run_transfer(
    store::Store store, std::shared_ptr<contracts::Provider> source,
    std::shared_ptr<contracts::Provider> destination, contracts::LocalId job,
    std::shared_ptr<rt::Clock> clock = rt::default_clock());

}  // namespace quorvane::transfer
