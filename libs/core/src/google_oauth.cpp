#include "quorvane/core/google_oauth.hpp"

#include <utility>

#include "quorvane/core/sign_in_storage.hpp"

namespace quorvane::core::google_oauth {

struct GoogleAuthorization::Inner {
    Inner(GoogleClientConfig registration, Transport transport, OAuthClient client,
          std::string profile_namespace, std::shared_ptr<CredentialVault> vault, ScopeSet scopes)
        : registration(std::move(registration)),
          transport(std::move(transport)),
          client(std::move(client)),
          profile_namespace(std::move(profile_namespace)),
          vault(std::move(vault)),
          scopes(scopes) {}

    GoogleClientConfig registration;
    Transport transport;
    OAuthClient client;
    std::string profile_namespace;
    std::shared_ptr<CredentialVault> vault;
    ScopeSet scopes;
    rt::AsyncMutex state_lock;
    std::shared_ptr<State> state = std::make_shared<State>();  // guarded by state_lock
};

std::expected<GoogleAuthorization, CoreError> GoogleAuthorization::from_parts(
    GoogleClientConfig registration, std::shared_ptr<CredentialVault> vault, std::string profile_namespace,
    ScopeSet scopes, Network network) {
    if (!is_installed_client_id(registration.client_id)) return std::unexpected(invalid());
    auto transport = Transport::create(std::move(network.endpoints), std::move(network.reach));
    if (!transport) return std::unexpected(std::move(transport.error()));
    if (!is_profile_namespace(profile_namespace)) return std::unexpected(invalid());
    auto client = OAuthClient::create(registration, transport->endpoints());
    if (!client) return std::unexpected(std::move(client.error()));
    return GoogleAuthorization(std::make_shared<Inner>(std::move(registration), std::move(*transport),
                                                       std::move(*client), std::move(profile_namespace),
                                                       std::move(vault), scopes));
}

std::expected<GoogleAuthorization, CoreError> GoogleAuthorization::create(
    GoogleClientConfig registration, std::shared_ptr<CredentialVault> vault, std::string profile_namespace,
    Network network) {
    return from_parts(std::move(registration), std::move(vault), std::move(profile_namespace),
                      read_write_scopes, std::move(network));
}

std::expected<GoogleAuthorization, CoreError> GoogleAuthorization::create_for_migration(
    GoogleClientConfig registration, std::shared_ptr<CredentialVault> vault, std::string profile_namespace,
    Network network) {
    return from_parts(std::move(registration), std::move(vault), std::move(profile_namespace),
                      migration_scopes, std::move(network));
}

const GoogleClientConfig& GoogleAuthorization::registration() const {
    return inner_->registration;
}

const std::shared_ptr<CredentialVault>& GoogleAuthorization::vault() const {
    return inner_->vault;
}

const std::string& GoogleAuthorization::profile_namespace() const {
    return inner_->profile_namespace;
}

ScopeSet GoogleAuthorization::scopes() const {
    return inner_->scopes;
}

const Transport& GoogleAuthorization::transport() const {
    return inner_->transport;
}

rt::Clock& GoogleAuthorization::clock() const {
    return inner_->transport.clock();
}

std::expected<std::string, CoreError> GoogleAuthorization::key(const GoogleIdentity& identity) const {
    if (auto valid = identity.validate(); !valid) return std::unexpected(std::move(valid.error()));
    return grant_key(inner_->profile_namespace, client_id(), identity.subject);
}

const OAuthClient& GoogleAuthorization::client() const {
    return inner_->client;
}

asio::awaitable<std::expected<LockedState, rt::Cancelled>> GoogleAuthorization::lock_state() const {
    auto inner = inner_;
    auto guard = co_await inner->state_lock.lock();
    if (!guard) co_return std::unexpected(guard.error());
    co_return LockedState(std::move(*guard), inner->state);
}

std::optional<LockedState> GoogleAuthorization::try_lock_state() const {
    auto guard = inner_->state_lock.try_lock();
    if (!guard) return std::nullopt;
    return LockedState(std::move(*guard), inner_->state);
}

GoogleRuntime::GoogleRuntime(GoogleAuthorization authorization) : authorization_(std::move(authorization)) {}

std::expected<std::shared_ptr<GoogleRuntime>, CoreError> GoogleRuntime::create_for_migration(
    std::optional<GoogleClientConfig> registration, std::shared_ptr<CredentialVault> vault,
    std::string profile_namespace, Network network) {
    if (!registration) return nullptr;
    auto authorization = GoogleAuthorization::create_for_migration(
        std::move(*registration), std::move(vault), std::move(profile_namespace), std::move(network));
    if (!authorization) return std::unexpected(std::move(authorization.error()));
    return std::make_shared<GoogleRuntime>(std::move(*authorization));
}

}  // namespace quorvane::core::google_oauth
