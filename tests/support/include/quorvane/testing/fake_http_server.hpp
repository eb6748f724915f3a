#pragma once
// An HTTP/1.1 server in the test process, on loopback with a port the system chooses, plain or over TLS
// with a certificate of the test CA. Tests script it by route (method and path): status, headers, body,
// a delay before answering, chunked and streamed bodies, connections dropped or reset without an
// answer, raw bytes for malformed answers. It keeps connections alive between requests and logs every
// request. It runs on its own thread, independent of the runtime under test.
//
// Beside the routes, two facilities every scripted server needs, by scope of paths: the sign-in a
// request must carry (Basic or Bearer credentials, checked before the route), and queued faults that
// take the place of the next answers (a status with Retry-After, a reset, a delay, ...). A scripted
// service (JMAP, and the like) is then only its routes on this one server.

#include <quorvane/testing/test_ca.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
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

// A gate the test opens: answers that wait for it send nothing until then, however long the client
// has waited, so that what the client does meanwhile depends on no time.
class FakeGate {
  public:
    void open() { open_.store(true); }
    [[nodiscard]] bool is_open() const { return open_.load(); }

  private:
    std::atomic<bool> open_{false};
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
    // End the connection with a TCP reset (RST) instead of an orderly close: without answering, or
    // right after `raw` (a head and part of a body, say) has been sent.
    bool reset = false;
    // When set: after `delay`, nothing is sent until the gate is open.
    std::shared_ptr<const FakeGate> gate;
};

// A scripted failure for one request: a whole answer in place of the server's own (a status with its
// headers, a dropped or reset connection, raw bytes, with its own delay), or, without `reply`, only a
// delay before the server's own answer.
struct FakeFault {
    std::optional<FakeReply> reply;
    std::chrono::milliseconds delay{0};
};

// What a request must carry in its Authorization header: Basic with `basic`'s user and password
// (RFC 7617) or Bearer with `bearer` (RFC 6750), either when both are set, nothing when neither is.
// Any other request is answered with `refusal`.
struct FakeSignIn {
    std::optional<std::pair<std::string, std::string>> basic;
    std::optional<std::string> bearer;
    FakeReply refusal{.status = 401};

    [[nodiscard]] bool accepts(const ReceivedRequest& request) const;
};

// Where a scripted server listens, and the DNS names its certificate carries besides "localhost" (the
// published host names, for a client that a namespace's resolver sends here). Port 0 lets the system
// choose, which every test outside a network namespace of its own must; another loopback address than
// 127.0.0.1 lets several servers of one namespace take the same standard port.
struct FakeListen {
    std::vector<std::string> names;
    std::uint16_t port = 0;
    std::string address = "127.0.0.1";
};

class FakeHttpServer {
  public:
    using Handler = std::function<FakeReply(const ReceivedRequest&)>;

    // Plain HTTP on 127.0.0.1.
    [[nodiscard]] static std::unique_ptr<FakeHttpServer> start_plain();
    // HTTPS on 127.0.0.1 with `certificate` (e.g. TestCa::instance().issue({"localhost"}, {"127.0.0.1"})),
    // on `port`: 0 lets the system choose, which every test outside a network namespace of its own must.
    [[nodiscard]] static std::unique_ptr<FakeHttpServer> start_tls(TestCertificate certificate,
                                                                   std::uint16_t port = 0,
                                                                   const std::string& address = "127.0.0.1");
    // HTTPS as `listen` says, with a test-CA certificate for "localhost", its names, 127.0.0.1 and its
    // address.
    [[nodiscard]] static std::unique_ptr<FakeHttpServer> start_tls(const FakeListen& listen);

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

    // Sign-in and faults apply to a scope of paths (targets without their query): one path
    // ("/jmap/api"), a prefix ending in '*' ("/dav/*"), or "*" for every path. Where several scopes
    // name a path, the path itself comes first, then the longest prefix.
    //
    // Requests for `scope` must sign in as `sign_in` says; checked after faults, before the route.
    void require(FakeSignIn sign_in, std::string scope = "*");
    // Sets the Basic or Bearer credentials `scope` accepts, keeping what else it accepts; a scope
    // without a requirement gets one with a plain 401 refusal.
    void require_basic(std::string user, std::string password, std::string scope = "*");
    void require_bearer(std::string token, std::string scope = "*");
    // Requests for `scope` need no sign-in, whatever a wider scope requires (a token endpoint beside
    // an API, say).
    void allow_anonymous(std::string scope);
    // The requirement set for exactly `scope`, if any.
    [[nodiscard]] std::optional<FakeSignIn> sign_in(std::string_view scope = "*") const;

    // Queues `fault` for `scope`: each request takes the first fault queued for its scope, whatever
    // its method, before the sign-in check.
    void queue_fault(std::string scope, FakeFault fault);
    void clear_faults();

    [[nodiscard]] std::vector<ReceivedRequest> requests() const;
    [[nodiscard]] std::size_t connections() const;
    // How many requests arrived, without copying the log.
    [[nodiscard]] std::size_t request_count() const;

    // Waits until at least `count` requests have arrived; false if that did not happen within a
    // generous safety bound (a hung test fails instead of hanging CI).
    [[nodiscard]] bool wait_for_requests(std::size_t count) const;

    struct State;

  private:
    explicit FakeHttpServer(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

// Answers every request that no route names with `script->answer(request)` under `mutex`: how a
// scripted server (a script of plain values with its behaviour) sits on this harness.
template <class Script>
void answer_with(FakeHttpServer& server, std::shared_ptr<std::mutex> mutex, std::shared_ptr<Script> script) {
    server.fallback([mutex = std::move(mutex), script = std::move(script)](const ReceivedRequest& request) {
        std::lock_guard lock(*mutex);
        return script->answer(request);
    });
}

}  // namespace quorvane::testing
