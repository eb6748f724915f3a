#pragma once
// The native save dialog as the migration service sees it. The desktop shell implements it on its
// main thread; tests fake it. Keeping it an interface leaves this library free of any GUI toolkit.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace quorvane::app {

struct FileFilter {
    std::string name;                     // e.g. "Migration report"
    std::vector<std::string> extensions;  // without the dot, e.g. "json"
    friend bool operator==(const FileFilter&, const FileFilter&) = default;
};

struct SaveDialogRequest {
    std::string proposed_name;
    std::vector<FileFilter> filters;
    std::optional<std::string> title;                   // none: the system's own heading
    std::optional<std::filesystem::path> start_folder;  // none: the system chooses
    friend bool operator==(const SaveDialogRequest&, const SaveDialogRequest&) = default;
};

// Where the user chose to save: a plain file path, or a URL as some dialogs report it.
struct ChosenPath {
    std::filesystem::path path;
    friend bool operator==(const ChosenPath&, const ChosenPath&) = default;
};
struct ChosenUrl {
    std::string url;
    friend bool operator==(const ChosenUrl&, const ChosenUrl&) = default;
};
using SaveLocation = std::variant<ChosenPath, ChosenUrl>;

// Receives the outcome: a location, or nullopt when the user cancelled. Called at most once.
using SaveDialogDone = std::move_only_function<void(std::optional<SaveLocation>)>;

class SaveDialog {
  public:
    virtual ~SaveDialog() = default;
    // Schedules the dialog on the main thread and returns at once. When the dialog cannot be
    // scheduled, `done` is destroyed without being called; the waiting command notices that.
    virtual void show(SaveDialogRequest request, SaveDialogDone done) = 0;
};

}  // namespace quorvane::app
