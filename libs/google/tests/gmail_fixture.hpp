#pragma once
// A Gmail provider against the scripted Gmail API of the test support, without pacing.

#include "google_fixture.hpp"

#include "quorvane/google/provider.hpp"

#include <quorvane/testing/fake_google_server.hpp>

#include <string>
#include <vector>

namespace quorvane::google::testing {

// The wall-clock time of the tests that run on a manual clock.
inline constexpr std::int64_t fixed_now = 1700000000;

inline const contracts::LocalId gmail_account = *contracts::LocalId::from_row_id(3);

class GmailTest : public GoogleTest {
  protected:
    contracts::RemoteRef ref(std::string id) const { return provider_->mail_ref(std::move(id)); }
    contracts::RemoteRef foreign(std::string id) const {
        return contracts::RemoteRef{
            .account_id = *contracts::LocalId::from_row_id(4), .remote_id = std::move(id), .remote_rev = {}};
    }
    // The targets of the requests so far, below the Gmail base.
    std::vector<std::string> targets() const {
        std::vector<std::string> out;
        for (const auto& request : server_->requests())
            out.push_back(request.method + " " +
                          request.target.substr(quorvane::testing::GmailScript::base_path.size()));
        return out;
    }
    void reply_next(quorvane::testing::FakeReply reply) {
        server_->http().queue_fault("*", quorvane::testing::FakeFault{.reply = std::move(reply)});
    }
    // Rebuilds the provider on a manual clock standing at fixed_now.
    std::shared_ptr<rt::ManualClock> use_manual_clock() {
        auto clock = std::make_shared<rt::ManualClock>(*text::Instant::from_unix(fixed_now));
        provider_ =
            *GoogleProvider::create(gmail_account, runtime_.executor(), tokens_, state_,
                                    test_options(server_->origin(), clock, std::chrono::milliseconds(0)));
        return clock;
    }
    static quorvane::testing::FakeReply json_reply(std::string body) {
        return {.status = 200, .headers = {{"Content-Type", "application/json"}}, .body = std::move(body)};
    }

    std::unique_ptr<quorvane::testing::FakeGoogleServer> server_ =
        quorvane::testing::FakeGoogleServer::start();
    std::shared_ptr<GoogleProvider> provider_ = *GoogleProvider::create(
        gmail_account, runtime_.executor(), tokens_, state_,
        test_options(server_->origin(), rt::default_clock(), std::chrono::milliseconds(0)));
};

}  // namespace quorvane::google::testing
