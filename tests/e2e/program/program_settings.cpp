// The program as the end-to-end tests of the browser sign-ins build it: the same program, started
// with the registrations the scripted OAuth server knows (made-up values, held by no real provider)
// and with a clock that the test moves forward, so that a sign-in's 300-second wait for the browser
// runs out without the test waiting for it.
//
// The clock is the system's plus an offset: SIGUSR2 adds ten minutes to the offset, for both the
// wall clock and the monotonic clock. A sleep sleeps on the system clock in slices of at most a
// second and looks at the moved time after each, so a wait that the signal took past its end ends
// within a second.

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "shell/program.hpp"

namespace quorvane::program {
namespace {

std::atomic<std::int64_t> forward_offset_ns{0};
static_assert(std::atomic<std::int64_t>::is_always_lock_free, "the signal handler adds to it");

constexpr std::chrono::nanoseconds forward_step = std::chrono::minutes(10);
constexpr std::chrono::nanoseconds sleep_slice = std::chrono::seconds(1);

extern "C" void move_forward(int) {
    forward_offset_ns.fetch_add(forward_step.count());
}

class ForwardClock final : public rt::Clock {
  public:
    [[nodiscard]] text::Instant now() const override {
        const text::Instant system = system_.now();
        return system.plus(offset()).value_or(system);
    }
    [[nodiscard]] std::chrono::steady_clock::time_point steady_now() const override {
        return system_.steady_now() +
               std::chrono::duration_cast<std::chrono::steady_clock::duration>(offset());
    }
    [[nodiscard]] asio::awaitable<bool> sleep(std::chrono::nanoseconds duration) override {
        const auto until =
            steady_now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(duration);
        for (auto left = until - steady_now(); left > left.zero(); left = until - steady_now()) {
            const bool slept = co_await system_.sleep(std::min<std::chrono::nanoseconds>(left, sleep_slice));
            if (!slept) co_return false;
        }
        co_return true;
    }

  private:
    static std::chrono::nanoseconds offset() { return std::chrono::nanoseconds(forward_offset_ns.load()); }

    mutable rt::SystemClock system_;
};

// Google's installed-app client file form, with the scripted server's client id and secret.
constexpr const char* scripted_google_client =
    R"({"installed":{"client_id":"000000000000-fakefakefakefakefakefakefakefake.apps.googleusercontent.com",)"
    R"("project_id":"fake-project-00000000","auth_uri":"https://accounts.google.com/o/oauth2/auth",)"
    R"("token_uri":"https://oauth2.googleapis.com/token",)"
    R"("auth_provider_x509_cert_url":"https://www.googleapis.com/oauth2/v1/certs",)"
    R"("client_secret":"FAKE-000000000000000000000000000000","redirect_uris":["http://localhost"]}})";
// The Microsoft registration a migration signs in with (read-only access), the scripted server's.
constexpr const char* scripted_microsoft_migration_client =
    R"({"client_id": "00000000-0000-4000-a000-000000000002"})";

}  // namespace

ProgramSettings program_settings() {
    struct sigaction action {};
    action.sa_handler = move_forward;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    sigaction(SIGUSR2, &action, nullptr);

    ProgramSettings settings;
    settings.core.clock = std::make_shared<ForwardClock>();
    settings.core.registrations =
        core::ClientFiles{.google = std::nullopt,
                          .microsoft_read_write = std::nullopt,
                          .microsoft_read_only = scripted_microsoft_migration_client};
    settings.google_client_file = scripted_google_client;
    return settings;
}

}  // namespace quorvane::program
