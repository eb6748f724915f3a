// The browser sign-ins of a core end to end in a real browser: Debian's Chromium, headless, driven by
// tests/e2e/chromium_sign_in.mjs, is the system browser the core opens. It asks the scripted OAuth
// server's authorization endpoint, answers its consent page with a click, follows the redirect to the
// core's loopback listener and shows the page the listener answers; the core exchanges the code and
// stores the grant and the account, or, when the user refused, stores nothing.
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

    // A migration core whose system browser is Chromium under the driver, which answers the consent
    // page with `choice` ("allow" or "deny"); it returns at once, as a desktop's launcher does, and
    // the browser goes on by itself.
    Core open_core(bool desktop, std::string choice) {
        auto options =
            this->options(desktop ? std::nullopt : std::optional<MigrationInput>(MigrationInput{}));
        options.desktop_google_runtime = scripted_google_runtime(*server_, clock_);
        options.microsoft = scripted_microsoft_platform(*server_, clock_,
                                                        {.google = std::nullopt,
                                                         .microsoft_read_write = std::nullopt,
                                                         .microsoft_read_only = read_only_registration});
        options.browser = [this, choice](const std::string& url) {
            std::lock_guard lock(mutex_);
            browsers_.emplace_back([this, url, choice] {
                run_driver({node,
                            quorvane::testing::beside_executable(QUORVANE_TEST_CHROMIUM_SIGN_IN).string(),
                            "--out", page_file().string(), "--chromium", chromium, "--consent", choice, url});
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

    // The choices posted from the consent page at `path`.
    std::vector<std::string> consent_choices(std::string_view path) const {
        std::vector<std::string> choices;
        for (const auto& request : server_->requests_to(path))
            if (request.method == "POST")
                choices.push_back(quorvane::testing::oauth_form_fields(request.body)["decision"]);
        return choices;
    }

    std::unique_ptr<FakeOAuthServer> server_ = [] {
        auto server = FakeOAuthServer::start();
        server->script([](OAuthScript& script) { script.consent_page = true; });
        return server;
    }();
    std::mutex mutex_;
    std::vector<std::thread> browsers_;
};

google_accounts::SignInRequest new_google_account() {
    return google_accounts::SignInRequest{.id = std::nullopt,
                                          .display_name = "",
                                          .colour = "#2f6db5",
                                          .email = "ann@example.com",
                                          .profiles = std::nullopt,
                                          .sync_window = contracts::SyncWindow::All{}};
}

constexpr const char* google_page = "200 Google sign-in response received. Return to Quorvane.";
constexpr const char* microsoft_page = "200 Microsoft sign-in response received. Return to the app.";

TEST_F(SignInInChromium, GoogleAccount) {
    Core core = open_core(true, "allow");
    const auto account = run(google_accounts::sign_in_google_account(core, new_google_account()));
    EXPECT_EQ(outcome(account), ok);
    EXPECT_EQ(page(), google_page);
    EXPECT_EQ(consent_choices(OAuthScript::google_authorization_path), std::vector<std::string>{"allow"});
    EXPECT_EQ(server_accounts(core.store), std::vector<std::string>{"gmail:ann@example.com"});
    EXPECT_EQ(memory_->items().size(), 1u);  // the grant
}

TEST_F(SignInInChromium, MicrosoftAccount) {
    factory_->set_graph_me([this](const std::string& token) { return issued_to(*server_, token); });
    Core core = open_core(false, "allow");
    const auto account = run(microsoft::sign_in_microsoft_account(core, std::nullopt, "ann@example.com"));
    EXPECT_EQ(outcome(account), ok);
    EXPECT_EQ(page(), microsoft_page);
    EXPECT_EQ(consent_choices(OAuthScript::microsoft_authorize_path), std::vector<std::string>{"allow"});
    EXPECT_EQ(server_accounts(core.store), std::vector<std::string>{"graph:ann@example.com"});
    EXPECT_EQ(memory_->items().size(), 1u);  // the grant
}

// The user presses Cancel on the consent page: the browser still gets the listener's page, the
// sign-in ends as refused, no code is exchanged and nothing is stored.
TEST_F(SignInInChromium, GoogleConsentRefused) {
    Core core = open_core(true, "deny");
    const auto account = run(google_accounts::sign_in_google_account(core, new_google_account()));
    EXPECT_EQ(outcome(account), "Cancelled: Google sign-in was not authorized. No account was changed.");
    EXPECT_EQ(page(), google_page);
    EXPECT_EQ(consent_choices(OAuthScript::google_authorization_path), std::vector<std::string>{"deny"});
    EXPECT_TRUE(server_->requests_to(OAuthScript::google_token_path).empty());
    EXPECT_TRUE(server_accounts(core.store).empty());
    EXPECT_TRUE(memory_->items().empty());
}

TEST_F(SignInInChromium, MicrosoftConsentRefused) {
    Core core = open_core(false, "deny");
    const auto account = run(microsoft::sign_in_microsoft_account(core, std::nullopt, "ann@example.com"));
    EXPECT_EQ(outcome(account), "Cancelled: Microsoft sign-in was not authorized. No account was changed.");
    EXPECT_EQ(page(), microsoft_page);
    EXPECT_EQ(consent_choices(OAuthScript::microsoft_authorize_path), std::vector<std::string>{"deny"});
    EXPECT_TRUE(server_->requests_to(OAuthScript::microsoft_token_path).empty());
    EXPECT_TRUE(server_accounts(core.store).empty());
    EXPECT_TRUE(memory_->items().empty());
}

}  // namespace
}  // namespace quorvane::core::testing
