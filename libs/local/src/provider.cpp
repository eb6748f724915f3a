#include "quorvane/local/provider.hpp"

#include <quorvane/store/folders.hpp>

#include <type_traits>
#include <utility>
#include <variant>

namespace quorvane::local {

using contracts::ProviderError;

ProviderError error(store::StoreError failure) {
    using E = store::StoreError;
    return std::visit(
        [](auto& c) -> ProviderError {
            using C = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<C, E::NotFound>) {
                return ProviderError::not_found();
            } else if constexpr (std::is_same_v<C, E::Forbidden>) {
                return ProviderError::auth(contracts::AuthKind::PermissionDenied);
            } else if constexpr (std::is_same_v<C, E::Unsupported>) {
                return ProviderError::unsupported(std::string(c.label));
            } else if constexpr (std::is_same_v<C, E::Conflict>) {
                return ProviderError::conflict();
            } else if constexpr (std::is_same_v<C, E::Invalid>) {
                return ProviderError::invalid(std::string(c.text));
            } else {
                return ProviderError::invalid(std::string(storage_failed));
            }
        },
        failure.value());
}

contracts::CapabilitySet local_capabilities() {
    // Moving between local folders is implemented, but it is a change of this store alone, not a
    // server move, so move_within_account stays false. Events are kept as the iCalendar text they were
    // saved with.
    return contracts::CapabilitySet{.mail = true,
                                    .mail_import = true,
                                    .arbitrary_keywords = true,
                                    .folder_hierarchy = true,
                                    .calendar = true,
                                    .calendar_ical_native = true,
                                    .contacts = true};
}

std::expected<std::shared_ptr<LocalProvider>, ProviderError> LocalProvider::create(store::Store store) {
    auto account = store::folders::ensure_local_account(store, local_capabilities());
    if (!account) return std::unexpected(error(std::move(account.error())));
    return std::shared_ptr<LocalProvider>(new LocalProvider(std::move(store), *account));
}

std::shared_ptr<LocalProvider> LocalProvider::share() const {
    return std::shared_ptr<LocalProvider>(new LocalProvider(store_, account_));
}

contracts::Async<contracts::ConnectInfo> LocalProvider::connect(contracts::AccountSettings,
                                                                contracts::Credentials) {
    co_return contracts::ConnectInfo{.capabilities = local_capabilities(), .identities = {}};
}

asio::awaitable<contracts::CapabilitySet> LocalProvider::capabilities() {
    co_return local_capabilities();
}

contracts::Async<std::unique_ptr<contracts::PushStream>> LocalProvider::subscribe_push(
    std::vector<contracts::RemoteRef>) {
    co_return std::unexpected(ProviderError::unsupported(std::string(push_label)));
}

contracts::Async<contracts::SendReceipt> LocalProvider::send(contracts::SharedBytes mime,
                                                             contracts::SmtpEnvelope, bool) {
    mime = {};  // the content is let go before the answer, not kept with the coroutine frame
    co_return std::unexpected(ProviderError::unsupported(std::string(send_label)));
}

contracts::Async<std::vector<contracts::RemoteRef>> LocalProvider::search(contracts::SearchQuery) {
    co_return std::unexpected(ProviderError::unsupported(std::string(search_label)));
}

}  // namespace quorvane::local
