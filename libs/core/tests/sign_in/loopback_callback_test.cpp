// The loopback receivers of Google's and Microsoft's redirects: the request rules on their own, then
// real connections, read side by side, with the per-connection deadlines on a manual clock.

#include "quorvane/core/loopback_callback.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/read.hpp>
#include <asio/use_future.hpp>
#include <asio/write.hpp>

#include "../test_support.hpp"
#include "quorvane/core/google_oauth_callback.hpp"
#include "quorvane/core/microsoft_callback.hpp"
#include "quorvane/runtime/runtime.hpp"

namespace quorvane::core::loopback {
namespace {

using Kind = CallbackResponse::Kind;

loopback::Receiver google_receiver() {
    return Receiver{.redirect = *url::Url::parse(google_oauth::callback::redirect_text(5000)),
                    .expected_state = "st-1",
                    .code_page = google_oauth::callback::received_page,
                    .is_code = google_oauth::callback::is_code,
                    .clock = rt::default_clock()};
}

loopback::Receiver microsoft_receiver() {
    return Receiver{.redirect = *url::Url::parse("http://localhost:5000/microsoft-callback"),
                    .expected_state = "st-1",
                    .code_page = microsoft::callback::received_page,
                    .is_code = microsoft::callback::is_code,
                    .clock = rt::default_clock()};
}

std::string get(std::string_view target, std::string_view headers = "Host: 127.0.0.1:5000\r\n") {
    return "GET " + std::string(target) + " HTTP/1.1\r\n" + std::string(headers) + "\r\n";
}

std::string verdict(const CallbackResponse& response) {
    switch (response.kind) {
        case Kind::Code:
            return "code " + response.code;
        case Kind::Denied:
            return "denied";
        case Kind::Invalid:
            return "invalid";
    }
    return "?";
}

TEST(LoopbackCallback, GoogleRequests) {
    const std::string path = "/oauth/google/callback";
    const std::string good = path + "?state=st-1&code=4/0abc";
    const std::string code_2048(2048, 'c');
    const struct {
        const char* name;
        std::string request;
        std::string want;
    } cases[] = {
        {"redirect", get(good), "code 4/0abc"},
        {"extra_parameters_ignored", get(good + "&scope=email&authuser=0"), "code 4/0abc"},
        {"host_name_capitals_no_space", get(good, "HOST:127.0.0.1:5000\r\n"), "code 4/0abc"},
        {"content_length_zero", get(good, "Host: 127.0.0.1:5000\r\nContent-Length:  0 \r\n"), "code 4/0abc"},
        {"localhost_host", get(good, "Host: localhost:5000\r\n"), "invalid"},
        {"other_port_host", get(good, "Host: 127.0.0.1:5001\r\n"), "invalid"},
        {"no_host", get(good, ""), "invalid"},
        {"space_before_colon", get(good, "Host : 127.0.0.1:5000\r\n"), "invalid"},
        {"two_hosts", get(good, "Host: 127.0.0.1:5000\r\nHost: 127.0.0.1:5000\r\n"), "invalid"},
        {"content_length_00", get(good, "Host: 127.0.0.1:5000\r\nContent-Length: 00\r\n"), "invalid"},
        {"content_length_5", get(good, "Host: 127.0.0.1:5000\r\nContent-Length: 5\r\n"), "invalid"},
        {"transfer_encoding", get(good, "Host: 127.0.0.1:5000\r\ntransfer-ENCODING: chunked\r\n"), "invalid"},
        {"header_without_colon", get(good, "Host: 127.0.0.1:5000\r\nbroken\r\n"), "invalid"},
        {"post", "POST " + good + " HTTP/1.1\r\nHost: 127.0.0.1:5000\r\n\r\n", "invalid"},
        {"http_1_0", "GET " + good + " HTTP/1.0\r\nHost: 127.0.0.1:5000\r\n\r\n", "invalid"},
        {"two_spaces", "GET  " + good + " HTTP/1.1\r\nHost: 127.0.0.1:5000\r\n\r\n", "invalid"},
        {"double_slash_target", get("/" + good), "invalid"},
        {"body_after_head", get(good) + "x", "invalid"},
        {"second_request", get(good) + get(good), "invalid"},
        {"not_utf8", get(good + "&x=\xff"), "invalid"},
        {"favicon", get("/favicon.ico"), "invalid"},
        {"trailing_slash", get(path + "/?state=st-1&code=c"), "invalid"},
        {"dot_segments_resolved", get("/oauth/x/../google/callback?state=st-1&code=c"), "code c"},
        {"fragment", get(good + "#f"), "invalid"},
        {"no_state", get(path + "?code=c"), "invalid"},
        {"wrong_state", get(path + "?state=st-2&code=c"), "invalid"},
        {"state_twice", get(path + "?state=st-1&state=st-1&code=c"), "invalid"},
        {"code_twice", get(path + "?state=st-1&code=c&code=c"), "invalid"},
        {"denied", get(path + "?error=access_denied&state=st-1"), "denied"},
        {"empty_error", get(path + "?error=&state=st-1"), "invalid"},
        {"error_and_code", get(path + "?error=access_denied&state=st-1&code=c"), "invalid"},
        {"code_2048", get(path + "?state=st-1&code=" + code_2048), "code " + code_2048},
        {"code_2049", get(path + "?state=st-1&code=" + code_2048 + "c"), "invalid"},
        {"code_with_plus", get(path + "?state=st-1&code=a+b"), "invalid"},
        {"code_percent_decoded", get(path + "?state=st%2D1&code=a%2Fb"), "code a/b"},
        {"empty_pieces_skipped", get(path + "?&&state=st-1&&code=c&"), "code c"},
    };
    const Receiver receiver = google_receiver();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(verdict(judge_request(c.request, receiver)), c.want);
    }
}

TEST(LoopbackCallback, MicrosoftRequests) {
    const std::string path = "/microsoft-callback";
    const std::string host = "Host: localhost:5000\r\n";
    const struct {
        const char* name;
        std::string request;
        std::string want;
    } cases[] = {
        {"redirect", get(path + "?code=M.c-1&state=st-1", host), "code M.c-1"},
        {"numeric_host", get(path + "?code=M.c-1&state=st-1"), "invalid"},
        {"plus_is_space", get(path + "?code=a+b&state=st-1", host), "invalid"},
        {"no_break_space", get(path + "?code=a%C2%A0b&state=st-1", host), "invalid"},
        {"non_ascii_letter", get(path + "?code=%C3%A9&state=st-1", host), "code \xC3\xA9"},
        {"empty_code", get(path + "?code=&state=st-1", host), "invalid"},
        {"denied", get(path + "?error=access_denied&error_description=x&state=st-1", host), "denied"},
    };
    const Receiver receiver = microsoft_receiver();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(verdict(judge_request(c.request, receiver)), c.want);
    }
}

TEST(LoopbackCallback, AnswerBytes) {
    EXPECT_EQ(answer_bytes(true, microsoft::callback::received_page),
              "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 55\r\n"
              "Cache-Control: no-store\r\nReferrer-Policy: no-referrer\r\n"
              "Content-Security-Policy: default-src 'none'\r\nConnection: close\r\n\r\n"
              "Microsoft sign-in response received. Return to the app.");
    EXPECT_TRUE(answer_bytes(false, "ignored").starts_with("HTTP/1.1 400 Bad Request\r\n"));
    EXPECT_TRUE(answer_bytes(false, "ignored")
                    .ends_with("Content-Length: 25\r\n"
                               "Cache-Control: no-store\r\nReferrer-Policy: no-referrer\r\n"
                               "Content-Security-Policy: default-src 'none'\r\n"
                               "Connection: close\r\n\r\nInvalid sign-in callback."));
}

// A client on its own thread: connects to the receiver, sends pieces, reads the answer to its end.
class Client {
  public:
    explicit Client(std::uint16_t port) : socket_(io_) {
        socket_.connect(asio::ip::tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port));
    }
    void send(std::string_view bytes) { asio::write(socket_, asio::buffer(bytes)); }
    std::string answer() {
        std::string bytes;
        std::error_code error;
        asio::read(socket_, asio::dynamic_buffer(bytes), error);
        return bytes;
    }

  private:
    asio::io_context io_;
    asio::ip::tcp::socket socket_;
};

std::string status_line(const std::string& answer) {
    return answer.substr(0, answer.find("\r\n"));
}

class LoopbackReceive : public ::testing::Test {
  protected:
    ~LoopbackReceive() override { runtime_.stop(); }

    // Starts Google's receiver on a fresh listener; the future holds its result.
    std::future<std::expected<CallbackResponse, CoreError>> start() {
        auto listener = bind_listener(runtime_.executor());
        EXPECT_TRUE(listener);
        port_ = listener->local_endpoint().port();
        auto redirect = *url::Url::parse(google_oauth::callback::redirect_text(port_));
        return asio::co_spawn(
            runtime_.executor(),
            google_oauth::callback::receive(std::move(*listener), std::move(redirect), "st-1", clock_),
            asio::use_future);
    }

    std::string request(std::string_view target) const {
        return get(target, "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n");
    }

    std::shared_ptr<rt::ManualClock> clock_ = std::make_shared<rt::ManualClock>();
    rt::Runtime runtime_{2, 1};
    std::uint16_t port_ = 0;
};

TEST_F(LoopbackReceive, StrayRequestsAreAnsweredAndTheRedirectStillArrives) {
    auto received = start();
    {
        Client favicon(port_);
        favicon.send(request("/favicon.ico"));
        EXPECT_EQ(status_line(favicon.answer()), "HTTP/1.1 400 Bad Request");
    }
    {
        Client forged(port_);
        forged.send(request("/oauth/google/callback?state=st-2&code=x"));
        EXPECT_EQ(status_line(forged.answer()), "HTTP/1.1 400 Bad Request");
    }
    {
        Client oversize(port_);
        oversize.send(std::string(loopback::max_request_size + 1, 'a'));
        EXPECT_EQ(status_line(oversize.answer()), "HTTP/1.1 400 Bad Request");
    }
    EXPECT_EQ(received.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

    // A head in several pieces is put together.
    Client browser(port_);
    const std::string redirect = request("/oauth/google/callback?state=st-1&code=4/0good");
    browser.send(redirect.substr(0, 10));
    browser.send(redirect.substr(10, 30));
    browser.send(redirect.substr(40));
    const std::string answer = browser.answer();
    EXPECT_EQ(status_line(answer), "HTTP/1.1 200 OK");
    EXPECT_TRUE(answer.ends_with("\r\n\r\nGoogle sign-in response received. Return to Quorvane."));
    auto result = received.get();
    ASSERT_TRUE(result) << testing::outcome(result);
    EXPECT_EQ(verdict(*result), "code 4/0good");
}

TEST_F(LoopbackReceive, ASilentClientIsAnsweredAtItsReadDeadline) {
    auto received = start();
    Client silent(port_);
    // The receiver is waiting on its read deadline; nothing else ends the wait.
    clock_->wait_for_sleepers(1);
    clock_->advance(read_deadline);
    EXPECT_EQ(status_line(silent.answer()), "HTTP/1.1 400 Bad Request");

    Client browser(port_);
    browser.send(request("/oauth/google/callback?error=access_denied&state=st-1"));
    EXPECT_EQ(status_line(browser.answer()), "HTTP/1.1 200 OK");
    auto result = received.get();
    ASSERT_TRUE(result) << testing::outcome(result);
    EXPECT_EQ(verdict(*result), "denied");
}

TEST_F(LoopbackReceive, IdleConnectionsDoNotHoldTheRedirectBack) {
    auto received = start();
    std::vector<std::unique_ptr<Client>> idle;
    for (int i = 0; i < 50; ++i)
        idle.push_back(std::make_unique<Client>(port_));
    Client browser(port_);
    browser.send(request("/oauth/google/callback?state=st-1&code=4/0good"));
    // The clock stands still, so no idle connection ever reaches its read deadline: read one after
    // another, they would hold the redirect back for good. The bound only guards against that hang.
    ASSERT_EQ(received.wait_for(std::chrono::seconds(30)), std::future_status::ready)
        << "the redirect waited behind the idle connections";
    EXPECT_EQ(status_line(browser.answer()), "HTTP/1.1 200 OK");
    auto result = received.get();
    ASSERT_TRUE(result) << testing::outcome(result);
    EXPECT_EQ(verdict(*result), "code 4/0good");
    // Those still open when the redirect arrived are closed with the receiver, unanswered.
    for (const auto& client : idle)
        EXPECT_EQ(client->answer(), "");
}

TEST_F(LoopbackReceive, ConnectionsBeyondTheBoundWaitForOneToBeAnswered) {
    auto received = start();
    std::vector<std::unique_ptr<Client>> idle;
    for (std::size_t i = 0; i < max_connections; ++i)
        idle.push_back(std::make_unique<Client>(port_));
    clock_->wait_for_sleepers(max_connections);  // every one of them is being read
    Client browser(port_);
    browser.send(request("/oauth/google/callback?state=st-1&code=4/0good"));
    clock_->advance(read_deadline);
    EXPECT_EQ(status_line(browser.answer()), "HTTP/1.1 200 OK");
    // The redirect got in once an idle connection had been answered; those not answered by the time
    // it was are closed with the receiver.
    std::size_t answered = 0;
    for (const auto& client : idle) {
        const std::string answer = client->answer();
        if (!answer.empty()) {
            EXPECT_EQ(status_line(answer), "HTTP/1.1 400 Bad Request");
            ++answered;
        }
    }
    EXPECT_GE(answered, 1u);
    auto result = received.get();
    ASSERT_TRUE(result) << testing::outcome(result);
    EXPECT_EQ(verdict(*result), "code 4/0good");
}

TEST_F(LoopbackReceive, AnAcceptWithoutADescriptorIsTriedAgain) {
    // The sanitizers check the type of an object the first time they meet it, through a pipe that no
    // descriptor would be left for below. Two whole receivers first have them meet every one: what the
    // first leaves to end on the runtime's threads after returning has ended while the second ran, and
    // the second's leftovers are of types the first's were. Each has closed its connections once it
    // has returned, and is past its deadlines after the clock has moved, so that any sleep from then
    // on is the pause of the receiver under test.
    for (int warm = 0; warm < 2; ++warm) {
        auto done = start();
        Client browser(port_);
        browser.send(request("/oauth/google/callback?state=st-1&code=c"));
        EXPECT_EQ(status_line(browser.answer()), "HTTP/1.1 200 OK");
        ASSERT_TRUE(done.get());
        clock_->advance(write_deadline);
        for (int turn = 0; turn < 3000 && clock_->sleepers() != 0; ++turn)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_EQ(clock_->sleepers(), 0u);
    }
    auto received = start();
    // The browser's socket comes first; then every descriptor left under a lowered limit is taken,
    // so that the receiver has none to accept its connection with.
    const int browser = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(browser, 0);
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    int highest = browser;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
        highest = std::max(highest, std::stoi(entry.path().filename().string()));
    rlimit lowered = saved;
    lowered.rlim_cur = std::min<rlim_t>(saved.rlim_cur, static_cast<rlim_t>(highest) + 16);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    std::vector<int> taken;
    for (int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC); fd >= 0;
         fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC))
        taken.push_back(fd);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port_);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool connected =
        ::connect(browser, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    // The failed accept leaves the receiver in its pause, or, not tried again, ends it.
    for (int turn = 0; turn < 3000 && clock_->sleepers() == 0; ++turn)
        if (received.wait_for(std::chrono::milliseconds(10)) == std::future_status::ready) break;
    for (const int fd : taken)
        ::close(fd);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    ASSERT_TRUE(connected);
    ASSERT_NE(received.wait_for(std::chrono::seconds(0)), std::future_status::ready)
        << testing::outcome(received.get());
    ASSERT_EQ(clock_->sleepers(), 1u);
    clock_->advance(accept_retry_pause);

    const std::string redirect = request("/oauth/google/callback?state=st-1&code=4/0good");
    ASSERT_EQ(::send(browser, redirect.data(), redirect.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(redirect.size()));
    std::string answer;
    std::array<char, 1024> chunk{};
    for (ssize_t n = 0; (n = ::recv(browser, chunk.data(), chunk.size(), 0)) > 0;)
        answer.append(chunk.data(), static_cast<std::size_t>(n));
    ::close(browser);
    EXPECT_EQ(status_line(answer), "HTTP/1.1 200 OK");
    auto result = received.get();
    ASSERT_TRUE(result) << testing::outcome(result);
    EXPECT_EQ(verdict(*result), "code 4/0good");
}

TEST_F(LoopbackReceive, TheListenerClosesWithTheReceiver) {
    auto received = start();
    {
        Client browser(port_);
        browser.send(request("/oauth/google/callback?state=st-1&code=c"));
        (void)browser.answer();
    }
    ASSERT_TRUE(received.get());
    asio::io_context io;
    asio::ip::tcp::socket late(io);
    std::error_code error;
    late.connect(asio::ip::tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port_), error);
    EXPECT_EQ(error, asio::error::connection_refused);
}

TEST(MicrosoftCallback, ListenerAndRefusal) {
    rt::Runtime runtime(2, 1);
    auto listener = microsoft::callback::bind_listener(runtime.executor());
    ASSERT_TRUE(listener) << testing::outcome(listener);
    const auto port = listener->acceptor.local_endpoint().port();
    EXPECT_EQ(listener->redirect.href(), "http://localhost:" + std::to_string(port) + "/microsoft-callback");
    auto received = asio::co_spawn(
        runtime.executor(),
        microsoft::callback::receive(std::move(listener->acceptor), std::move(listener->redirect), "st-1",
                                     std::make_shared<rt::ManualClock>()),
        asio::use_future);
    Client browser(port);
    browser.send(get("/microsoft-callback?error=access_denied&state=st-1",
                     "Host: localhost:" + std::to_string(port) + "\r\n"));
    const std::string answer = browser.answer();
    EXPECT_TRUE(answer.ends_with("\r\n\r\nMicrosoft sign-in response received. Return to the app."));
    EXPECT_EQ(testing::outcome(received.get()),
              "Cancelled: Microsoft sign-in was not authorized. No account was changed.");
    runtime.stop();
}

}  // namespace
}  // namespace quorvane::core::loopback
