#pragma once
// What the drivers of migrations through the window share: their command line, the scripted JMAP
// destination as a child process, a look at what Dovecot holds, the native save dialog answered
// with keystrokes, and a fixture base whose steps act on the one program window of a suite as a
// person would (fill a labelled field, press a button, wait for a screen, keep a screenshot).

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <curl/curl.h>
#include <gtest/gtest.h>

#include "quorvane/json/codec.hpp"
#include "quorvane/json/value.hpp"
#include "quorvane/testing/peer_env.hpp"
#include "webdriver.hpp"

namespace quorvane::e2e {

struct Settings {
    std::string program;
    fs::path artefacts;
    fs::path profile;
    std::string jmap_server;
};
inline Settings settings;

// Takes the arguments run-smoke.sh and CTest pass (--program, --artefacts, --profile, --jmap-server);
// false, after the usage, when the program or the scripted server is missing.
inline bool read_settings(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument(argv[i]);
        if (argument.starts_with("--program=")) settings.program = argument.substr(10);
        if (argument.starts_with("--artefacts=")) settings.artefacts = argument.substr(12);
        if (argument.starts_with("--profile=")) settings.profile = argument.substr(10);
        if (argument.starts_with("--jmap-server=")) settings.jmap_server = argument.substr(14);
    }
    if (!settings.program.empty() && !settings.jmap_server.empty()) return true;
    std::fprintf(stderr, "usage: %s --program=PATH --artefacts=DIR --profile=DIR --jmap-server=PATH\n",
                 argv[0]);
    return false;
}

// The scripted JMAP server as a child process: it serves until its standard input closes.
class Destination {
  public:
    // Starts it with `arguments` after the CA file; nullptr when it did not say where it listens.
    static std::unique_ptr<Destination> start(const fs::path& ca_file,
                                              const std::vector<std::string>& arguments) {
        int to_child[2];
        int from_child[2];
        if (::pipe(to_child) != 0 || ::pipe(from_child) != 0) return nullptr;
        // --quiet: its standard output then carries only the answers to our commands.
        std::vector<std::string> all = {settings.jmap_server, "--ca-out", ca_file.string(), "--quiet"};
        all.insert(all.end(), arguments.begin(), arguments.end());
        std::vector<char*> argv;
        for (auto& a : all)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::dup2(to_child[0], STDIN_FILENO);
            ::dup2(from_child[1], STDOUT_FILENO);
            for (int fd : {to_child[0], to_child[1], from_child[0], from_child[1]})
                ::close(fd);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(to_child[0]);
        ::close(from_child[1]);
        auto destination = std::unique_ptr<Destination>(new Destination());
        destination->pid_ = pid;
        destination->stdin_ = to_child[1];
        destination->stdout_ = from_child[0];
        std::istringstream words(destination->line());
        std::string origin_word;
        std::string session_word;
        words >> origin_word >> destination->origin >> session_word >> destination->session_url;
        if (origin_word != "origin" || session_word != "session") return nullptr;
        return destination;
    }

    Destination(const Destination&) = delete;
    Destination& operator=(const Destination&) = delete;
    ~Destination() {
        if (stdin_ >= 0) ::close(stdin_);
        if (stdout_ >= 0) ::close(stdout_);
        if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    }

    // One JMAP request with the account's password, answered as JSON; null on any failure.
    [[nodiscard]] Value call(const std::string& method_calls, const fs::path& ca_file) const {
        CURL* curl = curl_easy_init();
        std::string received;
        const std::string url = origin + "/jmap/api";
        const std::string body =
            R"({"using":["urn:ietf:params:jmap:core","urn:ietf:params:jmap:mail"],"methodCalls":)" +
            method_calls + "}";
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl, CURLOPT_CAINFO, ca_file.c_str());
        curl_easy_setopt(curl, CURLOPT_USERPWD, "user:secret");
        curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &received);
        curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
        const CURLcode done = curl_easy_perform(curl);
        curl_slist_free_all(headers);
        curl_easy_cleanup(curl);
        if (done != CURLE_OK) return Value();
        auto parsed = quorvane::json::from_text<Value>(received);
        return parsed ? *parsed : Value();
    }

    // What the server stores, from its `dump` command; null when it gave no dump.
    [[nodiscard]] Value dump() const {
        const std::string command = "dump\n";
        if (::write(stdin_, command.data(), command.size()) != static_cast<ssize_t>(command.size()))
            return Value();
        const std::string answer = line();
        if (!answer.starts_with("dump ")) return Value();
        auto parsed = quorvane::json::from_text<Value>(std::string_view(answer).substr(5));
        return parsed ? *parsed : Value();
    }

    std::string origin;
    std::string session_url;

  private:
    Destination() = default;

    // The next line of its standard output, without the line end.
    [[nodiscard]] std::string line() const {
        std::string text;
        char c = 0;
        while (::read(stdout_, &c, 1) == 1 && c != '\n')
            text.push_back(c);
        return text;
    }

    pid_t pid_ = -1;
    int stdin_ = -1;
    int stdout_ = -1;
};

// What `user`'s mailbox holds as Dovecot reports it: per folder its status (messages, UIDVALIDITY,
// UIDNEXT, \Recent and unseen counts) and every message's UID, flags and content digest.
inline std::string source_state(const std::map<std::string, std::string>& dovecot, const std::string& user) {
    const fs::path config = fs::path(dovecot.at("ca")).parent_path() / "dovecot.conf";
    const auto status = output_of({"doveadm", "-c", config.string(), "mailbox", "status", "-u", user,
                                   "messages recent unseen uidvalidity uidnext", "*"});
    const auto messages = output_of(
        {"doveadm", "-c", config.string(), "fetch", "-u", user, "mailbox uid flags guid", "mailbox", "*"});
    if (!status || !messages) return "doveadm failed";
    return *status + *messages;
}

// The windows the display shows now, by X id.
inline std::set<std::string> visible_windows() {
    const auto windows = output_of({"xdotool", "search", "--onlyvisible", "--name", "."});
    std::istringstream ids(windows.value_or(""));
    std::set<std::string> all;
    for (std::string id; ids >> id;)
        all.insert(id);
    return all;
}

// Whether the keyboard's focus is on window `id`, as the X server has it.
inline bool has_focus(const std::string& id) {
    const auto focused = output_of({"xdotool", "getwindowfocus"});
    return focused && focused->substr(0, focused->find('\n')) == id;
}

// Answers the program's native save dialog with `path`, as keystrokes (WebDriver cannot reach a
// native window): the dialog is the window that was not there `before`. Each step waits for the
// state it needs, not for a time: the dialog shown, the keyboard on it before the keys go out, and
// the dialog closed after Return. `bound` only keeps a broken dialog from hanging the suite. Empty
// when it was answered, else what went wrong.
inline std::string save_dialog_answer(const std::set<std::string>& before, const fs::path& path,
                                      std::chrono::seconds bound = std::chrono::seconds(180)) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    const auto in_time = [&deadline] { return std::chrono::steady_clock::now() < deadline; };
    std::string dialog;
    while (dialog.empty()) {
        for (const auto& id : visible_windows())
            if (!before.contains(id)) dialog = id;
        if (!dialog.empty()) break;
        if (!in_time()) return "no dialog";
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // Without a window manager the dialog gets the keyboard only when given it.
    const auto focus = [&dialog, &in_time] {
        while (!has_focus(dialog)) {
            if (!in_time() || !output_of({"xdotool", "windowfocus", "--sync", dialog})) return false;
        }
        return true;
    };
    if (!focus()) return "no focus";
    if (!output_of({"xdotool", "key", "--clearmodifiers", "ctrl+a", "type", "--delay", "5", path.string()}))
        return "no keys";
    if (!focus()) return "no focus";
    if (!output_of({"xdotool", "key", "Return"})) return "no return";
    while (visible_windows().contains(dialog)) {
        if (!in_time()) return "the dialog stayed open";
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return "";
}

// The steps a person takes in the one program window a suite shares. A suite makes its work folder
// (make_work_folder) and opens the window in its SetUpTestSuite (open_window), and closes the window
// (close_window) and ends the folder (end_work_folder) in its TearDownTestSuite. Each step waits,
// within a bound, for what it acts on: much of what the window shows comes with an answer of the
// program, and on a busy machine that answer comes late.
class WindowSteps : public ::testing::Test {
  protected:
    // The suite's work folder, named after `name`, below the test's temporary folder: removed after a
    // passing run, kept after a failing one (end_work_folder).
    static void make_work_folder(const std::string& name) {
        work_folder_ = quorvane::e2e::make_work_folder("quorvane-e2e-" + name).release();
        work_ = work_folder_->path();
    }

    static void end_work_folder() {
        std::unique_ptr<quorvane::testing::TempDir> folder(work_folder_);
        work_folder_ = nullptr;
        quorvane::e2e::end_work_folder(folder);
    }

    // Opens the window of `program` (the program under test unless given), its output and the
    // driver's going to the work folder; false, with the reason in `why`, when it could not.
    static bool open_window(std::string& why, const std::string& program = settings.program) {
        window_ = Window::open(program, why, work_ / "webdriver.log").release();
        driver_ = window_ != nullptr ? &window_->driver() : nullptr;
        return window_ != nullptr;
    }

    using Env = std::map<std::string, std::string>;

    // The start every suite against the mail peers shares: Dovecot's and Postfix's settings, a work
    // folder named after `name`, the scripted destination started with `arguments`, and the test
    // servers trusted as any program on this machine would trust them: through the standard certificate
    // file of the system's TLS library. The caller checks HasFatalFailure() after it.
    static void start_with_mail_peers(const std::string& name, const std::vector<std::string>& arguments) {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        dovecot_ = quorvane::testing::read_peer_env("QUORVANE_PEER_DOVECOT").value_or(Env{});
        smtp_ = quorvane::testing::read_peer_env("QUORVANE_PEER_SMTP").value_or(Env{});
        ASSERT_FALSE(dovecot_.empty() || smtp_.empty()) << "the peers are not running: run through ctest";

        make_work_folder(name);
        destination_ca_ = work_ / "destination-ca.pem";
        destination_ = Destination::start(destination_ca_, arguments).release();
        ASSERT_NE(destination_, nullptr);

        const fs::path trusted = work_ / "trusted.pem";
        std::ofstream(trusted) << read_file(destination_ca_) << read_file(dovecot_.at("ca"))
                               << read_file(fs::path(std::getenv("QUORVANE_PEER_SMTP")) / "ca.pem");
        ::setenv("SSL_CERT_FILE", trusted.c_str(), 1);
    }

    // The end of a suite that started with start_with_mail_peers.
    static void stop_with_mail_peers() {
        close_window();
        delete destination_;
        destination_ = nullptr;
        curl_global_cleanup();
        end_work_folder();
    }

    static void close_window() {
        // The program's own output (sanitizer reports among it) goes to the driver's log.
        if (window_ != nullptr && ::testing::UnitTest::GetInstance()->failed_test_count() > 0)
            std::fprintf(stderr, "---- program output ----\n%s\n", read_file(window_->log()).c_str());
        delete window_;
        window_ = nullptr;
        driver_ = nullptr;
    }

    void SetUp() override {
        if (driver_ == nullptr) GTEST_SKIP() << "no WebDriver session";
    }

    // Whether a step of the current case failed already: the steps after it then do nothing, so that
    // a case that cannot go on ends after one step's bound instead of after each of its steps' bounds.
    static bool step_failed() { return ::testing::Test::HasFatalFailure(); }

    // Replaces what the field labelled `label` holds with `text`, as keystrokes, once the field is
    // shown and enabled; done once the field holds the text.
    static void fill(std::string_view label, std::string_view text) {
        if (step_failed()) return;
        const auto field = window_->control(label);
        ASSERT_FALSE(field.empty()) << label << "\n" << window_->page_text();
        driver_->command("POST", "/element/" + field + "/clear", "{}");
        driver_->type(field, text);
        ASSERT_TRUE(window_->eventually("return arguments[0].value === arguments[1];",
                                        Value::Array{Window::reference(field), Value(std::string(text))}))
            << label << "\n"
            << window_->page_text();
    }

    // Clicks the button whose text is exactly `text`, once it is shown and enabled.
    static void press(std::string_view text) {
        if (step_failed()) return;
        const auto button = window_->button(text);
        ASSERT_FALSE(button.empty()) << text << "\n" << window_->page_text();
        driver_->click(button);
    }

    // Chooses the option whose value is `value` in its list, once it is offered; done once the list
    // holds it.
    static void choose(std::string_view value) {
        if (step_failed()) return;
        const std::string selector = "option[value=" + std::string(value) + "]";
        const auto option = window_->element(selector);
        ASSERT_FALSE(option.empty()) << selector << "\n" << window_->page_text();
        driver_->click(option);
        ASSERT_TRUE(
            window_->eventually("return arguments[0].selected;", Value::Array{Window::reference(option)}))
            << selector << "\n"
            << window_->page_text();
    }

    // Ticks the box labelled `label`, once it is shown and enabled; done once it is ticked.
    static void tick(std::string_view label) {
        if (step_failed()) return;
        const auto box = window_->control(label);
        ASSERT_FALSE(box.empty()) << label << "\n" << window_->page_text();
        driver_->click(box);
        ASSERT_TRUE(window_->eventually("return arguments[0].checked;", Value::Array{Window::reference(box)}))
            << label << "\n"
            << window_->page_text();
    }

    // Whether the page shows `text` somewhere, within the bound.
    static bool shows_text(std::string_view text, std::chrono::seconds bound = std::chrono::seconds(60)) {
        return window_->eventually("return document.body.innerText.includes(arguments[0]);",
                                   Value::Array{Value(std::string(text))}, bound);
    }

    // Whether the window shows `text` as an error, within the bound.
    static bool shows_error(std::string_view text, std::chrono::seconds bound = std::chrono::seconds(120)) {
        return window_->eventually(
            "return [...document.querySelectorAll('[role=alert]')].some((a) => a.textContent.trim() === "
            "arguments[0]);",
            Value::Array{Value(std::string(text))}, bound);
    }

    // Whether the window shows `text` as a notice, within the bound.
    static bool shows_notice(std::string_view text, std::chrono::seconds bound = std::chrono::seconds(120)) {
        return window_->eventually(
            "return [...document.querySelectorAll('[role=status]')].some((s) => s.textContent.trim() === "
            "arguments[0]);",
            Value::Array{Value(std::string(text))}, bound);
    }

    // Whether the field labelled `label` holds `text`, within the bound.
    static bool shows_value(std::string_view label, std::string_view text) {
        return window_->eventually(
            "return [...document.querySelectorAll('label')]"
            ".some((l) => l.textContent.trim() === arguments[0] && l.control?.value === arguments[1]);",
            Value::Array{Value(std::string(label)), Value(std::string(text))});
    }

    // The names the selection step offers, in the order shown, once it offers any; empty when it did
    // not within the bound.
    static Value offered() {
        const std::string names =
            "[...document.querySelectorAll('.collection-name')].map((n) => n.textContent.trim())";
        if (!window_->eventually("return " + names + ".length > 0;")) return Value(Value::Array{});
        return driver_->run("return " + names + ";");
    }

    static bool shows_heading(std::string_view heading,
                              std::chrono::seconds bound = std::chrono::seconds(60)) {
        return window_->eventually("return document.querySelector('main h1')?.textContent === arguments[0];",
                                   Value::Array{Value(std::string(heading))}, bound);
    }

    // Keeps a picture of the window as "<screenshot_prefix_><name>.png" in the artefacts folder.
    static void screenshot(const std::string& name) {
        EXPECT_TRUE(window_->screenshot(settings.artefacts, screenshot_prefix_ + name + ".png")) << name;
    }

    // Signs in to the scripted destination at `session_url` with the server set by hand; the source
    // step shows next.
    static void sign_in_to_destination(const std::string& session_url) {
        ASSERT_TRUE(shows_heading("Waar mag alles naartoe?")) << window_->page_text();
        tick("Server handmatig instellen");
        fill("E-mailadres", "user@localhost");
        fill("Daderized JMAP-adres", session_url);
        fill("Gebruikersnaam", "user");
        fill("Wachtwoord", "secret");
        press("Aanmelden");
        EXPECT_TRUE(shows_heading("Welk account wil je overzetten?")) << window_->page_text();
        EXPECT_EQ(window_->shown_alerts(), Value(Value::Array{})) << window_->page_text();
    }

    // The texts of the reasons the failures list shows now.
    static Value failure_reasons() {
        return driver_->run(
            "return [...document.querySelectorAll('.failure-reason')].map((r) => r.textContent.trim());");
    }

    // Waits until the run has ended without failures on the screen (the button of a new migration
    // shows then); false when it did not within `bound`.
    static bool ends_without_failures(std::chrono::seconds bound) {
        return window_->eventually(
            "return document.querySelector('.failure-list li') === null && "
            "[...document.querySelectorAll('button')].some((b) => b.textContent.trim() === 'Nieuwe "
            "migratie');",
            {}, bound);
    }

    // What the window says once the program has answered that the report is saved
    // (apps/migration/frontend/src/ui/MigrationApp.tsx).
    static constexpr std::string_view report_saved = "Het migratierapport is opgeslagen.";

    // Saves the shown run's report at `path` through the native save dialog; the saved report, or
    // nullopt when none was saved.
    static std::optional<Value> save_report(const fs::path& path) {
        const auto before = visible_windows();
        if (step_failed()) return std::nullopt;
        press("Rapport opslaan");
        if (step_failed()) return std::nullopt;
        if (const std::string why = save_dialog_answer(before, path); !why.empty()) {
            ADD_FAILURE() << why;
            return std::nullopt;
        }
        // The file is in place (written whole under another name, then renamed) before the program
        // answers the save, which it does once the folder's entry has reached the disk; until then the
        // window keeps its buttons disabled. The report counts as saved once the window says so. The
        // bound only keeps a report that is never saved from hanging the suite.
        if (!shows_notice(report_saved, std::chrono::seconds(180))) {
            ADD_FAILURE() << "the window never said the report was saved\n" << window_->page_text();
            return std::nullopt;
        }
        auto saved = quorvane::json::from_text<Value>(read_file(path));
        if (!saved) return std::nullopt;
        return std::move(*saved);
    }

    static inline Window* window_ = nullptr;
    static inline const WebDriver* driver_ = nullptr;
    static inline Env dovecot_;
    static inline Env smtp_;
    static inline quorvane::testing::TempDir* work_folder_ = nullptr;
    static inline fs::path work_;
    static inline fs::path destination_ca_;
    static inline Destination* destination_ = nullptr;
    static inline std::string screenshot_prefix_ = "e2e-";
};

}  // namespace quorvane::e2e
