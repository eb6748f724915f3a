#include "quorvane/core/file_jobs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <random>
#include <string>
#include <utility>

#include "quorvane/core/job_options.hpp"
#include "quorvane/runtime/blocking.hpp"
#include "quorvane/store/blob.hpp"
#include "quorvane/store/messages.hpp"

namespace quorvane::core::jobs {

namespace {

CoreError export_refusal(std::string_view text) {
    return CoreError::invalid(std::string(text));
}

// Closes the descriptor on every way out, and removes the temporary file unless it was kept.
class TemporaryFile {
  public:
    TemporaryFile(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;
    ~TemporaryFile() {
        if (fd_ >= 0) ::close(fd_);
        if (!kept_) ::unlink(path_.c_str());
    }
    [[nodiscard]] int fd() const { return fd_; }
    [[nodiscard]] const std::filesystem::path& path() const { return path_; }
    void keep() { kept_ = true; }

  private:
    int fd_;
    std::filesystem::path path_;
    bool kept_ = false;
};

// ".tmp" and six characters of A-Z, a-z and 0-9.
std::string temporary_name(std::mt19937_64& random) {
    static constexpr std::string_view alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
    std::string name = ".tmp";
    for (int i = 0; i < 6; ++i)
        name.push_back(alphabet[pick(random)]);
    return name;
}

// Names tried before the folder counts as unusable.
constexpr int temporary_name_attempts = 65'536;

std::expected<TemporaryFile, CoreError> create_temporary(const std::filesystem::path& dir) {
    std::random_device seed;
    std::mt19937_64 random(seed());
    for (int attempt = 0; attempt < temporary_name_attempts; ++attempt) {
        auto path = dir / temporary_name(random);
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) return std::expected<TemporaryFile, CoreError>(std::in_place, fd, std::move(path));
        if (errno != EEXIST) break;
    }
    return std::unexpected(export_refusal(cannot_create_export));
}

bool write_all(int fd, const contracts::Bytes& bytes) {
    std::size_t written = 0;
    while (written < bytes.size()) {
        const auto put = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return false;
        written += static_cast<std::size_t>(put);
    }
    return true;
}

bool sync_file(int fd) {
    for (;;) {
        if (::fsync(fd) == 0) return true;
        if (errno != EINTR) return false;
    }
}

// Gives the temporary file its final name, failing instead of replacing a file that appeared there.
bool rename_without_replacing(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
    if (errno != EINVAL && errno != ENOSYS) return false;
    // A file system without the exclusive rename: a hard link fails the same way on an existing name.
    if (::link(from.c_str(), to.c_str()) != 0) return false;
    ::unlink(from.c_str());
    return true;
}

// An existing export is read only when it is a regular file that cannot be larger than the message, so
// that a link, a FIFO or a huge file put under the name is never followed, waited on or read whole.
std::expected<void, CoreError> confirm_existing(const std::filesystem::path& target, const struct stat& info,
                                                const contracts::Bytes& bytes) {
    if (!S_ISREG(info.st_mode)) return std::unexpected(export_refusal(cannot_read_existing_export));
    if (static_cast<std::uint64_t>(info.st_size) != bytes.size())
        return std::unexpected(export_refusal(export_differs));
    const int fd = ::open(target.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::unexpected(export_refusal(cannot_read_existing_export));
    std::string existing;
    existing.resize(bytes.size() + 1);
    std::size_t got = 0;
    bool failed = false;
    struct stat opened {};
    if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode)) failed = true;
    while (!failed && got < existing.size()) {
        const auto n = ::read(fd, existing.data() + got, existing.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) failed = true;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    if (failed) return std::unexpected(export_refusal(cannot_read_existing_export));
    existing.resize(got);
    if (contracts::Fingerprint::sha256(existing) != contracts::Fingerprint::sha256(bytes))
        return std::unexpected(export_refusal(export_differs));
    return {};
}

asio::awaitable<std::expected<void, CoreError>> write_options(store::Store store, contracts::LocalId job,
                                                              ExportOptions options) {
    auto encoded = encode_export_options(options);
    if (!encoded) co_return std::unexpected(std::move(encoded.error()));
    auto write = [store, job, value = std::move(*encoded)] {
        return store::records::set_job_options(store, job, value);
    };
    auto written = co_await rt::blocking(std::move(write));
    if (!written) co_return std::unexpected(export_refusal(storage_worker_stopped));
    if (!*written) co_return std::unexpected(to_core_error(written->error()));
    co_return std::expected<void, CoreError>{};
}

asio::awaitable<std::expected<void, CoreError>> write_counters(store::Store store, contracts::LocalId job,
                                                               store::records::JobState state,
                                                               std::uint32_t total, std::uint32_t done) {
    auto write = [store, job, state, total, done] {
        return store::records::update_job(store, job, state, total, done, 0, 0, std::nullopt);
    };
    auto written = co_await rt::blocking(std::move(write));
    if (!written) co_return std::unexpected(export_refusal(storage_worker_stopped));
    if (!*written) co_return std::unexpected(to_core_error(written->error()));
    co_return std::expected<void, CoreError>{};
}

std::uint32_t counter(std::uint64_t value) {
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(value, UINT32_MAX));
}

}  // namespace

std::expected<void, CoreError> export_file(const std::filesystem::path& dir, contracts::LocalId id,
                                           const contracts::Bytes& bytes) {
    struct stat dir_info {};
    if (::stat(dir.c_str(), &dir_info) != 0 || !S_ISDIR(dir_info.st_mode))
        return std::unexpected(export_refusal(choose_export_folder));
    const auto target = dir / (id.to_string() + ".eml");

    struct stat existing {};
    if (::lstat(target.c_str(), &existing) == 0) return confirm_existing(target, existing, bytes);

    auto file = create_temporary(dir);
    if (!file) return std::unexpected(std::move(file.error()));
    if (!write_all(file->fd(), bytes) || !sync_file(file->fd()))
        return std::unexpected(export_refusal(cannot_write_export));
    if (!rename_without_replacing(file->path(), target))
        return std::unexpected(export_refusal(export_would_overwrite));
    file->keep();
    return {};
}

asio::awaitable<std::expected<void, CoreError>> export_messages(Core core, store::records::Job job) {
    auto decoded = decode_export_options(job.options);
    if (!decoded) co_return std::unexpected(std::move(decoded.error()));
    auto options = std::move(*decoded);
    // A stored count beyond the list is read as the whole list written.
    options.completed = std::min<std::uint64_t>(options.completed, options.ids.size());
    const auto total = counter(options.ids.size());

    for (auto index = options.completed; index < options.ids.size(); ++index) {
        const auto id = options.ids[index];
        auto read = [store = core.store, id]() -> std::expected<contracts::Bytes, store::StoreError> {
            auto message = store::messages::message(store, id);
            if (!message) return std::unexpected(std::move(message.error()));
            return store::blobs::read_blob(store, message->blob_hash);
        };
        auto bytes = co_await rt::blocking(std::move(read));
        if (!bytes) co_return std::unexpected(export_refusal(storage_worker_stopped));
        if (!*bytes) co_return std::unexpected(to_core_error(bytes->error()));

        auto write = [dir = std::filesystem::path(options.dir), id, content = std::move(**bytes)] {
            return export_file(dir, id, content);
        };
        auto written = co_await rt::blocking(std::move(write));
        if (!written) co_return std::unexpected(export_refusal(export_worker_stopped));
        if (!*written) co_return std::unexpected(std::move(written->error()));

        options.completed = index + 1;
        auto stored = co_await write_options(core.store, job.id, options);
        if (!stored) co_return stored;
        auto progress = co_await write_counters(core.store, job.id, store::records::JobState::running, total,
                                                counter(options.completed));
        if (!progress) co_return progress;
    }
    co_return co_await write_counters(core.store, job.id, store::records::JobState::done, total,
                                      counter(options.completed));
}

}  // namespace quorvane::core::jobs
