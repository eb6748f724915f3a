#include "quorvane/google/provider.hpp"

#include <quorvane/contracts/account_guard.hpp>
#include <quorvane/text/ascii.hpp>

namespace quorvane::google {

using contracts::AuthKind;

std::expected<std::shared_ptr<GoogleProvider>, ProviderError> GoogleProvider::create(
    contracts::LocalId account, asio::any_io_executor executor,
    std::shared_ptr<contracts::GoogleTokenSource> tokens, std::shared_ptr<contracts::StateStore> state) {
    auto api = transport::Api::create(std::move(executor), std::move(tokens));
    if (!api) return std::unexpected(std::move(api.error()));
    return std::make_shared<GoogleProvider>(account, std::move(*api), std::move(state));
}

std::expected<std::shared_ptr<GoogleProvider>, ProviderError> GoogleProvider::create(
    contracts::LocalId account, asio::any_io_executor executor,
    std::shared_ptr<contracts::GoogleTokenSource> tokens, std::shared_ptr<contracts::StateStore> state,
    transport::TestOptions options) {
    auto api = transport::Api::create(std::move(executor), std::move(tokens), std::move(options));
    if (!api) return std::unexpected(std::move(api.error()));
    return std::make_shared<GoogleProvider>(account, std::move(*api), std::move(state));
}

GoogleProvider::GoogleProvider(contracts::LocalId account, std::shared_ptr<transport::Api> api,
                               std::shared_ptr<contracts::StateStore> state)
    : api_(std::move(api)), state_(std::move(state)), account_(account) {}

contracts::CapabilitySet GoogleProvider::capability_set() const {
    return contracts::CapabilitySet{
        .mail = true,
        .mail_import = true,
        .mail_push = false,
        .server_threads = true,
        .server_search = true,
        .arbitrary_keywords = true,
        .keyword_limit = 10000,
        .max_message_size = 36700160,
        .folder_hierarchy = false,
        .multi_folder_message = true,
        .move_within_account = true,
        .drafts_on_server = true,
        .sent_on_server = false,
        .vacation_response = false,
        .server_rules = false,
        .shared_mailboxes = false,
        .calendar = true,
        .calendar_ical_native = false,
        .freebusy = false,
        .scheduling = true,
        .tasks = tasks_enabled_,
        .contacts = true,
        .directory_search = false,
        .oauth = true,
    };
}

std::expected<void, ProviderError> GoogleProvider::check(const contracts::RemoteRef& reference) const {
    if (auto own = contracts::check_account(account_, reference); !own) return own;
    if (reference.remote_id.empty() || reference.remote_id.size() > max_remote_id_bytes)
        return std::unexpected(invalid(invalid_reference));
    return {};
}

std::expected<void, ProviderError> GoogleProvider::check(
    std::span<const contracts::RemoteRef> references) const {
    for (const auto& reference : references)
        if (auto checked = check(reference); !checked) return checked;
    return {};
}

contracts::RemoteRef GoogleProvider::mail_ref(std::string id) const {
    return contracts::RemoteRef{
        .account_id = account_, .remote_id = std::move(id), .remote_rev = std::nullopt};
}

std::shared_ptr<rt::AsyncMutex> GoogleProvider::checkpoint_lock(const std::string& scope) {
    std::lock_guard guard(checkpoint_locks_mutex_);
    auto& lock = checkpoint_locks_[scope];
    if (!lock) lock = std::make_shared<rt::AsyncMutex>();
    return lock;
}

contracts::Async<contracts::ConnectInfo> GoogleProvider::connect(contracts::AccountSettings settings,
                                                                 contracts::Credentials credentials) {
    (void)credentials;  // tokens come from the token source
    auto self = shared_from_this();
    std::vector<std::string> path{"profile"};
    transport::Query query;
    auto profile =
        co_await api_->request_json(transport::ApiService::Gmail, std::move(path), std::move(query));
    if (!profile) co_return std::unexpected(std::move(profile.error()));
    auto address = string(*profile, "emailAddress");
    if (!address) co_return std::unexpected(std::move(address.error()));
    // The signed-in Google account must be the account being opened.
    if (!text::equals_ignoring_ascii_case(*address, settings.email))
        co_return std::unexpected(ProviderError::auth(AuthKind::PermissionDenied));
    co_return contracts::ConnectInfo{
        .capabilities = capability_set(),
        .identities = {contracts::Identity{.name = settings.display_name,
                                           .email = settings.email,
                                           .signature_html = std::nullopt,
                                           .signature_text = std::nullopt,
                                           .reply_to = std::nullopt,
                                           .is_default = true}},
    };
}

asio::awaitable<contracts::CapabilitySet> GoogleProvider::capabilities() {
    co_return capability_set();
}

contracts::Async<std::unique_ptr<contracts::PushStream>> GoogleProvider::subscribe_push(
    std::vector<contracts::RemoteRef> folders) {
    (void)folders;
    co_return std::unexpected(ProviderError::unsupported("Gmail push requires a server subscription"));
}

contracts::Async<std::vector<contracts::RemoteRef>> GoogleProvider::move_messages(
    std::vector<contracts::RemoteRef> messages, contracts::RemoteRef target) {
    (void)messages;
    (void)target;
    co_return std::unexpected(ProviderError::unsupported("Gmail moves require an explicit source folder"));
}

}  // namespace quorvane::google
