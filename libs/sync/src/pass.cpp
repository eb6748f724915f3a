#include "quorvane/sync/pass.hpp"

#include <utility>

#include "quorvane/sync/calendar.hpp"
#include "quorvane/sync/collaboration.hpp"
#include "quorvane/sync/mail_headers.hpp"
#include "quorvane/sync/outbound.hpp"

namespace quorvane::sync::actor {

namespace {

// One collaboration phase with its status text, its warning slot and the warnings republished after it,
// so a phase that succeeds clears its old warning at once. An error the warning rule passes on ends the
// pass.
asio::awaitable<std::expected<void, SyncError>> collaboration_phase(
    Phases::Collection phase, SyncContext context, std::string_view label, std::string_view text,
    std::optional<std::string>* warning, std::shared_ptr<PassState> state,
    std::shared_ptr<StatusSender> sender) {
    status(*sender, SyncState::syncing, std::string(text));
    std::expected<void, SyncError> result;
    if (phase) result = co_await phase(std::move(context));
    auto classified = collaboration_warning(result, label);
    if (!classified) co_return std::unexpected(std::move(classified.error()));
    *warning = std::move(*classified);
    publish_warnings(*sender, state->contacts_warning, state->calendar_warning, state->tasks_warning,
                     state->replay_warnings);
    co_return std::expected<void, SyncError>{};
}

// The account's queued local changes, replayed up to the pass's budget.
asio::awaitable<std::expected<std::uint64_t, SyncError>> replay_phase(SyncContext context,
                                                                      std::uint64_t budget,
                                                                      outbound::WarningSink warn) {
    auto replayed = co_await outbound::replay_outbound(std::move(context.store), std::move(context.provider),
                                                       context.account, static_cast<std::uint32_t>(budget),
                                                       std::move(warn));
    if (!replayed) co_return std::unexpected(std::move(replayed.error()));
    co_return std::uint64_t{*replayed};
}

// Subscribes for push when the slot is empty and the provider offers push. Only throttling is an error;
// any other failure leaves the slot empty for the next pass to try again.
asio::awaitable<std::expected<void, SyncError>> renew_push(SyncContext context,
                                                           std::shared_ptr<PassState> state,
                                                           std::vector<contracts::RemoteRef> folders) {
    if (state->push_subscription) co_return std::expected<void, SyncError>{};
    const auto capabilities = co_await context.provider->capabilities();
    if (!capabilities.mail_push) co_return std::expected<void, SyncError>{};
    auto* mail = context.provider->mail();
    if (!mail) co_return std::expected<void, SyncError>{};
    auto stream = co_await mail->subscribe_push(std::move(folders));
    if (stream) {
        state->push_subscription = std::move(*stream);
    } else if (stream.error().is<contracts::ProviderError::Throttled>()) {
        co_return std::unexpected(SyncError(std::move(stream.error())));
    }
    co_return std::expected<void, SyncError>{};
}

asio::awaitable<std::expected<PassOutcome, SyncError>> run_permitted(SyncContext context,
                                                                     std::shared_ptr<PassState> state,
                                                                     std::shared_ptr<StatusSender> sender,
                                                                     std::shared_ptr<const Phases> phases) {
    std::uint64_t replayed = 0;
    if (phases->replay_outbound) {
        // Published as each row settles, so that a row failing the replay after it loses none.
        auto warn = [state, sender](std::string warning) {
            state->replay_warnings.push_back(std::move(warning));
            publish_warnings(*sender, state->contacts_warning, state->calendar_warning, state->tasks_warning,
                             state->replay_warnings);
        };
        auto replay = co_await phases->replay_outbound(context, outbound_budget, std::move(warn));
        if (!replay) co_return std::unexpected(std::move(replay.error()));
        replayed = *replay;
    }
    state->outbound_done = true;
    if (replayed != 0) {
        state->remote_due = true;
        state->collaboration_due = true;
    }
    if (replayed >= outbound_budget) co_return PassOutcome{.downloaded = 0, .more_outbound = true};

    if (state->remote_due) {
        if (state->collaboration_due) {
            auto contacts =
                co_await collaboration_phase(phases->refresh_contacts, context, contacts_label,
                                             checking_contacts, &state->contacts_warning, state, sender);
            if (!contacts) co_return std::unexpected(std::move(contacts.error()));
            auto calendars =
                co_await collaboration_phase(phases->refresh_calendars, context, calendar_label,
                                             checking_calendars, &state->calendar_warning, state, sender);
            if (!calendars) co_return std::unexpected(std::move(calendars.error()));
            auto tasks = co_await collaboration_phase(phases->refresh_tasks, context, tasks_label,
                                                      checking_tasks, &state->tasks_warning, state, sender);
            if (!tasks) co_return std::unexpected(std::move(tasks.error()));
            state->collaboration_due = false;
            state->last_collaboration_sync = context.clock->steady_now();
        }

        std::vector<contracts::RemoteRef> folders;
        if (state->mail_enabled && phases->sync_headers_with_progress) {
            auto listed = co_await phases->sync_headers_with_progress(context, sender);
            if (!listed) co_return std::unexpected(std::move(listed.error()));
            folders = std::move(*listed);
        }
        state->last_remote_sync = context.clock->steady_now();
        state->remote_due = false;

        auto push = co_await renew_push(context, state, std::move(folders));
        if (!push) co_return std::unexpected(std::move(push.error()));
    }

    if (!state->mail_enabled || !phases->download_offline) co_return PassOutcome{};
    auto downloaded =
        co_await phases->download_offline(std::move(context), std::move(sender), download_budget);
    if (!downloaded) co_return std::unexpected(std::move(downloaded.error()));
    co_return PassOutcome{.downloaded = *downloaded, .more_outbound = false};
}

}  // namespace

Phases standard_phases() {
    Phases phases;
    phases.replay_outbound = replay_phase;
    phases.refresh_contacts = collaboration::refresh_contacts;
    phases.refresh_calendars = calendar::refresh_calendars;
    phases.refresh_tasks = collaboration::refresh_tasks;
    phases.sync_headers_with_progress = mail::headers_phase;
    phases.download_offline = mail::download_phase;
    return phases;
}

std::shared_ptr<rt::Semaphore> sync_rounds() {
    static const auto rounds = std::make_shared<rt::Semaphore>(concurrent_passes);
    return rounds;
}

asio::awaitable<std::expected<PassOutcome, SyncError>> run_pass(SyncContext context,
                                                                std::shared_ptr<PassState> state,
                                                                std::shared_ptr<StatusSender> sender,
                                                                std::shared_ptr<const Phases> phases) {
    auto rounds = sync_rounds();
    auto permit = co_await rounds->acquire();
    if (!permit) co_return std::unexpected(SyncError::worker_stopped());
    // The permit goes back on every way out of the pass, errors included.
    co_return co_await run_permitted(std::move(context), std::move(state), std::move(sender),
                                     std::move(phases));
}

}  // namespace quorvane::sync::actor
