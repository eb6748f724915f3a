#include "quorvane/contracts/provider.hpp"

#include <utility>

namespace quorvane::contracts {

asio::awaitable<std::optional<std::string>> Provider::server_host() {
    co_return std::nullopt;
}

std::optional<std::uint64_t> Provider::received_bytes() const noexcept {
    return std::nullopt;
}

Async<AccountSettings> Provider::verify_settings(AccountSettings settings, Credentials credentials) {
    // connect gets its own copy, so whatever it does with it, the caller receives the settings exactly
    // as proposed.
    auto connected = co_await connect(settings, std::move(credentials));
    if (!connected) co_return std::unexpected(connected.error());
    co_return settings;
}

MailProvider* Provider::mail() noexcept {
    return nullptr;
}
CalendarProvider* Provider::calendar() noexcept {
    return nullptr;
}
ContactsProvider* Provider::contacts() noexcept {
    return nullptr;
}
TaskProvider* Provider::tasks() noexcept {
    return nullptr;
}
ExtrasProvider* Provider::extras() noexcept {
    return nullptr;
}

}  // namespace quorvane::contracts
