// End-to-end smoke test of the program: WebKitWebDriver (W3C WebDriver) drives the real binary,
// started in WebKit's automation mode, under the display and private services that run-smoke.sh
// sets up. One program instance serves every case, in the order written.

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <curl/curl.h>
#include <gtest/gtest.h>

#include "profile_view.hpp"
#include "quorvane/json/codec.hpp"
#include "quorvane/json/value.hpp"
#include "quorvane/testing/peer_env.hpp"
#include "webdriver.hpp"

namespace {

namespace fs = std::filesystem;
using quorvane::e2e::keyring_items;
using quorvane::e2e::output_of;
using quorvane::e2e::read_file;
using quorvane::e2e::spawn;
using quorvane::e2e::Window;
using quorvane::json::Value;

struct Settings {
    std::string program;
    fs::path artefacts;
    fs::path profile;
};
Settings settings;

// ---- the shared program instance ------------------------------------------------------------------

class ProgramUnderTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        work_ = quorvane::e2e::make_work_folder("quorvane-e2e-smoke");
        std::string why;
        window_ = Window::open(settings.program, why, work_->path() / "webdriver.log").release();
        ASSERT_NE(window_, nullptr) << why;
        driver_ = &window_->driver();
    }

    static void TearDownTestSuite() {
        delete window_;
        window_ = nullptr;
        driver_ = nullptr;
        curl_global_cleanup();
        quorvane::e2e::end_work_folder(work_);
    }

    void SetUp() override {
        if (driver_ == nullptr) GTEST_SKIP() << "no WebDriver session";
    }

    // Waits until `condition` (a script returning a boolean) holds in the page; false when it never
    // did within a generous bound.
    static bool eventually(std::string_view condition, const Value::Array& args = {}) {
        return window_->eventually(condition, args);
    }

    // Posts one call through the page's bridge, as the page's own bridge module does, and gives
    // back what the promise settled with: the reply as JSON text, or "rejected: ..." when the
    // bridge itself failed.
    static std::string call(std::string_view message) {
        const std::string script =
            std::string(R"(const done = arguments[arguments.length - 1];
window.webkit.messageHandlers.quorvane.postMessage()") +
            quorvane::json::to_text(Value(std::string(message))) +
            R"().then((r) => done(typeof r === "string" ? r : JSON.stringify(r)), (e) => done("rejected: " + e));)";
        const Value answer = driver_->run_async(script);
        return answer.is_string() ? *answer.as_string() : quorvane::json::to_text(answer);
    }

    // The reply as the page sees it; the member order of an object is the script engine's business.
    static void expect_reply(const std::string& actual, std::string_view expected) {
        const auto parsed = quorvane::json::from_text<Value>(actual);
        ASSERT_TRUE(parsed) << actual;
        EXPECT_EQ(*parsed, *quorvane::json::from_text<Value>(expected)) << actual;
    }

    static std::string page_text() { return window_->page_text(); }

    // The texts of the alerts the page shows now.
    static Value shown_alerts() { return window_->shown_alerts(); }

    static inline std::unique_ptr<quorvane::testing::TempDir> work_;
    static inline Window* window_ = nullptr;
    static inline const quorvane::e2e::WebDriver* driver_ = nullptr;
};

TEST_F(ProgramUnderTest, TheWindowOpensOnTheEmbeddedFrontEnd) {
    const Value url = driver_->command("GET", "/url");
    ASSERT_TRUE(url.is_string());
    EXPECT_TRUE(url.as_string()->starts_with("app://localhost/")) << *url.as_string();
    EXPECT_EQ(driver_->command("GET", "/title"), Value("Vantrel Daderized Migration"));
    // The page drew itself into its root element.
    EXPECT_TRUE(
        eventually("return document.getElementById('root') !== null && "
                   "document.getElementById('root').childElementCount > 0;"));
    // Its style sheet applies (a response without its media type would leave it empty).
    EXPECT_EQ(driver_->run("return document.styleSheets.length > 0 && "
                           "[...document.styleSheets].every((s) => s.cssRules.length > 0);"),
              Value(true));
    // It knows it runs inside the program.
    EXPECT_EQ(driver_->run("return window.__QUORVANE_SHELL__ === true;"), Value(true));
    const Value rect = driver_->command("GET", "/window/rect");
    EXPECT_EQ(rect["width"].as_u64(), 1060u);
    EXPECT_EQ(rect["height"].as_u64(), 790u);
    // The window does not shrink below its minimum.
    const Value shrunk = driver_->command("POST", "/window/rect", R"({"width":500,"height":400})");
    EXPECT_EQ(shrunk["width"].as_u64(), 760u);
    EXPECT_EQ(shrunk["height"].as_u64(), 620u);
    driver_->command("POST", "/window/rect", R"({"width":1060,"height":790})");
}

TEST_F(ProgramUnderTest, TheStartScreenLoadsFromTheProgramsAnswers) {
    // The page asks for the accounts and the runs at start; both answers end its loading state.
    expect_reply(call(R"({"command":"accounts_list"})"), R"({"status":"ok","data":[]})");
    EXPECT_TRUE(eventually("return !document.body.innerText.includes('Migraties laden');")) << page_text();
    // A failed start-up answer ends the loading state too: what shows is the destination sign-in,
    // with no error beside it.
    EXPECT_EQ(driver_->run("return document.querySelector('main h1')?.textContent ?? null;"),
              Value("Waar mag alles naartoe?"))
        << page_text();
    EXPECT_EQ(shown_alerts(), Value(Value::Array{})) << page_text();
}

TEST_F(ProgramUnderTest, CommandsRoundTripThroughTheBridge) {
    struct Case {
        std::string_view name;
        std::string_view message;
        std::string_view reply;
    };
    const Case cases[] = {
        {"a command's answer", R"({"command":"migration_runs"})", R"({"status":"ok","data":[]})"},
        {"a command's CoreError", R"({"command":"account_cancel_setup","args":{"attemptId":"no!"}})",
         R"({"status":"error","error":{"code":"Protocol","message":"Invalid account setup attempt","retryable":false}})"},
        {"a built-in command the window is not granted", R"({"command":"plugin:dialog|save"})",
         R"({"status":"error","error":"Command plugin:dialog|save not allowed by ACL"})"},
        {"a name that is no command", R"({"command":"migration_delete","args":{}})",
         R"({"status":"error","error":"Command migration_delete not found"})"},
        {"a message of another shape", R"(["migration_runs"])",
         R"({"status":"error","error":"Invalid command call"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expect_reply(call(c.message), c.reply);
    }
}

TEST_F(ProgramUnderTest, ThePolicyBlocksAnInjectedInlineScript) {
    const Value outcome = driver_->run_async(R"(const done = arguments[arguments.length - 1];
let reported = false;
const report = (blocked) => {
  if (reported) return;
  reported = true;
  done(JSON.stringify({ ran: window.__inlineRan === true, blocked }));
};
document.addEventListener("securitypolicyviolation", (e) => report(e.effectiveDirective));
const script = document.createElement("script");
script.textContent = "window.__inlineRan = true;";
document.body.appendChild(script);
// Only if no violation is ever reported; the script would have run synchronously by now.
setTimeout(() => report(null), 5000);)");
    ASSERT_TRUE(outcome.is_string());
    EXPECT_EQ(*outcome.as_string(), R"({"ran":false,"blocked":"script-src-elem"})");
}

TEST_F(ProgramUnderTest, ThePolicyRefusesABaseAndAFormTarget) {
    const Value outcome = driver_->run_async(R"(const done = arguments[arguments.length - 1];
const seen = [];
document.addEventListener("securitypolicyviolation", (e) => {
  seen.push(e.effectiveDirective);
  if (seen.length === 2) done(JSON.stringify(seen.sort()));
});
const base = document.createElement("base");
base.href = "https://example.org/";
document.head.appendChild(base);
const form = document.createElement("form");
form.action = "app://localhost/elsewhere";
form.method = "post";
document.body.appendChild(form);
form.submit();
setTimeout(() => done(JSON.stringify(seen.sort())), 5000);)");
    ASSERT_TRUE(outcome.is_string());
    EXPECT_EQ(*outcome.as_string(), R"(["base-uri","form-action"])");
    const Value url = driver_->command("GET", "/url");
    ASSERT_TRUE(url.is_string());
    EXPECT_FALSE(url.as_string()->ends_with("/elsewhere")) << *url.as_string();
}

TEST_F(ProgramUnderTest, TheWebProcessRunsInItsSandbox) {
    std::vector<quorvane::e2e::Descendant> web_processes;
    for (auto& process : quorvane::e2e::descendants(window_->driver_pid()))
        if (process.process.command == "WebKitWebProces") web_processes.push_back(std::move(process));
    ASSERT_FALSE(web_processes.empty()) << "no web process below the driver";
    for (const auto& web : web_processes) {
        std::string lineage;
        for (const auto& name : web.lineage)
            lineage += name + " / ";
        EXPECT_NE(std::find(web.lineage.begin(), web.lineage.end(), "bwrap"), web.lineage.end()) << lineage;
        // Confined to a mount namespace of its own: the profile and the session bus are out of view.
        std::error_code ec;
        const auto ours = fs::read_symlink("/proc/self/ns/mnt", ec);
        const auto its = fs::read_symlink("/proc/" + std::to_string(web.process.pid) + "/ns/mnt", ec);
        EXPECT_FALSE(ec) << ec.message();
        EXPECT_NE(ours, its) << lineage;
    }
}

TEST_F(ProgramUnderTest, NavigationAwayFromTheProgramIsRefused) {
    driver_->run(R"(window.location.href = "https://example.org/";)");
    // The refused navigation leaves the page where it was.
    EXPECT_TRUE(eventually("return document.readyState === 'complete';"));
    const Value url = driver_->command("GET", "/url");
    ASSERT_TRUE(url.is_string());
    EXPECT_TRUE(url.as_string()->starts_with("app://localhost/")) << *url.as_string();
    EXPECT_EQ(driver_->run("return window.open('app://localhost/index.html') === null;"), Value(true));
}

TEST_F(ProgramUnderTest, AScreenshotOfTheWindowIsKept) {
    // The snapshot is of the last frame painted: the window waits until what the page shows is drawn.
    EXPECT_TRUE(window_->screenshot(settings.artefacts, "e2e-window.png"));
}

TEST_F(ProgramUnderTest, AFailedDestinationSignInShowsWhyAndKeepsNothing) {
    // The reserved .invalid domain has no server anywhere, and no lookup of it leaves the machine.
    const std::string address = "ann@example.invalid";
    const auto email = window_->control("E-mailadres");
    const auto password = window_->control("Wachtwoord");
    ASSERT_FALSE(email.empty()) << page_text();
    ASSERT_FALSE(password.empty()) << page_text();
    driver_->type(email, address);
    driver_->type(password, "not a real password");
    const auto submit = window_->element("form button[type=submit]");
    ASSERT_FALSE(submit.empty()) << page_text();
    driver_->click(submit);

    // The workspace server is searched for from the address first; nothing is found.
    const std::string not_found =
        "Not supported: Het Daderized JMAP-adres is niet automatisch gevonden. Controleer je e-mailadres, "
        "probeer opnieuw of stel de server handmatig in.";
    EXPECT_TRUE(eventually("return document.querySelectorAll('[role=alert]').length > 0;")) << page_text();
    EXPECT_EQ(shown_alerts(), Value(Value::Array{Value(not_found)})) << page_text();

    // The form now asks for the server itself; signing in there goes to the program's account set-up,
    // whose workspace provider cannot reach the server, and nothing is stored.
    const auto server = window_->control("Daderized JMAP-adres");
    ASSERT_FALSE(server.empty()) << page_text();
    driver_->type(server, "https://jmap.example.invalid/.well-known/jmap");
    driver_->type(password, "not a real password");
    const auto again = window_->element("form button[type=submit]");
    ASSERT_FALSE(again.empty()) << page_text();
    driver_->click(again);
    const std::string refused = "Network unavailable: Could not connect to the mail server";
    EXPECT_TRUE(
        eventually("return [...document.querySelectorAll('[role=alert]')]"
                   ".some((a) => a.textContent.trim() !== arguments[0]);",
                   Value::Array{Value(not_found)}))
        << page_text();
    EXPECT_EQ(shown_alerts(), Value(Value::Array{Value(refused)})) << page_text();
    EXPECT_EQ(driver_->run("return document.querySelector('main h1')?.textContent ?? null;"),
              Value("Waar mag alles naartoe?"));

    // Nothing was kept: no account, as the program lists it or as its database holds it, and no
    // keychain item.
    expect_reply(call(R"({"command":"accounts_list"})"), R"({"status":"ok","data":[]})");
    EXPECT_EQ(
        quorvane::e2e::store_rows(settings.profile, "SELECT count(*) FROM accounts WHERE kind!='local'"),
        "0");
    EXPECT_EQ(keyring_items(), std::optional(std::vector<std::string>{}));
}

TEST_F(ProgramUnderTest, ASecondInstanceOnTheSameProfileFails) {
    // The first instance holds the profile: it answered commands above.
    ASSERT_TRUE(fs::exists(settings.profile / "migration.lock")) << settings.profile;
    const fs::path log = work_->path() / "second.log";
    const pid_t second = spawn({settings.program}, log);
    int status = 0;
    pid_t ended = 0;
    // A second instance that wrongly starts would run until closed; the bound ends it.
    for (int i = 0; i < 600 && ended == 0; ++i) {
        ended = ::waitpid(second, &status, WNOHANG);
        if (ended == 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (ended == 0) {
        ::kill(second, SIGKILL);
        ::waitpid(second, &status, 0);
        FAIL() << "the second instance kept running\n" << read_file(log);
    }
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 101);
    const std::string expected =
        "Failed to setup app: error encountered during setup hook: Vantrel Daderized Migration is already "
        "running "
        "for this profile\n";
    const std::string text = read_file(log);
    EXPECT_NE(text.find(expected), std::string::npos) << text;
    // The first instance goes on.
    expect_reply(call(R"({"command":"migration_runs"})"), R"({"status":"ok","data":[]})");
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument(argv[i]);
        if (argument.starts_with("--program=")) settings.program = argument.substr(10);
        if (argument.starts_with("--artefacts=")) settings.artefacts = argument.substr(12);
        if (argument.starts_with("--profile=")) settings.profile = argument.substr(10);
    }
    if (settings.program.empty()) {
        std::fprintf(stderr, "usage: smoke_test --program=PATH --artefacts=DIR --profile=DIR\n");
        return 2;
    }
    return RUN_ALL_TESTS();
}
