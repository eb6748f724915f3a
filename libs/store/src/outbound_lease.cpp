#include <quorvane/store/outbound_lease.hpp>

#include <fmt/format.h>

#include <cerrno>
#include <utility>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace quorvane::store::outbound {

OutboundLease::OutboundLease(OutboundLease&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), account_(other.account_) {}

OutboundLease& OutboundLease::operator=(OutboundLease&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
        account_ = other.account_;
    }
    return *this;
}

OutboundLease::~OutboundLease() {
    // Closing the only descriptor of the open file releases the flock.
    if (fd_ >= 0) ::close(fd_);
}

std::filesystem::path lease_path(const std::filesystem::path& profile_dir, contracts::LocalId account) {
    return profile_dir / fmt::format("outbound-{}.lock", account.value());
}

std::expected<OutboundLease, StoreError> try_outbound_lease(const Store& store, contracts::LocalId account) {
    const auto path = lease_path(store.profile_dir(), account);
    // Never truncated or removed: another holder may have it locked right now.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(StoreError::last_os_error(path.string()));
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        const bool held = errno == EWOULDBLOCK;
        auto error = held ? StoreError(StoreError::Busy{}) : StoreError::last_os_error(path.string());
        ::close(fd);
        return std::unexpected(std::move(error));
    }
    return OutboundLease(fd, account);
}

}  // namespace quorvane::store::outbound
