// The loader's fetch policy over a scripted network (most cases), and once end to end over the public
// network against the fake HTTPS server on loopback, where the address filter must be switched off
// for the test since loopback is exactly what it refuses.
#include "quorvane/core/image_loader.hpp"

#include <quorvane/runtime/runtime.hpp>
#include <quorvane/testing/fake_http_server.hpp>
#include <quorvane/testing/test_ca.hpp>

#include <asio/co_spawn.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "../test_support.hpp"

namespace quorvane::core::images {
namespace {

using ::quorvane::testing::FakeHttpServer;
using ::quorvane::testing::FakeReply;
using ::quorvane::testing::TestCa;
using namespace std::chrono_literals;

asio::ip::tcp::endpoint at(const std::string& address, std::uint16_t port = 443) {
    return {asio::ip::make_address(address), port};
}

http::Response image(std::string body, std::string type = "image/png") {
    return http::Response{
        .status = 200, .headers = {{"Content-Type", std::move(type)}}, .body = std::move(body)};
}

http::Response redirect(std::string location, int status = 302) {
    return http::Response{.status = status, .headers = {{"Location", std::move(location)}}};
}

// Answers from tables: host to addresses, URL to response; records every call.
class ScriptedNetwork final : public ImageNetwork {
  public:
    std::map<std::string, std::vector<std::string>> hosts;
    std::map<std::string, http::Response> answers;
    std::chrono::milliseconds get_delay{0};

    asio::awaitable<std::expected<Addresses, CoreError>> resolve(std::string host,
                                                                 std::uint16_t port) override {
        std::lock_guard lock(mutex_);
        resolved_.push_back(host + ":" + std::to_string(port));
        const auto found = hosts.find(host);
        if (found == hosts.end()) co_return std::unexpected(image_download_error());
        Addresses addresses;
        for (const std::string& a : found->second)
            addresses.push_back(at(a, port));
        co_return addresses;
    }

    asio::awaitable<std::expected<http::Response, CoreError>> get(url::Url url,
                                                                  Addresses addresses) override {
        {
            std::lock_guard lock(mutex_);
            fetched_.push_back(url.href());
            given_.push_back(addresses);
            max_running_ = std::max(max_running_, ++running_);
        }
        if (get_delay.count() > 0) {
            asio::steady_timer timer(co_await asio::this_coro::executor, get_delay);
            co_await timer.async_wait(asio::use_awaitable);
        }
        std::lock_guard lock(mutex_);
        --running_;
        const auto found = answers.find(url.href());
        if (found == answers.end()) co_return std::unexpected(image_download_error());
        co_return found->second;
    }

    std::vector<std::string> resolved() const {
        std::lock_guard lock(mutex_);
        return resolved_;
    }
    std::vector<std::string> fetched() const {
        std::lock_guard lock(mutex_);
        return fetched_;
    }
    std::vector<Addresses> given() const {
        std::lock_guard lock(mutex_);
        return given_;
    }
    int max_running() const {
        std::lock_guard lock(mutex_);
        return max_running_;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<std::string> resolved_;
    std::vector<std::string> fetched_;
    std::vector<Addresses> given_;
    int running_ = 0;
    int max_running_ = 0;
};

constexpr const char* public_v4 = "93.184.216.34";

class ImageLoaderTest : public ::testing::Test {
  protected:
    std::expected<std::shared_ptr<const Image>, CoreError> load(ImageLoader& loader, std::string url) {
        return runtime_.block_on(loader.load(std::move(url)));
    }

    rt::Runtime runtime_{2, 1};
};

TEST_F(ImageLoaderTest, LoadsAnImageFromThePublicAddressesItResolved) {
    auto network = std::make_shared<ScriptedNetwork>();
    network->hosts["img.example"] = {public_v4, "2606:4700:4700::1111"};
    network->answers["https://img.example:8443/a.png"] = image("PNGDATA", "Image/PNG; charset=binary");
    auto loader = std::make_shared<ImageLoader>(network);

    auto loaded = load(*loader, "https://IMG.example:8443/a.png");
    ASSERT_TRUE(loaded.has_value()) << testing::outcome(loaded);
    EXPECT_EQ(**loaded, (Image{.content_type = "image/png", .bytes = "PNGDATA"}));
    EXPECT_EQ(network->resolved(), std::vector<std::string>{"img.example:8443"});
    ASSERT_EQ(network->given().size(), 1u);
    EXPECT_EQ(network->given()[0], (Addresses{at(public_v4, 8443), at("2606:4700:4700::1111", 8443)}));
}

TEST_F(ImageLoaderTest, RefusesWhatThePolicyDoesNotAllow) {
    const std::string big(max_image_bytes + 1, 'x');
    const struct {
        const char* name;
        std::string url;
        std::map<std::string, std::vector<std::string>> hosts;
        std::map<std::string, http::Response> answers;
        std::size_t gets;  // requests made before the refusal
    } cases[] = {
        {"not_a_url", "not a url", {}, {}, 0},
        {"plain_http",
         "http://img.example/a.png",
         {{"img.example", {public_v4}}},
         {{"http://img.example/a.png", image("x")}},
         0},
        {"credentials_in_url",
         "https://user:secret@img.example/a.png",
         {{"img.example", {public_v4}}},
         {{"https://user:secret@img.example/a.png", image("x")}},
         0},
        {"resolution_failed", "https://img.example/a.png", {}, {}, 0},
        {"no_addresses", "https://img.example/a.png", {{"img.example", {}}}, {}, 0},
        {"private_address",
         "https://img.example/a.png",
         {{"img.example", {"10.1.2.3"}}},
         {{"https://img.example/a.png", image("x")}},
         0},
        {"one_private_among_public",
         "https://img.example/a.png",
         {{"img.example", {public_v4, "192.168.0.10"}}},
         {{"https://img.example/a.png", image("x")}},
         0},
        {"mapped_loopback",
         "https://img.example/a.png",
         {{"img.example", {"::ffff:127.0.0.1"}}},
         {{"https://img.example/a.png", image("x")}},
         0},
        {"loopback_literal",
         "https://127.0.0.1/a.png",
         {{"127.0.0.1", {"127.0.0.1"}}},
         {{"https://127.0.0.1/a.png", image("x")}},
         0},
        {"link_local_ipv6_literal",
         "https://[fe80::1]/a.png",
         {{"fe80::1", {"fe80::1"}}},
         {{"https://[fe80::1]/a.png", image("x")}},
         0},
        {"redirect_to_a_loopback_name",
         "https://img.example/a.png",
         {{"img.example", {public_v4}}, {"internal.example", {"127.0.0.1"}}},
         {{"https://img.example/a.png", redirect("https://internal.example/b.png")},
          {"https://internal.example/b.png", image("x")}},
         1},
        {"redirect_to_a_private_literal",
         "https://img.example/a.png",
         {{"img.example", {public_v4}}, {"172.16.0.1", {"172.16.0.1"}}},
         {{"https://img.example/a.png", redirect("https://172.16.0.1/b.png", 307)}},
         1},
        {"redirect_to_http",
         "https://img.example/a.png",
         {{"img.example", {public_v4}}},
         {{"https://img.example/a.png", redirect("http://img.example/b.png", 301)},
          {"http://img.example/b.png", image("x")}},
         1},
        {"redirect_without_location",
         "https://img.example/a.png",
         {{"img.example", {public_v4}}},
         {{"https://img.example/a.png", http::Response{.status = 302}}},
         1},
        {"not_found",
         "https://img.example/a.png",
         {{"img.example", {public_v4}}},
         {{"https://img.example/a.png", http::Response{.status = 404, .body = "missing"}}},
         1},
        {"partial_content",
         "https://img.example/a.png",
         {{"img.example", {public_v4}}},
         {{"https://img.example/a.png",
           http::Response{.status = 206, .headers = {{"Content-Type", "image/png"}}, .body = "x"}}},
         1},
        {"html",
         "https://img.example/a.png",
         {{"img.example", {public_v4}}},
         {{"https://img.example/a.png", image("<html>", "text/html")}},
         1},
        {"svg",
         "https://img.example/a.svg",
         {{"img.example", {public_v4}}},
         {{"https://img.example/a.svg", image("<svg/>", "image/svg+xml")}},
         1},
        {"no_content_type",
         "https://img.example/a.png",
         {{"img.example", {public_v4}}},
         {{"https://img.example/a.png", http::Response{.status = 200, .body = "x"}}},
         1},
        {"empty_body",
         "https://img.example/a.png",
         {{"img.example", {public_v4}}},
         {{"https://img.example/a.png", image("")}},
         1},
        {"too_large",
         "https://img.example/a.png",
         {{"img.example", {public_v4}}},
         {{"https://img.example/a.png", image(big)}},
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto network = std::make_shared<ScriptedNetwork>();
        network->hosts = c.hosts;
        network->answers = c.answers;
        auto loader = std::make_shared<ImageLoader>(network);
        EXPECT_EQ(load(*loader, c.url), std::unexpected(image_download_error()));
        EXPECT_EQ(network->fetched().size(), c.gets);
        EXPECT_EQ(loader->entry_count(), 0u);
    }
}

TEST_F(ImageLoaderTest, FollowsRedirectsItselfResolvingEachHopAgain) {
    auto network = std::make_shared<ScriptedNetwork>();
    network->hosts["img.example"] = {public_v4};
    network->hosts["cdn.example"] = {"2606:4700:4700::1111"};
    network->answers["https://img.example/a.png"] = redirect("https://cdn.example/1");
    // Relative references resolve against the hop that sent them.
    network->answers["https://cdn.example/1"] = redirect("/2", 301);
    network->answers["https://cdn.example/2"] = redirect("3", 303);
    network->answers["https://cdn.example/3"] = redirect("https://img.example/4", 307);
    network->answers["https://img.example/4"] = redirect("/final.gif", 308);
    network->answers["https://img.example/final.gif"] = image("GIF89a", "image/gif");
    auto loader = std::make_shared<ImageLoader>(network);

    auto loaded = load(*loader, "https://img.example/a.png");
    ASSERT_TRUE(loaded.has_value()) << testing::outcome(loaded);
    EXPECT_EQ((*loaded)->content_type, "image/gif");
    EXPECT_EQ(network->fetched().size(), 6u);  // five redirects, the most followed
    EXPECT_EQ(network->resolved(),
              (std::vector<std::string>{"img.example:443", "cdn.example:443", "cdn.example:443",
                                        "cdn.example:443", "img.example:443", "img.example:443"}));

    // One more is too many.
    network->answers["https://img.example/final.gif"] = redirect("/one-more.gif");
    network->answers["https://img.example/one-more.gif"] = image("GIF89a", "image/gif");
    auto fresh = std::make_shared<ImageLoader>(network);
    EXPECT_EQ(load(*fresh, "https://img.example/a.png"), std::unexpected(image_download_error()));
    EXPECT_EQ(network->fetched().size(), 12u);
}

TEST_F(ImageLoaderTest, UsesNoMoreThanSeventeenAddresses) {
    auto network = std::make_shared<ScriptedNetwork>();
    std::vector<std::string> many;
    for (int i = 1; i <= 17; ++i)
        many.push_back("93.184.216." + std::to_string(i));
    // Beyond the seventeenth: neither used nor judged.
    many.insert(many.end(), {"10.0.0.1", "127.0.0.1", "93.184.216.99"});
    network->hosts["img.example"] = many;
    network->answers["https://img.example/a.png"] = image("x");
    auto loader = std::make_shared<ImageLoader>(network);

    auto loaded = load(*loader, "https://img.example/a.png");
    ASSERT_TRUE(loaded.has_value()) << testing::outcome(loaded);
    ASSERT_EQ(network->given().size(), 1u);
    Addresses first;
    for (int i = 0; i < 17; ++i)
        first.push_back(at(many[i]));
    EXPECT_EQ(network->given()[0], first);
}

TEST_F(ImageLoaderTest, KeepsLoadedImagesInABoundedTable) {
    auto network = std::make_shared<ScriptedNetwork>();
    network->hosts["img.example"] = {public_v4};
    for (std::size_t i = 0; i <= ImageLoader::max_cached_images; ++i)
        network->answers["https://img.example/" + std::to_string(i) + ".png"] = image("x");
    auto loader = std::make_shared<ImageLoader>(network);

    auto first = load(*loader, "https://img.example/0.png");
    auto again = load(*loader, "https://IMG.EXAMPLE:443/0.png#fragment");
    ASSERT_TRUE(first.has_value() && again.has_value());
    EXPECT_EQ(*first, *again);
    EXPECT_EQ(network->fetched().size(), 1u);

    for (std::size_t i = 1; i <= ImageLoader::max_cached_images; ++i)
        ASSERT_TRUE(load(*loader, "https://img.example/" + std::to_string(i) + ".png").has_value());
    EXPECT_EQ(loader->entry_count(), ImageLoader::max_cached_images);
    // The oldest went first.
    ASSERT_TRUE(load(*loader, "https://img.example/0.png").has_value());
    EXPECT_EQ(network->fetched().size(), ImageLoader::max_cached_images + 2);
}

TEST_F(ImageLoaderTest, BoundsTheTableByBytes) {
    auto network = std::make_shared<ScriptedNetwork>();
    network->hosts["img.example"] = {public_v4};
    // Each just over a third of the budget: the third evicts the first.
    const std::string third(ImageLoader::max_cached_bytes / 3 + 1, 'x');
    for (int i = 0; i < 3; ++i)
        network->answers["https://img.example/" + std::to_string(i) + ".png"] = image(third);
    auto loader = std::make_shared<ImageLoader>(network);
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(load(*loader, "https://img.example/" + std::to_string(i) + ".png").has_value());
    EXPECT_EQ(loader->entry_count(), 2u);
}

TEST_F(ImageLoaderTest, RunsAtMostTwoDownloadsAtOnce) {
    auto network = std::make_shared<ScriptedNetwork>();
    network->hosts["img.example"] = {public_v4};
    network->get_delay = 50ms;
    for (int i = 0; i < 6; ++i)
        network->answers["https://img.example/" + std::to_string(i) + ".png"] = image("x");
    auto loader = std::make_shared<ImageLoader>(network);

    std::vector<std::future<std::expected<std::shared_ptr<const Image>, CoreError>>> loads;
    for (int i = 0; i < 6; ++i)
        loads.push_back(asio::co_spawn(runtime_.executor(),
                                       loader->load("https://img.example/" + std::to_string(i) + ".png"),
                                       asio::use_future));
    for (auto& l : loads)
        EXPECT_TRUE(l.get().has_value());
    EXPECT_EQ(network->max_running(), 2);
}

TEST_F(ImageLoaderTest, PublicFilterRefusesTheLoopbackServerBeforeContactingIt) {
    auto server = FakeHttpServer::start_tls(TestCa::instance().issue({"localhost"}, {"127.0.0.1"}));
    server->route("GET", "/a.png", FakeReply{.headers = {{"Content-Type", "image/png"}}, .body = "PNGDATA"});
    PublicNetworkOptions options;
    options.trust_anchors = tls::TrustAnchors::only(TestCa::instance().certificate_pem());
    auto loader = std::make_shared<ImageLoader>(std::make_shared<PublicNetwork>(options));
    EXPECT_EQ(load(*loader, "https://localhost:" + std::to_string(server->port()) + "/a.png"),
              std::unexpected(image_download_error()));
    EXPECT_EQ(server->connections(), 0u);
}

TEST_F(ImageLoaderTest, LoadsOverLoopbackWithTheAddressFilterSwitchedOffForTest) {
    auto server = FakeHttpServer::start_tls(TestCa::instance().issue({"localhost"}, {"127.0.0.1"}));
    server->route("GET", "/start", FakeReply{.status = 302, .headers = {{"Location", "/images/a.webp"}}});
    server->route("GET", "/images/a.webp",
                  FakeReply{.headers = {{"Content-Type", "image/webp"}}, .body = "RIFFWEBP"});
    server->route(
        "GET", "/huge.png",
        FakeReply{.headers = {{"Content-Type", "image/png"}}, .body = std::string(max_image_bytes + 1, 'x')});
    PublicNetworkOptions options;
    options.trust_anchors = tls::TrustAnchors::only(TestCa::instance().certificate_pem());
    auto loader = std::make_shared<ImageLoader>(std::make_shared<PublicNetwork>(options),
                                                [](const asio::ip::address& a) { return a.is_loopback(); });
    const std::string base = "https://localhost:" + std::to_string(server->port());

    auto loaded = load(*loader, base + "/start");
    ASSERT_TRUE(loaded.has_value()) << testing::outcome(loaded);
    EXPECT_EQ(**loaded, (Image{.content_type = "image/webp", .bytes = "RIFFWEBP"}));
    EXPECT_EQ(load(*loader, base + "/huge.png"), std::unexpected(image_download_error()));
}

}  // namespace
}  // namespace quorvane::core::images
