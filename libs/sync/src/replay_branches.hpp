#pragma once
// What the branches of the outbound replay share: the lease they settle through, the way a blocking
// store step is awaited, and one entry per kind of claimed row. A branch ends in success (its row was
// settled; the claim loop goes on, with the branch's warning when it left something on the server for
// the user to check), a Notice (its row was settled as failed) or another SyncError (its row stays in
// flight).

#include <quorvane/sync/outbound.hpp>

#include <quorvane/contracts/provider.hpp>
#include <quorvane/store/outbound_lease.hpp>
#include <quorvane/store/outbound_operations.hpp>

#include <quorvane/sync/context.hpp>

#include <asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace quorvane::sync::outbound::detail {

// One holder at a time: the claim loop hands it to each store step and awaits the step before it goes
// on. A step that is still running when its waiter is gone keeps the lock until it ends.
using Lease = std::shared_ptr<store::outbound::OutboundLease>;

struct Settled {
    std::optional<std::string> warning;
};
using BranchResult = std::expected<Settled, SyncError>;

// Runs `step` with the lease on the blocking pool. The task lets go of its reference as soon as the step
// returns, before the caller resumes: when the replay drops its own, the lock is free at once.
template <class F>
auto run_lease_step(Lease lease, F step) {
    auto call = [lease = std::move(lease), step = std::move(step)]() mutable {
        const Lease held = std::move(lease);
        return step(*held);
    };
    return run_blocking(std::move(call));
}

// The provider's mail view, owning the provider; Unsupported "Mail synchronization" without one.
[[nodiscard]] std::expected<std::shared_ptr<contracts::MailProvider>, SyncError> mail_view(
    const std::shared_ptr<contracts::Provider>& provider);

// Fails the active draft upload, or the send still preparing, whose Drafts folder the server no longer
// has even after the provider tried to make it again: `notice`, or the store's error.
asio::awaitable<SyncError> reject_draft_upload(Lease lease, std::string_view notice);

asio::awaitable<BranchResult> replay_flag_change(Lease lease, std::shared_ptr<contracts::Provider> provider,
                                                 store::outbound::FlagChange change);

asio::awaitable<BranchResult> replay_permanent_deletion(Lease lease,
                                                        std::shared_ptr<contracts::Provider> provider,
                                                        store::outbound::Delete deletion);

// The deletion settlement of a permanent deletion or a draft discard, from the provider's answer.
asio::awaitable<BranchResult> settle_deletion(Lease lease, contracts::AccountKind kind,
                                              std::expected<void, contracts::ProviderError> result);

asio::awaitable<BranchResult> replay_folder_action(Lease lease, std::shared_ptr<contracts::Provider> provider,
                                                   store::outbound::Trash action);

asio::awaitable<BranchResult> replay_draft_upload(Lease lease, store::Store store,
                                                  std::shared_ptr<contracts::Provider> provider,
                                                  store::outbound::DraftOperation draft);

asio::awaitable<BranchResult> replay_draft_discard(Lease lease, std::shared_ptr<contracts::Provider> provider,
                                                   store::outbound::DiscardDraft discard);

// A calendar, contact or task change; a conflict on the server fails the row with the collaboration
// notice.
asio::awaitable<BranchResult> replay_collaboration(Lease lease, store::Store store,
                                                   std::shared_ptr<contracts::Provider> provider,
                                                   store::outbound::Collaboration change);

asio::awaitable<BranchResult> replay_send(Lease lease, store::Store store,
                                          std::shared_ptr<contracts::Provider> provider,
                                          store::outbound::SendOperation send);

}  // namespace quorvane::sync::outbound::detail
