#include "quorvane/core/file_jobs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "quorvane/contracts/message.hpp"
#include "quorvane/core/job_options.hpp"
#include "quorvane/mime/parse.hpp"
#include "quorvane/runtime/blocking.hpp"
#include "quorvane/store/blob.hpp"
#include "quorvane/store/folders.hpp"
#include "quorvane/store/messages.hpp"
#include "quorvane/text/ascii.hpp"

namespace quorvane::core::jobs {

namespace {

CoreError import_refusal(std::string_view text) {
    return CoreError::invalid(std::string(text));
}

CoreError message_too_large() {
    return to_core_error(contracts::ProviderError::too_large(max_import_bytes));
}

// The last component must be a plain name whose text after its last dot is "eml"; a name whose only dot
// is its first character has no extension.
bool is_eml_name(const std::string& path) {
    const auto name = std::filesystem::path(path).filename().string();
    if (name.empty() || name == "." || name == "..") return false;
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return false;
    return text::equals_ignoring_ascii_case(std::string_view(name).substr(dot + 1), "eml");
}

// Closes the descriptor on every way out.
class OpenFile {
  public:
    explicit OpenFile(int fd) : fd_(fd) {}
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;
    ~OpenFile() {
        if (fd_ >= 0) ::close(fd_);
    }
    [[nodiscard]] int get() const { return fd_; }

  private:
    int fd_;
};

// The modification time, or now when it lies outside what an instant holds.
text::Instant modified_at(const struct stat& info) {
    auto at = text::Instant::from_unix(info.st_mtim.tv_sec, static_cast<std::uint32_t>(info.st_mtim.tv_nsec));
    if (info.st_mtim.tv_nsec >= 0 && info.st_mtim.tv_nsec < 1'000'000'000 && at) return *at;
    return text::Instant::from_system(std::chrono::system_clock::now()).value_or(text::Instant{});
}

// Reads the open file to its end, never more than max_import_bytes + 1 bytes.
std::expected<std::string, CoreError> read_bounded(int fd, std::uint64_t size_hint) {
    std::string bytes;
    bytes.reserve(static_cast<std::size_t>(size_hint));
    std::array<char, 64 * 1024> buffer{};
    for (;;) {
        const std::uint64_t room = max_import_bytes + 1 - bytes.size();
        if (room == 0) break;
        const auto got = ::read(fd, buffer.data(), std::min<std::uint64_t>(room, buffer.size()));
        if (got < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(import_refusal(file_not_read));
        }
        if (got == 0) break;
        bytes.append(buffer.data(), static_cast<std::size_t>(got));
    }
    if (bytes.size() > max_import_bytes) return std::unexpected(message_too_large());
    return bytes;
}

// What the Local Folders provider's import does, on the store directly: only a folder of the Local
// Folders account takes messages, and the parsed message gives the envelope and the indexed texts.
std::expected<contracts::RemoteRef, CoreError> import_into_local_folder(
    const store::Store& store, contracts::LocalId local_account, const store::folders::Folder& folder,
    const contracts::Bytes& bytes, const contracts::MessageMeta& meta,
    const contracts::Fingerprint& fingerprint) {
    if (folder.account_id != local_account)
        return std::unexpected(
            to_core_error(contracts::ProviderError::auth(contracts::AuthKind::PermissionDenied)));
    const contracts::RemoteRef place{folder.account_id, folder.remote_id, std::nullopt};
    auto parsed = mime::parse(std::as_bytes(std::span(bytes.data(), bytes.size())), place, meta);
    if (!parsed) return std::unexpected(to_core_error(parsed.error()));
    const auto document = store::messages::SearchDocument::from_envelope(parsed->envelope, parsed->text);
    const store::messages::MessageImport content{.mime = bytes,
                                                 .fingerprint = fingerprint,
                                                 .received_at = meta.received_at,
                                                 .flags = meta.flags,
                                                 .keywords = meta.keywords};
    auto imported = store::messages::import_message(store, folder.id, content, parsed->envelope, document);
    if (!imported) return std::unexpected(to_core_error(imported.error()));
    return std::move(imported->message);
}

// Resolves the stored message and records the file as its finished item, which also gives back the
// staging reference. When that transaction fails the reference is given back on its own, since the file
// no longer names the blob.
std::expected<void, CoreError> record_import(const store::Store& store, contracts::LocalId job,
                                             std::uint32_t seq, const contracts::RemoteRef& message,
                                             const json::Value& options, const contracts::Fingerprint& blob) {
    auto stored = store::messages::resolve_message(store, message);
    if (!stored) {
        (void)store::blobs::release_blob(store, blob);
        return std::unexpected(to_core_error(stored.error()));
    }
    const store::records::ImportedMessage imported{.id = stored->id,
                                                   .blob_hash = stored->blob_hash,
                                                   .folder_id = stored->folder_id,
                                                   .remote_id = stored->remote_id};
    auto finished = store::records::finish_import_item(store, job, seq, imported, options);
    if (!finished) {
        (void)store::blobs::release_blob(store, blob);
        return std::unexpected(to_core_error(finished.error()));
    }
    return {};
}

struct Counters {
    std::uint32_t total = 0;
    std::uint32_t done = 0;
    std::uint32_t failed = 0;
    std::optional<std::string> first_error;
};

Counters count(const ImportOptions& options) {
    Counters counters;
    counters.total = static_cast<std::uint32_t>(options.files.size());
    for (const auto& file : options.files) {
        if (file.done) ++counters.done;
        if (file.error) {
            ++counters.failed;
            if (!counters.first_error) counters.first_error = file.error;
        }
    }
    return counters;
}

asio::awaitable<std::expected<void, CoreError>> store_options(store::Store store, contracts::LocalId job,
                                                              json::Value options) {
    auto write = [store, job, options = std::move(options)] {
        return store::records::set_job_options(store, job, options);
    };
    auto written = co_await rt::blocking(std::move(write));
    if (!written) co_return std::unexpected(CoreError::invalid(std::string(storage_worker_stopped)));
    if (!*written) co_return std::unexpected(to_core_error(written->error()));
    co_return std::expected<void, CoreError>{};
}

asio::awaitable<std::expected<void, CoreError>> record_progress(store::Store store, contracts::LocalId job,
                                                                store::records::JobState state,
                                                                Counters counters) {
    auto write = [store, job, state, counters = std::move(counters)] {
        const auto error = state == store::records::JobState::done ? counters.first_error : std::nullopt;
        return store::records::update_job(store, job, state, counters.total, counters.done, counters.failed,
                                          0, error);
    };
    auto written = co_await rt::blocking(std::move(write));
    if (!written) co_return std::unexpected(CoreError::invalid(std::string(storage_worker_stopped)));
    if (!*written) co_return std::unexpected(to_core_error(written->error()));
    co_return std::expected<void, CoreError>{};
}

// One file from where it stands to imported; the error that stopped it otherwise. `file` is the job's
// copy, changed in place as the steps go.
asio::awaitable<std::expected<void, CoreError>> import_one(Core core, contracts::LocalId job,
                                                           std::uint32_t seq, store::folders::Folder folder,
                                                           ImportOptions* options) {
    auto* file = &options->files[seq];
    if (!file->blob) {
        auto stage_file = [store = core.store, path = file->path] { return stage(store, path); };
        auto staged = co_await rt::blocking(std::move(stage_file));
        if (!staged) co_return std::unexpected(import_refusal(import_worker_stopped));
        if (!*staged) co_return std::unexpected(std::move(staged->error()));
        file->blob = (*staged)->blob;
        file->received_at = (*staged)->received_at;
        auto encoded = encode_import_options(*options);
        if (!encoded) co_return std::unexpected(std::move(encoded.error()));
        auto stored = co_await store_options(core.store, job, std::move(*encoded));
        if (!stored) co_return stored;
    }
    if (!file->blob) co_return std::unexpected(import_refusal(import_not_staged));
    const auto blob = *file->blob;

    auto read = [store = core.store, blob] { return store::blobs::read_blob(store, blob); };
    auto bytes = co_await rt::blocking(std::move(read));
    if (!bytes) co_return std::unexpected(import_refusal(storage_worker_stopped));
    if (!*bytes) co_return std::unexpected(to_core_error(bytes->error()));
    if (!file->received_at) co_return std::unexpected(import_refusal(import_has_no_date));

    const contracts::MessageMeta meta{.received_at = *file->received_at, .flags = {}, .keywords = {}};
    auto import = [store = core.store, local = core.local_folders->account_id(), folder,
                   content = std::move(**bytes), meta,
                   blob] { return import_into_local_folder(store, local, folder, content, meta, blob); };
    auto imported = co_await rt::blocking(std::move(import));
    if (!imported) co_return std::unexpected(import_refusal(local_worker_stopped));
    if (!*imported) co_return std::unexpected(std::move(imported->error()));

    file->done = true;
    file->blob.reset();
    auto encoded = encode_import_options(*options);
    if (!encoded) co_return std::unexpected(std::move(encoded.error()));
    // The staging reference is given back by the same transaction that records the item; when that
    // transaction fails it is given back here, since no stored file names the blob any more.
    auto record = [store = core.store, job, seq, message = std::move(**imported),
                   options = std::move(*encoded),
                   blob] { return record_import(store, job, seq, message, options, blob); };
    auto recorded = co_await rt::blocking(std::move(record));
    if (!recorded) {
        // The task never reported whether its transaction committed: the file keeps naming the blob.
        file->blob = blob;
        co_return std::unexpected(import_refusal(storage_worker_stopped));
    }
    co_return std::move(*recorded);
}

}  // namespace

std::expected<Staged, CoreError> stage(const store::Store& store, const std::string& path) {
    if (!is_eml_name(path)) return std::unexpected(import_refusal(only_eml_files));

    struct stat link_info {};
    if (::lstat(path.c_str(), &link_info) != 0) return std::unexpected(import_refusal(file_unavailable));
    if (!S_ISREG(link_info.st_mode)) return std::unexpected(import_refusal(not_regular_path));

    // A link or FIFO put in place after the check above is refused by the open itself or by fstat below;
    // O_NONBLOCK keeps a FIFO from holding the open until a writer comes.
    OpenFile file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (file.get() < 0) return std::unexpected(import_refusal(file_not_opened));
    struct stat info {};
    if (::fstat(file.get(), &info) != 0) return std::unexpected(import_refusal(file_metadata_unavailable));
    if (!S_ISREG(info.st_mode)) return std::unexpected(import_refusal(not_regular_file));
    if (static_cast<std::uint64_t>(info.st_size) > max_import_bytes)
        return std::unexpected(message_too_large());

    auto bytes = read_bounded(file.get(), static_cast<std::uint64_t>(info.st_size));
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    const auto received_at = modified_at(info);

    auto blob = store::blobs::put_blob(store, *bytes);
    if (!blob) return std::unexpected(to_core_error(blob.error()));
    return Staged{.blob = *blob, .received_at = received_at};
}

asio::awaitable<std::expected<void, CoreError>> import_files(Core core, store::records::Job job) {
    auto decoded = decode_import_options(job.options);
    if (!decoded) co_return std::unexpected(std::move(decoded.error()));
    auto options = std::move(*decoded);
    if (job.target.folder_ids.empty()) co_return std::unexpected(import_refusal(no_target_folder));

    auto read_folder = [store = core.store, id = job.target.folder_ids.front()] {
        return store::folders::folder(store, id);
    };
    auto folder = co_await rt::blocking(std::move(read_folder));
    if (!folder) co_return std::unexpected(import_refusal(storage_worker_stopped));
    if (!*folder) co_return std::unexpected(to_core_error(folder->error()));

    for (std::uint32_t seq = 0; seq < options.files.size(); ++seq) {
        if (options.files[seq].done || options.files[seq].error) continue;
        auto imported = co_await import_one(core, job.id, seq, **folder, &options);
        if (!imported) {
            options.files[seq].error = imported.error().message;
            auto encoded = encode_import_options(options);
            if (!encoded) co_return std::unexpected(cannot_encode_job());
            auto stored = co_await store_options(core.store, job.id, std::move(*encoded));
            if (!stored) co_return stored;
        }
        auto counters = count(options);
        auto progress = co_await record_progress(core.store, job.id, store::records::JobState::running,
                                                 std::move(counters));
        if (!progress) co_return progress;
    }
    auto counters = count(options);
    co_return co_await record_progress(core.store, job.id, store::records::JobState::done,
                                       std::move(counters));
}

}  // namespace quorvane::core::jobs
