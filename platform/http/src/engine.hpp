#pragma once
// The libcurl multi handle behind a Client and the asio glue that drives it. curl asks, through its
// socket callback, which of its sockets to watch for reading or writing, and through its timer callback
// when to call it back; the engine watches those sockets with the io_context's reactor and runs the
// timer on an asio timer. Every call into curl happens on one strand.
// Internal to platform/http.

#include "exchange.hpp"

#include <asio/any_io_executor.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>

#include <curl/curl.h>

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>

namespace quorvane::http::detail {

class Engine : public std::enable_shared_from_this<Engine> {
  public:
    using Outcome = std::expected<Response, HttpError>;
    // Completes one request; called once, from the engine's strand.
    using Resume = std::move_only_function<void(Outcome)>;

    [[nodiscard]] static std::shared_ptr<Engine> create(asio::any_io_executor executor);
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;
    ~Engine();

    [[nodiscard]] std::uint64_t next_id() { return next_id_.fetch_add(1, std::memory_order_relaxed); }

    // Both may be called from any thread; they queue onto the strand in call order, so a cancel()
    // issued after start() always finds the request (or finds it already finished).
    void start(std::uint64_t id, Request request, LineHandler on_line, HeadHandler on_head, Resume resume);
    void cancel(std::uint64_t id);

  private:
    // Lets go of unfinished transfers when the engine's execution context shuts down (engine.cpp).
    class Registry;

    struct Transfer {
        Transfer(std::uint64_t id, Request request, LineHandler on_line, HeadHandler on_head, Resume resume)
            : id(id),
              exchange(std::move(request), std::move(on_line), std::move(on_head)),
              resume(std::move(resume)) {}
        std::uint64_t id;
        Exchange exchange;
        EasyHandle easy;
        Resume resume;
    };

    // One socket curl asked us to watch. asio's reactor is edge-triggered, while curl's socket interface
    // expects level-triggered readiness: curl may stop reading a socket that still holds data (it reads
    // a bounded amount per call), and no new edge comes if nothing more arrives. So each wait is queued
    // first and the socket then looked at once without blocking (ready_now in engine.cpp); a socket
    // that is already ready is handed back to curl at once.
    struct Watch {
        explicit Watch(const asio::any_io_executor& executor) : descriptor(executor) {}
        Watch(const Watch&) = delete;
        Watch& operator=(const Watch&) = delete;
        ~Watch();
        asio::posix::stream_descriptor descriptor;  // never owns the socket: curl opens and closes it
        int wanted = 0;                             // CURL_POLL_IN / CURL_POLL_OUT bits
        bool active = true;                         // false once curl has said CURL_POLL_REMOVE
        bool waiting[2] = {false, false};           // an async_wait is queued (read, write)
        bool kicked[2] = {false, false};            // an immediate hand-back is queued (read, write)
    };

    explicit Engine(asio::any_io_executor executor);

    static int on_socket(CURL* easy, curl_socket_t socket, int what, void* self, void* socket_data);
    static int on_timer(CURLM* multi, long timeout_ms, void* self);

    void begin(std::uint64_t id, Request request, LineHandler on_line, HeadHandler on_head, Resume resume);
    void abort(std::uint64_t id);
    void abandon();
    void watch(curl_socket_t socket, int what);
    void forget(curl_socket_t socket);
    void arm(const std::shared_ptr<Watch>& w, curl_socket_t socket, int direction);
    void ready(const std::shared_ptr<Watch>& w, curl_socket_t socket, int direction);
    void act(curl_socket_t socket, int events);
    void collect_finished();

    asio::strand<asio::any_io_executor> strand_;
    asio::steady_timer timer_;
    CURLM* multi_ = nullptr;
    std::map<curl_socket_t, std::shared_ptr<Watch>> watches_;
    std::map<std::uint64_t, std::unique_ptr<Transfer>> transfers_;
    std::atomic<std::uint64_t> next_id_{1};
};

}  // namespace quorvane::http::detail
