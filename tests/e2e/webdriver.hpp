#pragma once
// What the end-to-end drivers share: a small W3C WebDriver client over libcurl, the program's window
// opened through WebKitWebDriver in WebKit's automation mode, and starting helper processes. The
// drivers run under run-smoke.sh, which gives them a display, a private session bus with a keyring
// and a temporary profile.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include <curl/curl.h>
#include <gtest/gtest.h>

#include "quorvane/json/codec.hpp"
#include "quorvane/json/value.hpp"
#include "quorvane/testing/temp_dir.hpp"
#include "quorvane/text/base64.hpp"

namespace quorvane::e2e {

namespace fs = std::filesystem;
using quorvane::json::Value;

inline std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    // Reading the /proc file of a process that ends meanwhile fails (ESRCH), which the stream's
    // iterator reports by throwing: such a file reads as empty.
    try {
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    } catch (const std::ios_base::failure&) {
        return {};
    }
}

// A folder of a driver's own below the test's temporary folder (::testing::TempDir(), which follows
// TEST_TMPDIR and TMPDIR), under a name nobody knows in advance.
inline std::unique_ptr<quorvane::testing::TempDir> make_work_folder(std::string_view prefix) {
    return std::make_unique<quorvane::testing::TempDir>(prefix, ::testing::TempDir());
}

// Ends a driver's folder: removed when the test program has passed so far; kept, and named on
// standard error, when it has failed, for what the run left there (logs, reports) tells why.
inline void end_work_folder(std::unique_ptr<quorvane::testing::TempDir>& folder) {
    if (folder == nullptr) return;
    if (::testing::UnitTest::GetInstance()->Failed()) {
        folder->keep();
        std::fprintf(stderr, "the failed run's files are kept in %s\n", folder->path().c_str());
    }
    folder.reset();
}

// A port nobody listens on right now, for the driver.
inline int free_port() {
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

inline pid_t spawn(const std::vector<std::string>& arguments, const fs::path& standard_error) {
    std::vector<std::string> copy = arguments;
    std::vector<char*> argv;
    for (auto& a : copy)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (std::freopen(standard_error.c_str(), "w", stderr) == nullptr) ::_exit(126);
        if (std::freopen("/dev/null", "w", stdout) == nullptr) ::_exit(126);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    return pid;
}

// One line of the process table, read from /proc/<pid>/stat.
struct ProcessEntry {
    pid_t pid = 0;
    pid_t parent = 0;
    std::string command;  // the kernel's name of it, at most 15 bytes
    char state = 0;
};

inline std::vector<ProcessEntry> process_table() {
    std::vector<ProcessEntry> table;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        // "pid (comm) state ppid ...": the command name may hold spaces and parentheses.
        const std::string stat = read_file(entry.path() / "stat");
        const auto open = stat.find('(');
        const auto after_name = stat.rfind(')');
        if (open == std::string::npos || after_name == std::string::npos || after_name < open) continue;
        ProcessEntry row;
        long ppid = 0;
        if (std::sscanf(stat.c_str() + after_name + 1, " %c %ld", &row.state, &ppid) != 2) continue;
        row.pid = static_cast<pid_t>(std::stol(name));
        row.parent = static_cast<pid_t>(ppid);
        row.command = stat.substr(open + 1, after_name - open - 1);
        table.push_back(std::move(row));
    }
    return table;
}

// Whether a process that `parent` started is still alive (a zombie counts as gone).
inline bool has_live_child(pid_t parent) {
    for (const auto& row : process_table())
        if (row.parent == parent && row.state != 'Z') return true;
    return false;
}

// Every live process below `ancestor`, with the chain of commands from `ancestor`'s child down to it
// ("WebKitWebDriver" is not in it; "quorvane-migrati", "bwrap", "WebKitWebProces" might be).
struct Descendant {
    ProcessEntry process;
    std::vector<std::string> lineage;
};

inline std::vector<Descendant> descendants(pid_t ancestor) {
    const auto table = process_table();
    std::vector<Descendant> found;
    std::vector<Descendant> frontier{{ProcessEntry{.pid = ancestor}, {}}};
    while (!frontier.empty()) {
        const Descendant at = std::move(frontier.back());
        frontier.pop_back();
        for (const auto& row : table) {
            if (row.parent != at.process.pid || row.state == 'Z') continue;
            Descendant child{row, at.lineage};
            child.lineage.push_back(row.command);
            frontier.push_back(child);
            found.push_back(std::move(child));
        }
    }
    return found;
}

// What `arguments` wrote to standard output, run without a shell; nullopt when it could not run or
// did not exit with 0.
inline std::optional<std::string> output_of(const std::vector<std::string>& arguments) {
    int pipe_ends[2];
    if (::pipe(pipe_ends) != 0) return std::nullopt;
    std::vector<std::string> copy = arguments;
    std::vector<char*> argv;
    for (auto& a : copy)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(pipe_ends[1], STDOUT_FILENO);
        ::close(pipe_ends[0]);
        ::close(pipe_ends[1]);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(pipe_ends[1]);
    std::string out;
    char buffer[4096];
    for (ssize_t got; (got = ::read(pipe_ends[0], buffer, sizeof buffer)) != 0;) {
        if (got < 0) {
            if (errno == EINTR) continue;
            break;
        }
        out.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(pipe_ends[0]);
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return std::nullopt;
    return out;
}

// ---- a small W3C WebDriver client over libcurl ----------------------------------------------------

inline size_t collect(char* data, size_t size, size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
}

struct Response {
    long status = 0;
    Value body;
};

class WebDriver {
  public:
    explicit WebDriver(int port) : base_("http://127.0.0.1:" + std::to_string(port)) {}

    Response request(std::string_view method, std::string_view path,
                     std::optional<std::string> body = {}) const {
        CURL* curl = curl_easy_init();
        std::string received;
        const std::string url = base_ + std::string(path);
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, std::string(method).c_str());
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &received);
        curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
        curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
        if (body) {
            curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body->c_str());
            curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body->size()));
        }
        Response response;
        if (curl_easy_perform(curl) == CURLE_OK) {
            curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.status);
            auto parsed = quorvane::json::from_text<Value>(received);
            if (parsed) response.body = std::move(*parsed);
        }
        curl_slist_free_all(headers);
        curl_easy_cleanup(curl);
        return response;
    }

    [[nodiscard]] bool ready() const {
        const Response r = request("GET", "/status");
        const Value* value = r.body.find("value");
        return r.status == 200 && value != nullptr && (*value)["ready"].as_bool().value_or(false);
    }

    // The value of a session command; fails the test on a WebDriver error.
    Value command(std::string_view method, std::string_view path,
                  std::optional<std::string> body = {}) const {
        const Response r = request(method, "/session/" + session + std::string(path), std::move(body));
        EXPECT_EQ(r.status, 200) << method << " " << path << ": " << quorvane::json::to_text(r.body);
        const Value* value = r.body.find("value");
        return value != nullptr ? *value : Value();
    }

    // Runs `script` (an async script: its last argument is the callback) in the page.
    Value run_async(std::string_view script) const {
        Value::Object body;
        body.emplace("script", Value(std::string(script)));
        body.emplace("args", Value(Value::Array{}));
        return command("POST", "/execute/async", quorvane::json::to_text(Value(std::move(body))));
    }

    Value run(std::string_view script, Value::Array args = {}) const {
        Value::Object body;
        body.emplace("script", Value(std::string(script)));
        body.emplace("args", Value(std::move(args)));
        return command("POST", "/execute/sync", quorvane::json::to_text(Value(std::move(body))));
    }

    // The program's answer to one command call (`{"command":...,"args":...}`) posted through the
    // page's bridge exactly as the page's own bridge module posts it: {"status":"ok","data":...} or
    // {"status":"error",...}; null when no answer came.
    Value call(const std::string& message) const {
        const Value answer = run_async(
            R"(const done = arguments[arguments.length - 1];
window.webkit.messageHandlers.quorvane.postMessage()" +
            quorvane::json::to_text(Value(message)) +
            R"().then((r) => done(typeof r === "string" ? r : JSON.stringify(r)), (e) => done("rejected: " + e));)");
        if (!answer.is_string()) return Value();
        auto parsed = quorvane::json::from_text<Value>(*answer.as_string());
        return parsed ? *parsed : Value();
    }

    // The form control that the label with exactly this text (spaces trimmed) names, as a WebDriver
    // element id; empty when there is none.
    std::string control_labelled(std::string_view label) const {
        const Value found =
            run("return [...document.querySelectorAll('label')]"
                ".find((l) => l.textContent.trim() === arguments[0])?.control ?? null;",
                Value::Array{Value(std::string(label))});
        const Value* id = found.find(element_key);
        return id != nullptr && id->is_string() ? *id->as_string() : std::string();
    }

    // The first element that matches the CSS selector, as a WebDriver element id; empty when none.
    std::string element(std::string_view selector) const {
        Value::Object body;
        body.emplace("using", Value(std::string("css selector")));
        body.emplace("value", Value(std::string(selector)));
        const Response r = request("POST", "/session/" + session + "/element",
                                   quorvane::json::to_text(Value(std::move(body))));
        const Value* value = r.body.find("value");
        const Value* id = value != nullptr ? value->find(element_key) : nullptr;
        return r.status == 200 && id != nullptr && id->is_string() ? *id->as_string() : std::string();
    }

    // Types `text` into the element as keystrokes, after what it holds.
    void type(const std::string& element_id, std::string_view text) const {
        Value::Object body;
        body.emplace("text", Value(std::string(text)));
        command("POST", "/element/" + element_id + "/value", quorvane::json::to_text(Value(std::move(body))));
    }

    void click(const std::string& element_id) const {
        command("POST", "/element/" + element_id + "/click", "{}");
    }

    static constexpr std::string_view element_key = "element-6066-11e4-a52e-4f735466cecf";

    std::string session;

  private:
    std::string base_;
};

// The program's window as WebKitWebDriver shows it: the driver process and its one session, which
// starts the program. Closing it ends both.
class Window {
  public:
    // Starts the driver and a session on `program`, the driver's and the program's output going to
    // `log` (a file in the caller's own folder); on failure, nullptr and the reason in `why`.
    static std::unique_ptr<Window> open(const std::string& program, std::string& why, fs::path log) {
        auto window = std::unique_ptr<Window>(new Window());
        const int port = free_port();
        window->log_ = std::move(log);
        window->pid_ = spawn({"WebKitWebDriver", "--port=" + std::to_string(port)}, window->log_);
        window->driver_ = std::make_unique<WebDriver>(port);
        // Waiting for a process to come up is not a measurement; the bound only keeps a broken
        // set-up from hanging the suite.
        for (int i = 0; i < 300 && !window->driver_->ready(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (!window->driver_->ready()) {
            why = "WebKitWebDriver did not start: " + read_file(window->log_);
            return nullptr;
        }
        const std::string capabilities =
            R"({"capabilities":{"alwaysMatch":{"webkitgtk:browserOptions":{"binary":)" +
            quorvane::json::to_text(Value(program)) + R"(,"args":["--automation"]}}}})";
        const Response created = window->driver_->request("POST", "/session", capabilities);
        const Value* id = created.body.find("value") ? created.body["value"].find("sessionId") : nullptr;
        if (created.status != 200 || id == nullptr || !id->is_string()) {
            why = quorvane::json::to_text(created.body) + "\n" + read_file(window->log_);
            return nullptr;
        }
        window->driver_->session = *id->as_string();
        return window;
    }

    Window(const Window&) = delete;
    Window& operator=(const Window&) = delete;

    ~Window() {
        if (driver_ && !driver_->session.empty()) driver_->request("DELETE", "/session/" + driver_->session);
        if (pid_ > 0) {
            // The driver ends the program once the session is gone, on a thread of its own that may
            // get to it only after the driver has answered; a driver ended before that leaves the
            // program running, window and all. The bound only keeps a broken driver from hanging the
            // suite.
            for (int i = 0; i < 300 && has_live_child(pid_); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    [[nodiscard]] const WebDriver& driver() const { return *driver_; }
    // The driver process; the program and its web processes run below it.
    [[nodiscard]] pid_t driver_pid() const { return pid_; }

    // Waits until `condition` (a script returning a boolean) holds in the page; false when it never
    // did within `bound`, which only keeps a broken run from hanging the suite.
    [[nodiscard]] bool eventually(std::string_view condition, const Value::Array& args = {},
                                  std::chrono::seconds bound = std::chrono::seconds(30)) const {
        const auto until = std::chrono::steady_clock::now() + bound;
        do {
            if (driver_->run(condition, args).as_bool().value_or(false)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        } while (std::chrono::steady_clock::now() < until);
        return false;
    }

    // The element that `script` returns, once it returns one (a step acts on what the page shows only
    // once it is there: much of it comes with an answer of the program); empty when it did not within
    // `bound`, which only keeps a broken run from hanging the suite.
    [[nodiscard]] std::string element_when(std::string_view script, const Value::Array& args = {},
                                           std::chrono::seconds bound = std::chrono::seconds(60)) const {
        const auto until = std::chrono::steady_clock::now() + bound;
        do {
            const Value found = driver_->run(script, args);
            const Value* id = found.find(WebDriver::element_key);
            if (id != nullptr && id->is_string()) return *id->as_string();
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        } while (std::chrono::steady_clock::now() < until);
        return {};
    }

    // The form control that the label with exactly this text (spaces trimmed) names, once it is shown
    // and enabled; empty when it was not within the bound.
    [[nodiscard]] std::string control(std::string_view label) const {
        return element_when(std::string(usable) +
                                "return [...document.querySelectorAll('label')]"
                                ".map((l) => (l.textContent.trim() === arguments[0] ? l.control : null))"
                                ".find(usable) ?? null;",
                            Value::Array{Value(std::string(label))});
    }

    // The first element that matches the CSS selector and is shown and enabled, once there is one;
    // empty when there was none within the bound.
    [[nodiscard]] std::string element(std::string_view selector) const {
        return element_when(
            std::string(usable) + "return [...document.querySelectorAll(arguments[0])].find(usable) ?? null;",
            Value::Array{Value(std::string(selector))});
    }

    // The button whose text is exactly `text`, once it is shown and enabled, scrolled into sight as a
    // person would scroll to it: WebDriver scrolls only when the button's centre lies outside the
    // window, so a button that the scrolling pane cuts off (its centre under the footer) would count
    // as hidden. Empty when there was none within the bound.
    [[nodiscard]] std::string button(std::string_view text) const {
        return element_when(std::string(usable) +
                                "const button = [...document.querySelectorAll('button')]"
                                ".find((b) => b.textContent.trim() === arguments[0] && usable(b));"
                                "button?.scrollIntoView({block: 'nearest'});"
                                "return button ?? null;",
                            Value::Array{Value(std::string(text))});
    }

    // `element` (a WebDriver element id) as an argument of a script.
    [[nodiscard]] static Value reference(const std::string& element) {
        return Value(Value::Object{{std::string(WebDriver::element_key), Value(element)}});
    }

    // Waits until the page has loaded and its bridge to the program is there; false when it never
    // was within the bound.
    [[nodiscard]] bool page_loaded() const {
        return eventually(
            "return !!window.webkit?.messageHandlers?.quorvane && document.readyState === 'complete';");
    }

    [[nodiscard]] std::string page_text() const {
        const Value text = driver_->run("return document.body.innerText;");
        return text.is_string() ? *text.as_string() : quorvane::json::to_text(text);
    }

    // The texts of the alerts the page shows now.
    [[nodiscard]] Value shown_alerts() const {
        return driver_->run(
            "return [...document.querySelectorAll('[role=alert]')].map((a) => a.textContent.trim());");
    }

    // The heading of the screen shown now; null when there is none.
    [[nodiscard]] Value heading() const {
        return driver_->run("return document.querySelector('main h1')?.textContent ?? null;");
    }

    // Keeps a picture of the window as `name` in `folder`, once what the page shows is painted;
    // false when no picture could be taken.
    bool screenshot(const fs::path& folder, const std::string& name) const {
        if (driver_->run_async(R"(const done = arguments[arguments.length - 1];
requestAnimationFrame(() => requestAnimationFrame(() => done("painted")));)") != Value("painted"))
            return false;
        const Value shot = driver_->command("GET", "/screenshot");
        if (!shot.is_string()) return false;
        const auto png = quorvane::text::base64_decode(
            *shot.as_string(), quorvane::text::Base64Alphabet::standard, quorvane::text::Base64Padding::with);
        if (!png || !png->starts_with("\x89PNG\r\n\x1a\n")) return false;
        fs::create_directories(folder);
        std::ofstream(folder / name, std::ios::binary) << *png;
        return true;
    }

    [[nodiscard]] const fs::path& log() const { return log_; }

  private:
    Window() = default;

    // Script text that defines usable(e): what a person can act on, an element that is shown (an
    // option counts as shown with its list) and not disabled (by itself or its fieldset).
    static constexpr std::string_view usable =
        "const usable = (e) => e instanceof Element && !e.matches(':disabled') && "
        "(e.closest('select') ?? e).getClientRects().length > 0;";

    std::unique_ptr<WebDriver> driver_;
    pid_t pid_ = -1;
    fs::path log_;
};

}  // namespace quorvane::e2e
