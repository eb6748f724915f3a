#pragma once
// The runtime, the scripted EWS server and the reach that trusts the test CA, shared by the tests
// that talk to the server; a clock that records the transport's pauses instead of waiting them out.

#include <quorvane/ews/provider.hpp>
#include <quorvane/ews/transport.hpp>

#include <quorvane/runtime/clock.hpp>
#include <quorvane/runtime/runtime.hpp>
#include <quorvane/testing/fake_ews_server.hpp>
#include <quorvane/testing/test_ca.hpp>
#include <quorvane/text/instant.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::ews {

// The instant an RFC 3339 text in a test names.
inline text::Instant at(std::string_view rfc3339) {
    return *text::parse_rfc3339(rfc3339);
}

// Wall-clock time as the system gives it; every sleep ends at once and is written down.
class RecordingClock final : public rt::Clock {
  public:
    [[nodiscard]] text::Instant now() const override { return rt::default_clock()->now(); }
    [[nodiscard]] std::chrono::steady_clock::time_point steady_now() const override {
        return std::chrono::steady_clock::now();
    }
    [[nodiscard]] asio::awaitable<bool> sleep(std::chrono::nanoseconds duration) override {
        {
            std::lock_guard lock(mutex_);
            sleeps_.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(duration));
        }
        co_return true;
    }
    [[nodiscard]] std::vector<std::chrono::milliseconds> sleeps() const {
        std::lock_guard lock(mutex_);
        return sleeps_;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<std::chrono::milliseconds> sleeps_;
};

class EwsServerTest : public ::testing::Test {
  protected:
    tls::Reach reach() const {
        tls::Reach r;
        r.trust_anchors = tls::TrustAnchors::only(testing::TestCa::instance().certificate_pem());
        r.clock = clock_;
        return r;
    }

    transport::EwsTransport transport(std::string url = {},
                                      std::uint64_t max_body = transport::max_body_bytes) {
        testing::EwsScript script;
        server_->script([&script](testing::EwsScript& s) { script = s; });
        auto made = transport::EwsTransport::create(url.empty() ? server_->url() : url, script.user,
                                                    script.password, reach(), max_body);
        EXPECT_TRUE(made.has_value());
        return *made;
    }

    contracts::AccountSettings settings() const {
        return {.kind = contracts::AccountKind::ExchangeEws,
                .email = "ann@example.com",
                .display_name = "Ann",
                .colour = "#2f6db5",
                .sync_window = contracts::SyncWindow::All{},
                .endpoints = {{"ews_url", server_->url()}}};
    }

    static contracts::Credentials password(std::string user = "EXAMPLE\\ann",
                                           std::string pass = "correct horse") {
        return contracts::Credentials::Password{contracts::SecretString(user), contracts::SecretString(pass)};
    }

    static contracts::LocalId account() { return *contracts::LocalId::from_row_id(7); }

    std::shared_ptr<provider::EwsProvider> connected() {
        auto p = provider::EwsProvider::create(account(), reach());
        auto info = run(p->connect(settings(), password()));
        EXPECT_TRUE(info.has_value()) << (info ? "" : info.error().message());
        return p;
    }

    // The bodies of the signed-in requests of one operation that reached the server, in order (the
    // sign-in's own unauthenticated first attempts left out).
    std::vector<std::string> signed_bodies(std::string_view operation) const {
        std::vector<std::string> out;
        for (const auto& r : server_->requests())
            if (r.header("Authorization") && testing::ews_operation(r.body) == operation)
                out.push_back(r.body);
        return out;
    }

    template <class T>
    T run(asio::awaitable<T> work) {
        return runtime_.block_on(std::move(work));
    }

    rt::Runtime runtime_{2, 2};
    std::shared_ptr<RecordingClock> clock_ = std::make_shared<RecordingClock>();
    std::unique_ptr<testing::FakeEwsServer> server_ = testing::FakeEwsServer::start();
};

}  // namespace quorvane::ews
