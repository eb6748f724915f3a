#pragma once
// What the drivers that migrate through the window share: the scripted JMAP destination as a child
// process, the state of a Dovecot mailbox as Dovecot reports it, and the steps a person takes in the
// window (fill a labelled field, press a button, wait for a screen, sign in to the destination).

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <curl/curl.h>
#include <gtest/gtest.h>

#include "quorvane/json/codec.hpp"
#include "quorvane/json/value.hpp"
#include "webdriver.hpp"

namespace quorvane::e2e {

// The scripted destination as a child process: it serves until its standard input closes.
class Destination {
  public:
    // Starts the server binary `server` with `arguments` after the CA file; nullptr when it did not
    // say where it listens.
    static std::unique_ptr<Destination> start(const std::string& server, const fs::path& ca_file,
                                              const std::vector<std::string>& arguments) {
        int to_child[2];
        int from_child[2];
        if (::pipe(to_child) != 0 || ::pipe(from_child) != 0) return nullptr;
        // --quiet: nobody reads its standard output after the first line (its write reports would
        // meet a closed pipe).
        std::vector<std::string> all = {server, "--ca-out", ca_file.string(), "--quiet"};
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
        std::string line;
        char c = 0;
        while (::read(from_child[0], &c, 1) == 1 && c != '\n')
            line.push_back(c);
        ::close(from_child[0]);
        std::istringstream words(line);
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

    std::string origin;
    std::string session_url;

  private:
    Destination() = default;
    pid_t pid_ = -1;
    int stdin_ = -1;
};

// What a Dovecot mailbox holds as Dovecot reports it: per folder its status (messages, UIDVALIDITY,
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

// ---- steps a person takes in the window -----------------------------------------------------------

// Replaces what the field labelled `label` holds with `text`, as keystrokes.
inline void fill(const Window& window, std::string_view label, std::string_view text) {
    const auto field = window.driver().control_labelled(label);
    ASSERT_FALSE(field.empty()) << label << "\n" << window.page_text();
    window.driver().command("POST", "/element/" + field + "/clear", "{}");
    window.driver().type(field, text);
}

// Clicks the enabled button whose text is exactly `text`, scrolled into sight first as a person
// would scroll to it: WebDriver scrolls only when the button's centre lies outside the window, so a
// button that the scrolling pane cuts off (its centre under the footer) would count as hidden.
inline void press(const Window& window, std::string_view text) {
    const Value found = window.driver().run(
        "const button = [...document.querySelectorAll('button')]"
        ".find((b) => b.textContent.trim() === arguments[0] && !b.disabled);"
        "button?.scrollIntoView({block: 'nearest'});"
        "return button ?? null;",
        Value::Array{Value(std::string(text))});
    const Value* id = found.find(WebDriver::element_key);
    ASSERT_TRUE(id != nullptr && id->is_string()) << text << "\n" << window.page_text();
    window.driver().click(*id->as_string());
}

// Whether the screen with this heading shows within `bound` (which only keeps a broken run from
// hanging the suite).
inline bool shows_heading(const Window& window, std::string_view heading,
                          std::chrono::seconds bound = std::chrono::seconds(60)) {
    return window.eventually("return document.querySelector('main h1')?.textContent === arguments[0];",
                             Value::Array{Value(std::string(heading))}, bound);
}

// Signs in to the scripted destination (user "user", password "secret") with its server entered by
// hand, and expects the source step.
inline void sign_in_to_destination(const Window& window, const Destination& destination) {
    ASSERT_TRUE(shows_heading(window, "Waar mag alles naartoe?")) << window.page_text();
    window.driver().click(window.driver().control_labelled("Server handmatig instellen"));
    fill(window, "E-mailadres", "user@localhost");
    fill(window, "Daderized JMAP-adres", destination.session_url);
    fill(window, "Gebruikersnaam", "user");
    fill(window, "Wachtwoord", "secret");
    press(window, "Aanmelden");
    EXPECT_TRUE(shows_heading(window, "Welk account wil je overzetten?")) << window.page_text();
    EXPECT_EQ(window.shown_alerts(), Value(Value::Array{})) << window.page_text();
}

}  // namespace quorvane::e2e
