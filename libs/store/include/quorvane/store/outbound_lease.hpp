#pragma once
// The outbound lease of an account, in its least form: the exclusive right to change what the account
// has queued for its server. The synchronisation actor's replay of queued local changes holds it while it
// works, and account removal holds it so that the two never run at the same time. It is an advisory
// lock (flock) on "outbound-{account id}.lock" in the profile folder, so it also keeps out another
// process on the same profile; the lock goes with the file descriptor when the lease is dropped or the
// process ends. Lock order: the lease, then the writer turn.
//
// The replay steps that work under the lease (claiming the next operation, acknowledging it) come with
// the outbound modules.

#include <quorvane/contracts/identity.hpp>
#include <quorvane/store/error.hpp>
#include <quorvane/store/store.hpp>

#include <expected>
#include <filesystem>

namespace quorvane::store::outbound {

class OutboundLease {
  public:
    OutboundLease(OutboundLease&& other) noexcept;
    OutboundLease& operator=(OutboundLease&& other) noexcept;
    OutboundLease(const OutboundLease&) = delete;
    OutboundLease& operator=(const OutboundLease&) = delete;
    ~OutboundLease();

    [[nodiscard]] contracts::LocalId account_id() const { return account_; }

  private:
    friend std::expected<OutboundLease, StoreError> try_outbound_lease(const Store& store,
                                                                       contracts::LocalId account);
    OutboundLease(int fd, contracts::LocalId account) : fd_(fd), account_(account) {}
    int fd_ = -1;
    contracts::LocalId account_;
};

// "outbound-{account id}.lock" in the profile folder.
[[nodiscard]] std::filesystem::path lease_path(const std::filesystem::path& profile_dir,
                                               contracts::LocalId account);

// Takes the lease without waiting: Busy while another holder (in this or another process) has it, Io
// when the lock file cannot be opened or locked.
[[nodiscard]] std::expected<OutboundLease, StoreError> try_outbound_lease(const Store& store,
                                                                          contracts::LocalId account);

}  // namespace quorvane::store::outbound
