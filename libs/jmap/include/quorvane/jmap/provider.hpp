#pragma once
// The provider object of the workspace account kind. It holds the account's connection (replaced
// whole by each connect, so operations already running keep theirs), the write lock that serialises
// the writes that must not overlap, and the checks every operation shares. The mail, calendar and
// DAV operations live in source files of their own beside provider.cpp.

#include "quorvane/jmap/push.hpp"
#include "quorvane/jmap/transport.hpp"
#include "quorvane/jmap/wire.hpp"

#include <quorvane/contracts/provider.hpp>
#include <quorvane/runtime/mutex.hpp>
#include <quorvane/runtime/rw_lock.hpp>

#include <asio/any_io_executor.hpp>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorvane::jmap {

class JmapProvider final : public contracts::Provider {
  public:
    // `options` are those of every HTTPS client the provider makes (trust anchors, overrides).
    static std::shared_ptr<JmapProvider> create(contracts::LocalId account_id, asio::any_io_executor executor,
                                                transport::ClientOptions options = {});

    [[nodiscard]] contracts::AccountKind kind() const noexcept override {
        return contracts::AccountKind::Vantrel;
    }
    asio::awaitable<std::optional<std::string>> server_host() override;
    [[nodiscard]] std::optional<std::uint64_t> received_bytes() const noexcept override { return 0; }
    contracts::Async<contracts::ConnectInfo> connect(contracts::AccountSettings settings,
                                                     contracts::Credentials credentials) override;
    asio::awaitable<contracts::CapabilitySet> capabilities() override;

    // The current connection; "Sign in required" when there is none.
    contracts::Async<std::shared_ptr<const transport::Connection>> session();
    // session(), refused with "Permission denied" on a read-only account.
    contracts::Async<std::shared_ptr<const transport::Connection>> writable();
    [[nodiscard]] std::expected<void, ProviderError> check(const contracts::RemoteRef& ref) const;
    static contracts::Async<std::vector<WireIdentity>> identities(
        std::shared_ptr<const transport::Connection> connection);

    // The mail push channel of the whole account; the folders are only checked.
    contracts::Async<std::unique_ptr<contracts::PushStream>> subscribe_push(
        std::vector<contracts::RemoteRef> folders);

    [[nodiscard]] contracts::LocalId account_id() const { return account_id_; }

  private:
    JmapProvider(contracts::LocalId account_id, asio::any_io_executor executor,
                 transport::ClientOptions options);
    contracts::CapabilitySet capabilities_of(const transport::Connection& connection) const;

    contracts::LocalId account_id_;
    asio::any_io_executor executor_;
    transport::ClientOptions options_;
    rt::RwLock connection_lock_;
    std::shared_ptr<const transport::Connection> connection_;  // guarded by connection_lock_
    rt::AsyncMutex write_lock_;
    std::atomic<bool> addressbooks_found_{false};
    std::atomic<bool> task_lists_found_{false};
};

}  // namespace quorvane::jmap
