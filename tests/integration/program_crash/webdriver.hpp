/*
 * Runs a WebDriver server as a child process and speaks JSON over HTTP to it on a loopback port.
 * start() picks the port, forks the driver, waits for it, opens a session and waits for the page;
 * call() then needs that session, and stop() undoes it all. Every exchange goes through request(),
 * which reads the shared port, while the session id forms the path of the later calls.
 */
#pragma once
// The program's window driven through WebKitWebDriver (W3C WebDriver over libcurl), only as far as
// a test needs to act as the user's session: start the program in automation mode, call its
// commands through the page's bridge exactly as the page's own bridge module does, close it.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <curl/curl.h>

#include "quorvane/json/codec.hpp"
#include "quorvane/json/value.hpp"

namespace quorvane::testing {

class WebDriverSession {
  public:
    WebDriverSession() { curl_global_init(CURL_GLOBAL_DEFAULT); }
    // A copy would hold the same child pid and session id, and both destructors would try to end
    // them.
    WebDriverSession(const WebDriverSession&) = delete;
    WebDriverSession& operator=(const WebDriverSession&) = delete;
    ~WebDriverSession() {
        stop();
        curl_global_cleanup();
    }

    // Starts the driver and, through it, the program; false with failure() set when either failed.
    bool start(const std::string& program, const std::filesystem::path& log) {
        port_ = free_port();
        driver_ = ::fork();
        // In the child, execlp returns only on failure. _exit then leaves without running the exit
        // handlers or flushing the stdio buffers inherited from the test process. Append mode
        // keeps the two separately opened streams from overwriting each other in the log.
        if (driver_ == 0) {
            if (std::freopen(log.c_str(), "a", stderr) == nullptr) ::_exit(126);
            if (std::freopen(log.c_str(), "a", stdout) == nullptr) ::_exit(126);
            const std::string port = "--port=" + std::to_string(port_);
            ::execlp("WebKitWebDriver", "WebKitWebDriver", port.c_str(), nullptr);
            ::_exit(127);
        }
        // Up to 300 pauses of 100 ms, so about 30 seconds plus the time of the requests. Refused
        // connections while the driver is still starting count as not ready.
        for (int i = 0; i < 300 && !ready(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (!ready()) return fail("WebKitWebDriver did not start");
        // to_text supplies the quotes and escapes around the path: /tmp/app becomes
        // "binary":"/tmp/app".
        const std::string capabilities =
            R"({"capabilities":{"alwaysMatch":{"webkitgtk:browserOptions":{"binary":)" +
            json::to_text(json::Value(program)) + R"(,"args":["--automation"]}}}})";
        const auto created = request("POST", "/session", capabilities);
        if (!created) return fail("no WebDriver session");
        // An error reply is JSON too, so only a string sessionId proves that the session exists.
        const json::Value* id = (*created)["value"].find("sessionId");
        if (id == nullptr || !id->is_string())
            return fail("no WebDriver session: " + json::to_text(*created));
        session_ = *id->as_string();
        // The page's bridge exists once the page has loaded.
        for (int i = 0; i < 300; ++i) {
            // run() gives a default value when there is no answer, which reads as false here and
            // leads to another try.
            const json::Value loaded =
                run("return !!(window.webkit && window.webkit.messageHandlers && "
                    "window.webkit.messageHandlers.quorvane) && document.readyState === 'complete';");
            if (loaded.as_bool().value_or(false)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return fail("the page never loaded");
    }

    // Closes the window (ending the program) and the driver.
    void stop() {
        // The session is deleted while the driver still runs, because the driver is what serves
        // this request.
        if (!session_.empty()) (void)request("DELETE", "/session/" + session_);
        session_.clear();
        // The check also keeps kill() from getting -1, which would signal every process it may.
        // waitpid reaps the child, and resetting the pid makes a second stop() harmless.
        if (driver_ > 0) {
            ::kill(driver_, SIGTERM);
            ::waitpid(driver_, nullptr, 0);
            driver_ = -1;
        }
    }

    [[nodiscard]] const std::string& failure() const { return failure_; }

    // Posts one command call (`{"command":...,"args":...}`) through the page's bridge and answers the
    // reply as the page receives it ({"status":"ok","data":...} or {"status":"error",...}).
    json::Value call(const std::string& message) {
        // The message is encoded twice: here as a JavaScript string literal, so {"a":1} is passed
        // as "{\"a\":1}", and again with the whole script in the request body. With an empty args
        // list, the last argument is the callback that execute/async adds, and the script finishes
        // by calling it.
        const std::string script =
            std::string(R"(const done = arguments[arguments.length - 1];
window.webkit.messageHandlers.quorvane.postMessage()") +
            json::to_text(json::Value(message)) +
            R"().then((r) => done(typeof r === "string" ? r : JSON.stringify(r)), (e) => done("rejected: " + e));)";
        json::Value::Object body;
        body.emplace("script", json::Value(script));
        body.emplace("args", json::Value(json::Value::Array{}));
        const auto answer = request("POST", "/session/" + session_ + "/execute/async",
                                    json::to_text(json::Value(std::move(body))));
        if (!answer) return json::Value("no answer");
        const json::Value& value = (*answer)["value"];
        // A non-string value, such as a WebDriver error object, is returned as it is. A string
        // that is not JSON, such as "rejected: ...", also comes back unparsed.
        if (!value.is_string()) return value;
        auto parsed = json::from_text<json::Value>(*value.as_string());
        return parsed ? *parsed : value;
    }

  private:
    static int free_port() {
        // The port stays 0 in the zeroed address, so the kernel chooses a free one and getsockname
        // reads it back. Closing the socket lets the driver bind that number.
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        socklen_t size = sizeof address;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
        ::close(fd);
        return ntohs(address.sin_port);
    }

    // Static because curl takes a plain function pointer. It may run several times per answer, and
    // returning less than size * count would make curl abort the transfer.
    static size_t collect(char* data, size_t size, size_t count, void* out) {
        static_cast<std::string*>(out)->append(data, size * count);
        return size * count;
    }

    bool fail(std::string text) {
        failure_ = std::move(text);
        return false;
    }

    [[nodiscard]] bool ready() const {
        const auto status = request("GET", "/status");
        return status && (*status)["value"]["ready"].as_bool().value_or(false);
    }

    json::Value run(std::string_view script) const {
        json::Value::Object body;
        body.emplace("script", json::Value(std::string(script)));
        body.emplace("args", json::Value(json::Value::Array{}));
        const auto answer = request("POST", "/session/" + session_ + "/execute/sync",
                                    json::to_text(json::Value(std::move(body))));
        return answer ? (*answer)["value"] : json::Value();
    }

    // The parsed answer of a request to the driver; nullopt when it failed or was not JSON.
    std::optional<json::Value> request(std::string_view method, const std::string& path,
                                       std::optional<std::string> body = {}) const {
        CURL* curl = curl_easy_init();
        std::string received;
        const std::string url = "http://127.0.0.1:" + std::to_string(port_) + path;
        const std::string verb(method);
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, verb.c_str());
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &received);
        // Ignores proxy settings from the environment, so the loopback request goes straight to
        // the driver.
        curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
        curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
        if (body) {
            // curl keeps only the pointer, so body must outlive curl_easy_perform.
            curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body->c_str());
            curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body->size()));
        }
        // CURLE_OK covers the transfer only; an HTTP error status still yields its parsed body.
        const bool done = curl_easy_perform(curl) == CURLE_OK;
        curl_slist_free_all(headers);
        curl_easy_cleanup(curl);
        if (!done) return std::nullopt;
        auto parsed = json::from_text<json::Value>(received);
        if (!parsed) return std::nullopt;
        return *parsed;
    }

    int port_ = 0;
    // -1 while there is no child to end.
    pid_t driver_ = -1;
    // Empty while no session is open, which makes stop() skip the DELETE.
    std::string session_;
    std::string failure_;
};

}  // namespace quorvane::testing
