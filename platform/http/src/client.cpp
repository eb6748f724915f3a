#include "quorvane/http/client.hpp"

#include "engine.hpp"
#include "redirect.hpp"

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include <utility>

namespace quorvane::http {
namespace {

using Outcome = detail::Engine::Outcome;

// Hands a request back to curl's strand for removal when the awaiting coroutine is cancelled.
struct CancelTransfer {
    std::shared_ptr<detail::Engine> engine;
    std::uint64_t id;
    void operator()(asio::cancellation_type_t type) {
        if (type != asio::cancellation_type::none) engine->cancel(id);
    }
};

asio::awaitable<Outcome> send_once(std::shared_ptr<detail::Engine> engine, Request request,
                                   LineHandler on_line, HeadHandler on_head) {
    const std::uint64_t id = engine->next_id();
    auto initiate = [&engine, &request, &on_line, &on_head, id](auto handler) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        // The coroutine resumes on its own executor, never inside the engine's strand.
        detail::Engine::Resume resume = [handler = std::move(handler)](Outcome outcome) mutable {
            auto executor = asio::get_associated_executor(handler);
            asio::post(executor, [handler = std::move(handler), outcome = std::move(outcome)]() mutable {
                std::move(handler)(std::move(outcome));
            });
        };
        engine->start(id, std::move(request), std::move(on_line), std::move(on_head), std::move(resume));
        // After start(): both go through the strand in this order.
        if (slot.is_connected()) slot.template emplace<CancelTransfer>(engine, id);
    };
    co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(Outcome)>(
        initiate, asio::use_awaitable);
}

// Redirects are followed here, hop by hop, rather than by curl, so that each hop is checked first
// (redirect.hpp).
asio::awaitable<Outcome> run(std::shared_ptr<detail::Engine> engine, Request request, LineHandler on_line,
                             HeadHandler on_head) {
    if (auto checked = check_request(request); !checked) co_return std::unexpected(checked.error());
    // Without redirects to follow the request is needed only once: it goes to the transfer whole,
    // its body not copied.
    if (!request.follow_redirects)
        co_return co_await send_once(engine, std::move(request), std::move(on_line), std::move(on_head));
    detail::RedirectChain chain(request);
    for (;;) {
        auto outcome = co_await send_once(engine, request, on_line, on_head);
        if (!outcome) co_return outcome;
        auto next = chain.next(request, *outcome);
        if (!next) co_return std::unexpected(next.error());
        if (!*next) co_return outcome;
        request = std::move(**next);
    }
}

}  // namespace

Client::Client(asio::any_io_executor executor) : engine_(detail::Engine::create(std::move(executor))) {}

asio::awaitable<std::expected<Response, HttpError>> Client::send(Request request) const {
    return run(engine_, std::move(request), {}, {});
}

asio::awaitable<std::expected<Response, HttpError>> Client::stream_lines(Request request, LineHandler on_line,
                                                                         HeadHandler on_head) const {
    if (!on_line) on_line = [](std::string_view) { return true; };
    return run(engine_, std::move(request), std::move(on_line), std::move(on_head));
}

}  // namespace quorvane::http
