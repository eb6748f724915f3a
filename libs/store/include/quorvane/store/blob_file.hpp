#pragma once
// The temporary file through which a blob file comes into being: created exclusively in the blob's own
// folder under a fresh random name beginning ".tmp", written and synced, and only then given its final
// name by a rename that never replaces a file. A reader therefore never finds a half-written file under
// a blob's name, whatever moment the process dies at; what an interrupted write leaves is a ".tmp" file,
// which nothing reads. The file is deleted when the object goes without having been given its name.

#include <quorvane/store/error.hpp>

#include <expected>
#include <filesystem>
#include <string_view>

namespace quorvane::store::blobs {

class TemporaryFile {
  public:
    // What the final rename found.
    enum class Persisted {
        stored,           // the file now has the final name
        already_present,  // another writer stored a file under that name first; ours was deleted
    };

    // Letters and digits after ".tmp"; a name that exists already is drawn again, a bounded number of times.
    static constexpr std::size_t random_name_length = 6;
    static constexpr int name_attempts = 64;

    // A new empty file in `folder` (which must exist), permissions 0600 less the umask.
    [[nodiscard]] static std::expected<TemporaryFile, StoreError> create(const std::filesystem::path& folder);

    TemporaryFile(TemporaryFile&& other) noexcept;
    TemporaryFile& operator=(TemporaryFile&&) = delete;
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;
    // Deletes the file unless persist() gave it its final name.
    ~TemporaryFile();

    // Appends all of `bytes`; a write interrupted by a signal is repeated.
    [[nodiscard]] std::expected<void, StoreError> write_all(std::string_view bytes);
    // Data and metadata to stable storage.
    [[nodiscard]] std::expected<void, StoreError> sync();
    // Closes the file and renames it to `target` (in the same folder) without replacing anything.
    // Then syncs the file under its new name and the folder, so the name survives a power loss too.
    [[nodiscard]] std::expected<Persisted, StoreError> persist(const std::filesystem::path& target);

    [[nodiscard]] const std::filesystem::path& path() const { return path_; }

  private:
    TemporaryFile(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}
    std::filesystem::path path_;
    int fd_ = -1;
    bool owned_ = true;  // false once renamed: the file is no longer ours to delete
};

}  // namespace quorvane::store::blobs
