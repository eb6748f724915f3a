#include "quorvane/sync/actor.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <variant>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/dispatch.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "quorvane/runtime/timeout.hpp"
#include "quorvane/store/sync.hpp"
#include "quorvane/sync/retry_delay.hpp"

namespace quorvane::sync::actor {

namespace detail {

// The running actor's stop switch. The signals are emitted on the actor's strand only (asio's
// cancellation signals are not thread-safe); the flag tells the actor, after any wait the signal ended,
// that it is to stop rather than go on.
struct ActorTask {
    explicit ActorTask(asio::any_io_executor executor) : strand(asio::make_strand(std::move(executor))) {}
    asio::strand<asio::any_io_executor> strand;
    asio::cancellation_signal loop_signal;
    asio::cancellation_signal sampler_signal;
    std::atomic<bool> stopped{false};
};

}  // namespace detail

namespace {

using Clock = std::chrono::steady_clock;

// What the actor task owns besides the pass's fields.
struct Actor {
    SyncContext context;
    std::shared_ptr<const Phases> phases;
    std::shared_ptr<StatusSender> sender;
    std::shared_ptr<rt::Notify> wake;
    std::shared_ptr<std::atomic<bool>> throttled;
    std::shared_ptr<detail::ActorTask> task;
    std::shared_ptr<PassState> state = std::make_shared<PassState>();
    std::uint64_t attempts = 0;  // failures since the last successful pass, saturating
    std::optional<std::string> notice;
    bool more_work = false;
    Clock::time_point deadline;

    [[nodiscard]] bool stopped() const { return task->stopped.load(); }
    void count_attempt() {
        if (attempts != std::numeric_limits<std::uint64_t>::max()) ++attempts;
    }
    // Every reason for a remote synchronisation also lists the collections again.
    void remote_due() {
        state->remote_due = true;
        state->collaboration_due = true;
    }
    [[nodiscard]] std::chrono::seconds error_wait() const {
        return attempts == 0 ? std::chrono::seconds(first_error_wait)
                             : std::chrono::seconds(later_error_wait);
    }
};

// --- waits ---------------------------------------------------------------------------------------

using PushItem = std::optional<std::expected<contracts::PushNotice, contracts::ProviderError>>;

asio::awaitable<bool> await_wake(std::shared_ptr<rt::Notify> wake) {
    auto woken = co_await wake->notified();
    co_return woken.has_value();
}

asio::awaitable<PushItem> await_push(contracts::PushStream* stream) {
    co_return co_await stream->next();
}

// How an idle wait ended.
struct Woken {};
struct Pushed {
    PushItem item;
};
using IdleEnd = std::variant<Woken, Pushed>;

// The first of a wake and the next item of the push stream; the other is cancelled.
asio::awaitable<IdleEnd> wake_or_push(std::shared_ptr<rt::Notify> wake, contracts::PushStream* stream) {
    auto executor = co_await asio::this_coro::executor;
    auto group = asio::experimental::make_parallel_group(
                     asio::co_spawn(executor, await_wake(wake), asio::experimental::deferred),
                     asio::co_spawn(executor, await_push(stream), asio::experimental::deferred))
                     .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    auto [order, wake_error, woken, push_error, item] = co_await std::move(group);
    if (order[0] == 0) co_return IdleEnd(Woken());
    if (push_error) co_return IdleEnd(Pushed{PushItem()});
    co_return IdleEnd(Pushed{std::move(item)});
}

asio::awaitable<IdleEnd> wake_only(std::shared_ptr<rt::Notify> wake) {
    auto woken = co_await wake->notified();
    (void)woken;
    co_return IdleEnd(Woken());
}

// The wake, the push stream (when one is held) and the deadline; nullopt when the deadline passed first.
asio::awaitable<std::optional<IdleEnd>> idle_wait(std::shared_ptr<Actor> actor) {
    const auto now = actor->context.clock->steady_now();
    const auto remaining = std::max(Clock::duration::zero(), actor->deadline - now);
    auto* stream = actor->state->push_subscription.get();
    std::expected<IdleEnd, rt::TimedOut> ended = std::unexpected(rt::TimedOut{});
    if (stream) {
        ended = co_await rt::with_timeout(remaining, wake_or_push(actor->wake, stream), actor->context.clock);
    } else {
        ended = co_await rt::with_timeout(remaining, wake_only(actor->wake), actor->context.clock);
    }
    if (!ended) co_return std::nullopt;
    co_return std::move(*ended);
}

// --- the loop ------------------------------------------------------------------------------------

void publish(Actor& actor, SyncState state, std::optional<std::string> detail) {
    status(*actor.sender, state, std::move(detail));
}

// After a successful pass with nothing left: "error" with the notice, else "error" with the first
// warning of calendar, contacts and tasks, else with the replay's latest, else "idle".
void publish_idle(Actor& actor) {
    const auto& state = *actor.state;
    if (actor.notice) return publish(actor, SyncState::error, actor.notice);
    for (const auto* warning : {&state.calendar_warning, &state.contacts_warning, &state.tasks_warning}) {
        if (*warning) return publish(actor, SyncState::error, **warning);
    }
    if (!state.replay_warnings.empty()) return publish(actor, SyncState::error, state.replay_warnings.back());
    publish(actor, SyncState::idle, std::nullopt);
}

// A wake is the user asking again: what the notice and the replay's warnings said has been seen.
void forget_notices(Actor& actor) {
    actor.notice.reset();
    if (actor.state->replay_warnings.empty()) return;
    actor.state->replay_warnings.clear();
    const auto& state = *actor.state;
    publish_warnings(*actor.sender, state.contacts_warning, state.calendar_warning, state.tasks_warning);
}

// The earliest scheduled send moves the deadline earlier, by at most the cap. A failure is handled here
// and answers false: the loop then starts the next pass.
asio::awaitable<bool> schedule_sends(std::shared_ptr<Actor> actor) {
    auto read = [store = actor->context.store, account = actor->context.account] {
        return store::sync::next_submission_at(store, account);
    };
    auto next = co_await run_blocking(std::move(read));
    if (next) {
        if (*next) {
            const auto now = actor->context.clock->now().unix_seconds();
            const auto ahead = std::clamp<std::int64_t>(**next - now, 0, scheduled_send_cap.count());
            actor->deadline =
                std::min(actor->deadline, actor->context.clock->steady_now() + std::chrono::seconds(ahead));
        }
        co_return true;
    }
    const auto delay = next.error().store_error() ? retry_delay(next.error(), actor->attempts) : std::nullopt;
    if (delay) {
        publish(*actor, SyncState::syncing, std::string(waiting_for_database));
        co_await actor->context.clock->sleep(*delay);
        actor->count_attempt();
        actor->remote_due();
        co_return false;
    }
    publish(*actor, SyncState::error, next.error().message());
    co_await wait_or_wake(actor->error_wait(), actor->wake, actor->context.clock);
    actor->count_attempt();
    co_return false;
}

// A failed pass: the Busy pause, a notice, a retry sleep or the wait for help.
asio::awaitable<void> after_failure(std::shared_ptr<Actor> actor, SyncError error) {
    auto& state = *actor->state;
    state.push_subscription.reset();
    if (error.is_store_busy()) {
        // Only the mail header phase is retried at this pace: the collections follow their own minute.
        state.remote_due = true;
        if (actor->context.clock->steady_now() - state.last_collaboration_sync >= remote_sync_interval)
            state.collaboration_due = true;
        publish(*actor, SyncState::syncing, std::nullopt);
        co_await actor->context.clock->sleep(busy_pause);
        co_return;
    }
    actor->remote_due();
    if (const auto* notice = error.get_if<SyncError::Notice>()) {
        actor->notice = notice->text;
        co_return;
    }
    if (const auto delay = retry_delay(error, actor->attempts)) {
        actor->throttled->store(error.is_throttled());
        if (error.is_database_busy()) {
            publish(*actor, SyncState::syncing, std::string(waiting_for_database));
        } else {
            publish(*actor, SyncState::backoff, error.message());
        }
        actor->count_attempt();
        co_await actor->context.clock->sleep(*delay);  // a wake does not shorten it
        co_return;
    }
    const auto* provider = error.provider_error();
    const bool auth = provider && provider->is<contracts::ProviderError::Auth>();
    publish(*actor, auth ? SyncState::auth_required : SyncState::error, error.message());
    std::optional<std::chrono::nanoseconds> timeout;
    if (!auth && state.outbound_done) timeout = actor->error_wait();
    co_await wait_or_wake(timeout, actor->wake, actor->context.clock);
    actor->count_attempt();
}

// The idle wait after a successful pass, and what ends it.
asio::awaitable<void> idle(std::shared_ptr<Actor> actor) {
    auto& state = *actor->state;
    auto ended = co_await idle_wait(actor);
    if (actor->stopped()) co_return;
    if (ended && std::holds_alternative<Woken>(*ended)) {
        actor->remote_due();
        forget_notices(*actor);
    } else if (ended) {
        auto& item = std::get<Pushed>(*ended).item;
        if (item && *item) {
            actor->remote_due();
        } else if (item && item->error().is<contracts::ProviderError::Throttled>()) {
            state.push_subscription.reset();
            actor->throttled->store(true);
            const SyncError error(std::move(item->error()));
            publish(*actor, SyncState::backoff, error.message());
            const auto delay = retry_delay(error, 0).value_or(least_throttle_delay);
            co_await actor->context.clock->sleep(delay);
            actor->remote_due();
        } else {
            state.push_subscription.reset();
            if (!actor->more_work) {
                const auto now = actor->context.clock->steady_now();
                const auto remaining = std::max(Clock::duration::zero(), actor->deadline - now);
                auto woken =
                    co_await rt::with_timeout(remaining, await_wake(actor->wake), actor->context.clock);
                if (woken) forget_notices(*actor);
            }
            actor->remote_due();
        }
    }
    if (actor->context.clock->steady_now() - state.last_remote_sync >= remote_sync_interval)
        actor->remote_due();
}

asio::awaitable<void> run_loop(std::shared_ptr<Actor> actor) {
    const auto capabilities = co_await actor->context.provider->capabilities();
    if (actor->stopped()) co_return;
    auto& state = *actor->state;
    state.mail_enabled = capabilities.mail;
    state.push_subscription.reset();
    actor->remote_due();
    state.last_remote_sync = actor->context.clock->steady_now();
    state.last_collaboration_sync = state.last_remote_sync;
    actor->attempts = 0;
    actor->notice.reset();
    state.contacts_warning.reset();
    state.calendar_warning.reset();
    state.tasks_warning.reset();
    state.replay_warnings.clear();

    while (!actor->stopped()) {
        actor->throttled->store(false);
        publish(*actor, SyncState::syncing, std::string(checking_pending_changes));
        state.outbound_done = false;
        auto outcome = co_await run_pass(actor->context, actor->state, actor->sender, actor->phases);
        if (actor->stopped()) co_return;
        if (!outcome) {
            co_await after_failure(actor, std::move(outcome.error()));
            continue;
        }
        actor->attempts = 0;
        actor->more_work = outcome->more_outbound || outcome->downloaded == download_budget;
        if (actor->more_work) {
            actor->deadline = actor->context.clock->steady_now() + more_work_pause;
        } else {
            publish_idle(*actor);
            actor->deadline = state.last_remote_sync + remote_sync_interval;
            const bool scheduled = co_await schedule_sends(actor);
            if (!scheduled) continue;
        }
        co_await idle(actor);
    }
}

// --- transfer rate ---------------------------------------------------------------------------------

struct Sample {
    std::uint64_t total = 0;
    Clock::time_point at;
};

void take_sample(const Actor& actor, std::optional<Sample>& sample) {
    const auto total = actor.context.provider->received_bytes();
    if (!total) return;
    const auto now = actor.context.clock->steady_now();
    if (!sample) {
        sample = Sample{*total, now};
        return;
    }
    const std::chrono::duration<double> span = now - sample->at;
    if (span < least_sample_span) return;
    const auto received = *total >= sample->total ? *total - sample->total : 0;
    const Transfer transfer{.received_bytes = *total,
                            .bytes_per_second = static_cast<double>(received) / span.count()};
    actor.sender->send_modify([&](SyncStatus& value) { value.transfer = transfer; });
    sample = Sample{*total, now};
}

// Ticks once per period from now on, the first at once; ticks missed while a sample was taken are
// skipped, never delivered in a burst.
asio::awaitable<void> sample_transfer(std::shared_ptr<Actor> actor) {
    std::optional<Sample> sample;
    if (const auto total = actor->context.provider->received_bytes())
        sample = Sample{*total, actor->context.clock->steady_now()};
    auto next_tick = actor->context.clock->steady_now();
    while (!actor->stopped()) {
        const auto now = actor->context.clock->steady_now();
        if (now < next_tick) {
            const bool slept = co_await actor->context.clock->sleep(next_tick - now);
            if (!slept || actor->stopped()) co_return;
        }
        take_sample(*actor, sample);
        const auto after = actor->context.clock->steady_now();
        const auto behind = (after - next_tick) / sampling_period;
        next_tick += sampling_period * (behind + 1);
    }
}

}  // namespace

asio::awaitable<void> wait_or_wake(std::optional<std::chrono::nanoseconds> timeout,
                                   std::shared_ptr<rt::Notify> wake, std::shared_ptr<rt::Clock> clock) {
    if (!timeout) {
        auto woken = co_await wake->notified();
        (void)woken;
        co_return;
    }
    auto woken = co_await rt::with_timeout(*timeout, await_wake(std::move(wake)), std::move(clock));
    (void)woken;
}

SyncHandle SyncHandle::spawn(asio::any_io_executor executor, SyncContext context, Phases phases) {
    SyncStatus initial{.state = SyncState::syncing, .account = context.account};
    auto channel = rt::watch::channel(std::move(initial));
    auto task = std::make_shared<detail::ActorTask>(std::move(executor));
    auto actor = std::make_shared<Actor>(Actor{
        .context = std::move(context),
        .phases = std::make_shared<const Phases>(std::move(phases)),
        .sender = std::make_shared<StatusSender>(std::move(channel.sender)),
        .wake = std::make_shared<rt::Notify>(),
        .throttled = std::make_shared<std::atomic<bool>>(false),
        .task = task,
    });
    SyncHandle handle(actor->wake, actor->throttled, std::move(channel.receiver), task);
    asio::co_spawn(task->strand, run_loop(actor),
                   asio::bind_cancellation_slot(task->loop_signal.slot(), asio::detached));
    asio::co_spawn(task->strand, sample_transfer(actor),
                   asio::bind_cancellation_slot(task->sampler_signal.slot(), asio::detached));
    return handle;
}

SyncHandle::SyncHandle(std::shared_ptr<rt::Notify> wake, std::shared_ptr<std::atomic<bool>> throttled,
                       StatusReceiver status, std::shared_ptr<detail::ActorTask> task)
    : wake(std::move(wake)),
      throttled(std::move(throttled)),
      status(std::move(status)),
      task_(std::move(task)) {}

SyncHandle& SyncHandle::operator=(SyncHandle&& other) noexcept {
    if (this != &other) {
        stop();
        wake = std::move(other.wake);
        throttled = std::move(other.throttled);
        status = std::move(other.status);
        task_ = std::move(other.task_);
    }
    return *this;
}

SyncHandle::~SyncHandle() {
    stop();
}

void SyncHandle::stop() {
    if (!task_) return;
    auto task = std::move(task_);
    task->stopped.store(true);
    asio::dispatch(task->strand, [task] {
        task->loop_signal.emit(asio::cancellation_type::all);
        task->sampler_signal.emit(asio::cancellation_type::all);
    });
}

}  // namespace quorvane::sync::actor
