#include "quorvane/core/browser.hpp"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "foreground_launcher.hpp"
#include "quorvane/core/google_accounts.hpp"
#include "quorvane/core/microsoft.hpp"
#include "quorvane/core/sign_in_storage.hpp"
#include "quorvane/runtime/runtime.hpp"
#include "test_support.hpp"

namespace quorvane::core::browser {
namespace {

using testing::ForegroundLauncher;
using testing::ok;
using testing::outcome;

TEST(BrowserLauncher, OnlyTheStartCounts) {
    const struct {
        const char* name;
        const char* program;
        Launch want;
    } cases[] = {
        {"success", "/bin/true", Launch::opened},
        // In xdg-open's generic path the status is the browser's own, given when it is closed.
        {"non_zero", "/bin/false", Launch::opened},
        {"missing", "/nonexistent/launcher", Launch::not_started},
        {"not_executable", "/etc/passwd", Launch::not_started},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(start_launcher(c.program, "https://example.com/?a=1&b=2"), c.want);
    }
}

TEST(BrowserLauncher, UrlIsOneArgument) {
    ForegroundLauncher launcher;
    // A shell would run the second command; the launcher is handed the text unchanged.
    const std::string url = "https://example.com/?x=1;exit 7 $(true)";
    EXPECT_EQ(start_launcher(launcher.program().c_str(), url), Launch::opened);
    ASSERT_TRUE(launcher.wait_running());
    EXPECT_EQ(launcher.url(), url);
}

TEST(BrowserLauncher, ALauncherThatStaysRunningIsNotWaitedForAndGetsNoDescriptorOfOurs) {
    // A descriptor that is not close-on-exec, as asio opens its sockets (the sign-in's listener).
    const int ours = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(ours, 3);
    ForegroundLauncher launcher;
    // On a thread of its own, so that a launcher that is waited for fails the test instead of
    // holding it: the bound is far beyond any start.
    auto started = std::async(std::launch::async,
                              [&launcher] { return start_launcher(launcher.program().c_str(), "u"); });
    const bool returned = started.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    ASSERT_TRUE(launcher.wait_running());
    if (!returned) launcher.close_and_wait_reaped();  // lets a waiting start return
    ASSERT_TRUE(returned) << "the start waited for the launcher to end";
    EXPECT_EQ(started.get(), Launch::opened);
    EXPECT_TRUE(launcher.running());

    const auto held = launcher.descriptors();
    EXPECT_TRUE(held && std::ranges::all_of(*held, [](int fd) { return fd <= 2; }))
        << "the launcher holds " << ::testing::PrintToString(held);
    ::close(ours);

    // Closed long after the start, it is still reaped: no zombie is left behind.
    EXPECT_TRUE(launcher.close_and_wait_reaped());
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
