/*
 * Writes a file under a random temporary name and then gives it its final name without replacing
 * anything there. The calls belong in the order create, write_all, sync, persist, since persist
 * closes the descriptor. Until persist succeeds the object owns the temporary file, and its
 * destructor removes it, so a failure at any step leaves cleanup to the destructor.
 */
#include <quorvane/store/blob_file.hpp>

#include <array>
#include <cerrno>
#include <cstdio>
#include <random>
#include <string>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quorvane::store::blobs {

namespace {

std::string random_suffix() {
    static constexpr std::string_view alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    // One engine per thread, seeded once, needs no locking. Uniqueness does not depend on it, as
    // create opens with O_EXCL.
    thread_local std::mt19937_64 engine{std::random_device{}()};
    std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
    std::string suffix(TemporaryFile::random_name_length, ' ');
    for (auto& c : suffix)
        c = alphabet[pick(engine)];
    return suffix;
}

std::expected<void, StoreError> sync_path(const std::filesystem::path& path, int flags) {
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
    if (fd < 0) return std::unexpected(StoreError::last_os_error(path.string()));
    if (::fsync(fd) != 0) {
        // The error is taken before close, which may overwrite errno.
        auto error = StoreError::last_os_error(path.string());
        ::close(fd);
        return std::unexpected(std::move(error));
    }
    ::close(fd);
    return {};
}

// Gives `from` the name `to` unless `to` exists. Falls back to link+unlink on file systems that do not
// know RENAME_NOREPLACE; a hard link never replaces either.
int rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    // Only these two codes mean the flag or the call is not supported. Any other, EEXIST above
    // all, is passed on through errno for persist to examine.
    if (errno != EINVAL && errno != ENOSYS) return -1;
    if (::link(from.c_str(), to.c_str()) != 0) return -1;
    ::unlink(from.c_str());
    return 0;
}

}  // namespace

std::expected<TemporaryFile, StoreError> TemporaryFile::create(const std::filesystem::path& folder) {
    // Only a name already taken is worth another try with a new suffix; other errors would come
    // back under any name.
    for (int attempt = 0; attempt < name_attempts; ++attempt) {
        auto path = folder / (".tmp" + random_suffix());
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0) return TemporaryFile(std::move(path), fd);
        if (errno != EEXIST) return std::unexpected(StoreError::last_os_error(path.string()));
    }
    return std::unexpected(
        StoreError::io(std::make_error_code(std::errc::file_exists), (folder / ".tmp").string()));
}

// The source is left without descriptor or ownership, so its destructor neither closes nor unlinks
// what has moved here.
TemporaryFile::TemporaryFile(TemporaryFile&& other) noexcept
    : path_(std::move(other.path_)),
      fd_(std::exchange(other.fd_, -1)),
      owned_(std::exchange(other.owned_, false)) {}

TemporaryFile::~TemporaryFile() {
    if (fd_ >= 0) ::close(fd_);
    if (owned_) ::unlink(path_.c_str());
}

// write may take only part of the data: if 4 of 10 bytes are accepted, the loop goes on with the
// other 6. A result of zero is reported as an I/O error, since retrying it could loop forever.
std::expected<void, StoreError> TemporaryFile::write_all(std::string_view bytes) {
    while (!bytes.empty()) {
        const auto written = ::write(fd_, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(StoreError::last_os_error(path_.string()));
        }
        if (written == 0) {
            return std::unexpected(StoreError::io(std::make_error_code(std::errc::io_error), path_.string()));
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return {};
}

std::expected<void, StoreError> TemporaryFile::sync() {
    if (::fsync(fd_) != 0) return std::unexpected(StoreError::last_os_error(path_.string()));
    return {};
}

std::expected<TemporaryFile::Persisted, StoreError> TemporaryFile::persist(
    const std::filesystem::path& target) {
    // The descriptor is given up before close, so the destructor does not close the same number
    // again, even when close fails.
    const int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0) return std::unexpected(StoreError::last_os_error(path_.string()));
    if (rename_no_replace(path_, target) != 0) {
        if (errno == EEXIST) {
            ::unlink(path_.c_str());
            owned_ = false;
            return Persisted::already_present;
        }
        return std::unexpected(StoreError::last_os_error(target.string()));
    }
    // From here the destructor must leave the file alone. If a sync below fails, the caller gets
    // an error although the file already stands under its final name.
    owned_ = false;
    path_ = target;
    // The data was synced under the temporary name; the new name is durable only once the folder that
    // holds it is synced as well.
    if (auto synced = sync_path(target, O_RDONLY); !synced) return std::unexpected(std::move(synced.error()));
    if (auto synced = sync_path(target.parent_path(), O_RDONLY | O_DIRECTORY); !synced) {
        return std::unexpected(std::move(synced.error()));
    }
    return Persisted::stored;
}

}  // namespace quorvane::store::blobs
