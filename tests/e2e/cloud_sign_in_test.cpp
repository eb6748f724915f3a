// The browser sign-ins of the cloud sources through the program's window, as a person meets them:
// they choose Google or Microsoft as the former provider, type their address and press the button;
// the program opens their browser (here Chromium, headless, under tests/e2e/chromium_sign_in.mjs,
// made the desktop's default browser through the profile's mimeapps.list), which signs in at the
// scripted OAuth server and comes back to the program's loopback listener. The window shows the
// Dutch texts of each step and, when the sign-in is refused in the browser, expires because nobody
// completes it, or reaches another account, why.
//
// tests/peers/netns.sh runs this driver inside a network namespace whose resolver sends Google's and
// Microsoft's published host names to the scripted services (cloud_window.hpp), so that the program
// reaches them with its build's own addresses. The clock of the program's end-to-end build is moved
// forward so that the sign-in's 300-second wait runs out without waiting. The cases share one program
// instance and run in the order written.

#include <signal.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cloud_window.hpp"
#include "quorvane/json/value.hpp"

namespace {

namespace fs = std::filesystem;
using quorvane::e2e::Browser;
using quorvane::e2e::google;
using quorvane::e2e::microsoft;
using quorvane::e2e::person;
using quorvane::e2e::person_subject;
using quorvane::e2e::Service;
using quorvane::e2e::settings;
using quorvane::json::Value;

class CloudSignInThroughTheWindow : public quorvane::e2e::CloudWindowSteps {
  protected:
    static void SetUpTestSuite() {
        if (std::getenv("QUORVANE_NETNS_WEB") == nullptr) return;  // every case skips, see SetUp
        start_cloud("cloud-sign-in", {"--email", person, "--folders", "2", "--messages", "2"},
                    {"--user", "user", "--password", "secret", "--mailbox", "Inbox:inbox", "--mailbox",
                     "Archive:archive"});
    }
};

TEST_F(CloudSignInThroughTheWindow, SignsInToTheDestination) {
    ASSERT_TRUE(shows_heading("Waar mag alles naartoe?")) << window_->page_text();
    sign_in_to_destination(destination_->session_url);
}

// What the form says for each browser sign-in before it starts: no password is asked for, only the
// address; the button names the provider, and Microsoft's help says what is copied.
TEST_F(CloudSignInThroughTheWindow, OffersTheBrowserSignIns) {
    ASSERT_TRUE(shows_heading("Welk account wil je overzetten?")) << window_->page_text();
    const struct {
        const Service& service;
        const char* label;
        std::vector<std::string> shown;
    } cases[] = {
        {google, "Google / Gmail", {"Je oorspronkelijke account en gegevens blijven behouden."}},
        {microsoft,
         "Microsoft 365 / Exchange Online",
         {"Meld je aan in het Microsoft-venster. We kopiëren e-mails en bijlagen uit je primaire mailbox "
          "naar "
          "Daderized. De bron blijft behouden. Online archieven, gedeelde mailboxen, agenda’s en contacten "
          "zijn "
          "nog niet inbegrepen.",
          "Je oorspronkelijke account en gegevens blijven behouden."}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.service.name);
        const Value label = driver_->run(
            "return document.querySelector(`option[value=${arguments[0]}]`)?.textContent ?? null;",
            Value::Array{Value(std::string(c.service.option))});
        EXPECT_EQ(label, Value(c.label));
        choose(c.service.option);
        // The button is enabled once the program answered that this sign-in is available.
        EXPECT_TRUE(
            window_->eventually("return [...document.querySelectorAll('button')].some((b) => "
                                "b.textContent.trim() === arguments[0] "
                                "&& !b.disabled);",
                                Value::Array{Value(std::string(c.service.button))}))
            << window_->page_text();
        EXPECT_TRUE(driver_->control_labelled("Wachtwoord").empty()) << window_->page_text();
        EXPECT_FALSE(driver_->control_labelled("E-mailadres").empty()) << window_->page_text();
        for (const auto& line : c.shown)
            EXPECT_TRUE(shows_text(line)) << line << "\n" << window_->page_text();
        screenshot(std::string("01-") + c.service.name);
    }
}

// The person refuses in the browser: the identity provider sends them back with access_denied. The
// browser shows the program's page, the window says the sign-in was not authorized, no code is
// exchanged and nothing is stored.
TEST_F(CloudSignInThroughTheWindow, RefusedInTheBrowser) {
    for (const Service& service : {google, microsoft}) {
        SCOPED_TRACE(service.name);
        const std::string accounts_before = accounts();
        const auto keyring_before = quorvane::e2e::keyring_items();
        const auto opened_before = opened().size();
        ASSERT_EQ(cloud(std::string("queue ") + service.authorize_family + " access_denied", "queued"),
                  "queued");
        sign_in(service, Browser::completes);
        ASSERT_FALSE(HasFatalFailure());
        EXPECT_TRUE(shows_error(service.refused)) << window_->page_text();
        screenshot(std::string("02-refused-") + service.name);
        EXPECT_EQ(browser_page(), service.page);
        EXPECT_EQ(opened().size(), opened_before + 1);
        EXPECT_EQ(accounts(), accounts_before);
        EXPECT_EQ(quorvane::e2e::keyring_items(), keyring_before);
        // Still on the source step, the button offered again.
        EXPECT_EQ(window_->heading(), Value("Welk account wil je overzetten?"));
    }
    const std::string dump = cloud("dump", "dump ");
    EXPECT_NE(dump.find(R"("tokens_granted":{})"), std::string::npos) << dump;
}

// The person never completes the browser page: while the program waits it says to go on in the
// browser (and offers no cancel button: cancelling happens there); once its wait has run out it says
// the sign-in expired. The clock of the program's end-to-end build is moved past the wait instead of
// waiting for it.
TEST_F(CloudSignInThroughTheWindow, ExpiresWhenNobodyCompletesIt) {
    for (const Service& service : {google, microsoft}) {
        SCOPED_TRACE(service.name);
        const std::string accounts_before = accounts();
        const auto opened_before = opened().size();
        sign_in(service, Browser::ignores);
        ASSERT_FALSE(HasFatalFailure());
        EXPECT_TRUE(window_->eventually(
            "return [...document.querySelectorAll('[role=status]')].some((s) => s.textContent.trim() === "
            "'Ga verder in je browser. Je kunt daar ook annuleren.');"))
            << window_->page_text();
        for (int i = 0; i < 600 && opened().size() == opened_before; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ASSERT_EQ(opened().size(), opened_before + 1);
        EXPECT_EQ(
            driver_->run("return [...document.querySelectorAll('button')].map((b) => b.textContent.trim())"
                         ".includes('Annuleren');"),
            Value(false));
        screenshot(std::string("03-waiting-") + service.name);

        // The wait may start just after a move: the clock is moved again until the window tells.
        const pid_t program = program_pid();
        ASSERT_GT(program, 0);
        bool expired = false;
        for (int i = 0; i < 20 && !expired; ++i) {
            ASSERT_EQ(::kill(program, SIGUSR2), 0);
            expired = shows_error(service.expired, std::chrono::seconds(5));
        }
        EXPECT_TRUE(expired) << window_->page_text();
        screenshot(std::string("04-expired-") + service.name);
        EXPECT_EQ(accounts(), accounts_before);
    }
}

// Google answers for another mailbox than the account that signed in: the window says they do not
// match, and nothing is stored.
TEST_F(CloudSignInThroughTheWindow, GoogleMailboxOfAnotherAccount) {
    const std::string accounts_before = accounts();
    const auto keyring_before = quorvane::e2e::keyring_items();
    ASSERT_EQ(cloud("user 109876543210987654321 bob@example.com", "user"), "user");
    sign_in(google, Browser::completes);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_TRUE(shows_error("Google account and Gmail mailbox do not match.")) << window_->page_text();
    screenshot("05-other-mailbox");
    EXPECT_EQ(browser_page(), google.page);
    EXPECT_EQ(accounts(), accounts_before);
    EXPECT_EQ(quorvane::e2e::keyring_items(), keyring_before);
    ASSERT_EQ(cloud(std::string("user ") + person_subject + " " + person, "user"), "user");
}

// The person signs in to Google: the browser shows the program's page, the account is stored with the
// signed-in address, its grant goes to the keychain, and the wizard moves on to the selection.
TEST_F(CloudSignInThroughTheWindow, GoogleSignInCompletes) {
    const auto keyring_before = quorvane::e2e::keyring_items();
    ASSERT_TRUE(keyring_before);
    sign_in(google, Browser::completes);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_TRUE(shows_heading("Wat wil je meenemen?", std::chrono::seconds(240))) << window_->page_text();
    screenshot("06-google-signed-in");
    EXPECT_EQ(browser_page(), google.page);
    // The selection lists the mailbox's labels, read with the access the sign-in obtained.
    EXPECT_TRUE(window_->eventually("return document.body.innerText.includes('Folder-1');"))
        << window_->page_text();
    EXPECT_EQ(quorvane::e2e::store_rows(settings.profile, "SELECT count(*) FROM accounts WHERE email='" +
                                                              std::string(person) + "'"),
              "1")
        << accounts();
    const auto keyring_after = quorvane::e2e::keyring_items();
    ASSERT_TRUE(keyring_after);
    EXPECT_EQ(keyring_after->size(), keyring_before->size() + 1);
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    if (!quorvane::e2e::read_cloud_settings(argc, argv)) return 2;
    return RUN_ALL_TESTS();
}
