#pragma once
// The device mail cache policy: a device-wide byte budget for cached bodies and images. Its row in
// mobile_device_policy switches the policy on, and nothing ever switches it off again. While it is on,
// its budget takes precedence over the desktop content budget (content_cache.hpp). Each account keeps
// a mail period (7, 30, 90 or 180 days, 30 without a row) with a generation that changes with it; a
// synchronisation pass plans with a snapshot of both (MobileMailPeriod), and its pruning, server-delta
// and body-cache steps refuse to run once the period they planned with is gone. Pruning deletes the
// messages received before the period in batches of 500 candidates, one transaction each, so it is
// resumable after any interruption.

#include <quorvane/contracts/identity.hpp>
#include <quorvane/sqlite/connection.hpp>
#include <quorvane/store/error.hpp>
#include <quorvane/store/store.hpp>
#include <quorvane/text/instant.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <utility>

namespace quorvane::store::mobile_cache {

// 1 GiB, written once, on the first enablement.
inline constexpr std::int64_t default_device_budget = 1073741824;

struct MobileCacheUsage {
    std::uint64_t limit_bytes = 0;
    std::uint64_t used_bytes = 0;
    friend bool operator==(const MobileCacheUsage&, const MobileCacheUsage&) = default;
};

inline constexpr std::string_view period_changed = "Device mail period changed during synchronization";
inline constexpr std::string_view invalid_received_date = "Invalid received date";
inline constexpr std::string_view missing_pruning_terms = "Missing original search terms for cache pruning";
inline constexpr std::string_view body_size_out_of_range = "Body size exceeds supported range";
inline constexpr std::string_view plan_account_mismatch = "Mobile plan account mismatch";

// Candidates read per pruning batch.
inline constexpr std::int64_t prune_batch_size = 500;
// The period of an account without a policy row: 30 days, generation 0.
inline constexpr std::uint16_t default_mail_days = 30;

// An account's device mail period as a synchronisation pass planned with it.
struct MobileMailPeriod {
    text::Instant cutoff;  // mail received before this instant lies outside the period
    std::uint16_t mail_days = default_mail_days;
    contracts::LocalId account_id;
    std::int64_t generation = 0;
    friend bool operator==(const MobileMailPeriod&, const MobileMailPeriod&) = default;
};

struct PruneOutcome {
    std::optional<contracts::LocalId> next;  // where the next batch starts; only after a full batch
    std::uint32_t pruned = 0;                // messages this batch deleted
    friend bool operator==(const PruneOutcome&, const PruneOutcome&) = default;
};

// Switches the policy on. The first enablement counts every body and image blob already cached for a
// server account and drops every server folder's sync token (so synchronisation re-plans within the
// budget); every call gives each cached server body without an access record the access time 0, first
// in line for eviction. An existing budget is never changed. No notice.
[[nodiscard]] std::expected<void, StoreError> enable_mobile_mail_policy(const Store& store);

// The device budget and the bytes counted towards it, read together; none while the policy is off.
[[nodiscard]] std::expected<std::optional<MobileCacheUsage>, StoreError> mobile_cache_usage(
    const Store& store);

// The device budget on the caller's connection; none without the policy row.
[[nodiscard]] std::expected<std::optional<std::int64_t>, StoreError> device_cache_bytes(
    sqlite::Connection& connection);

// Remembers the real size of a body too large to prefetch, so that the body batches skip it while the
// budget cannot hold it (0 counts as 1). Nothing is written without any cache budget, for an unknown
// message or for one whose body is cached. Invalid("Body size exceeds supported range") above the
// signed 64-bit range. No notice.
[[nodiscard]] std::expected<void, StoreError> defer_mobile_body(const Store& store,
                                                                contracts::LocalId message,
                                                                std::uint64_t required_bytes);

// One batch: reads up to 500 messages of the period's account received (in whole seconds) at or before
// the cutoff with ids after `after`, and deletes each whose precise received time is earlier than the
// cutoff and whose body is not protected, with its full-text entry, one blob reference and a thread it
// leaves empty; recomputes the account's folder counts. Conflict(period_changed) when the device policy
// or the account's period is no longer the snapshot's. After the commit: one Messages/Evicted notice
// listing the pruned ids, then blob collection (whose failure is returned, the prune staying committed).
[[nodiscard]] std::expected<PruneOutcome, StoreError> prune_mobile_mail(
    const Store& store, const MobileMailPeriod& period, std::optional<contracts::LocalId> after);

// On the caller's connection: the account's (mail_days, generation), (30, 0) without a row.
[[nodiscard]] std::expected<std::pair<std::uint16_t, std::int64_t>, StoreError> mobile_period(
    sqlite::Connection& connection, contracts::LocalId account);

// The device policy exists and the account's period is still the snapshot's; Conflict(period_changed)
// otherwise.
[[nodiscard]] std::expected<void, StoreError> ensure_mobile_period(sqlite::Connection& connection,
                                                                   const MobileMailPeriod& period);

// Counts the blob towards the budget, once however many messages use it.
[[nodiscard]] std::expected<void, StoreError> admit_cache_blob(sqlite::Connection& connection,
                                                               const contracts::Fingerprint& hash);

// True when the message's cached body must never be evicted or pruned: Local Folders, no server id,
// a draft, flagged, awaiting permanent deletion, a queued send, categorised, in or of an outbox, an
// account with local operations pending, in flight or failed, or held by local work
// (messages::message_is_busy). A missing message is the statement layer's no-rows failure.
[[nodiscard]] std::expected<bool, StoreError> body_is_protected(sqlite::Connection& connection,
                                                                contracts::LocalId message);

}  // namespace quorvane::store::mobile_cache
