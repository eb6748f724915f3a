#include "quorvane/sync/error.hpp"

#include <cerrno>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

namespace quorvane::sync {

namespace {

// The sentence of an SQLite failure, chosen by its primary result code; the template adds the code and
// the full stop.
std::string_view sqlite_sentence(int primary) {
    switch (primary) {
        case 5:
        case 6:
            return "The local mail database is busy. Try again shortly";
        case 8:
            return "Quorvane cannot write to its local mail database. Check profile folder permissions";
        case 11:
        case 26:
            return "The local mail database could not be read correctly. Keep the profile and report this "
                   "error";
        case 13:
            return "The disk is full. Free space before retrying synchronization";
        case 19:
            return "A local mail database consistency check failed. Try reconnecting; if it returns, report "
                   "this code";
        default:
            return "The local mail database could not complete synchronization. Try reconnecting; if it "
                   "returns, report this code";
    }
}

std::string store_text(const store::StoreError& error) {
    using E = store::StoreError;
    if (const auto* sql = error.get_if<E::Sql>()) {
        if (sql->error.kind != sqlite::ErrorKind::sqlite)
            return "The local mail database could not process synchronization data. Try reconnecting; if it "
                   "returns, report this error.";
        return fmt::format("{} (SQLite code {}).", sqlite_sentence(sql->error.primary_code()),
                           sql->error.code);
    }
    if (const auto* io = error.get_if<E::Io>()) {
        const auto kind = io_kind_name(io->code);
        if (kind == "PermissionDenied")
            return "Quorvane cannot access its local files. Check the profile folder permissions, then try "
                   "again.";
        if (kind == "StorageFull")
            return "There is not enough disk space for mail. Free some space, then try again.";
        return fmt::format(
            "Local mail files could not be accessed ({}). Check disk availability and permissions, then try "
            "again.",
            kind);
    }
    if (error.is<E::Pool>()) return "The local mail database is busy or unavailable. Try again.";
    if (error.is<E::PoolTimeout>()) return "Waiting for an available local database connection.";
    if (error.is<E::Json>())
        return "Stored synchronization data could not be decoded. Reconnect; if the error returns, report it "
               "without removing the account.";
    if (error.is<E::NotFound>()) return "A local item no longer exists. Try synchronizing again.";
    if (error.is<E::Forbidden>()) return "The local calendar is read only. Check calendar permissions.";
    if (const auto* unsupported = error.get_if<E::Unsupported>())
        return fmt::format("Synchronization is not supported for this operation: {}", unsupported->label);
    if (error.is<E::Busy>()) return "Account is processing another operation.";
    if (const auto* conflict = error.get_if<E::Conflict>())
        return fmt::format("Local synchronization conflict: {}. Try again.", conflict->text);
    if (error.is<E::CacheLimit>()) return "The device mail cache is full.";
    const auto& invalid = std::get<E::Invalid>(error.value());
    return fmt::format("Local synchronization data needs attention: {}", invalid.text);
}

}  // namespace

std::string_view io_kind_name(std::error_code code) {
    if (code.category() != std::system_category() && code.category() != std::generic_category())
        return "Other";
    switch (code.value()) {
        case ENOENT:
            return "NotFound";
        case EACCES:
        case EPERM:
            return "PermissionDenied";
        case ECONNREFUSED:
            return "ConnectionRefused";
        case ECONNRESET:
            return "ConnectionReset";
        case EHOSTUNREACH:
            return "HostUnreachable";
        case ENETUNREACH:
            return "NetworkUnreachable";
        case ECONNABORTED:
            return "ConnectionAborted";
        case ENOTCONN:
            return "NotConnected";
        case EADDRINUSE:
            return "AddrInUse";
        case EADDRNOTAVAIL:
            return "AddrNotAvailable";
        case ENETDOWN:
            return "NetworkDown";
        case EPIPE:
            return "BrokenPipe";
        case EEXIST:
            return "AlreadyExists";
        case EAGAIN:
            return "WouldBlock";
        case ENOTDIR:
            return "NotADirectory";
        case EISDIR:
            return "IsADirectory";
        case ENOTEMPTY:
            return "DirectoryNotEmpty";
        case EROFS:
            return "ReadOnlyFilesystem";
        case ELOOP:
            return "FilesystemLoop";
        case ESTALE:
            return "StaleNetworkFileHandle";
        case EINVAL:
            return "InvalidInput";
        case ETIMEDOUT:
            return "TimedOut";
        case ENOSPC:
            return "StorageFull";
        case ESPIPE:
            return "NotSeekable";
        case EDQUOT:
            return "QuotaExceeded";
        case EFBIG:
            return "FileTooLarge";
        case EBUSY:
            return "ResourceBusy";
        case ETXTBSY:
            return "ExecutableFileBusy";
        case EDEADLK:
            return "Deadlock";
        case EXDEV:
            return "CrossesDevices";
        case EMLINK:
            return "TooManyLinks";
        case ENAMETOOLONG:
            return "InvalidFilename";
        case E2BIG:
            return "ArgumentListTooLong";
        case EINTR:
            return "Interrupted";
        case ENOSYS:
        case EOPNOTSUPP:
            return "Unsupported";
        case ENOMEM:
            return "OutOfMemory";
        case EINPROGRESS:
            return "InProgress";
        case EMFILE:
        case ENFILE:
            return "TooManyOpenFiles";
        default:
            return "Uncategorized";
    }
}

const store::StoreError* SyncError::store_error() const {
    const auto* wrapped = get_if<Store>();
    return wrapped ? &wrapped->error : nullptr;
}

const contracts::ProviderError* SyncError::provider_error() const {
    const auto* wrapped = get_if<Provider>();
    return wrapped ? &wrapped->error : nullptr;
}

bool SyncError::is_store_busy() const {
    const auto* error = store_error();
    return error && error->is<store::StoreError::Busy>();
}

bool SyncError::is_database_busy() const {
    const auto* error = store_error();
    if (!error) return false;
    if (error->is<store::StoreError::PoolTimeout>()) return true;
    const auto* sql = error->get_if<store::StoreError::Sql>();
    return sql && sql->error.kind == sqlite::ErrorKind::sqlite &&
           sql->error.primary_code() == sqlite::result_busy;
}

bool SyncError::is_throttled() const {
    const auto* error = provider_error();
    return error && error->is<contracts::ProviderError::Throttled>();
}

std::string SyncError::message() const {
    if (const auto* provider = get_if<Provider>()) return provider->error.message();
    if (const auto* labelled = get_if<Labelled>())
        return fmt::format("{}: {}", labelled->label, labelled->error.message());
    if (const auto* wrapped = get_if<Store>()) return store_text(wrapped->error);
    if (get_if<WorkerStopped>()) return std::string(worker_stopped_text);
    return std::get<Notice>(case_).text;
}

}  // namespace quorvane::sync
