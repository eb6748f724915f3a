// Wrong or unusual input through the program's window, driven by WebKitWebDriver as a person would:
// source sign-ins that must be refused with a reason on the screen and leave nothing stored (a wrong
// password, a server nobody listens on, a server whose certificate has expired, an address without
// a domain), and a source folder whose name is 300 characters long, migrated into the scripted JMAP
// destination. The source is the Dovecot peer (behind a TLS front of ours for the expired
// certificate), the outgoing server the Postfix peer. run-smoke.sh gives the driver a display, a
// keyring and a profile of its own; the cases share one program instance and run in the order
// written.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <curl/curl.h>
#include <gtest/gtest.h>

#include "migration_window.hpp"
#include "quorvane/json/codec.hpp"
#include "quorvane/json/value.hpp"
#include "quorvane/testing/peer_env.hpp"
#include "webdriver.hpp"

namespace {

namespace fs = std::filesystem;
using quorvane::e2e::Destination;
using quorvane::e2e::output_of;
using quorvane::e2e::read_file;
using quorvane::e2e::source_state;
using quorvane::e2e::Window;
using quorvane::json::Value;

using quorvane::e2e::settings;

// The TLS front (tests/peers/tls_front.py) that shows an expired certificate before Dovecot.
std::string tls_front;

using Env = std::map<std::string, std::string>;

// The Dovecot user of this driver, added to the running peer for it alone. Its mail uses Dovecot's
// "fs" layout, a folder per name level: the peer's usual Maildir++ layout keeps a whole folder path
// in one directory name, so no path there can be longer than the file system's 255 bytes.
constexpr std::string_view user = "kees";

// The long folder of the source: three levels, each a folder of its own, whose path (as the program
// shows it) is 300 characters. Each level stays within the 255 bytes Dovecot allows a name level
// and the destination allows a mailbox name.
const std::vector<std::string> long_folder_levels = {
    "Archief 2023",
    "Overleg met de gemeente over de verbouwing van het stadhuis aan de Markt: tekeningen, "
    "offertes, vergunningen en afspraken over de planning",
    "Reacties van omwonenden, ondernemers en de cliëntenraad op het ontwerp, met de antwoorden van het "
    "projectbureau en de notulen van drie inloopavonden",
};

// The number of characters (code points) of UTF-8 text.
std::size_t characters(std::string_view text) {
    std::size_t count = 0;
    for (const char c : text)
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++count;
    return count;
}

// The path of the `depth` first levels, as Dovecot and the program name it ("/" between levels).
std::string long_folder_path(std::size_t depth) {
    std::string path;
    for (std::size_t i = 0; i < depth; ++i)
        path += (i == 0 ? "" : "/") + long_folder_levels[i];
    return path;
}

// The messages the source holds, by folder.
std::map<std::string, std::vector<std::string>> source_messages() {
    return {{"INBOX", {"Welkom", "Agenda dinsdag"}},
            {long_folder_path(1), {"Jaaroverzicht"}},
            {long_folder_path(2), {"Offerte aannemer", "Vergunning verleend"}},
            {long_folder_path(3),
             {"Verslag inloopavond 1", "Verslag inloopavond 2", "Reactie van de clientenraad"}}};
}

std::string message_text(int n, const std::string& subject) {
    return "From: Bob <bob@peer.test>\r\nTo: Kees <kees@localhost>\r\nSubject: " + subject +
           "\r\nDate: Mon, 13 Nov 2023 10:00:00 +0000\r\nMessage-ID: <wrong-input-" + std::to_string(n) +
           "@peer.test>\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nBericht " +
           std::to_string(n) + "\r\n";
}

// Adds the user to the running Dovecot (its password file is read again when it changes) and to
// Postfix's sign-in file, and fills the mailbox through Dovecot's own tools. Empty when done, else
// what failed.
std::string make_source_mailbox(const Env& dovecot, const fs::path& work) {
    const fs::path state = fs::path(dovecot.at("ca")).parent_path();
    const std::string config = (state / "dovecot.conf").string();
    std::ofstream(state / "passwd", std::ios::app) << user << ":{PLAIN}" << dovecot.at("spare_password")
                                                   << "::::::userdb_mail=maildir:~/Maildir:LAYOUT=fs\n";
    quorvane::testing::add_password_line(
        fs::path(std::getenv("QUORVANE_PEER_SMTP")) / "auth/passwd",
        std::string(user) + ":{PLAIN}" + dovecot.at("spare_password") + "::::::");
    // Dovecot reads its password file again when the file's time changes: written within the second
    // of its last reading (another test signing in meanwhile), the new line goes unseen. The file is
    // dated later until Dovecot knows the user.
    for (int attempt = 1; !output_of({"doveadm", "-c", config, "user", std::string(user)}); ++attempt) {
        if (attempt == 20) return "Dovecot does not know the added user";
        fs::last_write_time(state / "passwd",
                            fs::file_time_type::clock::now() + std::chrono::seconds(attempt));
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    for (std::size_t depth = 1; depth <= long_folder_levels.size(); ++depth) {
        if (!output_of({"doveadm", "-c", config, "mailbox", "create", "-s", "-u", std::string(user),
                        long_folder_path(depth)}))
            return "doveadm could not create " + long_folder_path(depth);
    }
    int n = 0;
    for (const auto& [folder, subjects] : source_messages()) {
        for (const auto& subject : subjects) {
            const fs::path file = work / ("message-" + std::to_string(++n) + ".eml");
            std::ofstream(file, std::ios::binary) << message_text(n, subject);
            // The message goes in on doveadm's standard input; the names pass as arguments, never
            // as shell text.
            if (!output_of({"sh", "-c", "exec doveadm -c \"$1\" save -u \"$2\" -m \"$3\" < \"$4\"", "sh",
                            config, std::string(user), folder, file.string()}))
                return "doveadm could not save into " + folder;
        }
    }
    return "";
}

// A time as a certificate's validity gives it: YYYYMMDDHHMMSSZ, in UTC.
std::string certificate_time(std::chrono::system_clock::time_point at) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(at);
    std::tm utc{};
    ::gmtime_r(&seconds, &utc);
    char text[16];
    std::strftime(text, sizeof text, "%Y%m%d%H%M%SZ", &utc);
    return text;
}

// A TLS front (tests/peers/tls_front.py) before Dovecot's IMAP port that shows a certificate for
// localhost, signed by Dovecot's own authority (which the program trusts), whose validity ended a
// day ago. Ends with the test.
class ExpiredFront {
  public:
    // Makes the certificate in `folder` and starts the front; nullptr when either failed.
    static std::unique_ptr<ExpiredFront> start(const Env& dovecot, const fs::path& folder) {
        const fs::path authority = fs::path(dovecot.at("ca")).parent_path() / "tls";
        const fs::path key = folder / "expired.key";
        const fs::path request = folder / "expired.csr";
        const fs::path config = folder / "expired-ca.cnf";
        const fs::path certificate = folder / "expired.pem";
        // The authority's signing step, with a database of its own in `folder`.
        std::ofstream(folder / "expired-index.txt");
        std::ofstream(folder / "expired-serial") << "07\n";
        std::ofstream(config) << "[ca]\ndefault_ca = expired\n[expired]\ndatabase = "
                              << (folder / "expired-index.txt").string()
                              << "\nnew_certs_dir = " << folder.string()
                              << "\nserial = " << (folder / "expired-serial").string()
                              << "\ndefault_md = sha256\npolicy = any\nunique_subject = no\n"
                                 "[any]\norganizationName = optional\ncommonName = supplied\n"
                                 "[server]\nbasicConstraints = critical,CA:FALSE\n"
                                 "keyUsage = critical,digitalSignature\nextendedKeyUsage = serverAuth\n"
                                 "subjectAltName = DNS:localhost,IP:127.0.0.1\n";
        // Valid for one day, which ended yesterday.
        const auto now = std::chrono::system_clock::now();
        if (!output_of({"openssl", "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                        "-nodes", "-subj", "/O=Quorvane tests/CN=localhost", "-keyout", key.string(), "-out",
                        request.string()}) ||
            !output_of({"openssl",     "ca",
                        "-batch",      "-notext",
                        "-config",     config.string(),
                        "-cert",       (authority / "ca.pem").string(),
                        "-keyfile",    (authority / "ca.key").string(),
                        "-in",         request.string(),
                        "-out",        certificate.string(),
                        "-extensions", "server",
                        "-startdate",  certificate_time(now - std::chrono::hours(48)),
                        "-enddate",    certificate_time(now - std::chrono::hours(24))}))
            return nullptr;
        // The certificate's dates are its only fault: it is good for a TLS server named localhost
        // when time is not looked at, and refused when it is.
        const std::vector<std::string> verify = {
            "openssl",  "verify",    "-CAfile",          (authority / "ca.pem").string(),
            "-purpose", "sslserver", "-verify_hostname", "localhost"};
        auto timeless = verify;
        timeless.push_back("-no_check_time");
        timeless.push_back(certificate.string());
        auto timed = verify;
        timed.push_back(certificate.string());
        if (!output_of(timeless) || output_of(timed)) return nullptr;
        auto front = std::unique_ptr<ExpiredFront>(new ExpiredFront());
        front->port = quorvane::e2e::free_port();
        front->pid_ = quorvane::e2e::spawn({"python3", tls_front, std::to_string(front->port),
                                            dovecot.at("imap_port"), certificate.string(), key.string()},
                                           folder / "tls-front.log");
        // Waiting for the front to listen is not a measurement; the bound only keeps a broken
        // set-up from hanging the suite.
        for (int i = 0; i < 100; ++i) {
            if (output_of({"python3", "-c",
                           "import socket,sys; socket.create_connection(('127.0.0.1', int(sys.argv[1])), 1)",
                           std::to_string(front->port)}))
                return front;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return nullptr;
    }

    ExpiredFront(const ExpiredFront&) = delete;
    ExpiredFront& operator=(const ExpiredFront&) = delete;
    ~ExpiredFront() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    int port = 0;

  private:
    ExpiredFront() = default;
    pid_t pid_ = -1;
};

// ---- the shared program instance ------------------------------------------------------------------

class WrongInputThroughTheWindow : public quorvane::e2e::WindowSteps {
  protected:
    static void SetUpTestSuite() {
        start_with_mail_peers("wrong-input",
                              {"--user", "user", "--password", "secret", "--mailbox", "Inbox:inbox"});
        if (HasFatalFailure()) return;

        const std::string made = make_source_mailbox(dovecot_, work_);
        ASSERT_EQ(made, "");
        source_before_ = source_state(dovecot_, std::string(user));

        screenshot_prefix_ = "e2e-wrong-input-";
        std::string why;
        ASSERT_TRUE(open_window(why)) << why;
    }

    static void TearDownTestSuite() { stop_with_mail_peers(); }

    // Fills the IMAP source form with the given values, for this driver's user.
    static void fill_source(const std::string& email, const std::string& server,
                            const std::string& password) {
        fill("E-mailadres", email);
        fill("IMAP-server", server);
        fill("SMTP-server", "localhost:" + smtp_.at("smtps_port"));
        fill("Gebruikersnaam", std::string(user));
        fill("Wachtwoord", password);
    }

    // The accounts the program has stored, as it lists them.
    static Value stored_accounts() {
        return window_->driver().call(R"({"command":"accounts_list"})")["data"];
    }

    static inline std::string source_before_;
};

TEST_F(WrongInputThroughTheWindow, SignsInToTheDestination) {
    sign_in_to_destination(destination_->session_url);
}

// Each refused attempt shows why on the screen, stays on the step, and stores nothing; the next
// attempt can be made at once with the same form.
TEST_F(WrongInputThroughTheWindow, WrongSourceInputShowsWhyAndKeepsNothing) {
    ASSERT_TRUE(shows_heading("Welk account wil je overzetten?")) << window_->page_text();
    choose("Imap");
    const auto expired = ExpiredFront::start(dovecot_, work_);
    ASSERT_NE(expired, nullptr) << read_file(work_ / "tls-front.log");
    const std::string email = std::string(user) + "@localhost";
    const std::string password = dovecot_.at("spare_password");
    const struct {
        const char* name;
        std::string server;
        std::string password;
        std::string shown;
    } cases[] = {
        {"wrong-password", "localhost:" + dovecot_.at("imaps_port"), "not the password", "Sign in required"},
        // Nothing listens on port 1 of this machine.
        {"unreachable-server", "localhost:1", password,
         "Could not connect securely to incoming mail. Check the hostname or explicitly allow an unencrypted "
         "connection."},
        // The right user and password, but the server's certificate is no longer valid: the program
        // refuses it before it signs in.
        {"expired-certificate", "localhost:" + std::to_string(expired->port), password,
         "TLS certificate validation failed: Check the server hostname and certificate. Encryption was not "
         "disabled."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fill_source(email, c.server, c.password);
        press("Aanmelden");
        // The error of the attempt before may still show until this one's answer replaces it.
        EXPECT_TRUE(shows_error(c.shown, std::chrono::seconds(90))) << window_->page_text();
        EXPECT_EQ(window_->shown_alerts(), Value(Value::Array{Value(c.shown)})) << window_->page_text();
        EXPECT_TRUE(shows_heading("Welk account wil je overzetten?"));
        // The picture shows the whole message, as a person who reads it sees it.
        window_->driver().run("document.querySelector('[role=alert]')?.scrollIntoView({block: 'nearest'});");
        screenshot(c.name);
    }
    // An address without a domain is refused by the form itself; nothing reaches the program.
    fill("E-mailadres", std::string(user));
    fill("Wachtwoord", password);
    press("Aanmelden");
    EXPECT_EQ(window_->driver().run("return document.querySelector('input[type=email]').validity.valid;"),
              Value(false));
    EXPECT_TRUE(shows_heading("Welk account wil je overzetten?"));
    screenshot("address-without-domain");
    // Only the destination is stored.
    const Value accounts = stored_accounts();
    ASSERT_NE(accounts.as_array(), nullptr) << quorvane::json::to_text(accounts);
    EXPECT_EQ(accounts.as_array()->size(), 1u) << quorvane::json::to_text(accounts);
}

TEST_F(WrongInputThroughTheWindow, OffersTheFolderWithTheLongName) {
    ASSERT_TRUE(shows_heading("Welk account wil je overzetten?")) << window_->page_text();
    choose("Imap");
    fill_source(std::string(user) + "@localhost", "localhost:" + dovecot_.at("imaps_port"),
                dovecot_.at("spare_password"));
    press("Aanmelden");
    ASSERT_TRUE(shows_heading("Wat wil je meenemen?")) << window_->page_text();
    EXPECT_EQ(window_->shown_alerts(), Value(Value::Array{})) << window_->page_text();
    // The whole name is offered, not cut short.
    const std::string path = long_folder_path(long_folder_levels.size());
    ASSERT_EQ(characters(path), 300u);
    EXPECT_TRUE(shows_text(path)) << window_->page_text();
    screenshot("long-folder-offered");
}

// The long folder arrives with its levels as nested mailboxes, each with its own name, beside
// everything else; the run ends without failures.
TEST_F(WrongInputThroughTheWindow, MigratesTheFolderWithTheLongName) {
    ASSERT_TRUE(shows_heading("Wat wil je meenemen?")) << window_->page_text();
    press("Start migratie");
    ASSERT_TRUE(
        window_->eventually("return [...document.querySelectorAll('button')].some((b) => "
                            "b.textContent.trim() === 'Nieuwe migratie');",
                            {}, std::chrono::seconds(300)))
        << window_->page_text();
    screenshot("long-folder-migrated");
    EXPECT_EQ(window_->driver().run("return document.querySelectorAll('.failure-list li').length;"), Value(0))
        << window_->page_text();

    // Each source folder's messages, by the destination mailbox's path of names.
    const Value boxes = destination_->call(
        R"([["Mailbox/get",{"accountId":"A1","properties":["name","parentId","role"]},"0"]])",
        destination_ca_);
    const Value::Array* list = boxes["methodResponses"][0][1]["list"].as_array();
    ASSERT_NE(list, nullptr) << quorvane::json::to_text(boxes);
    std::map<std::string, const Value*> by_id;
    for (const Value& box : *list)
        by_id[*box["id"].as_string()] = &box;
    const auto path_of = [&](const std::string& id) {
        std::string path;
        // The bound only keeps a broken answer from looping.
        for (const Value* box = by_id[id]; box != nullptr && path.size() < 10000;) {
            const std::string name = (*box)["role"] == Value("inbox") ? "INBOX" : *(*box)["name"].as_string();
            path = path.empty() ? name : name + "/" + path;
            const std::string* parent = (*box)["parentId"].as_string();
            box = parent != nullptr ? by_id[*parent] : nullptr;
        }
        return path;
    };
    std::map<std::string, std::multiset<std::string>> got;
    const Value emails = destination_->call(
        R"([["Email/query",{"accountId":"A1"},"0"],)"
        R"(["Email/get",{"accountId":"A1","#ids":{"resultOf":"0","name":"Email/query","path":"/ids"},)"
        R"("properties":["mailboxIds","subject"]},"1"]])",
        destination_ca_);
    const Value::Array* found = emails["methodResponses"][1][1]["list"].as_array();
    ASSERT_NE(found, nullptr) << quorvane::json::to_text(emails);
    for (const Value& email : *found) {
        const auto* in = email["mailboxIds"].as_object();
        ASSERT_NE(in, nullptr) << quorvane::json::to_text(email);
        for (const auto& [id, set] : *in)
            if (set == Value(true)) got[path_of(id)].insert(*email["subject"].as_string());
    }
    std::map<std::string, std::multiset<std::string>> want;
    for (const auto& [folder, subjects] : source_messages())
        want[folder] = std::multiset<std::string>(subjects.begin(), subjects.end());
    EXPECT_EQ(got, want) << quorvane::json::to_text(boxes);
}

TEST_F(WrongInputThroughTheWindow, TheSourceIsUnchanged) {
    EXPECT_EQ(source_state(dovecot_, std::string(user)), source_before_);
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    if (!quorvane::e2e::read_settings(argc, argv)) return 2;
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument(argv[i]);
        if (argument.starts_with("--tls-front=")) tls_front = argument.substr(12);
    }
    if (tls_front.empty()) {
        std::fprintf(stderr, "usage: wrong_input_test ... --tls-front=PATH\n");
        return 2;
    }
    return RUN_ALL_TESTS();
}
