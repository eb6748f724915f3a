// The public network against the fake HTTPS server of the test support on loopback, trusting the
// test CA instead of the system store; name look-ups are scripted where the system resolver cannot
// be made to misbehave.
#include "quorvane/core/image_network.hpp"

#include <quorvane/runtime/runtime.hpp>
#include <quorvane/testing/fake_http_server.hpp>
#include <quorvane/testing/test_ca.hpp>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../test_support.hpp"

namespace quorvane::core::images::image_network_test {
namespace {

using ::quorvane::testing::FakeHttpServer;
using ::quorvane::testing::FakeReply;
using ::quorvane::testing::TestCa;
using namespace std::chrono_literals;

// make_address throws on text that is no IP address, so a mistyped literal ends the test instead
// of connecting somewhere else.
asio::ip::tcp::endpoint at(const char* address, std::uint16_t port) {
    return {asio::ip::make_address(address), port};
}

// Drives the asynchronous network from synchronous test bodies: the helpers block on its
// coroutines, and a test shapes behaviour through the options it passes in.
class PublicNetworkTest : public ::testing::Test {
  protected:
    // Trusting the test CA alone lets the fake server's certificates verify. A test that needs
    // other limits, another lookup or other trust changes fields on the returned value before it
    // builds the network.
    PublicNetworkOptions test_options() {
        PublicNetworkOptions options;
        options.trust_anchors = tls::TrustAnchors::only(TestCa::instance().certificate_pem());
        return options;
    }

    // Blocks the calling thread until the lookup has finished, so a lookup that hangs would hang
    // the test unless the network's own time-out ends it.
    std::expected<Addresses, CoreError> resolve(PublicNetwork& network, std::string host,
                                                std::uint16_t port) {
        return runtime_.block_on(network.resolve(std::move(host), port));
    }

    // The addresses travel apart from the URL, as they do in the network's interface, so a test
    // can pair a host name with an address that no resolver would give. The url must parse,
    // because the parsed value is dereferenced whatever the check reports; EXPECT is used since
    // ASSERT cannot stand in a function that returns a value.
    std::expected<http::Response, CoreError> get(PublicNetwork& network, const std::string& url,
                                                 Addresses addresses) {
        auto parsed = url::Url::parse(url);
        EXPECT_TRUE(parsed.has_value()) << url;
        return runtime_.block_on(network.get(std::move(*parsed), std::move(addresses)));
    }

    // Shared by both helpers. As a fixture member it outlives the networks, which are locals of
    // the test bodies.
    rt::Runtime runtime_{2, 1};
};

TEST_F(PublicNetworkTest, ResolvesThroughTheSystemResolver) {
    PublicNetwork network(test_options());
    auto literal = resolve(network, "127.0.0.1", 8443);
    ASSERT_TRUE(literal.has_value());
    EXPECT_EQ(*literal, Addresses{at("127.0.0.1", 8443)});

    auto localhost = resolve(network, "localhost", 443);
    ASSERT_TRUE(localhost.has_value());
    ASSERT_FALSE(localhost->empty());
    for (const auto& address : *localhost) {
        EXPECT_TRUE(address.address().is_loopback()) << address;
        EXPECT_EQ(address.port(), 443);
    }

    // The top-level domain .invalid is reserved and has no names in the public DNS, which makes
    // this a dependable failed look-up.
    EXPECT_EQ(resolve(network, "no-such-host.invalid", 443), std::unexpected(image_download_error()));
}

TEST_F(PublicNetworkTest, KeepsTheFirstSeventeenAddresses) {
    Addresses twenty;
    // Twenty distinct addresses, .1 to .20, so the comparison below shows which ones were kept and
    // in what order.
    for (int i = 1; i <= 20; ++i)
        twenty.push_back(at(("93.184.216." + std::to_string(i)).c_str(), 443));
    PublicNetworkOptions options = test_options();
    // The coroutine reads twenty from the lambda object, not from its own frame, so that object
    // must stay alive until the look-up has completed.
    options.lookup = [twenty](std::string,
                              std::uint16_t) -> asio::awaitable<std::expected<Addresses, dns::DnsError>> {
        co_return twenty;
    };
    PublicNetwork network(options);
    auto found = resolve(network, "many.example", 443);
    ASSERT_TRUE(found.has_value());
    // Expects .1 to .17 in their original order; .18, .19 and .20 are cut off. A longer answer is
    // shortened, not refused.
    EXPECT_EQ(*found, Addresses(twenty.begin(), twenty.begin() + 17));
}

TEST_F(PublicNetworkTest, LookupFailureAndTimeOutGiveTheImageError) {
    PublicNetworkOptions failing = test_options();
    // The resolver's own code and the text SERVFAIL must not show through: the caller gets the
    // same error as for a name that does not exist.
    failing.lookup = [](std::string,
                        std::uint16_t) -> asio::awaitable<std::expected<Addresses, dns::DnsError>> {
        co_return std::unexpected(dns::DnsError{dns::DnsError::Code::server_failure, "SERVFAIL"});
    };
    PublicNetwork broken(failing);
    EXPECT_EQ(resolve(broken, "img.example", 443), std::unexpected(image_download_error()));

    PublicNetworkOptions hanging = test_options();
    // Far below the 60 s the scripted lookup waits, so the time-out is what answers.
    hanging.resolve_timeout = 200ms;
    hanging.lookup = [](std::string,
                        std::uint16_t) -> asio::awaitable<std::expected<Addresses, dns::DnsError>> {
        asio::steady_timer timer(co_await asio::this_coro::executor, 60s);
        co_await timer.async_wait(asio::use_awaitable);
        co_return Addresses{};
    };
    PublicNetwork slow(hanging);
    EXPECT_EQ(resolve(slow, "img.example", 443), std::unexpected(image_download_error()));
}

TEST_F(PublicNetworkTest, FetchesFromTheGivenAddressWithTheImageAcceptHeader) {
    // The certificate names the URL's host, images.test, and not the loopback address that is
    // dialled, so success shows that the name is checked against the URL.
    auto server = FakeHttpServer::start_tls(TestCa::instance().issue({"images.test"}, {}));
    server->route("GET", "/a.png", FakeReply{.headers = {{"Content-Type", "image/png"}}, .body = "PNGDATA"});
    PublicNetwork network(test_options());
    // images.test resolves nowhere: only the given address can lead to the server.
    auto response = get(network, "https://images.test:" + std::to_string(server->port()) + "/a.png",
                        {at("127.0.0.1", 1)});
    // The address was handed over with port 1 while the server's port stands in the URL. A
    // successful answer therefore means the port dialled comes from the URL, and the given
    // endpoint supplies just the IP address.
    ASSERT_TRUE(response.has_value()) << testing::outcome(response);
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->body, "PNGDATA");
    // Must be an ASSERT, because the lines below index the first request.
    ASSERT_EQ(server->requests().size(), 1u);
    EXPECT_EQ(server->requests()[0].header("Accept"), "image/png,image/jpeg,image/gif,image/webp");
    // The Host header carries the name and the non-default port from the URL, not the address
    // connected to.
    EXPECT_EQ(server->requests()[0].header("Host"), "images.test:" + std::to_string(server->port()));
}

TEST_F(PublicNetworkTest, AnswersARedirectAsTheResponse) {
    auto server = FakeHttpServer::start_tls(TestCa::instance().issue({"images.test"}, {}));
    const std::string base = "https://images.test:" + std::to_string(server->port());
    // The target is a working route on the same server, so following the redirect would succeed
    // and show up as status 200 and a second request.
    server->route("GET", "/moved", FakeReply{.status = 302, .headers = {{"Location", base + "/target.png"}}});
    server->route("GET", "/target.png", FakeReply{.headers = {{"Content-Type", "image/png"}}, .body = "x"});
    PublicNetwork network(test_options());
    auto response = get(network, base + "/moved", {at("127.0.0.1", server->port())});
    ASSERT_TRUE(response.has_value()) << testing::outcome(response);
    EXPECT_EQ(response->status, 302);
    EXPECT_EQ(response->header("Location"), base + "/target.png");
    EXPECT_EQ(server->requests().size(), 1u);
}

TEST_F(PublicNetworkTest, EveryFailureIsTheOneImageError) {
    const TestCa& ca = TestCa::instance();
    // Naming both hosts and the IP address keeps a name mismatch from being the reason a case
    // fails, which would hide the cause the case is meant to exercise.
    auto server = FakeHttpServer::start_tls(ca.issue({"images.test", "localhost"}, {"127.0.0.1"}));
    server->route("GET", "/slow", FakeReply{.body = "late", .delay = 5s});
    server->route("GET", "/stalls", FakeReply{.fragments = {"late"}, .fragment_delay = 30s});
    server->route("GET", "/large", FakeReply{.body = std::string(2048, 'x')});
    const std::string port = std::to_string(server->port());

    // Tight limits for the ordinary cases: /slow waits 5 s against a total of 500 ms, which also
    // runs out before the 1 s read limit, and /large sends 2048 bytes against a bound of 1024.
    PublicNetworkOptions options = test_options();
    options.total_timeout = 500ms;
    options.read_timeout = 1s;
    options.max_body_bytes = 1024;
    // The whole request may take longer than the stall: only the read time-out can end it early.
    PublicNetworkOptions stall_options = test_options();
    stall_options.read_timeout = 1s;
    stall_options.total_timeout = 60s;
    PublicNetworkOptions system_trust = test_options();
    // The test CA is not in the system store, so the handshake with the fake server fails.
    system_trust.trust_anchors = tls::TrustAnchors::system();

    const struct {
        const char* name;
        PublicNetworkOptions options;
        std::string url;
        Addresses addresses;
    } cases[] = {
        {"no_addresses", options, "https://images.test:" + port + "/large", {}},
        // localhost resolves to the server, but only 127.0.0.2 was given.
        {"outside_the_given_addresses",
         options,
         "https://localhost:" + port + "/large",
         {at("127.0.0.2", 1)}},
        {"total_time_out", options, "https://images.test:" + port + "/slow", {at("127.0.0.1", 1)}},
        {"read_time_out", stall_options, "https://images.test:" + port + "/stalls", {at("127.0.0.1", 1)}},
        {"body_over_the_bound", options, "https://images.test:" + port + "/large", {at("127.0.0.1", 1)}},
        {"certificate_not_trusted",
         system_trust,
         "https://images.test:" + port + "/large",
         {at("127.0.0.1", 1)}},
        {"opaque_host", options, "web+img://images.test/large", {at("127.0.0.1", 1)}},
        {"plain_http", options, "http://images.test:" + port + "/large", {at("127.0.0.1", 1)}},
    };
    std::size_t reaching = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new network per case keeps connections and limits of one case from affecting the next.
        PublicNetwork network(c.options);
        EXPECT_EQ(get(network, c.url, c.addresses), std::unexpected(image_download_error()));
        const std::string name = c.name;
        // Three of the eight cases get as far as sending a request. A new case that does so must
        // be added to this condition, or the count after the loop will not match.
        if (name == "total_time_out" || name == "read_time_out" || name == "body_over_the_bound") ++reaching;
    }
    // Only the requests that were given the server's address reached it (the certificate one fails in
    // the handshake, before a request).
    EXPECT_EQ(server->requests().size(), reaching);
}

// Pins the exact wording and the retryable flag, since the other tests compare against
// image_download_error() itself and would not notice a change in it.
TEST(ImageDownloadError, IsOneFinalRecord) {
    EXPECT_EQ(
        image_download_error(),
        (CoreError{.code = "ImageDownload",
                   .message = "Some images could not be downloaded. Check your connection and try again. "
                              "Only supported public HTTPS images within the size limits can be loaded.",
                   .retryable = false}));
}

}  // namespace
}  // namespace quorvane::core::images::image_network_test
