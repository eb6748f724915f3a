#pragma once
// The state of one mail header run, shared by its three sources: the run itself (mail_headers.cpp),
// reconciliation of moved and deleted messages (reconcile.cpp), and the steps that decide when a run
// may start and how it writes large deltas (header_staging.cpp: preparation, the ready-work check, the
// Inbox preview and staging).

#include <quorvane/sync/mail_headers.hpp>

#include <quorvane/contracts/mail_provider.hpp>
#include <quorvane/store/outbound_lease.hpp>
#include <quorvane/store/server_delta.hpp>
#include <quorvane/store/sync.hpp>

#include "replay_branches.hpp"

#include <algorithm>
#include <cstddef>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace quorvane::sync::mail::detail {

struct HeaderRun {
    SyncContext context;
    HeaderReporter report;
    // Held by the run and by every blocking step that applies server state while it runs (each through
    // outbound::detail::run_lease_step), so the lock goes only when the run and its last step have ended.
    outbound::detail::Lease lease;
    std::shared_ptr<contracts::MailProvider> mail;
    std::set<std::string> listed;  // remote ids of the folders the server listed in this run
    std::vector<PendingFolder> pending;
    // The account's memberships as stored when first needed; loaded at most once per run.
    std::optional<std::vector<store::sync::SyncMembership>> snapshot;
    // Server ids of messages that left their folders and were found nowhere by reconciliation.
    std::vector<std::string> lost;
    // Drafts among them, each with the listed message that holds its bytes, if any.
    std::vector<store::remote::DraftCopySearch> draft_copies;
};

// The entries of `list` from `at` on, at most `size` of them: one batch of staging or of a lookup.
template <class T>
std::vector<T> slice_from(const std::vector<T>& list, std::size_t at, std::size_t size) {
    const auto end = std::min(at + size, list.size());
    return std::vector<T>(list.begin() + static_cast<std::ptrdiff_t>(at),
                          list.begin() + static_cast<std::ptrdiff_t>(end));
}

// The account's memberships, loaded once.
[[nodiscard]] asio::awaitable<std::expected<void, SyncError>> load_snapshot(HeaderRun& run);

struct Prepared {
    outbound::detail::Lease lease;
    contracts::AccountKind kind;  // as the account's stored settings give it
};

// Takes the lease without waiting and checks the account: a server account with no local work ready;
// arms the one-time full header download. On any refusal the lease is let go before the error returns.
[[nodiscard]] asio::awaitable<std::expected<Prepared, SyncError>> prepare_headers(SyncContext context);

// Busy when local changes or a copy or move job of the account became ready since the run began.
[[nodiscard]] asio::awaitable<std::expected<void, SyncError>> check_ready_work(SyncContext context);

// The Inbox preview of an account never synchronised: up to 50 recent envelopes of the first Inbox row
// without a token, stored before any folder is downloaded in full.
[[nodiscard]] asio::awaitable<std::expected<void, SyncError>> inbox_preview(
    HeaderRun& run, const std::vector<store::folders::Folder>& rows);

// Writes a delta without removals ahead in batches of at most 200 entries, envelopes first, each its own
// transaction that leaves the folder's token, last-sync time and counts alone.
[[nodiscard]] asio::awaitable<std::expected<void, SyncError>> stage_delta(
    HeaderRun& run, const store::folders::Folder& folder, const store::remote::FolderDelta& delta);

// Applies `entries` in one transaction (inbound: the tokens advance), holding the lease while it runs.
[[nodiscard]] asio::awaitable<std::expected<void, SyncError>> apply_entries(
    HeaderRun& run, std::vector<store::remote::FolderDeltaEntry> entries, bool inbound, bool staging);

// Tells moved messages from deleted ones for every pending folder that lost messages; routes moved ones
// into the deltas of the folders they now lie in. Writes nothing to the store.
[[nodiscard]] asio::awaitable<std::expected<void, SyncError>> reconcile(HeaderRun& run);

// A managed draft whose server copy was lost (Drafts renamed, or rebuilt under another UIDVALIDITY) has
// that copy back wherever the run listed a message with exactly the draft's bytes: it is the draft's
// upload under a new server id, to be replaced at the draft's next save, not a message of its own.
// Fetches only listed messages of the draft's size.
[[nodiscard]] asio::awaitable<std::expected<void, SyncError>> find_draft_copies(HeaderRun& run);

}  // namespace quorvane::sync::mail::detail
