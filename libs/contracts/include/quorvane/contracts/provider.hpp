#pragma once
// The provider interface: the one way every account is reached, whatever protocol serves it.
// Callers learn the account kind from kind(), take a view for the service they need (mail,
// calendar, contacts, tasks, extras) and work through that interface; they never learn the
// concrete provider type.
//
// A provider object is built per account and shared as std::shared_ptr<Provider>. Several tasks may
// call it at once; each provider keeps its connection state behind locks of its own. Calling order:
// build, then verify_settings (setting an account up) or connect (opening it for work), then views
// and their operations; after an authentication or connection failure, connect again.
//
// Lifetimes: operations are lazy coroutines that use the object while they run, so whoever awaits
// one keeps the provider handle alive until it completes. A view is a plain pointer into the same
// object, valid as long as the handle it came from; share_view() bundles the two when a view has to
// be kept.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "quorvane/contracts/account.hpp"
#include "quorvane/contracts/async.hpp"
#include "quorvane/contracts/calendar_provider.hpp"
#include "quorvane/contracts/capabilities.hpp"
#include "quorvane/contracts/contacts_provider.hpp"
#include "quorvane/contracts/credentials.hpp"
#include "quorvane/contracts/extras_provider.hpp"
#include "quorvane/contracts/mail_provider.hpp"
#include "quorvane/contracts/task_provider.hpp"

namespace quorvane::contracts {

// What connect found out about the account.
struct ConnectInfo {
    CapabilitySet capabilities;
    std::vector<Identity> identities;  // sending identities the server reports; often none
    friend bool operator==(const ConnectInfo&, const ConnectInfo&) = default;
};

class Provider : public std::enable_shared_from_this<Provider> {
  public:
    Provider(const Provider&) = delete;
    Provider& operator=(const Provider&) = delete;
    virtual ~Provider() = default;

    // 1. A constant of the provider type; its number is the kind's case number.
    [[nodiscard]] virtual AccountKind kind() const noexcept = 0;
    // 2. The host the provider talks to, or nullopt when it cannot tell (not connected, say).
    // Never fails. Default: nullopt.
    virtual asio::awaitable<std::optional<std::string>> server_host();
    // 3. Bytes received from the server so far, or nullopt for a provider that does not count.
    // Must not wait (no lock that a session change holds): answers nullopt instead. Default: nullopt.
    [[nodiscard]] virtual std::optional<std::uint64_t> received_bytes() const noexcept;
    // 4. Establishes or replaces the session. Providers that keep a session answer other operations
    // with Auth(SignInRequired) until a connect has succeeded.
    virtual Async<ConnectInfo> connect(AccountSettings settings, Credentials credentials) = 0;
    // 5. The settings to store for a proposed account; a provider may complete them (endpoints it
    // discovered). Default: connect with the same two values; its error unchanged, or on success an
    // exact copy of `settings`.
    virtual Async<AccountSettings> verify_settings(AccountSettings settings, Credentials credentials);
    // 6. Never fails: a fixed description of the type or what the last connect found.
    virtual asio::awaitable<CapabilitySet> capabilities() = 0;

    // 7-11. The same object seen through one service interface, or nullptr when the service is not
    // offered. Allocate nothing and never fail. Defaults: nullptr.
    [[nodiscard]] virtual MailProvider* mail() noexcept;
    [[nodiscard]] virtual CalendarProvider* calendar() noexcept;
    [[nodiscard]] virtual ContactsProvider* contacts() noexcept;
    [[nodiscard]] virtual TaskProvider* tasks() noexcept;
    [[nodiscard]] virtual ExtrasProvider* extras() noexcept;

  protected:
    Provider() = default;
};

// A view that owns its provider: shares `provider`'s reference count without allocating, so the
// view keeps the object alive. nullptr when the provider is null or does not offer the service.
//
//     std::shared_ptr<MailProvider> mail = share_view(provider, &Provider::mail);
template <class View>
[[nodiscard]] std::shared_ptr<View> share_view(const std::shared_ptr<Provider>& provider,
                                               View* (Provider::*view)() noexcept) {
    if (!provider) return nullptr;
    View* seen = ((*provider).*view)();
    if (!seen) return nullptr;
    return std::shared_ptr<View>(provider, seen);
}

}  // namespace quorvane::contracts
