// The frame of the outbound replay: the entry checks, the lease, the claim loop and the dispatch of
// each claimed row to its branch.

#include <quorvane/sync/outbound.hpp>

#include <quorvane/store/remote.hpp>
#include <quorvane/store/sync.hpp>

#include "replay_branches.hpp"

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace quorvane::sync::outbound {

namespace detail {

std::expected<std::shared_ptr<contracts::MailProvider>, SyncError> mail_view(
    const std::shared_ptr<contracts::Provider>& provider) {
    auto mail = contracts::share_view(provider, &contracts::Provider::mail);
    if (!mail)
        return std::unexpected(
            SyncError(contracts::ProviderError::unsupported(std::string(no_mail_service))));
    return mail;
}

asio::awaitable<SyncError> reject_draft_upload(Lease lease, std::string_view notice) {
    auto reject = [notice](store::outbound::OutboundLease& held) { return held.reject_draft_upload(notice); };
    auto rejected = co_await run_lease_step(std::move(lease), std::move(reject));
    if (!rejected) co_return std::move(rejected.error());
    co_return SyncError::notice(std::string(notice));
}

}  // namespace detail

namespace {

using detail::BranchResult;
using detail::Lease;
using store::outbound::OutboundLease;

// The one blocking step before the loop: the account must be the provider's, something must be ready,
// and the lease must be free. Nothing ready answers no lease, and then no lock file is touched.
std::expected<std::optional<OutboundLease>, SyncError> enter_replay(const store::Store& store,
                                                                    contracts::LocalId account,
                                                                    contracts::AccountKind kind) {
    auto settings = store::remote::account_settings(store, account);
    if (!settings) return std::unexpected(SyncError(std::move(settings.error())));
    if (settings->kind != kind || kind == contracts::AccountKind::Local)
        return std::unexpected(
            SyncError(contracts::ProviderError::unsupported(std::string(provider_mismatch))));
    auto ready = store::sync::has_ready_outbound_work(store, account);
    if (!ready) return std::unexpected(SyncError(std::move(ready.error())));
    if (!*ready) return std::optional<OutboundLease>();
    auto lease = store::outbound::try_outbound_lease(store, account);
    if (!lease) return std::unexpected(SyncError(std::move(lease.error())));
    return std::optional<OutboundLease>(std::move(*lease));
}

asio::awaitable<BranchResult> dispatch_claimed(Lease lease, store::Store store,
                                               std::shared_ptr<contracts::Provider> provider,
                                               store::outbound::ReplayOperation operation) {
    namespace ob = store::outbound;
    if (auto* change = std::get_if<ob::FlagChange>(&operation))
        co_return co_await detail::replay_flag_change(std::move(lease), std::move(provider),
                                                      std::move(*change));
    if (auto* deletion = std::get_if<ob::Delete>(&operation))
        co_return co_await detail::replay_permanent_deletion(std::move(lease), std::move(provider),
                                                             std::move(*deletion));
    if (auto* discard = std::get_if<ob::DiscardDraft>(&operation))
        co_return co_await detail::replay_draft_discard(std::move(lease), std::move(provider),
                                                        std::move(*discard));
    if (auto* action = std::get_if<ob::Trash>(&operation))
        co_return co_await detail::replay_folder_action(std::move(lease), std::move(provider),
                                                        std::move(*action));
    if (auto* draft = std::get_if<ob::DraftOperation>(&operation))
        co_return co_await detail::replay_draft_upload(std::move(lease), std::move(store),
                                                       std::move(provider), std::move(*draft));
    if (auto* send = std::get_if<ob::SendOperation>(&operation))
        co_return co_await detail::replay_send(std::move(lease), std::move(store), std::move(provider),
                                               std::move(*send));
    if (auto* change = std::get_if<ob::Collaboration>(&operation))
        co_return co_await detail::replay_collaboration(std::move(lease), std::move(store),
                                                        std::move(provider), std::move(*change));
    // The claim has already failed a send whose submission may have reached the server.
    co_return std::unexpected(SyncError::notice(std::string(ob::delivery_not_confirmed)));
}

}  // namespace

std::string draft_may_remain(std::string_view subject) {
    const std::string message = subject.empty() ? std::string("A message without a subject")
                                                : fmt::format("The message \"{}\"", subject);
    return fmt::format(
        "{} was sent, but its draft may remain in Drafts on the server. Delete that draft so that it is not "
        "sent again.",
        message);
}

asio::awaitable<std::expected<std::uint32_t, SyncError>> replay_outbound(
    store::Store store, std::shared_ptr<contracts::Provider> provider, contracts::LocalId account,
    std::uint32_t batch_size, WarningSink warn) {
    if (batch_size == 0 || batch_size > max_batch_size)
        co_return std::unexpected(SyncError(store::StoreError::invalid("Invalid outbound batch size")));
    const auto kind = provider->kind();
    auto enter = [store, account, kind] { return enter_replay(store, account, kind); };
    auto entered = co_await rt::blocking(std::move(enter));
    if (!entered) co_return std::unexpected(SyncError::worker_stopped());
    if (!*entered) co_return std::unexpected(std::move(entered->error()));
    if (!**entered) co_return 0u;
    const Lease lease = std::make_shared<OutboundLease>(std::move(***entered));

    for (std::uint32_t replayed = 0; replayed < batch_size; ++replayed) {
        auto claim = [](store::outbound::OutboundLease& held) { return held.claim_next_operation(); };
        auto claimed = co_await detail::run_lease_step(lease, std::move(claim));
        if (!claimed) co_return std::unexpected(std::move(claimed.error()));
        if (!*claimed) co_return replayed;
        auto ended = co_await dispatch_claimed(lease, store, provider, std::move(**claimed));
        if (!ended) co_return std::unexpected(std::move(ended.error()));
        if (ended->warning && warn) warn(std::move(*ended->warning));
    }
    co_return batch_size;
}

contracts::Async<void> apply_draft_flags(std::shared_ptr<contracts::MailProvider> mail,
                                         contracts::RemoteRef draft, std::optional<contracts::Flags> flags) {
    if (!flags) co_return std::expected<void, contracts::ProviderError>();
    contracts::FlagsPatch patch;
    patch.seen = flags->seen;
    patch.flagged = flags->flagged;
    patch.answered = flags->answered;
    patch.forwarded = flags->forwarded;
    patch.draft = flags->draft;
    patch.deleted = flags->deleted;
    patch.junk = flags->junk;
    std::vector<contracts::RemoteRef> drafts;
    drafts.push_back(std::move(draft));
    co_return co_await mail->set_flags(std::move(drafts), std::move(patch));
}

}  // namespace quorvane::sync::outbound
