// The browser sign-ins of a core end to end in a real browser: Debian's Chromium, headless, driven by
// tests/e2e/chromium_sign_in.mjs, is the system browser the core opens. It asks the scripted OAuth
// server's authorization endpoint, follows the redirect to the core's loopback listener and shows
// the page the listener answers; the core exchanges the code and stores the grant and the account.
// Skipped where Chromium, Node or the front end's pinned playwright-core are not installed.

#include <spawn.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../core_fixture.hpp"
#include "../sign_in/sign_in_fixture.hpp"
#include "quorvane/core/google_account_sign_in.hpp"
#include "quorvane/core/microsoft_account_sign_in.hpp"
#include "quorvane/testing/build_path.hpp"

extern char** environ;

namespace quorvane::core::testing {
namespace {

constexpr const char* node = "/usr/bin/node";
constexpr const char* chromium = "/usr/bin/chromium";
constexpr std::string_view read_only_registration =
    R"({"client_id": "00000000-0000-4000-a000-000000000002"})";

// Runs the driver with `arguments` and waits for it to exit.
void run_driver(std::vector<std::string> arguments) {
    std::vector<char*> argv;
    for (auto& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

class SignInInChromium : public CoreFixture {
  protected:
    void SetUp() override {
        const auto frontend = quorvane::testing::beside_executable(QUORVANE_TEST_FRONTEND);
        if (!std::filesystem::exists(node) || !std::filesystem::exists(chromium) ||
            !std::filesystem::exists(frontend / "node_modules" / "playwright-core"))
            GTEST_SKIP() << "Chromium, Node or the front end's packages are not installed";
    }

    ~SignInInChromium() override {
        for (auto& thread : browsers_)
            if (thread.joinable()) thread.join();
    }

    // A migration core whose system browser is Chromium under the driver; it returns at once, as
    // a desktop's launcher does, and the browser goes on by itself.
    Core open_core(bool desktop) {
        auto options =
            this->options(desktop ? std::nullopt : std::optional<MigrationInput>(MigrationInput{}));
        options.desktop_google_runtime = scripted_google_runtime(*server_, clock_);
        options.microsoft = scripted_microsoft_platform(*server_, clock_,
                                                        {.google = std::nullopt,
                                                         .microsoft_read_write = std::nullopt,
                                                         .microsoft_read_only = read_only_registration});
        options.browser = [this](const std::string& url) {
            std::lock_guard lock(mutex_);
            browsers_.emplace_back([this, url] {
                run_driver({node,
                            quorvane::testing::beside_executable(QUORVANE_TEST_CHROMIUM_SIGN_IN).string(),
                            "--out", page_file().string(), "--chromium", chromium, url});
            });
            return browser::Launch::opened;
        };
        auto core = open_with(std::move(options));
        EXPECT_TRUE(core) << outcome(core);
        return std::move(*core);
    }

    std::filesystem::path page_file() const { return dir_.path() / "chromium-page.txt"; }

    // What Chromium showed last, once it closed.
    std::string page() {
        for (auto& thread : browsers_)
            if (thread.joinable()) thread.join();
        std::ifstream file(page_file());
        return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    }

    std::unique_ptr<FakeOAuthServer> server_ = FakeOAuthServer::start();
    std::mutex mutex_;
    std::vector<std::thread> browsers_;
};

TEST_F(SignInInChromium, GoogleAccount) {
    Core core = open_core(true);
    const auto account = run(google_accounts::sign_in_google_account(
        core, google_accounts::SignInRequest{.id = std::nullopt,
                                             .display_name = "",
                                             .colour = "#2f6db5",
                                             .email = "ann@example.com",
                                             .profiles = std::nullopt,
                                             .sync_window = contracts::SyncWindow::All{}}));
    EXPECT_EQ(outcome(account), ok);
    EXPECT_EQ(page(), "200 Google sign-in response received. Return to Quorvane.");
    EXPECT_EQ(server_accounts(core.store), std::vector<std::string>{"gmail:ann@example.com"});
    EXPECT_EQ(memory_->items().size(), 1u);  // the grant
}

TEST_F(SignInInChromium, MicrosoftAccount) {
    factory_->set_graph_me([this](const std::string& token) { return issued_to(*server_, token); });
    Core core = open_core(false);
    const auto account = run(microsoft::sign_in_microsoft_account(core, std::nullopt, "ann@example.com"));
    EXPECT_EQ(outcome(account), ok);
    EXPECT_EQ(page(), "200 Microsoft sign-in response received. Return to the app.");
    EXPECT_EQ(server_accounts(core.store), std::vector<std::string>{"graph:ann@example.com"});
    EXPECT_EQ(memory_->items().size(), 1u);  // the grant
}

}  // namespace
}  // namespace quorvane::core::testing
