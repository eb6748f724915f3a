#include "quorvane/imap/provider.hpp"

#include <quorvane/mailconn/verification.hpp>

#include <quorvane/runtime/timeout.hpp>
#include <quorvane/text/utf8.hpp>

#include <algorithm>
#include <utility>

namespace quorvane::imap {
namespace {

using contracts::AccountSettings;
using contracts::ProviderError;

std::optional<std::string> lookup(const AccountSettings& settings, std::string_view key) {
    const auto it = settings.endpoints.find(std::string(key));
    if (it == settings.endpoints.end()) return std::nullopt;
    return it->second;
}

// Capability atoms are compared exactly, as servers announce them in upper case.
bool announces(const protocol::RunResult& result, std::string_view atom) {
    for (const auto& response : result.untagged) {
        if (const auto* c = std::get_if<protocol::data::Capability>(&response)) {
            if (std::find(c->atoms.begin(), c->atoms.end(), atom) != c->atoms.end()) return true;
        }
    }
    if (result.status.code) {
        if (const auto* c = std::get_if<protocol::code::Capability>(&*result.status.code))
            return std::find(c->atoms.begin(), c->atoms.end(), atom) != c->atoms.end();
    }
    return false;
}

}  // namespace

std::shared_ptr<ImapProvider> ImapProvider::create(contracts::LocalId account_id, tls::Reach reach) {
    return std::shared_ptr<ImapProvider>(new ImapProvider(account_id, std::move(reach)));
}

contracts::CapabilitySet ImapProvider::fixed_capabilities(bool move_within_account) {
    return contracts::CapabilitySet{.mail = true,
                                    .mail_import = true,
                                    .server_search = true,
                                    .folder_hierarchy = true,
                                    .move_within_account = move_within_account,
                                    .drafts_on_server = true,
                                    .sent_on_server = true};
}

asio::awaitable<contracts::CapabilitySet> ImapProvider::capabilities() {
    co_return fixed_capabilities(false);
}

contracts::Async<contracts::ConnectInfo> ImapProvider::connect(AccountSettings settings,
                                                               contracts::Credentials credentials) {
    auto self = std::static_pointer_cast<ImapProvider>(shared_from_this());
    if (settings.kind != contracts::AccountKind::Imap)
        co_return std::unexpected(ProviderError::invalid("IMAP provider requires an IMAP account"));
    const auto* password = std::get_if<contracts::Credentials::Password>(&credentials.value());
    if (!password || password->username.empty() || password->password.empty())
        co_return std::unexpected(ProviderError::auth(contracts::AuthKind::SignInRequired));
    const auto imap_url = lookup(settings, contracts::endpoint::imap_url);
    if (!imap_url) co_return std::unexpected(ProviderError::invalid("Missing IMAP server"));
    auto incoming = mailconn::connection::endpoint(*imap_url, "imap");
    if (!incoming) co_return std::unexpected(incoming.error());
    const auto smtp_url = lookup(settings, contracts::endpoint::smtp_url);
    if (!smtp_url) co_return std::unexpected(ProviderError::invalid("Missing SMTP server"));
    auto outgoing = mailconn::connection::endpoint(*smtp_url, "smtp");
    if (!outgoing) co_return std::unexpected(outgoing.error());
    if (!mailconn::setting_enabled(lookup(settings, contracts::endpoint::allow_unencrypted)) &&
        (incoming->security == mailconn::connection::Security::Plain ||
         outgoing->security == mailconn::connection::Security::Plain)) {
        co_return std::unexpected(ProviderError::insecure_connection("mail"));
    }
    ConnectionSettings next{.username = password->username,
                            .password = password->password,
                            .incoming = std::move(*incoming),
                            .outgoing = std::move(*outgoing)};

    auto opened = co_await open_session(next, reach_);
    if (!opened) co_return std::unexpected(opened.error());
    auto capability = co_await opened->client().run(protocol::Command("CAPABILITY"), capability_limit);
    if (!capability) {
        co_return std::unexpected(capability.error().failure == protocol::Failure::timed_out
                                      ? ProviderError::network("IMAP capability check timed out")
                                      : operation_failed());
    }
    if (!announces(*capability, "UIDPLUS"))
        co_return std::unexpected(
            ProviderError::unsupported("IMAP server must support UIDPLUS for safe per-message deletion"));
    const bool move = announces(*capability, "MOVE");
    // The answer to LOGOUT does not matter; the session is dropped either way.
    (void)co_await opened->client().run(protocol::Command("LOGOUT"), logout_limit);

    auto guard = co_await state_lock_.write();
    if (!guard) co_return std::unexpected(operation_failed());
    state_ = std::move(next);
    guard->unlock();

    co_return contracts::ConnectInfo{
        .capabilities = fixed_capabilities(move),
        .identities = {
            contracts::Identity{.name = settings.display_name, .email = settings.email, .is_default = true}}};
}

contracts::Async<AccountSettings> ImapProvider::verify_settings(AccountSettings settings,
                                                                contracts::Credentials credentials) {
    auto self = std::static_pointer_cast<ImapProvider>(shared_from_this());
    // Each attempt is this provider's own connect; `self` keeps it alive while verification runs.
    mailconn::connection::ConnectAttempt attempt = [this](AccountSettings candidate,
                                                          contracts::Credentials given) {
        return connect(std::move(candidate), std::move(given));
    };
    co_return co_await mailconn::connection::verify_mail_settings(std::move(settings), std::move(credentials),
                                                                  "imap", reach_, std::move(attempt));
}

contracts::Async<ConnectionSettings> ImapProvider::connection_settings() {
    auto self = std::static_pointer_cast<ImapProvider>(shared_from_this());
    auto guard = co_await state_lock_.read();
    if (!guard) co_return std::unexpected(operation_failed());
    if (!state_) co_return std::unexpected(ProviderError::auth(contracts::AuthKind::SignInRequired));
    ConnectionSettings copy = *state_;
    co_return copy;
}

contracts::Async<ImapSession> ImapProvider::session() {
    std::vector<protocol::Command> none;
    co_return co_await session(std::move(none));
}

contracts::Async<ImapSession> ImapProvider::session(std::vector<protocol::Command> ahead) {
    auto self = std::static_pointer_cast<ImapProvider>(shared_from_this());
    auto settings = co_await connection_settings();
    if (!settings) co_return std::unexpected(settings.error());
    co_return co_await open_session(std::move(*settings), reach_, std::move(ahead));
}

std::expected<void, ProviderError> ImapProvider::check(const contracts::RemoteRef& reference) const {
    if (auto own = contracts::check_account(account_id_, reference); !own) return own;
    std::string_view rest = reference.remote_id;
    if (rest.empty()) return std::unexpected(ProviderError::invalid("Invalid IMAP reference"));
    while (!rest.empty()) {
        const auto c = text::decode_next(rest);
        if (!c || *c < 0x20 || (*c >= 0x7F && *c <= 0x9F))
            return std::unexpected(ProviderError::invalid("Invalid IMAP reference"));
    }
    return {};
}

}  // namespace quorvane::imap
