#include "engine.hpp"

#include <asio/bind_executor.hpp>
#include <asio/error.hpp>
#include <asio/execution/context.hpp>
#include <asio/execution_context.hpp>
#include <asio/post.hpp>
#include <asio/query.hpp>

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <utility>
#include <vector>

namespace quorvane::http::detail {
namespace {

constexpr int read_side = 0;
constexpr int write_side = 1;

// Non-blocking look at one socket: is it readable (or writable) right now, or in error?
bool ready_now(curl_socket_t socket, int direction) {
    pollfd p{
        .fd = socket, .events = static_cast<short>(direction == read_side ? POLLIN : POLLOUT), .revents = 0};
    return ::poll(&p, 1, 0) > 0 && p.revents != 0;
}

HttpError engine_error(std::string detail) {
    return HttpError{.kind = ErrorKind::transfer, .detail = std::move(detail)};
}

}  // namespace

// A transfer's completion holds the coroutine that awaits it, and that coroutine holds the client and
// so the engine: while a transfer is unfinished, the engine and the coroutine keep each other alive.
// The transfer's end or its cancellation breaks that circle, but neither comes once the execution
// context has stopped (a stream the server holds open, or a cancellation still queued at the
// shutdown). So the context's shutdown, when no handler can run any more, drops every engine's
// unfinished transfers, as it drops its own pending operations: the suspended coroutines are
// destroyed and the engines with them.
class Engine::Registry final : public asio::execution_context::service {
  public:
    static asio::execution_context::id id;

    explicit Registry(asio::execution_context& context) : service(context) {}

    void add(std::weak_ptr<Engine> engine) {
        std::lock_guard lock(mutex_);
        std::erase_if(engines_, [](const std::weak_ptr<Engine>& e) { return e.expired(); });
        engines_.push_back(std::move(engine));
    }

  private:
    void shutdown() override {
        std::vector<std::weak_ptr<Engine>> engines;
        {
            std::lock_guard lock(mutex_);
            engines.swap(engines_);
        }
        for (const auto& weak : engines) {
            if (auto engine = weak.lock()) engine->abandon();
        }
    }

    std::mutex mutex_;
    std::vector<std::weak_ptr<Engine>> engines_;
};

asio::execution_context::id Engine::Registry::id;

Engine::Watch::~Watch() {
    if (descriptor.is_open()) (void)descriptor.release();
}

std::shared_ptr<Engine> Engine::create(asio::any_io_executor executor) {
    asio::execution_context& context = asio::query(executor, asio::execution::context);
    auto engine = std::shared_ptr<Engine>(new Engine(std::move(executor)));
    asio::use_service<Registry>(context).add(engine);
    return engine;
}

Engine::Engine(asio::any_io_executor executor) : strand_(asio::make_strand(executor)), timer_(strand_) {
    init_curl();
    multi_ = curl_multi_init();
    if (multi_ == nullptr) return;  // every request then fails in begin()
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &Engine::on_socket);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &Engine::on_timer);
    curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
}

Engine::~Engine() {
    // No strand handler can run now: each one holds the engine while it runs. Transfers are normally
    // gone by now (finished, cancelled, or abandoned at the context's shutdown); this is a last resort.
    if (multi_ != nullptr) {
        for (auto& [id, transfer] : transfers_)
            curl_multi_remove_handle(multi_, transfer->easy.get());
        transfers_.clear();
        curl_multi_cleanup(multi_);  // closes pooled connections, with CURL_POLL_REMOVE for watched ones
    }
    for (auto& [socket, w] : watches_) {
        w->active = false;
        if (w->descriptor.is_open()) (void)w->descriptor.release();
    }
}

void Engine::start(std::uint64_t id, Request request, LineHandler on_line, HeadHandler on_head,
                   Resume resume) {
    auto run = [self = shared_from_this(), id, request = std::move(request), on_line = std::move(on_line),
                on_head = std::move(on_head), resume = std::move(resume)]() mutable {
        self->begin(id, std::move(request), std::move(on_line), std::move(on_head), std::move(resume));
    };
    asio::post(strand_, std::move(run));
}

void Engine::cancel(std::uint64_t id) {
    asio::post(strand_, [self = shared_from_this(), id] { self->abort(id); });
}

void Engine::begin(std::uint64_t id, Request request, LineHandler on_line, HeadHandler on_head,
                   Resume resume) {
    if (multi_ == nullptr) {
        resume(std::unexpected(engine_error("curl_multi_init failed")));
        return;
    }
    auto transfer = std::make_unique<Transfer>(id, std::move(request), std::move(on_line), std::move(on_head),
                                               std::move(resume));
    transfer->easy.reset(curl_easy_init());
    if (!transfer->easy) {
        transfer->resume(std::unexpected(engine_error("curl_easy_init failed")));
        return;
    }
    if (auto configured = transfer->exchange.configure(transfer->easy.get()); !configured) {
        transfer->resume(std::unexpected(configured.error()));
        return;
    }
    curl_easy_setopt(transfer->easy.get(), CURLOPT_PRIVATE, transfer.get());
    if (const CURLMcode rc = curl_multi_add_handle(multi_, transfer->easy.get()); rc != CURLM_OK) {
        transfer->resume(std::unexpected(engine_error(curl_multi_strerror(rc))));
        return;
    }
    // curl has asked for a zero time-out through on_timer; the transfer starts when that fires.
    transfers_.emplace(id, std::move(transfer));
}

void Engine::abort(std::uint64_t id) {
    auto it = transfers_.find(id);
    if (it == transfers_.end()) return;  // already finished
    auto transfer = std::move(it->second);
    transfers_.erase(it);
    curl_multi_remove_handle(multi_, transfer->easy.get());
    auto resume = std::move(transfer->resume);
    transfer.reset();
    resume(std::unexpected(HttpError{.kind = ErrorKind::cancelled, .detail = {}}));
}

void Engine::abandon() {
    // Runs at the context's shutdown, when no strand handler runs any more. The completions are
    // dropped uncalled: there is nothing left to resume the awaiting coroutines on.
    auto abandoned = std::exchange(transfers_, {});
    if (multi_ != nullptr) {
        for (auto& [id, transfer] : abandoned)
            curl_multi_remove_handle(multi_, transfer->easy.get());
    }
    abandoned.clear();
}

int Engine::on_socket(CURL* /*easy*/, curl_socket_t socket, int what, void* self, void* /*socket_data*/) {
    auto* engine = static_cast<Engine*>(self);
    if (what == CURL_POLL_REMOVE) {
        engine->forget(socket);
    } else {
        engine->watch(socket, what);
    }
    return 0;
}

int Engine::on_timer(CURLM* /*multi*/, long timeout_ms, void* self) {
    auto* engine = static_cast<Engine*>(self);
    if (timeout_ms < 0) {
        engine->timer_.cancel();
        return 0;
    }
    // Never call back into curl from inside its callback: even a zero time-out goes through the timer.
    engine->timer_.expires_after(std::chrono::milliseconds(timeout_ms));
    engine->timer_.async_wait(
        asio::bind_executor(engine->strand_, [weak = engine->weak_from_this()](asio::error_code ec) {
            if (ec) return;
            if (auto engine = weak.lock()) engine->act(CURL_SOCKET_TIMEOUT, 0);
        }));
    return 0;
}

void Engine::watch(curl_socket_t socket, int what) {
    auto& w = watches_[socket];
    if (!w) {
        w = std::make_shared<Watch>(strand_);
        asio::error_code ec;
        (void)w->descriptor.assign(socket, ec);
        if (ec) {
            // Unwatchable: the transfer then ends by its own time-out.
            w->active = false;
            return;
        }
    }
    w->wanted = what;
    if (what & CURL_POLL_IN) arm(w, socket, read_side);
    if (what & CURL_POLL_OUT) arm(w, socket, write_side);
}

void Engine::forget(curl_socket_t socket) {
    auto it = watches_.find(socket);
    if (it == watches_.end()) return;
    it->second->active = false;
    // Cancels the queued waits and takes the socket out of the reactor before curl closes it.
    if (it->second->descriptor.is_open()) (void)it->second->descriptor.release();
    watches_.erase(it);
}

void Engine::arm(const std::shared_ptr<Watch>& w, curl_socket_t socket, int direction) {
    if (!w->active) return;
    if (!w->waiting[direction]) {
        w->waiting[direction] = true;
        const auto type = direction == read_side ? asio::posix::stream_descriptor::wait_read
                                                 : asio::posix::stream_descriptor::wait_write;
        w->descriptor.async_wait(type, asio::bind_executor(strand_, [weak = weak_from_this(), w, socket,
                                                                     direction](asio::error_code ec) {
                                     auto engine = weak.lock();
                                     if (!engine) return;
                                     w->waiting[direction] = false;
                                     if (!w->active || ec == asio::error::operation_aborted) return;
                                     if (ec) {
                                         engine->act(socket, CURL_CSELECT_ERR);
                                         return;
                                     }
                                     engine->ready(w, socket, direction);
                                 }));
    }
    // The wait is queued before this look, so readiness that arrives after it wakes the wait; readiness
    // that was already there (and whose edge the reactor has consumed) is caught here.
    if (!w->kicked[direction] && ready_now(socket, direction)) {
        w->kicked[direction] = true;
        asio::post(strand_, [weak = weak_from_this(), w, socket, direction] {
            auto engine = weak.lock();
            if (!engine) return;
            w->kicked[direction] = false;
            if (w->active) engine->ready(w, socket, direction);
        });
    }
}

void Engine::ready(const std::shared_ptr<Watch>& w, curl_socket_t socket, int direction) {
    const int bit = direction == read_side ? CURL_POLL_IN : CURL_POLL_OUT;
    if (!(w->wanted & bit)) return;  // curl no longer cares; a later watch() arms again
    act(socket, direction == read_side ? CURL_CSELECT_IN : CURL_CSELECT_OUT);
    if (w->active && (w->wanted & bit)) arm(w, socket, direction);
}

void Engine::act(curl_socket_t socket, int events) {
    int running = 0;
    curl_multi_socket_action(multi_, socket, events, &running);
    collect_finished();
}

void Engine::collect_finished() {
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
        if (message->msg != CURLMSG_DONE) continue;
        CURL* easy = message->easy_handle;
        const CURLcode code = message->data.result;  // read before the handle is removed
        Transfer* raw = nullptr;
        curl_easy_getinfo(easy, CURLINFO_PRIVATE, &raw);
        if (raw == nullptr) continue;
        auto it = transfers_.find(raw->id);
        if (it == transfers_.end()) continue;
        auto transfer = std::move(it->second);
        transfers_.erase(it);
        auto outcome = transfer->exchange.finish(easy, code);
        curl_multi_remove_handle(multi_, easy);
        auto resume = std::move(transfer->resume);
        transfer.reset();
        resume(std::move(outcome));
    }
}

}  // namespace quorvane::http::detail
