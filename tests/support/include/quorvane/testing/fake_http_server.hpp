#pragma once
// An HTTP/1.1 server in the test process, on loopback with a port the system chooses, plain or over TLS
// with a certificate of the test CA. Tests script it by route (method and path): status, headers, body,
// a delay before answering, chunked and streamed bodies, connections dropped without an answer, raw
// bytes for malformed answers. It keeps connections alive between requests and logs every request.
// It runs on its own thread, independent of the runtime under test.

#include <quorvane/testing/test_ca.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::testing {

struct FakeHeader {
    std::string name;
    std::string value;
    friend bool operator==(const FakeHeader&, const FakeHeader&) = default;
};

// A request as the server received it.
struct ReceivedRequest {
    std::string method;
    std::string target;  // as sent: path and query
    std::vector<FakeHeader> headers;
    std::string body;
    std::size_t connection = 0;  // 1 for the first connection accepted, 2 for the next, ...

    // The first header named `name` (ASCII case-insensitive).
    [[nodiscard]] std::optional<std::string> header(std::string_view name) const;
};

struct FakeReply {
    enum class Framing {
        length,       // Content-Length
        chunked,      // Transfer-Encoding: chunked, one chunk per fragment
        until_close,  // no length: the body ends when the server closes the connection
    };

    int status = 200;
    std::vector<FakeHeader> headers;
    std::string body;
    Framing framing = Framing::length;
    // Fragments sent after `body`, each written on its own after `fragment_delay` (streamed answers). With
    // Framing::length the Content-Length covers body and fragments.
    std::vector<std::string> fragments;
    std::chrono::milliseconds fragment_delay{0};
    std::chrono::milliseconds delay{0};  // before anything is sent
    bool hold = false;   // after the last fragment, keep the answer open (unfinished) until the server stops
    bool drop = false;   // close the connection without answering
    bool close = false;  // answer with "Connection: close" and close afterwards
    std::string raw;  // when not empty: these bytes are sent instead of an answer, then the connection closes
};

class FakeHttpServer {
  public:
    using Handler = std::function<FakeReply(const ReceivedRequest&)>;

    // Plain HTTP on 127.0.0.1.
    [[nodiscard]] static std::unique_ptr<FakeHttpServer> start_plain();
    // HTTPS on 127.0.0.1 with `certificate` (e.g. TestCa::instance().issue({"localhost"}, {"127.0.0.1"})),
    // on `port`: 0 lets the system choose, which every test outside a network namespace of its own must.
    [[nodiscard]] static std::unique_ptr<FakeHttpServer> start_tls(TestCertificate certificate,
                                                                   std::uint16_t port = 0);

    FakeHttpServer(const FakeHttpServer&) = delete;
    FakeHttpServer& operator=(const FakeHttpServer&) = delete;
    // Stops the server: open connections are closed, held and delayed answers abandoned.
    ~FakeHttpServer();

    [[nodiscard]] std::uint16_t port() const;
    // "http://127.0.0.1:<port>" or "https://localhost:<port>".
    [[nodiscard]] std::string base_url() const;

    // Answers every request for `method` and `path` (the target without its query) with `reply`, or
    // with what `handler` returns (called on the server's thread). Unrouted requests get 404.
    void route(std::string method, std::string path, FakeReply reply);
    void route(std::string method, std::string path, Handler handler);

    // Answers every request that no route names (any method, any path) with `handler`.
    void fallback(Handler handler);

    [[nodiscard]] std::vector<ReceivedRequest> requests() const;
    [[nodiscard]] std::size_t connections() const;

    // Waits until at least `count` requests have arrived; false if that did not happen within a
    // generous safety bound (a hung test fails instead of hanging CI).
    [[nodiscard]] bool wait_for_requests(std::size_t count) const;

    struct State;

  private:
    explicit FakeHttpServer(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace quorvane::testing
