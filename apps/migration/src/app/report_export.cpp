/*
 * Saves a migration report as a JSON file at a place the user picks. The export command builds the
 * report text, shows the dialog and waits on a channel for the choice, then turns that choice into
 * a local path and writes the file on a blocking worker. The write goes to a temporary file in the
 * same folder that is renamed over the target, so a failure before the rename leaves an existing
 * file as it was.
 */
#include "quorvane/app/report_export.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <string>

#include <fmt/format.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "quorvane/app/commands.hpp"
#include "quorvane/app/service.hpp"
#include "quorvane/migration/report.hpp"
#include "quorvane/runtime/blocking.hpp"

namespace quorvane::app {

SaveDialogRequest report_dialog_request() {
    SaveDialogRequest request;
    request.proposed_name = std::string(texts::report_file_name);
    request.filters.push_back(FileFilter{std::string(texts::report_filter), {"json"}});
    return request;
}

namespace {

// Gives 0 to 15, or -1 for a character that is no hex digit, so the caller can tell a broken
// escape from the digit 0.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::optional<std::filesystem::path> path_of_file_url(std::string_view url) {
    constexpr std::string_view scheme = "file://";
    if (url.size() < scheme.size()) return std::nullopt;
    for (std::size_t i = 0; i < scheme.size(); ++i) {
        const char c = url[i];
        const char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
        if (lower != scheme[i]) return std::nullopt;
    }
    url.remove_prefix(scheme.size());
    // Query and fragment are no part of a file's path.
    url = url.substr(0, url.find_first_of("?#"));
    const auto slash = url.find('/');
    const auto host = url.substr(0, slash);
    if (!host.empty() && host != "localhost") return std::nullopt;
    if (slash == std::string_view::npos) return std::nullopt;
    const auto encoded = url.substr(slash);
    std::string decoded;
    for (std::size_t i = 0; i < encoded.size(); ++i) {
        // An escape counts only with two hex digits after it. %20 gives 2 * 16 + 0 = 32, a space,
        // while %zz or a lone % at the end stays in the path as written.
        if (encoded[i] == '%' && i + 2 < encoded.size()) {
            const int high = hex_digit(encoded[i + 1]);
            const int low = hex_digit(encoded[i + 2]);
            if (high >= 0 && low >= 0) {
                decoded.push_back(static_cast<char>(high * 16 + low));
                i += 2;
                continue;
            }
        }
        decoded.push_back(encoded[i]);
    }
    // A path of the root alone names no file.
    if (decoded.empty() || decoded == "/" || decoded.find('\0') != std::string::npos) return std::nullopt;
    return std::filesystem::path(decoded);
}

}  // namespace

// Empty when the choice names no local file: an empty path, or a URL that path_of_file_url
// refuses. A chosen path is used as it is, without any decoding.
std::optional<std::filesystem::path> local_path_of(const SaveLocation& location) {
    if (const auto* path = std::get_if<ChosenPath>(&location)) {
        if (path->path.empty()) return std::nullopt;
        return path->path;
    }
    return path_of_file_url(std::get<ChosenUrl>(location).url);
}

namespace {

// Creates a new, empty file next to `path` under a name no one else uses. Created with 0666, so the
// user's umask decides who may read it, as for any file the user saves.
int create_temporary(const std::filesystem::path& folder, const std::filesystem::path& path,
                     std::string& temp) {
    std::random_device random;
    // O_EXCL makes open fail with EEXIST when the name is taken, and only then is another random
    // name tried, up to 100 times. Any other error ends the search at once. With report.json and
    // the random value 42 the name is .report.json.0000002a. The name stays in temp for the later
    // rename or unlink.
    for (int attempt = 0; attempt < 100; ++attempt) {
        temp = (folder / fmt::format(".{}.{:08x}", path.filename().string(), random())).string();
        const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    return -1;
}

}  // namespace

bool write_file_atomically(const std::filesystem::path& path, std::string_view text) {
    // The temporary file must be in the target's folder, since rename cannot move a file to
    // another file system. A bare file name has no parent path, so the current folder is used.
    const auto folder = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    std::string temp;
    const int fd = create_temporary(folder, path, temp);
    if (fd < 0) return false;
    // For failures while the descriptor is open. The steps after close remove the file themselves,
    // because calling this there would close the descriptor a second time.
    auto fail = [&] {
        ::close(fd);
        ::unlink(temp.c_str());
        return false;
    };
    // A replaced file keeps its permissions.
    struct stat existing {};
    // The mask drops the file type and keeps the mode bits: 0100640 becomes 0640. When stat fails,
    // as for a new file, the mode from creation stays.
    if (::stat(path.c_str(), &existing) == 0 && ::fchmod(fd, existing.st_mode & 07777) != 0) return fail();
    std::size_t written = 0;
    while (written < text.size()) {
        // write may take only part of the text, so the loop goes on from the bytes already
        // written. An interruption by a signal is retried and loses nothing.
        const auto n = ::write(fd, text.data() + written, text.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail();
        }
        written += static_cast<std::size_t>(n);
    }
    // The data must be on disk before the rename. Otherwise a crash could leave the final name
    // pointing to an incomplete file.
    if (::fsync(fd) != 0) return fail();
    if (::close(fd) != 0) {
        ::unlink(temp.c_str());
        return false;
    }
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        ::unlink(temp.c_str());
        return false;
    }
    // The rename itself reaches the disk with the folder's entry.
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // Failures here do not change the result, as the complete file already stands under its final
    // name.
    if (dir >= 0) {
        (void)::fsync(dir);
        ::close(dir);
    }
    return true;
}

namespace commands {

namespace {

using Outcome = std::optional<SaveLocation>;
using Channel = asio::experimental::concurrent_channel<void(asio::error_code, Outcome)>;

// The dialog's callback: sends the outcome once; dropped unsent, it closes the channel, which the
// waiting command reads as a dialog that never answered.
class OutcomeSender {
  public:
    explicit OutcomeSender(std::shared_ptr<Channel> channel) : channel_(std::move(channel)) {}
    // The moved-from sender is left with a null channel, so its destructor does not close the
    // channel that the new one still uses. Move assignment is deleted because it would drop the
    // current channel without closing it.
    OutcomeSender(OutcomeSender&& other) noexcept = default;
    OutcomeSender& operator=(OutcomeSender&&) = delete;
    ~OutcomeSender() {
        if (channel_) channel_->close();
    }
    void operator()(Outcome outcome) {
        // A second call finds the channel already released and does nothing. The release also
        // keeps the destructor from closing the channel after an answer was sent.
        if (!channel_) return;
        (void)channel_->try_send(asio::error_code{}, std::move(outcome));
        channel_.reset();
    }

  private:
    std::shared_ptr<Channel> channel_;
};

}  // namespace

asio::awaitable<CoreResult<migration::model::Report>> migration_report(Service service, std::string id) {
    auto report = co_await migration::report_builder(service->journal(), std::move(id));
    if (!report) co_return std::unexpected(core_error_of(report.error()));
    co_return std::move(*report);
}

asio::awaitable<CoreResult<bool>> export_report(Service service, std::shared_ptr<SaveDialog> dialog,
                                                std::string id) {
    // The report is built before the dialog appears, so a journal error is reported without first
    // asking the user for a place.
    auto report = co_await migration::report_builder(service->journal(), std::move(id));
    if (!report) co_return std::unexpected(core_error_of(report.error()));
    std::string text = migration::to_indented_text(*report);
    if (!dialog) co_return std::unexpected(CoreError::invalid(std::string(app::texts::dialog_closed)));

    auto executor = co_await asio::this_coro::executor;
    // Room for one outcome lets the dialog answer before the receive below has started. The
    // concurrent channel also allows the callback to come from another thread.
    auto channel = std::make_shared<Channel>(executor, 1);
    dialog->show(report_dialog_request(), OutcomeSender(channel));
    auto [ec, outcome] = co_await channel->async_receive(asio::experimental::as_tuple(asio::use_awaitable));
    if (ec) co_return std::unexpected(CoreError::invalid(std::string(app::texts::dialog_closed)));
    // An empty outcome means that no place was chosen. That is a normal result of false, not an
    // error.
    if (!outcome) co_return false;
    auto path = local_path_of(*outcome);
    if (!path) co_return std::unexpected(CoreError::invalid(std::string(app::texts::local_report_file)));

    // Path and text are moved into the closure, so the worker owns what it writes and does not
    // depend on this coroutine's locals.
    auto write = [path = std::move(*path), text = std::move(text)] {
        return write_file_atomically(path, text);
    };
    auto written = co_await rt::blocking(std::move(write));
    // Two levels of failure: the outer one means the worker gave no result, the inner false means
    // that the write itself failed.
    if (!written)
        co_return std::unexpected(CoreError::invalid(std::string(app::texts::report_worker_stopped)));
    if (!*written) co_return std::unexpected(CoreError::invalid(std::string(app::texts::report_not_saved)));
    co_return true;
}

}  // namespace commands

}  // namespace quorvane::app
