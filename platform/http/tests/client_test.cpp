// The asynchronous client against the in-process fake HTTP(S) server on loopback.
#include "quorvane/http/client.hpp"

#include <quorvane/runtime/runtime.hpp>
#include <quorvane/runtime/timeout.hpp>
#include <quorvane/testing/fake_http_server.hpp>
#include <quorvane/testing/temp_dir.hpp>
#include <quorvane/testing/test_ca.hpp>
#include <quorvane/tls/trust_anchors.hpp>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorvane::http {
namespace {

using testing::FakeHttpServer;
using testing::FakeReply;
using testing::TestCa;
using namespace std::chrono_literals;

// Exercises the asynchronous HTTP client over real loopback sockets and checks both sides of the
// exchange: the response or error the caller gets, and the requests and connections the fake
// server recorded. A test starts a server, gives it its routes, builds a Request and hands it to a
// helper that blocks the test thread until the client's coroutine has finished on the fixture's
// runtime. Requests sent through the fixture's client share its connection pool, so a test that
// depends on a fresh connection builds a client of its own. The server's log and connection count
// grow over a whole test, which is why loops compare differences or running totals. Small RAII
// helpers stage a connect that is never answered and a proxy environment.
class HttpClient : public ::testing::Test {
  protected:
    // Waits on the calling thread for the coroutine's result, so it belongs in a test body and not
    // in a handler that runs on the runtime itself.
    std::expected<Response, HttpError> send(Request request) {
        return runtime_.block_on(client_.send(std::move(request)));
    }

    // Collects the lines of a streamed answer into `lines`. Without `stop_at` it reads until the
    // answer ends or fails; with it, reading stops at the first line equal to it. Lines delivered
    // before a failure stay in `lines`, so a test can check both them and the error.
    std::expected<Response, HttpError> stream(Request request, std::vector<std::string>& lines,
                                              std::optional<std::string> stop_at = std::nullopt) {
        // Runs on the client's strand; the test thread reads `lines` only after the request has ended.
        LineHandler on_line = [&lines, stop_at](std::string_view line) {
            // Stored before the comparison below, so the stop line itself is the last entry. The
            // view is copied into a string of its own because it is only lent for the call.
            lines.emplace_back(line);
            // Returning false tells the client to end the stream, which counts as success and not
            // as an error.
            return !stop_at || line != *stop_at;
        };
        // Blocking here keeps the caller's `lines`, captured by reference, alive for as long as
        // the handler can be called.
        return runtime_.block_on(client_.stream_lines(std::move(request), std::move(on_line)));
    }

    // Everything but method and URL keeps the defaults of Request; tests then set just the fields
    // they are about.
    static Request get(std::string url) { return Request{.method = "GET", .url = std::move(url)}; }

    // Declared before the client, which is built from its executor and, members being destroyed in
    // reverse order, goes away first.
    rt::Runtime runtime_{2, 1};
    Client client_{runtime_.executor()};
};

// A loopback port with nothing listening on it.
std::uint16_t closed_port() {
    // Binding makes the kernel choose a port that is free at that moment; as `listen` is never
    // called and the socket is closed again, a connect to it is refused at once instead of
    // hanging.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // Value-initialised, so the port is 0, which asks the kernel to pick one.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    // Both input and output of getsockname: the size of the buffer going in, the size of the
    // address coming out.
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    // The kernel stores the port in network byte order, while the URLs built from it need the
    // host's.
    return ntohs(address.sin_port);
}

// A listening socket that never accepts, its backlog filled by connections of its own, so that the
// kernel leaves further connection attempts unanswered: a connect that can only time out.
class Unanswered {
  public:
    // Order matters: the socket has to be listening before the fillers connect, and its port has
    // to be read back before they know where to go.
    Unanswered() {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        // The port stays 0 until getsockname below writes the assigned one into this same
        // structure, which the fillers then use as their destination.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(listener_, 0);
        // Read back after the bind, since only then does the socket have a port.
        socklen_t length = sizeof address;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        // With a backlog of 0 the kernel queues very few connections, so eight attempts are more
        // than it takes to fill the queue.
        for (int i = 0; i < 8; ++i) {
            // Made non-blocking before it connects: once the queue is full a blocking connect
            // would hang this constructor just as it is meant to hang the client under test.
            const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
            ::fcntl(fd, F_SETFL, O_NONBLOCK);
            ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
            // Kept open although never used again, because closing a filler could give up the
            // place it occupies.
            fillers_.push_back(fd);
        }
    }
    // The object has to outlive the requests aimed at its port; once the listener is closed, a
    // connect is refused rather than left waiting.
    ~Unanswered() {
        for (int fd : fillers_)
            ::close(fd);
        ::close(listener_);
    }
    [[nodiscard]] std::uint16_t port() const { return port_; }

  private:
    int listener_ = -1;
    std::uint16_t port_ = 0;
    // Descriptors owned by this object, among them connects that are still pending.
    std::vector<int> fillers_;
};

// Sets proxy variables for the duration of a test and restores them after.
class ProxyEnvironment {
  public:
    // Overwrites each variable after saving it, so `saved_` ends up with one entry per name, in
    // the order of `names_`.
    explicit ProxyEnvironment(const std::string& proxy) {
        for (const char* name : names_) {
            // Points into the environment, so the value is copied on the next line, before setenv
            // can replace it.
            const char* old = std::getenv(name);
            saved_.emplace_back(old ? std::optional<std::string>(old) : std::nullopt);
            ::setenv(name, proxy.c_str(), 1);
        }
    }
    // Restores by index. A variable that was absent is removed rather than set to an empty string,
    // since the two are different states for whoever reads the environment.
    ~ProxyEnvironment() {
        for (std::size_t i = 0; i < std::size(names_); ++i) {
            if (saved_[i]) {
                ::setenv(names_[i], saved_[i]->c_str(), 1);
            } else {
                ::unsetenv(names_[i]);
            }
        }
    }

  private:
    // Both spellings are covered, since programs differ in which of them they read; curl, for one,
    // takes `http_proxy` in lower case only.
    static constexpr const char* names_[] = {"http_proxy",  "HTTP_PROXY", "https_proxy",
                                             "HTTPS_PROXY", "ALL_PROXY",  "all_proxy"};
    // Entry i belongs to `names_[i]`; nullopt means that the variable did not exist.
    std::vector<std::optional<std::string>> saved_;
};

// Works on its own copy and leaves the order of the rest alone. The comparison is case-sensitive,
// so it removes only the exact spelling the fake server uses for the length it adds itself.
std::vector<Header> without_length(std::vector<Header> headers) {
    std::erase_if(headers, [](const Header& h) { return h.name == "Content-Length"; });
    return headers;
}

// Headers are compared as a list, not as a map: two cookies whose names differ only in case must
// both survive, with their spelling and their position between other headers.
TEST_F(HttpClient, ReturnsStatusAndEveryHeaderInOrder) {
    auto server = FakeHttpServer::start_plain();
    server->route("GET", "/headers",
                  FakeReply{.status = 207,
                            .headers = {{"Set-Cookie", "a=1"}, {"X-Folded", "one"}, {"set-cookie", "b=2"}},
                            .body = "multi"});
    // The query is not part of the registered route; the server matches the path alone.
    auto response = send(get(server->base_url() + "/headers?x=1"));
    ASSERT_TRUE(response.has_value()) << response.error().detail;
    EXPECT_EQ(response->status, 207);
    EXPECT_EQ(response->body, "multi");
    EXPECT_EQ(without_length(response->headers),
              (std::vector<Header>{{"Set-Cookie", "a=1"}, {"X-Folded", "one"}, {"set-cookie", "b=2"}}));
    // Lookup ignores case and yields the first match, so of the two cookies `a=1` is returned and
    // not `b=2`.
    EXPECT_EQ(response->header("SET-COOKIE"), "a=1");
    // Five for the five bytes of `multi`.
    EXPECT_EQ(response->header("content-length"), "5");
    // An absent header is nullopt, which keeps it apart from one that is present with an empty
    // value.
    EXPECT_EQ(response->header("X-Absent"), std::nullopt);
}

// Runs eight method and body pairs twice, sixteen requests in all, and compares what the server
// received with what was asked for.
TEST_F(HttpClient, SendsMethodBodyAndHeadersAsGiven) {
    auto server = FakeHttpServer::start_plain();
    const struct {
        const char* method;
        std::string body;
        // Nullopt means that no such header may arrive at all. An empty body still announces a
        // length of 0 for POST and PUT, but nothing for GET, HEAD and DELETE; `{"a":1}` counts 7
        // bytes and `<propfind/>` 11.
        std::optional<std::string> content_length;  // as received
    } cases[] = {
        {"GET", "", std::nullopt},
        {"HEAD", "", std::nullopt},
        {"DELETE", "", std::nullopt},
        {"POST", "{\"a\":1}", "7"},
        {"POST", "", "0"},
        {"PUT", "", "0"},
        {"PATCH", "x", "1"},
        {"PROPFIND", "<propfind/>", "11"},
    };
    for (const auto& c : cases)
        server->route(c.method, "/m", FakeReply{.status = 200});
    // Counts requests over both rounds, because the server's log is never emptied.
    std::size_t seen = 0;
    // Once with the body the request owns, once with one it shares.
    for (const bool shared : {false, true})
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.method) + " with body '" + c.body + "'" + (shared ? ", shared" : ""));
            Request request{.method = c.method, .url = server->base_url() + "/m?q=%20", .body = c.body};
            if (shared) {
                // The expected body stays in `c.body`; only the request's copy is moved into the
                // shared string.
                request.shared_body = std::make_shared<const std::string>(std::move(request.body));
                // A moved-from string has unspecified content, and the request should carry its
                // body in one place only.
                request.body.clear();
            }
            request.headers = {{"X-Token", "t0k"}, {"X-Empty", ""}};
            auto response = send(request);
            ASSERT_TRUE(response.has_value()) << response.error().detail;
            EXPECT_EQ(response->status, 200);
            const auto log = server->requests();
            // Exactly one more entry per send: a request that was sent twice or never arrived
            // would both show here. It is an ASSERT because `back()` below needs an entry.
            ASSERT_EQ(log.size(), ++seen);
            const auto& received = log.back();
            EXPECT_EQ(received.method, c.method);
            // The escaped query has to arrive byte for byte, neither decoded nor escaped a second
            // time.
            EXPECT_EQ(received.target, "/m?q=%20");
            EXPECT_EQ(received.body, c.body);
            EXPECT_EQ(received.header("Content-Length"), c.content_length);
            EXPECT_EQ(received.header("X-Token"), "t0k");
            // A header with an empty value must still be sent. libcurl drops a header written as a
            // name and a colon with nothing behind it, so this case needs separate handling in the
            // client.
            EXPECT_EQ(received.header("X-Empty"), "");
            // curl's own additions that would change what servers see are suppressed.
            EXPECT_EQ(received.header("Content-Type"), std::nullopt);
            EXPECT_EQ(received.header("Expect"), std::nullopt);
        }
}

TEST_F(HttpClient, KeepsTheConnectionForTheNextRequest) {
    auto server = FakeHttpServer::start_plain();
    server->route("GET", "/a", FakeReply{.body = "1"});
    for (int i = 0; i < 3; ++i) {
        auto response = send(get(server->base_url() + "/a"));
        ASSERT_TRUE(response.has_value()) << response.error().detail;
    }
    // Three requests one after the other over a single connection; a count of 3 would mean that it
    // was closed or left unused each time.
    EXPECT_EQ(server->connections(), 1u);
}

// The limit has to hold whether the size is announced up front, split over chunks or known only
// when the connection closes.
TEST_F(HttpClient, BoundsTheBodyWhateverItsFraming) {
    auto server = FakeHttpServer::start_plain();
    const struct {
        const char* name;
        FakeReply::Framing framing;
        // Sent ahead of `fragments`, so the size that counts is the sum: 6 + 4 + 1 = 11 bytes in
        // `chunked_over_bound`, 10 + 3 = 13 in `until_close_over_bound`.
        std::string body;
        std::vector<std::string> fragments;
        bool fits;
    } cases[] = {
        {"length_at_bound", FakeReply::Framing::length, "0123456789", {}, true},
        {"length_over_bound", FakeReply::Framing::length, "0123456789a", {}, false},
        {"chunked_at_bound", FakeReply::Framing::chunked, "01234", {"56789"}, true},
        {"chunked_over_bound", FakeReply::Framing::chunked, "012345", {"6789", "a"}, false},
        {"until_close_at_bound", FakeReply::Framing::until_close, "0123456789", {}, true},
        {"until_close_over_bound", FakeReply::Framing::until_close, "0123456789", {"abc"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = std::string("/") + c.name;
        server->route("GET", path, FakeReply{.body = c.body, .framing = c.framing, .fragments = c.fragments});
        Request request = get(server->base_url() + path);
        // The limit is inclusive: ten bytes are accepted, eleven refused.
        request.max_response_bytes = 10;
        auto response = send(request);
        if (c.fits) {
            ASSERT_TRUE(response.has_value()) << response.error().detail;
            EXPECT_EQ(response->body.size(), 10u);
        } else {
            ASSERT_FALSE(response.has_value());
            EXPECT_EQ(response.error().kind, ErrorKind::too_large);
            // The error carries the limit that was in force, from which the message below is
            // built.
            EXPECT_EQ(response.error().limit, 10u);
            EXPECT_EQ(response.error().message(),
                      "The server's response is larger than the limit of 10 bytes.");
        }
    }
}

// An error answer is read only as far as its caller reads it: its status stands whatever its body's
// size or fate, the part beyond is dropped (a short rest read, so the connection serves again; a long
// one not waited for), and a 2xx body keeps its bound.
TEST_F(HttpClient, ErrorBodiesKeepOnlyTheirPart) {
    auto server = FakeHttpServer::start_plain();
    // Nine mebibytes, far too much to be worth reading just to keep a connection, so here the
    // client is expected to give the connection up.
    const std::string large(9 * 1024 * 1024, 'x');
    const struct {
        const char* name;
        FakeReply reply;
        int status;
        std::string body;
        bool cut;
        // Whether the request that follows may travel over the same connection. That needs the old
        // answer to have been read to its end, which is so for the 2000-byte and the 7-byte body
        // but not for the large or the broken one.
        bool connection_kept;
    } cases[] = {
        {"large_body_dropped", FakeReply{.status = 404, .body = large}, 404, "", true, false},
        {"large_body_unframed",
         FakeReply{.status = 404, .body = large, .framing = FakeReply::Framing::until_close}, 404, "", true,
         false},
        {"start_kept_short_rest_read", FakeReply{.status = 400, .body = std::string(2000, 'e')}, 400,
         std::string(16, 'e'), true, true},
        {"whole_body_within_the_part", FakeReply{.status = 403, .body = "refused"}, 403, "refused", false,
         true},
        {"body_broken_off", FakeReply{.raw = "HTTP/1.1 500 Oops\r\nContent-Length: 10\r\n\r\nabc"}, 500,
         "abc", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = std::string("/") + c.name;
        server->route("GET", path, c.reply);
        server->route("GET", "/next", FakeReply{.body = "next"});
        Request request = get(server->base_url() + path);
        // Below the 2000 bytes of the 400 answer, which nevertheless must not fail as too large:
        // for an error status the callback's number decides, not this one.
        request.max_response_bytes = 1024;
        // Asked with the status, so the part kept can differ by status. 404 keeps nothing; the
        // others keep up to 16 bytes, which cuts the 2000-byte body to sixteen `e` but leaves the
        // seven bytes of `refused` whole and uncut.
        request.error_body_bytes = [](int status) -> std::uint64_t { return status == 404 ? 0 : 16; };
        auto response = send(request);
        ASSERT_TRUE(response.has_value()) << response.error().detail;
        EXPECT_EQ(response->status, c.status);
        EXPECT_EQ(response->body, c.body);
        // Tells a shortened body from a complete one, also where the server broke off: `abc` is
        // only 3 of the 10 bytes announced, so it counts as cut.
        EXPECT_EQ(response->body_cut, c.cut);
        // Taken after the error answer, so it already includes the connection that answer came
        // over.
        const auto before = server->connections();
        ASSERT_TRUE(send(get(server->base_url() + "/next")).has_value());
        // A difference of 0 means that the follow-up request reused a connection, 1 that it had to
        // open a new one.
        EXPECT_EQ(server->connections() - before, c.connection_kept ? 0u : 1u);
    }

    // The bound of a 2xx body is not the error body's.
    server->route("GET", "/ok", FakeReply{.body = std::string(2000, 'o')});
    Request ok = get(server->base_url() + "/ok");
    ok.max_response_bytes = 1024;
    // Generous enough for the 2000-byte body, so a refusal can only come from the 1024 set just
    // above.
    ok.error_body_bytes = [](int) -> std::uint64_t { return 1 << 20; };
    auto refused = send(ok);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, ErrorKind::too_large);
}

// A failure that cuts a body short names the status of the answer it cut; one before any answer
// names none.
TEST_F(HttpClient, AFailureTellsWhetherAnAnswerHadBegun) {
    auto server = FakeHttpServer::start_plain();
    server->route("GET", "/cut", FakeReply{.raw = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc"});
    server->route("GET", "/none", FakeReply{.drop = true});
    auto cut = send(get(server->base_url() + "/cut"));
    ASSERT_FALSE(cut.has_value());
    EXPECT_EQ(cut.error().kind, ErrorKind::transfer);
    // The head had arrived in full before the body broke off after 3 of 10 bytes, so the status is
    // known even though the request failed.
    EXPECT_EQ(cut.error().status, 200);
    auto none = send(get(server->base_url() + "/none"));
    ASSERT_FALSE(none.has_value());
    // Zero stands for no answer at all, which no real HTTP status can be mistaken for.
    EXPECT_EQ(none.error().status, 0);
}

TEST_F(HttpClient, LargeBodiesArriveWhole) {
    // Far more than one read of curl's buffer: the client must come back for what is still waiting on
    // the socket, also when nothing more arrives after it.
    const TestCa& ca = TestCa::instance();
    auto plain = FakeHttpServer::start_plain();
    auto secure = FakeHttpServer::start_tls(ca.issue({"localhost"}, {"127.0.0.1"}));
    // Eight mebibytes, so that a client which stops reading after one buffer would be left with a
    // small part.
    std::string big(8 * 1024 * 1024, 'x');
    // Marks each 4096-byte block with a letter that changes from block to block, so that lost,
    // repeated or swapped pieces alter the content and not just the length. The letters repeat
    // after 26 blocks.
    for (std::size_t i = 0; i < big.size(); i += 4096)
        big[i] = static_cast<char>('a' + (i / 4096) % 26);
    std::vector<std::string> fragments;
    // Splits the same content into 32 pieces of 256 KiB, so both framings are checked against one
    // expected body.
    for (std::size_t i = 0; i < big.size(); i += 256 * 1024)
        fragments.push_back(big.substr(i, 256 * 1024));
    for (auto* server : {plain.get(), secure.get()}) {
        server->route("GET", "/length", FakeReply{.body = big});
        server->route("GET", "/chunked",
                      FakeReply{.framing = FakeReply::Framing::chunked, .fragments = fragments});
        for (const char* path : {"/length", "/chunked"}) {
            SCOPED_TRACE(server->base_url() + path);
            Request request = get(server->base_url() + path);
            // Set for the plain server too, where no certificate is involved, so that one loop can
            // serve both.
            request.trust_anchors = tls::TrustAnchors::only(ca.certificate_pem());
            auto response = send(request);
            ASSERT_TRUE(response.has_value()) << response.error().detail;
            // Compared as a boolean, because EXPECT_EQ would print both eight-mebibyte strings on
            // a mismatch.
            EXPECT_TRUE(response->body == big);
        }
    }
}

// The first case sets `follow_redirects` to the value that is also the default, so a 302 comes
// back as an ordinary answer with its own body.
TEST_F(HttpClient, FollowsRedirectsOnlyWhenAsked) {
    auto server = FakeHttpServer::start_plain();
    server->route("GET", "/old",
                  FakeReply{.status = 302, .headers = {{"Location", "/new"}}, .body = "moved"});
    server->route("GET", "/new", FakeReply{.body = "target"});
    const struct {
        const char* name;
        bool follow;
        int status;
        std::string body;
        // How many requests the server sees for this case: the redirect and its target count
        // separately.
        std::size_t requests;
    } cases[] = {
        {"not_followed_by_default", false, 302, "moved", 1},
        {"followed_when_asked", true, 200, "target", 2},
    };
    std::size_t before = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Request request = get(server->base_url() + "/old");
        request.follow_redirects = c.follow;
        auto response = send(request);
        ASSERT_TRUE(response.has_value()) << response.error().detail;
        EXPECT_EQ(response->status, c.status);
        // The body of the redirect, `moved`, must not be left in front of `target` when the
        // redirect is followed.
        EXPECT_EQ(response->body, c.body);
        // Only the final answer's headers are kept.
        EXPECT_EQ(response->header("Location").has_value(), c.status == 302);
        const auto log = server->requests();
        // The log covers both cases, so the number of entries before this one is subtracted.
        EXPECT_EQ(log.size() - before, c.requests);
        before = log.size();
    }
}

TEST_F(HttpClient, RedirectLoopIsMalformed) {
    auto server = FakeHttpServer::start_plain();
    // Redirects to itself, so only the client's own limit can end the chain.
    server->route("GET", "/loop", FakeReply{.status = 302, .headers = {{"Location", "/loop"}}});
    Request request = get(server->base_url() + "/loop");
    request.follow_redirects = true;
    auto response = send(request);
    ASSERT_FALSE(response.has_value());
    EXPECT_EQ(response.error().kind, ErrorKind::malformed);
    EXPECT_EQ(server->requests().size(), 11u);  // the first request and ten redirects
}

// Two origins on one fake HTTPS server: localhost and other.test (pointed at loopback), so a hop
// between them is a hop to another origin with a certificate valid for both.
TEST_F(HttpClient, RedirectsToAnotherOriginCarryOnlyHarmlessHeaders) {
    // Only names, no IP address, so the certificate check depends on the host in the URL and not
    // on the loopback address behind it.
    auto server = FakeHttpServer::start_tls(TestCa::instance().issue({"localhost", "other.test"}, {}));
    const std::string here = server->base_url();
    // Same port, different host. That is enough to make it another origin, since an origin is
    // scheme, host and port together.
    const std::string other = "https://other.test:" + std::to_string(server->port());
    const auto moved = [](int status, std::string location) {
        return FakeReply{.status = status, .headers = {{"Location", std::move(location)}}};
    };
    server->route("GET", "/same", moved(302, "/landed"));
    server->route("GET", "/away", moved(302, other + "/landed"));
    // Leaves the first origin and returns to it through `/back`. The dropped headers must not
    // reappear there, although the final request goes to the host they were first meant for.
    server->route("GET", "/away-and-back", moved(302, other + "/back"));
    server->route("GET", "/back", moved(302, here + "/landed"));
    // 307 asks for the same method and body again, while the 303 below turns the request into a
    // GET without one.
    server->route("POST", "/repeat", moved(307, other + "/landed"));
    server->route("POST", "/see-other", moved(303, other + "/landed"));
    server->route("GET", "/landed", FakeReply{.body = "landed"});
    server->route("POST", "/landed", FakeReply{.body = "landed"});

    // Every header the requests below set. What a case does not list under `kept` must be missing
    // from the final request.
    const std::vector<std::string> everything = {"Authorization",   "Cookie",     "X-Api-Key",   "Accept",
                                                 "Accept-Language", "User-Agent", "Content-Type"};
    const std::vector<std::string> harmless = {"Accept", "Accept-Language", "User-Agent"};
    std::vector<std::string> harmless_and_type = harmless;
    // The type travels with the body it describes: it is harmless only where the body is sent
    // along too.
    harmless_and_type.push_back("Content-Type");
    const struct {
        const char* name;
        std::string method;
        std::string path;
        std::string want_method;
        std::string want_body;
        // The headers that must still be there on the last hop, out of `everything`.
        std::vector<std::string> kept;
        bool shared = false;  // the body in `shared_body`
    } cases[] = {
        {"same_origin_keeps_every_header", "GET", "/same", "GET", "", everything},
        {"other_origin_keeps_only_harmless_ones", "GET", "/away", "GET", "", harmless},
        {"back_on_the_first_origin_they_stay_dropped", "GET", "/away-and-back", "GET", "", harmless},
        {"307_keeps_method_body_and_its_type", "POST", "/repeat", "POST", "{\"a\":1}", harmless_and_type},
        {"303_drops_the_body_and_its_type", "POST", "/see-other", "GET", "", harmless},
        {"307_keeps_a_shared_body_and_its_type", "POST", "/repeat", "POST", "{\"a\":1}", harmless_and_type,
         true},
        {"303_drops_a_shared_body_and_its_type", "POST", "/see-other", "GET", "", harmless, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Carries the same seven headers in every case. The override sends other.test to loopback
        // on the same port, so the name needs no resolver while the client still treats it as a
        // different host.
        Request request{.method = c.method,
                        .url = here + c.path,
                        .headers = {{"Authorization", "Bearer s3cret"},
                                    {"Cookie", "session=s3cret"},
                                    {"X-Api-Key", "s3cret"},
                                    {"Accept", "application/json"},
                                    {"Accept-Language", "de"},
                                    {"User-Agent", "quorvane-test"},
                                    {"Content-Type", "application/json"}},
                        .body = c.method == "POST" ? "{\"a\":1}" : "",
                        .follow_redirects = true,
                        .trust_anchors = tls::TrustAnchors::only(TestCa::instance().certificate_pem()),
                        .host_overrides = {{.host = "other.test",
                                            .port = server->port(),
                                            .address = "127.0.0.1",
                                            .to_port = server->port()}}};
        if (c.shared) {
            request.shared_body = std::make_shared<const std::string>(std::move(request.body));
            request.body.clear();
        }
        auto response = send(request);
        ASSERT_TRUE(response.has_value()) << response.error().detail;
        EXPECT_EQ(response->body, "landed");
        // The last entry is the final hop; earlier ones are the redirects themselves. It is
        // copied, so it does not depend on the lifetime of what `requests()` returns.
        const auto landed = server->requests().back();
        EXPECT_EQ(landed.target, "/landed");
        EXPECT_EQ(landed.method, c.want_method);
        EXPECT_EQ(landed.body, c.want_body);
        for (const auto& name : everything) {
            // Compared in both directions, so a harmless header that gets lost fails the test just
            // as a credential that is carried along does.
            const bool want = std::ranges::find(c.kept, name) != c.kept.end();
            EXPECT_EQ(landed.header(name).has_value(), want) << name;
        }
    }
}

TEST_F(HttpClient, RedirectsNeverLeaveHttps) {
    auto secure = FakeHttpServer::start_tls(TestCa::instance().issue({"localhost"}, {}));
    auto plain = FakeHttpServer::start_plain();
    // An absolute location, since a relative one would stay on https.
    secure->route("GET", "/down",
                  FakeReply{.status = 302, .headers = {{"Location", plain->base_url() + "/"}}});
    plain->route("GET", "/", FakeReply{.body = "in the clear"});
    Request request = get(secure->base_url() + "/down");
    request.follow_redirects = true;
    request.trust_anchors = tls::TrustAnchors::only(TestCa::instance().certificate_pem());
    auto response = send(request);
    ASSERT_FALSE(response.has_value());
    // Compares the complete error, so its remaining fields have to be at their defaults as well.
    EXPECT_EQ(response.error(),
              (HttpError{.kind = ErrorKind::malformed, .detail = "redirect from https to http refused"}));
    // The refusal has to come before the plain server is asked, not after an answer has been read
    // from it.
    EXPECT_TRUE(plain->requests().empty());

    // The other way is an upgrade, and followed.
    plain->route("GET", "/up",
                 FakeReply{.status = 301, .headers = {{"Location", secure->base_url() + "/top"}}});
    secure->route("GET", "/top", FakeReply{.body = "over tls"});
    // The request keeps its trust anchors and its permission to follow redirects; the second hop
    // needs both.
    request.url = plain->base_url() + "/up";
    auto upgraded = send(request);
    ASSERT_TRUE(upgraded.has_value()) << upgraded.error().detail;
    EXPECT_EQ(upgraded->body, "over tls");
}

TEST_F(HttpClient, ClassifiesBrokenAnswers) {
    auto server = FakeHttpServer::start_plain();
    // Separates bytes that are not HTTP, which are malformed, from a connection that ends too
    // early, with or without a head already received, which is a failed transfer.
    const struct {
        const char* name;
        FakeReply reply;
        ErrorKind kind;
    } cases[] = {
        {"not_http", FakeReply{.raw = "SSH-2.0-OpenSSH\r\n\r\n"}, ErrorKind::malformed},
        {"dropped_without_answer", FakeReply{.drop = true}, ErrorKind::transfer},
        {"body_shorter_than_declared", FakeReply{.raw = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc"},
         ErrorKind::transfer},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = std::string("/") + c.name;
        server->route("GET", path, c.reply);
        auto response = send(get(server->base_url() + path));
        ASSERT_FALSE(response.has_value());
        EXPECT_EQ(response.error().kind, c.kind) << response.error().detail;
    }
}

// A server that answers the first request of each connection and, on the second, reads it whole and
// closes without answering: one that carried a request out and went away before it could answer. curl
// takes the silent close of a reused connection for an idle close and sends the request again on a new
// connection, which the fake server then answers.
std::unique_ptr<FakeHttpServer> answering_once_per_connection(std::unique_ptr<FakeHttpServer> server) {
    // Shared, because the handler outlives this function and has to keep its counts from one call
    // to the next.
    auto seen = std::make_shared<std::map<std::size_t, int>>();  // touched on the server's thread only
    server->fallback([seen](const testing::ReceivedRequest& r) {
        // Counts per connection: the first request gives 1 and is answered, the second gives 2 and
        // is dropped. A resend arrives on a new connection, counts as 1 there and is answered
        // again.
        return ++(*seen)[r.connection] == 2 ? FakeReply{.drop = true} : FakeReply{.body = "done"};
    });
    return server;
}

// Sends two requests per case, the second over the connection the first one opened, and counts how
// often the second reaches the server.
TEST_F(HttpClient, UnrepeatableRequestReachesTheFakeServerOnce) {
    const TestCa& ca = TestCa::instance();
    auto plain = answering_once_per_connection(FakeHttpServer::start_plain());
    auto secure =
        answering_once_per_connection(FakeHttpServer::start_tls(ca.issue({"localhost"}, {"127.0.0.1"})));
    const struct {
        const char* name;
        std::string method;
        bool repeatable;
        std::size_t received;  // how often the server got the request
    } cases[] = {
        // Repeatable requests keep curl's resend: the server sees them twice and they succeed.
        {"get_resent", "GET", true, 2},
        {"repeatable_post_resent", "POST", true, 2},
        {"unrepeatable_post_sent_once", "POST", false, 1},
        {"unrepeatable_delete_sent_once", "DELETE", false, 1},
    };
    for (auto* server : {plain.get(), secure.get()}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(server->base_url() + " " + c.name);
            // A client of its own: the first request opens the connection the second one reuses.
            const Client client(runtime_.executor());
            // Waits for its answer before it returns, so the two requests of a case never overlap
            // and the second finds the connection idle.
            const auto request = [&](std::string method, std::string path, bool repeatable) {
                Request r{.method = std::move(method), .url = server->base_url() + path, .body = "x"};
                r.trust_anchors = tls::TrustAnchors::only(ca.certificate_pem());
                // Allows or forbids sending the request again once it may have reached a server;
                // the method itself does not decide it, as the two POST cases show.
                r.repeatable = repeatable;
                return runtime_.block_on(client.send(std::move(r)));
            };
            const std::string path = std::string("/") + c.name;
            // Always a POST to a path of its own, so it brings the connection's count to 1 without
            // being counted among the requests for `path`.
            auto first = request("POST", path + "/first", c.repeatable);
            ASSERT_TRUE(first.has_value()) << first.error().detail;
            // Read after the first answer, so anything above it was opened for the second request.
            const std::size_t before = server->connections();
            auto second = request(c.method, path, c.repeatable);
            const auto requests = server->requests();
            // Counted by target over the whole log; paths carry the case's name, so the cases do
            // not disturb one another.
            EXPECT_EQ(std::ranges::count(requests, path, &testing::ReceivedRequest::target), c.received);
            if (c.repeatable) {
                ASSERT_TRUE(second.has_value()) << second.error().detail;
                EXPECT_EQ(second->body, "done");
                // One connection more, the one the resend went over.
                EXPECT_EQ(server->connections(), before + 1);
            } else {
                // It fails although the server did read the request: the caller has to learn that
                // the write may have taken effect.
                ASSERT_FALSE(second.has_value());
                // curl may have opened the new connection before it asked: nothing went over it.
                EXPECT_EQ(second.error().kind, ErrorKind::outcome_unknown) << second.error().detail;
            }
        }
    }
}

TEST_F(HttpClient, UnrepeatableRequestsShareConnectionsAndTellAnUnknownOutcome) {
    // Answered writes reuse one connection like any request: refusing the resend costs no handshake.
    auto server = FakeHttpServer::start_plain();
    server->route("POST", "/write", FakeReply{.body = "ok"});
    server->route("POST", "/dropped", FakeReply{.drop = true});
    // Answers with bytes that are not HTTP, so this request too was received without its result
    // being known.
    server->route("POST", "/garbled", FakeReply{.raw = "SSH-2.0-OpenSSH\r\n\r\n"});
    for (int i = 0; i < 3; ++i) {
        // Sent one after the other, each leaving its connection idle for the next.
        auto response =
            send(Request{.method = "POST", .url = server->base_url() + "/write", .repeatable = false});
        ASSERT_TRUE(response.has_value()) << response.error().detail;
    }
    EXPECT_EQ(server->connections(), 1u);

    // A fresh connection that breaks after the request went out: curl does not resend there, but the
    // outcome is just as unknown. A repeatable request reports the plain failure.
    const struct {
        const char* path;
        bool repeatable;
        ErrorKind kind;
    } cases[] = {
        {"/dropped", false, ErrorKind::outcome_unknown},
        {"/garbled", false, ErrorKind::outcome_unknown},
        {"/dropped", true, ErrorKind::transfer},
        {"/garbled", true, ErrorKind::malformed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.path) + (c.repeatable ? " repeatable" : ""));
        // A new client has no idle connection, so the failure happens on the first use of one,
        // where curl has no reason to assume an idle close.
        const Client fresh(runtime_.executor());
        auto response = runtime_.block_on(fresh.send(Request{
            .method = "POST", .url = server->base_url() + c.path, .body = "x", .repeatable = c.repeatable}));
        ASSERT_FALSE(response.has_value());
        // The same broken answer is reported differently depending on `repeatable`: where sending
        // again is acceptable the technical cause is more useful, where it is not the doubt about
        // the outcome comes first.
        EXPECT_EQ(response.error().kind, c.kind) << response.error().detail;
    }
}

// Tells three failures to get an answer apart: a refused connect, a connect without reply and an
// answer that is too slow. The first is no time-out and must not be reported as one.
TEST_F(HttpClient, TimesOut) {
    auto server = FakeHttpServer::start_plain();
    // An hour is far beyond the 200 ms the request allows, so the answer cannot win the race even
    // on a slow machine.
    server->route("GET", "/slow", FakeReply{.body = "late", .delay = 1h});
    // Has to stay alive until the loop is done, as its full queue is what keeps the connect
    // waiting.
    Unanswered unanswered;
    const struct {
        const char* name;
        Request request;
        ErrorKind kind;
        // A part of the detail text. `onnect` leaves out the first letter so that it matches with
        // either capitalisation.
        const char* detail_mentions;
    } cases[] = {
        {"refused_connection", get("http://127.0.0.1:" + std::to_string(closed_port()) + "/"),
         ErrorKind::connect, "onnect"},
        {"connect_never_answered",
         Request{.url = "http://127.0.0.1:" + std::to_string(unanswered.port()) + "/",
                 .connect_timeout = 100ms,
                 .total_timeout = 1h},
         ErrorKind::timeout, "onnect"},
        {"answer_too_late", Request{.url = server->base_url() + "/slow", .total_timeout = 200ms},
         ErrorKind::timeout, "timed out"},
    };
    // The connect case sets its total limit to an hour, so only the 100 ms for connecting can end
    // it, whereas the slow answer is bounded by the total alone.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto response = send(c.request);
        ASSERT_FALSE(response.has_value());
        EXPECT_EQ(response.error().kind, c.kind);
        EXPECT_NE(response.error().detail.find(c.detail_mentions), std::string::npos)
            << response.error().detail;
    }
}

TEST_F(HttpClient, RefusesHeaderInjectionBeforeAnyIo) {
    auto server = FakeHttpServer::start_plain();
    server->route("GET", "/", FakeReply{});
    Request request = get(server->base_url() + "/");
    // Written out unchecked, this value would end its header line and begin a second header.
    request.headers = {{"Authorization", "Bearer s3cret\r\nX-Injected: 1"}};
    auto response = send(request);
    ASSERT_FALSE(response.has_value());
    EXPECT_EQ(response.error().kind, ErrorKind::invalid_request);
    // The message names the header but not its value, so the token does not end up in an error
    // text.
    EXPECT_EQ(response.error().detail, "the value of header Authorization contains CR, LF or NUL");
    // Not even a connection was opened, which shows that the check runs before any network work.
    EXPECT_EQ(server->connections(), 0u);
}

TEST_F(HttpClient, StreamsLinesAsTheyArrive) {
    auto server = FakeHttpServer::start_plain();
    // The answer is never finished: the lines can only have come while it was still arriving.
    server->route("GET", "/events",
                  FakeReply{.headers = {{"Content-Type", "text/event-stream"}},
                            .framing = FakeReply::Framing::chunked,
                            .fragments = {"data: one\n", "\ndata: t", "wo\r\n\r", "\ndata: three\r"},
                            .hold = true});
    std::vector<std::string> lines;
    Request request = get(server->base_url() + "/events");
    // Zero switches the overall limit off; the answer is held open on purpose and has no end to
    // wait for.
    request.total_timeout = 0ms;
    // Stopping at this line is the only way for the request to finish.
    auto response = stream(request, lines, "data: three");
    ASSERT_TRUE(response.has_value()) << response.error().detail;
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->header("Content-Type"), "text/event-stream");
    // Lines that went to the handler are not collected a second time in the body.
    EXPECT_EQ(response->body, "");
    // Fragment borders fall in awkward places: `data: t` and `wo` form one line, and the CR and LF
    // of one line break arrive separately yet give a single empty line. The last line ends in a
    // lone CR with nothing behind it, so it must be delivered without waiting for a possible LF.
    EXPECT_EQ(lines, (std::vector<std::string>{"data: one", "", "data: two", "", "data: three"}));
}

// Shows what the size limit means for a stream: it bounds each line of a successful answer, but
// the whole body of an error answer, which is collected and not given out as lines.
TEST_F(HttpClient, StreamedBodies) {
    auto server = FakeHttpServer::start_plain();
    const struct {
        const char* name;
        FakeReply reply;
        std::vector<std::string> lines;
        // Nullopt means that the request succeeds and `body` is compared; otherwise only the kind
        // of error is.
        std::optional<ErrorKind> error;
        std::string body;
    } cases[] = {
        {"ended_stream_gives_its_last_unterminated_line",
         FakeReply{.framing = FakeReply::Framing::chunked, .fragments = {"a\nb", "\r\nta", "il"}},
         {"a", "b", "tail"},
         std::nullopt,
         ""},
        {"each_line_bounded",
         FakeReply{.framing = FakeReply::Framing::chunked, .fragments = {"0123456789\n", "0123456789a\n"}},
         {"0123456789"},
         ErrorKind::too_large,
         ""},
        {"lines_before_an_overlong_one_in_the_same_chunk_are_delivered",
         FakeReply{.framing = FakeReply::Framing::chunked, .fragments = {"ab\ncd\n0123456789a\n"}},
         {"ab", "cd"},
         ErrorKind::too_large,
         ""},
        {"stream_longer_than_the_bound_is_fine",
         FakeReply{.framing = FakeReply::Framing::length,
                   .fragments = {"0123456789\n", "0123456789\n", "x\n"}},
         {"0123456789", "0123456789", "x"},
         std::nullopt,
         ""},
        {"error_status_comes_back_whole",
         FakeReply{.status = 503, .body = "busy\nlate\n"},
         {},
         std::nullopt,
         "busy\nlate\n"},
        {"error_status_body_bounded_whole",
         FakeReply{.status = 503, .body = "busy\nlater\n"},
         {},
         ErrorKind::too_large,
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = std::string("/") + c.name;
        server->route("GET", path, c.reply);
        Request request = get(server->base_url() + path);
        // The line terminator is not counted, so `0123456789` passes and one character more fails.
        // The long stream carries 24 bytes in all and is fine, while the 503 bodies are counted
        // with their line feeds: 10 bytes fit, 11 do not.
        request.max_response_bytes = 10;
        std::vector<std::string> lines;
        auto response = stream(request, lines);
        // Checked before the outcome, because lines ahead of an overlong one must have been
        // delivered even though the request then fails.
        EXPECT_EQ(lines, c.lines);
        if (c.error) {
            ASSERT_FALSE(response.has_value());
            EXPECT_EQ(response.error().kind, *c.error);
        } else {
            ASSERT_TRUE(response.has_value()) << response.error().detail;
            EXPECT_EQ(response->body, c.body);
        }
    }
}

TEST_F(HttpClient, VerifiesCertificatesAndTellsCertificateFailuresApart) {
    const TestCa& ca = TestCa::instance();
    auto plain = FakeHttpServer::start_plain();
    const struct {
        const char* name;
        // Each case owns a server with its own certificate, and all of them are started before the
        // loop. A unique_ptr cannot be copied, so the loop has to take the cases by reference.
        std::unique_ptr<FakeHttpServer> server;
        std::string host;
        tls::TrustAnchors anchors;
        // Nullopt where the certificate must be accepted.
        std::optional<ErrorKind> error;
    } cases[] = {
        {"trusted", FakeHttpServer::start_tls(ca.issue({"localhost"}, {"127.0.0.1"})), "localhost",
         tls::TrustAnchors::only(ca.certificate_pem()), std::nullopt},
        {"trusted_by_ip", FakeHttpServer::start_tls(ca.issue({"localhost"}, {"127.0.0.1"})), "127.0.0.1",
         tls::TrustAnchors::only(ca.certificate_pem()), std::nullopt},
        {"system_store_and_test_ca", FakeHttpServer::start_tls(ca.issue({"localhost"}, {"127.0.0.1"})),
         "localhost", tls::TrustAnchors{.system_store = true, .extra_pem = ca.certificate_pem()},
         std::nullopt},
        {"self_signed", FakeHttpServer::start_tls(TestCa::self_signed({"localhost"}, {"127.0.0.1"})),
         "localhost", tls::TrustAnchors::only(ca.certificate_pem()), ErrorKind::certificate},
        {"wrong_host", FakeHttpServer::start_tls(ca.issue({"other.test"}, {})), "localhost",
         tls::TrustAnchors::only(ca.certificate_pem()), ErrorKind::certificate},
        {"unknown_ca_with_system_store", FakeHttpServer::start_tls(ca.issue({"localhost"}, {"127.0.0.1"})),
         "localhost", tls::TrustAnchors::system(), ErrorKind::certificate},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.server->route("GET", "/", FakeReply{.body = "secure"});
        Request request = get("https://" + c.host + ":" + std::to_string(c.server->port()) + "/");
        request.trust_anchors = c.anchors;
        auto response = send(request);
        if (c.error) {
            ASSERT_FALSE(response.has_value());
            EXPECT_EQ(response.error().kind, *c.error) << response.error().detail;
            // Self-signed, wrong host and unknown issuer give the caller one and the same message;
            // the detail may say more.
            EXPECT_EQ(response.error().message(), "The server's certificate is not trusted.");
        } else {
            ASSERT_TRUE(response.has_value()) << response.error().detail;
            EXPECT_EQ(response->body, "secure");
        }
    }
    // A server that does not speak TLS at all: a TLS failure, not a certificate one.
    Request request = get("https://127.0.0.1:" + std::to_string(plain->port()) + "/");
    request.connect_timeout = 10s;
    request.trust_anchors = tls::TrustAnchors::only(ca.certificate_pem());
    auto response = send(request);
    ASSERT_FALSE(response.has_value());
    // The peer answers the handshake with something that is not TLS, so no certificate was ever
    // there to be judged.
    EXPECT_EQ(response.error().kind, ErrorKind::tls) << response.error().detail;
}

// The system store is what the TLS library calls so, also when its standard variable moves it: a
// CA named by SSL_CERT_FILE is trusted by requests that trust the system store, as by the line
// protocols, and by no request that trusts only given anchors.
TEST_F(HttpClient, TheSystemStoreFollowsTheStandardCertificateFile) {
    const TestCa& ca = TestCa::instance();
    auto server = FakeHttpServer::start_tls(ca.issue({"localhost"}, {"127.0.0.1"}));
    server->route("GET", "/", FakeReply{.body = "secure"});
    // Keeps the directory, and with it the CA file, in place until the requests are done.
    const quorvane::testing::TempDir dir{"system-store"};
    const std::string ca_file = dir.file("ca.pem");
    // The stream is a temporary, destroyed at the end of this statement, so the file is written
    // out and closed before a request can read it.
    std::ofstream(ca_file) << ca.certificate_pem();
    const char* old = std::getenv("SSL_CERT_FILE");
    // Copied before the variable is changed below, since the pointer from getenv need not stay
    // valid after that. Nullopt records that it was not set.
    const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
    ::setenv("SSL_CERT_FILE", ca_file.c_str(), 1);
    // The middle case shows that an extra anchor adds to the system store and does not replace it;
    // the last one uses an unrelated certificate, so trust could only come from the store it must
    // not consult.
    const struct {
        const char* name;
        tls::TrustAnchors anchors;
        bool trusted;
    } cases[] = {
        {"system_store", tls::TrustAnchors::system(), true},
        {"system_store_and_another_anchor",
         tls::TrustAnchors{.system_store = true,
                           .extra_pem = TestCa::self_signed({"other.test"}, {}).certificate_pem},
         true},
        {"only_another_anchor",
         tls::TrustAnchors::only(TestCa::self_signed({"other.test"}, {}).certificate_pem), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Request request = get("https://localhost:" + std::to_string(server->port()) + "/");
        request.trust_anchors = c.anchors;
        auto response = send(request);
        if (c.trusted) {
            ASSERT_TRUE(response.has_value()) << response.error().detail;
            EXPECT_EQ(response->body, "secure");
        } else {
            ASSERT_FALSE(response.has_value());
            // The server's own certificate is in order; it fails only because its issuer is not
            // among the given anchors.
            EXPECT_EQ(response.error().kind, ErrorKind::certificate) << response.error().detail;
        }
    }
    // Puts the process environment back, removing the variable if it was not there before.
    if (saved)
        ::setenv("SSL_CERT_FILE", saved->c_str(), 1);
    else
        ::unsetenv("SSL_CERT_FILE");
}

TEST_F(HttpClient, HostOverrideKeepsTheNameForHostHeaderAndVerification) {
    const TestCa& ca = TestCa::instance();
    // Valid for this one name and for no address, so the request would fail if the client checked
    // the certificate against 127.0.0.1.
    auto server = FakeHttpServer::start_tls(ca.issue({"api.example.test"}, {}));
    server->route("GET", "/v1", FakeReply{.body = "overridden"});
    // Without a port, so https implies 443, the port the override below has to name in order to
    // match.
    Request request = get("https://api.example.test/v1");
    request.trust_anchors = tls::TrustAnchors::only(ca.certificate_pem());
    request.host_overrides = {
        {.host = "api.example.test", .port = 443, .address = "127.0.0.1", .to_port = server->port()}};
    auto response = send(request);
    ASSERT_TRUE(response.has_value()) << response.error().detail;
    EXPECT_EQ(response->body, "overridden");
    ASSERT_EQ(server->requests().size(), 1u);
    // No port in the header, since 443 is the default for https; the server's real port must not
    // show through.
    EXPECT_EQ(server->requests()[0].header("Host"), "api.example.test");
}

TEST_F(HttpClient, PinnedAddressesAreTheOnlyOnesContacted) {
    const TestCa& ca = TestCa::instance();
    // Covers every host used below, so a failing case cannot be put down to the certificate.
    auto server = FakeHttpServer::start_tls(ca.issue({"images.test", "localhost"}, {"127.0.0.1"}));
    server->route("GET", "/a", FakeReply{.body = "pinned"});
    const std::string port = std::to_string(server->port());
    const struct {
        const char* name;
        std::string url;
        std::vector<std::string> pins;
        bool reaches_server;
    } cases[] = {
        // A name nobody resolves: only the pin can lead to the server.
        {"unresolvable_name", "https://images.test:" + port + "/a", {"127.0.0.1"}, true},
        // Tried in order: nothing listens on ::1 at this port, then the IPv4 pin answers.
        {"second_pin_after_refused_first", "https://images.test:" + port + "/a", {"::1", "127.0.0.1"}, true},
        // localhost resolves to the server's address, but the pin says otherwise.
        {"name_that_resolves_elsewhere", "https://localhost:" + port + "/a", {"127.0.0.2"}, false},
        // An address literal is never looked up; the socket itself is refused.
        {"literal_outside_the_pins", "https://127.0.0.1:" + port + "/a", {"127.0.0.2"}, false},
    };
    // Number of requests that should have reached the server so far; it is also the number of
    // connections expected at the end.
    std::size_t served = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Request request = get(c.url);
        request.trust_anchors = tls::TrustAnchors::only(ca.certificate_pem());
        // Replaces name resolution by this list, and restricts the connection to it where the URL
        // already contains an address.
        request.pinned_addresses = c.pins;
        auto response = send(request);
        if (c.reaches_server) {
            ASSERT_TRUE(response.has_value()) << response.error().detail;
            EXPECT_EQ(response->body, "pinned");
            ++served;
        } else {
            ASSERT_FALSE(response.has_value());
            // Reported as a failed connect, like any unreachable server.
            EXPECT_EQ(response.error().kind, ErrorKind::connect) << response.error().detail;
        }
        // Checked after the failing cases too, where the count must not move: a refused address
        // gets no request at all.
        EXPECT_EQ(server->requests().size(), served);
    }
    // Pinned requests never share a connection.
    EXPECT_EQ(server->connections(), served);
}

TEST_F(HttpClient, StalledTransferTimesOut) {
    auto server = FakeHttpServer::start_plain();
    // The piece would arrive after 30 seconds and complete the answer, well within the total
    // limit, so only stall detection can fail this request.
    server->route("GET", "/slow", FakeReply{.fragments = {"never in time"}, .fragment_delay = 30s});
    Request request = get(server->base_url() + "/slow");
    // Much shorter than both the delay and the total limit, so it is the limit that fires first.
    request.stall_timeout = 1s;
    request.total_timeout = 60s;
    auto response = send(request);
    ASSERT_FALSE(response.has_value());
    EXPECT_EQ(response.error().kind, ErrorKind::timeout) << response.error().detail;
}

// A body that keeps trickling in is no stall at one byte a second, but is one when the request asks
// for a rate it never reaches. The stall window is many times the gap between pieces, so a loaded
// machine that delays one piece does not make the trickle look stalled.
TEST_F(HttpClient, StallRateIsTheCallers) {
    auto server = FakeHttpServer::start_plain();
    // Forty pieces of 8 bytes, one every 100 ms: about 80 bytes a second for about four seconds.
    server->route("GET", "/trickle",
                  FakeReply{.fragments = std::vector<std::string>(40, "8 bytes."), .fragment_delay = 100ms});
    const struct {
        const char* name;
        std::uint32_t bytes_per_second;
        bool answered;
    } cases[] = {
        {"anything_moving", 1, true},
        {"too_slow", 1024, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Request request = get(server->base_url() + "/trickle");
        // Twenty times the gap between pieces, yet only half the time the body takes, so a stall
        // can be noticed before the answer is complete.
        request.stall_timeout = 2s;
        // At about 80 bytes a second the trickle is well above a limit of 1 and well below one of
        // 1024.
        request.stall_bytes_per_second = c.bytes_per_second;
        request.total_timeout = 60s;
        auto response = send(request);
        ASSERT_EQ(response.has_value(), c.answered);
        if (!c.answered) {
            EXPECT_EQ(response.error().kind, ErrorKind::timeout) << response.error().detail;
        }
    }
}

TEST_F(HttpClient, IgnoresProxyVariables) {
    const TestCa& ca = TestCa::instance();
    auto plain = FakeHttpServer::start_plain();
    auto secure = FakeHttpServer::start_tls(ca.issue({"localhost"}, {"127.0.0.1"}));
    plain->route("GET", "/", FakeReply{.body = "direct"});
    secure->route("GET", "/", FakeReply{.body = "direct"});
    // Names a port where nothing listens, so a client that took any of these variables into
    // account would fail to connect instead of being answered.
    ProxyEnvironment proxy("http://127.0.0.1:" + std::to_string(closed_port()));
    for (const auto* server : {plain.get(), secure.get()}) {
        SCOPED_TRACE(server->base_url());
        Request request = get(server->base_url() + "/");
        request.trust_anchors = tls::TrustAnchors::only(ca.certificate_pem());
        auto response = send(request);
        ASSERT_TRUE(response.has_value()) << response.error().detail;
        EXPECT_EQ(response->body, "direct");
    }
}

TEST_F(HttpClient, RunsManyRequestsAtOnce) {
    auto server = FakeHttpServer::start_plain();
    // Answers with the request's own target, so that each response can be matched to its request
    // and a mix-up between transfers would show.
    server->route("GET", "/echo",
                  [](const testing::ReceivedRequest& r) { return FakeReply{.body = r.target}; });
    constexpr int count = 200;
    std::vector<std::future<std::expected<Response, HttpError>>> results;
    for (int i = 0; i < count; ++i) {
        // Starts the coroutine without waiting for it; the requests run on the runtime's threads
        // while this loop is still adding more.
        results.push_back(asio::co_spawn(
            runtime_.executor(), client_.send(get(server->base_url() + "/echo?n=" + std::to_string(i))),
            asio::use_future));
    }
    // Collected in the order they were started; a future whose request finished earlier simply
    // holds its result until then.
    for (int i = 0; i < count; ++i) {
        SCOPED_TRACE(i);
        auto response = results[i].get();
        ASSERT_TRUE(response.has_value()) << response.error().detail;
        EXPECT_EQ(response->body, "/echo?n=" + std::to_string(i));
    }
    EXPECT_EQ(server->requests().size(), static_cast<std::size_t>(count));
}

TEST_F(HttpClient, CancellationRemovesTheRequest) {
    auto server = FakeHttpServer::start_plain();
    server->route("GET", "/held",
                  FakeReply{.framing = FakeReply::Framing::chunked, .fragments = {"partial"}, .hold = true});
    server->route("GET", "/after", FakeReply{.body = "fine"});
    // A cancellation signal is not thread-safe, so the coroutine and the emit have to run on one
    // strand.
    auto strand = asio::make_strand(runtime_.executor());
    // Owns the slot the coroutine is bound to, so it has to live until the request has ended.
    asio::cancellation_signal signal;
    Request held = get(server->base_url() + "/held");
    held.total_timeout = 0ms;
    // `held` is passed as a copy, because the second half of the test sends it again.
    auto result = asio::co_spawn(strand, client_.send(held),
                                 asio::bind_cancellation_slot(signal.slot(), asio::use_future));
    // Waits until the request has reached the server, so the cancellation meets a transfer in
    // flight and not one yet to be started.
    ASSERT_TRUE(server->wait_for_requests(1));
    std::promise<void> emitted;
    // Captures local variables by reference, which is sound because the test waits for `emitted`
    // before it goes on.
    asio::post(strand, [&] {
        signal.emit(asio::cancellation_type::terminal);
        emitted.set_value();
    });
    emitted.get_future().wait();
    // The cancellation comes back as an ordinary error value in the result, not as an exception
    // from the future.
    auto response = result.get();
    ASSERT_FALSE(response.has_value());
    EXPECT_EQ(response.error().kind, ErrorKind::cancelled);

    // A time-out of the runtime cancels the same way, and the client goes on serving requests.
    auto timed = runtime_.block_on(rt::with_timeout(100ms, client_.send(held)));
    EXPECT_FALSE(timed.has_value());
    // The same client has now had two transfers taken away from it, and must still complete a new
    // one.
    auto after = send(get(server->base_url() + "/after"));
    ASSERT_TRUE(after.has_value()) << after.error().detail;
    EXPECT_EQ(after->body, "fine");
}

// Holds a streamed request open until its runtime goes away; `token` lives exactly as long as the
// coroutine's frame.
asio::awaitable<void> await_held_stream(Client client, Request request, std::shared_ptr<int> token,
                                        std::shared_ptr<std::promise<void>> head_seen) {
    (void)token;
    // Signals the test that the head has arrived, then returns true so that the stream goes on. It
    // is called once per round, and each round brings a new promise, which can be fulfilled only
    // once.
    HeadHandler on_head = [head_seen](const Response&) {
        head_seen->set_value();
        return true;
    };
    // Never asks to stop, so the coroutine remains suspended in the call below.
    LineHandler on_line = [](std::string_view) { return true; };
    (void)co_await client.stream_lines(std::move(request), std::move(on_line), std::move(on_head));
}

TEST_F(HttpClient, RuntimeTeardownFreesARequestStillInFlight) {
    // The suspended coroutine holds the client, whose engine holds the coroutine's completion until
    // the transfer ends; the answer here never ends, so only the runtime's teardown can let go of both.
    auto server = FakeHttpServer::start_plain();
    server->route("GET", "/events",
                  FakeReply{.headers = {{"Content-Type", "text/event-stream"}},
                            .framing = FakeReply::Framing::chunked,
                            .fragments = {"data: one\n"},
                            .hold = true});
    Request request = get(server->base_url() + "/events");
    // No overall limit, since a time-out would end the request and free the frame without any
    // teardown.
    request.total_timeout = 0ms;
    // A coroutine is unwound through its own executor: the io_context's queue, or a strand's.
    for (const bool on_strand : {false, true}) {
        SCOPED_TRACE(on_strand ? "strand" : "io_context");
        auto token = std::make_shared<int>(0);
        // Watches the frame without keeping it alive.
        const std::weak_ptr<int> frame_alive = token;
        auto head_seen = std::make_shared<std::promise<void>>();
        // Taken before `head_seen` is moved into the coroutine, after which this pointer is empty.
        auto head_future = head_seen->get_future();
        {
            // Lives in a scope of its own, so that its destruction is over before the check that
            // follows.
            rt::Runtime runtime(2, 1);
            {
                // The inner scope ends this handle early; from then on the copy in the coroutine's
                // frame is what keeps the client in use.
                Client client(runtime.executor());
                // The token is moved and not copied: a reference left in the test would keep it
                // alive and hide whether the frame was freed.
                auto held = await_held_stream(client, request, std::move(token), std::move(head_seen));
                if (on_strand) {
                    asio::co_spawn(asio::make_strand(runtime.executor()), std::move(held), asio::detached);
                } else {
                    asio::co_spawn(runtime.executor(), std::move(held), asio::detached);
                }
            }
            // Without this wait the runtime might be torn down before the request had even
            // started, and the test would not cover the case it is about.
            head_future.wait();
        }
        // True only if the frame was destroyed with the runtime; had client and coroutine kept
        // each other alive, the token would still exist.
        EXPECT_TRUE(frame_alive.expired());
    }
}

}  // namespace
}  // namespace quorvane::http
