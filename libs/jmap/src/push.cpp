#include "quorvane/jmap/push.hpp"

#include "quorvane/jmap/session.hpp"

#include <quorvane/json/codec.hpp>
#include <quorvane/runtime/notify.hpp>
#include <quorvane/text/utf8.hpp>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

#include <mutex>

namespace quorvane::jmap::push {

using session::protocol;

namespace {

// What the reading task and the consumer share. Notices carry nothing, so they are counted: memory
// stays bounded however far the consumer falls behind.
struct Shared {
    std::mutex mutex;
    std::size_t notices = 0;
    std::optional<ProviderError> error;  // set once; ends the stream
    bool opened = false;                 // the head passed, or the request ended
    std::optional<ProviderError> open_error;
    bool closed = false;  // the consumer dropped the stream
    rt::Notify opened_signal;
    rt::Notify items_signal;
};

class NetworkStream final : public contracts::PushStream {
  public:
    NetworkStream(std::shared_ptr<Shared> shared, std::shared_ptr<asio::cancellation_signal> cancel,
                  asio::strand<asio::any_io_executor> strand)
        : shared_(std::move(shared)), cancel_(std::move(cancel)), strand_(std::move(strand)) {}

    ~NetworkStream() override {
        {
            std::lock_guard lock(shared_->mutex);
            shared_->closed = true;
        }
        // The reading task runs on the strand; its cancellation slot is touched only there.
        asio::post(strand_, [cancel = cancel_] { cancel->emit(asio::cancellation_type::all); });
    }

    asio::awaitable<std::optional<std::expected<contracts::PushNotice, ProviderError>>> next() override {
        for (;;) {
            {
                std::lock_guard lock(shared_->mutex);
                if (shared_->notices > 0) {
                    --shared_->notices;
                    co_return contracts::PushNotice{};
                }
                if (finished_) co_return std::nullopt;
                if (shared_->error) {
                    finished_ = true;
                    co_return std::unexpected(*shared_->error);
                }
            }
            auto woken = co_await shared_->items_signal.notified();
            if (!woken) co_return std::nullopt;
        }
    }

  private:
    std::shared_ptr<Shared> shared_;
    std::shared_ptr<asio::cancellation_signal> cancel_;
    asio::strand<asio::any_io_executor> strand_;
    bool finished_ = false;
};

void finish(Shared& shared, std::optional<ProviderError> open_error,
            std::optional<ProviderError> stream_error) {
    {
        std::lock_guard lock(shared.mutex);
        if (!shared.opened) {
            shared.opened = true;
            shared.open_error = std::move(open_error);
        }
        if (!shared.error) shared.error = std::move(stream_error);
    }
    shared.opened_signal.notify_one();
    shared.items_signal.notify_one();
}

// `cancel` is held here because the request's cancellation slot lives in it until the request ends.
asio::awaitable<void> read_stream(std::shared_ptr<const transport::Connection> connection,
                                  http::Request request, std::shared_ptr<Shared> shared,
                                  std::shared_ptr<asio::cancellation_signal> cancel) {
    (void)cancel;
    auto reader = std::make_shared<StreamReader>(connection->session.account_id);
    auto on_head = [shared](const http::Response& head) {
        if (!event_stream_type(head.header("content-type"))) {
            finish(*shared, protocol("Mail push endpoint returned an unexpected content type"), std::nullopt);
            return false;
        }
        {
            std::lock_guard lock(shared->mutex);
            shared->opened = true;
        }
        shared->opened_signal.notify_one();
        return true;
    };
    // The platform client splits the body into lines as chunks arrive and bounds the unfinished one;
    // each line is fed on with its ending, which the event reader removes.
    auto on_line = [shared, reader](std::string_view line) {
        std::string with_end(line);
        with_end += '\n';
        auto items = reader->feed(with_end);
        bool go_on = true;
        {
            std::lock_guard lock(shared->mutex);
            shared->notices += items.notices;
            if (items.error && !shared->error) shared->error = std::move(items.error);
            go_on = !shared->error && !shared->closed;
        }
        if (items.notices > 0 || !go_on) shared->items_signal.notify_one();
        return go_on;
    };
    const std::string url = request.url;
    auto response =
        co_await connection->client->stream_lines(std::move(request), std::move(on_line), std::move(on_head));
    if (!response) {
        const bool too_large = response.error().kind == http::ErrorKind::too_large;
        ProviderError error = too_large ? protocol("Mail push line exceeds its size limit")
                                        : ProviderError::network("Mail push connection interrupted");
        bool opened = false;
        {
            std::lock_guard lock(shared->mutex);
            opened = shared->opened;
        }
        if (opened) {
            finish(*shared, std::nullopt, std::move(error));
        } else {
            finish(*shared, ProviderError::network("Cannot open mail push connection"), std::nullopt);
        }
        co_return;
    }
    transport::Answer answer{std::move(*response), url};
    if (auto ok = transport::check_status(answer, connection->client->clock().now()); !ok) {
        finish(*shared, ok.error(), std::nullopt);
        co_return;
    }
    finish(*shared, protocol("Mail push endpoint returned an unexpected content type"),
           ProviderError::network("Mail push connection closed"));
}

}  // namespace

asio::awaitable<std::expected<std::unique_ptr<contracts::PushStream>, ProviderError>> open(
    std::shared_ptr<const transport::Connection> connection) {
    auto target = connection->session.event_url();
    if (!target) co_return std::unexpected(target.error());
    http::Request request = connection->client->request("GET", target->href(), max_line_bytes);
    request.headers.push_back({"Accept", "text/event-stream"});
    request.total_timeout = max_duration;
    transport::authenticate(request, connection->credentials);

    auto shared = std::make_shared<Shared>();
    auto cancel = std::make_shared<asio::cancellation_signal>();
    auto executor = co_await asio::this_coro::executor;
    auto strand = asio::make_strand(executor);
    auto reading = read_stream(connection, std::move(request), shared, cancel);
    asio::co_spawn(strand, std::move(reading), asio::bind_cancellation_slot(cancel->slot(), asio::detached));

    for (;;) {
        {
            std::lock_guard lock(shared->mutex);
            if (shared->opened) {
                if (shared->open_error) co_return std::unexpected(*shared->open_error);
                break;
            }
        }
        auto woken = co_await shared->opened_signal.notified();
        if (!woken) co_return std::unexpected(ProviderError::network("Cannot open mail push connection"));
    }
    co_return std::make_unique<NetworkStream>(shared, cancel, strand);
}

}  // namespace quorvane::jmap::push
