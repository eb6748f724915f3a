#include "quorvane/core/browser.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quorvane/core/google_accounts.hpp"
#include "quorvane/core/microsoft.hpp"
#include "quorvane/core/sign_in_storage.hpp"
#include "quorvane/runtime/runtime.hpp"
#include "test_support.hpp"

namespace quorvane::core::browser {
namespace {

using testing::ok;
using testing::outcome;

TEST(BrowserLauncher, ExitStatus) {
    const struct {
        const char* name;
        const char* program;
        Launch want;
    } cases[] = {
        {"success", "/bin/true", Launch::opened},
        {"non_zero", "/bin/false", Launch::failed},
        {"missing", "/nonexistent/launcher", Launch::not_started},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(run_launcher(c.program, "https://example.com/?a=1&b=2"), c.want);
    }
}

TEST(BrowserLauncher, UrlIsOneArgument) {
    // A shell would run the second command; the launcher hands the text over unchanged.
    const std::string url = "https://example.com/?x=1;exit 7";
    EXPECT_EQ(run_launcher("/bin/echo", url), Launch::opened);
}

TEST(BrowserLauncher, SignInTexts) {
    const struct {
        const char* name;
        Launch launch;
        std::string google;
        std::string microsoft;
    } cases[] = {
        {"opened", Launch::opened, ok, ok},
        {"not_started", Launch::not_started, "Protocol: Could not open Google sign-in in your browser",
         "Protocol: Microsoft sign-in returned an invalid response"},
        {"failed", Launch::failed, "Protocol: Could not open Google sign-in in your browser",
         "Protocol: Could not open Microsoft sign-in in your browser"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> seen;
        const Opener opener = [&](const std::string& url) {
            seen.push_back(url);
            return c.launch;
        };
        EXPECT_EQ(outcome(google_accounts::open_google_browser(opener, "https://g.test/a")), c.google);
        EXPECT_EQ(outcome(microsoft::open_browser(opener, "https://m.test/b")), c.microsoft);
        EXPECT_EQ(seen, (std::vector<std::string>{"https://g.test/a", "https://m.test/b"}));
    }
}

TEST(BrowserLauncher, PagesOpenOnTheBlockingPool) {
    rt::Runtime runtime(2, 1);
    const Opener failing = [](const std::string&) { return Launch::failed; };
    auto google = runtime.block_on(sign_in_storage::open_google_sign_in_page(failing, "https://g.test/"));
    ASSERT_TRUE(google);
    EXPECT_EQ(outcome(*google), "Protocol: Could not open Google sign-in in your browser");
    auto microsoft =
        runtime.block_on(sign_in_storage::open_microsoft_sign_in_page(failing, "https://m.test/"));
    ASSERT_TRUE(microsoft);
    EXPECT_EQ(outcome(*microsoft), "Protocol: Could not open Microsoft sign-in in your browser");
}

}  // namespace
}  // namespace quorvane::core::browser
