#pragma once
// What the migration drivers share beyond the WebDriver client: the scripted JMAP destination as a
// child process, the steps a person takes in the window (typing into a labelled field, pressing a
// button, waiting for a screen, signing in to the destination) and what Dovecot reports of a source
// mailbox.

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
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

// The scripted destination (`quorvane_fake_jmap_server`) as a child process: it serves until its
// standard input closes. Its account is "user" with the password "secret".
class Destination {
  public:
    // Starts `server` with `arguments` after the CA file; nullptr when it did not say where it
    // listens.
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

// ---- a person's steps in the window ---------------------------------------------------------------

// Replaces what the field labelled `label` holds with `text`, as keystrokes.
inline void fill(const Window& window, std::string_view label, std::string_view text) {
    const WebDriver& driver = window.driver();
    const auto field = driver.control_labelled(label);
    ASSERT_FALSE(field.empty()) << label << "\n" << window.page_text();
    driver.command("POST", "/element/" + field + "/clear", "{}");
    driver.type(field, text);
}

// Clicks the enabled button whose text is exactly `text`.
inline void press(const Window& window, std::string_view text) {
    const WebDriver& driver = window.driver();
    const Value found = driver.run(
        "return [...document.querySelectorAll('button')]"
        ".find((b) => b.textContent.trim() === arguments[0] && !b.disabled) ?? null;",
        Value::Array{Value(std::string(text))});
    const Value* id = found.find(WebDriver::element_key);
    ASSERT_TRUE(id != nullptr && id->is_string()) << text << "\n" << window.page_text();
    driver.click(*id->as_string());
}

// Whether the screen with this heading shows within `bound` (which only keeps a broken run from
// hanging the suite).
inline bool shows_heading(const Window& window, std::string_view heading,
                          std::chrono::seconds bound = std::chrono::seconds(60)) {
    return window.eventually("return document.querySelector('main h1')?.textContent === arguments[0];",
                             Value::Array{Value(std::string(heading))}, bound);
}

// Signs in to the scripted destination from its first screen, its server typed in by hand.
inline void sign_in_to_destination(const Window& window, const Destination& destination) {
    window.driver().click(window.driver().control_labelled("Server handmatig instellen"));
    fill(window, "E-mailadres", "user@localhost");
    fill(window, "Daderized JMAP-adres", destination.session_url);
    fill(window, "Gebruikersnaam", "user");
    fill(window, "Wachtwoord", "secret");
    press(window, "Aanmelden");
}

// ---- the source -----------------------------------------------------------------------------------

// What `user`'s mailbox holds as Dovecot (its peer.env in `dovecot`) reports it: per folder its
// status (messages, UIDVALIDITY, UIDNEXT, \Recent and unseen counts) and every message's UID, flags
// and content digest.
inline std::string source_state(const std::map<std::string, std::string>& dovecot, const std::string& user) {
    const fs::path config = fs::path(dovecot.at("ca")).parent_path() / "dovecot.conf";
    const auto status = output_of({"doveadm", "-c", config.string(), "mailbox", "status", "-u", user,
                                   "messages recent unseen uidvalidity uidnext", "*"});
    const auto messages = output_of(
        {"doveadm", "-c", config.string(), "fetch", "-u", user, "mailbox uid flags guid", "mailbox", "*"});
    if (!status || !messages) return "doveadm failed";
    return *status + *messages;
}

}  // namespace quorvane::e2e
