#pragma once
// The desktop shell: GTK 3 with one WebKitGTK window showing the embedded front end. It serves the
// front end from the `app://` scheme (registered as secure), refuses navigation away from the
// program's own pages and every new window, carries the page's command calls over a script
// message handler with reply (bridge.hpp), and offers the native save dialog to back-end code.
//
// Everything GTK does happens on the thread that calls run(); the few entry points that other
// threads may use say so.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "quorvane/shell/assets.hpp"

namespace quorvane::shell {

struct WindowSettings {
    std::string label = "main";
    std::string title;
    int width = 800;
    int height = 600;
    int min_width = 0;
    int min_height = 0;
    std::string entry = "index.html";  // relative to the scheme's root
};

// The fixed description of the application, built once before the event loop starts.
struct ShellContext {
    std::string product_name;
    std::string version;
    // The folder under the user's data directory (XDG_DATA_HOME) that holds the application's
    // data, and the program name the desktop matches the window to its .desktop entry by.
    std::string data_directory_name;
    WindowSettings window;
    AssetTable assets;
    std::span<const std::uint8_t> window_icon_png;  // empty: the desktop's default icon
    // A development build loads the page from this address instead of the embedded assets.
    std::optional<std::string> development_url;
    // The window operations the page may call (bridge.hpp's window_operation names).
    std::vector<std::string> window_operations;
};

// How a process started: normally, or driven by a WebDriver session (tests only).
struct LaunchOptions {
    // Allows WebKit's automation: a WebDriver that started the program with WEBKIT_INSPECTOR_SERVER
    // set can then drive the window. The window's web view is created for it.
    bool automation = false;
    // Loads ShellContext::development_url instead of the embedded page.
    bool development_server = false;
};

class Application;

// Answers one call; thread-safe, to be called exactly once with the whole envelope (bridge.hpp).
using Reply = std::move_only_function<void(std::string envelope)>;
// Handles a program command posted by the page. Called on the main thread; may answer later,
// from any thread.
using CommandHandler = std::function<void(std::string command, std::string args_json, Reply reply)>;
// Runs once, on the main thread, right after the window was created. A failure ends the
// application with its text.
using SetupHook = std::function<std::expected<void, std::string>(Application&)>;

struct SaveFileFilter {
    std::string name;                     // e.g. "Migration report"
    std::vector<std::string> extensions;  // without the dot
};

struct SaveFileRequest {
    std::string proposed_name;
    std::vector<SaveFileFilter> filters;
    std::optional<std::string> title;  // none: the dialog's own heading
};

// What the user chose: a local path, or a URI when the choice is not a local file.
struct SaveFileChoice {
    std::optional<std::filesystem::path> path;
    std::string uri;
};
// Called on the main thread with the choice, or nullopt when the user cancelled.
using SaveFileDone = std::move_only_function<void(std::optional<SaveFileChoice>)>;

class Application {
  public:
    // Opens the display and prepares the web context. Fails with a short reason (no display).
    [[nodiscard]] static std::expected<std::unique_ptr<Application>, std::string> build(
        ShellContext context, LaunchOptions options, CommandHandler handler, SetupHook setup);

    Application(const Application&) = delete;
    Application& operator=(const Application&) = delete;
    ~Application();

    // Creates the window, runs the set-up hook and then the event loop until the window is closed.
    // Returns the process's exit status: 0 after the window closed, 101 after a failing hook (whose
    // text went to standard error).
    int run();

    // The application's data directory: the user's data directory joined with the context's
    // data_directory_name. Fails with "unknown path" when there is no user data directory.
    [[nodiscard]] std::expected<std::filesystem::path, std::string> data_directory() const;

    // Runs `work` on the main thread soon. Thread-safe.
    void post_to_main(std::move_only_function<void()> work);

    // Shows the native save dialog for the window. Thread-safe: the dialog itself is opened on the
    // main thread, where `done` is called.
    void save_file(SaveFileRequest request, SaveFileDone done);

    struct State;

  private:
    explicit Application(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace quorvane::shell
