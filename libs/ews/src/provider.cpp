#include <quorvane/ews/provider.hpp>

#include <quorvane/ews/markers.hpp>
#include <quorvane/ews/soap.hpp>

#include <quorvane/contracts/account_guard.hpp>

#include <utility>

namespace quorvane::ews::provider {

using contracts::AuthKind;

std::string Session::distinguished_xml(std::string_view name) const {
    return "<t:DistinguishedFolderId Id=\"" + soap::escape_xml(name) + "\"><t:Mailbox><t:EmailAddress>" +
           soap::escape_xml(mailbox) + "</t:EmailAddress></t:Mailbox></t:DistinguishedFolderId>";
}

std::shared_ptr<EwsProvider> EwsProvider::create(contracts::LocalId account_id, tls::Reach reach,
                                                 std::shared_ptr<contracts::StateStore> state) {
    if (!state) state = markers::memory_store();
    return std::shared_ptr<EwsProvider>(new EwsProvider(account_id, std::move(reach), std::move(state)));
}

EwsProvider::EwsProvider(contracts::LocalId account_id, tls::Reach reach,
                         std::shared_ptr<contracts::StateStore> state)
    : account_id_(account_id), reach_(std::move(reach)), state_(std::move(state)) {}

Async<std::shared_ptr<const Session>> EwsProvider::session() {
    auto self = shared_from_this();
    auto guard = co_await session_lock_.read();
    if (!guard) co_return std::unexpected(ProviderError::auth(AuthKind::SignInRequired));
    auto current = session_;
    guard->unlock();
    if (!current) co_return std::unexpected(ProviderError::auth(AuthKind::SignInRequired));
    co_return current;
}

std::expected<void, ProviderError> EwsProvider::check(const RemoteRef& ref) const {
    if (ref.account_id != account_id_ || ref.remote_id.empty())
        return std::unexpected(ProviderError::auth(AuthKind::PermissionDenied));
    return {};
}

Async<rt::AsyncMutex::Guard> EwsProvider::lock_writes() {
    auto self = shared_from_this();
    auto guard = co_await writes_.lock();
    if (!guard) co_return std::unexpected(ProviderError::network("EWS request worker stopped"));
    co_return std::move(*guard);
}

Async<xml::Node> EwsProvider::call(transport::EwsTransport transport, std::string operation, std::string body,
                                   httpkit::Transfer transfer) {
    auto answer = co_await transport.request(soap::envelope(body), transfer);
    if (!answer) co_return std::unexpected(answer.error());
    co_return xml::response(*answer, operation);
}

asio::awaitable<std::optional<std::string>> EwsProvider::server_host() {
    auto current = co_await session();
    if (!current) co_return std::nullopt;
    const auto& host = (*current)->transport.url().host();
    if (host.text.empty()) co_return std::nullopt;
    co_return host.text;
}

std::optional<std::uint64_t> EwsProvider::received_bytes() const noexcept {
    // Must not wait: a connect replacing the session holds the lock for writing.
    auto guard = session_lock_.try_read();
    if (!guard) return std::nullopt;
    if (!session_) return std::nullopt;
    return session_->transport.received();
}

contracts::CapabilitySet EwsProvider::fixed_capabilities() {
    return contracts::CapabilitySet{
        .mail = true,
        .mail_import = true,
        .mail_push = false,
        .server_threads = false,
        .server_search = true,
        .arbitrary_keywords = true,
        .keyword_limit = std::nullopt,
        .max_message_size = std::nullopt,
        .folder_hierarchy = true,
        .multi_folder_message = false,
        .move_within_account = true,
        .drafts_on_server = true,
        .sent_on_server = true,
        .vacation_response = true,
        .server_rules = false,
        .shared_mailboxes = false,
        .calendar = true,
        .calendar_ical_native = false,
        .freebusy = true,
        .scheduling = true,
        .tasks = true,
        .contacts = true,
        .directory_search = true,
        .oauth = false,
    };
}

asio::awaitable<contracts::CapabilitySet> EwsProvider::capabilities() {
    co_return fixed_capabilities();
}

Async<contracts::ConnectInfo> EwsProvider::connect(contracts::AccountSettings settings,
                                                   contracts::Credentials credentials) {
    auto self = std::static_pointer_cast<EwsProvider>(shared_from_this());
    {
        // From here on a failure leaves the provider disconnected; operations already running keep
        // their own copy of the old session.
        auto guard = co_await session_lock_.write();
        if (!guard) co_return std::unexpected(ProviderError::auth(AuthKind::SignInRequired));
        session_.reset();
    }
    if (settings.kind != contracts::AccountKind::ExchangeEws)
        co_return std::unexpected(xml::invalid("Expected an Exchange EWS account"));
    const auto* password = credentials.get_if<contracts::Credentials::Password>();
    if (password == nullptr) co_return std::unexpected(ProviderError::auth(AuthKind::SignInRequired));
    const auto endpoint = settings.endpoints.find("ews_url");
    if (endpoint == settings.endpoints.end())
        co_return std::unexpected(xml::invalid("EWS server URL is missing"));
    auto transport =
        transport::EwsTransport::create(endpoint->second, std::string(password->username.reveal()),
                                        std::string(password->password.reveal()), reach_);
    if (!transport) co_return std::unexpected(transport.error());
    // Every distinguished folder reference names the mailbox: the first request already carries it.
    if (auto ok = soap::storable(settings.email); !ok) co_return std::unexpected(ok.error());

    auto built = std::make_shared<Session>(Session{.transport = std::move(*transport),
                                                   .mailbox = settings.email,
                                                   .colour = settings.colour,
                                                   .folders = {}});
    for (std::string_view name : distinguished_folders) {
        std::string body =
            "<m:GetFolder><m:FolderShape><t:BaseShape>IdOnly</t:BaseShape></m:FolderShape><m:FolderIds>" +
            built->distinguished_xml(name) + "</m:FolderIds></m:GetFolder>";
        std::string operation = "GetFolder";
        auto message = co_await call(built->transport, std::move(operation), std::move(body));
        if (!message) co_return std::unexpected(message.error());
        std::vector<const xml::Node*> ids;
        message->descendants("FolderId", ids);
        const std::string* id = ids.size() == 1 ? ids.front()->attribute("Id") : nullptr;
        if (id == nullptr || id->empty())
            co_return std::unexpected(xml::invalid("Exchange did not return a mailbox folder ID"));
        built->folders.emplace(std::string(name), *id);
    }
    {
        auto guard = co_await session_lock_.write();
        if (!guard) co_return std::unexpected(ProviderError::auth(AuthKind::SignInRequired));
        session_ = std::move(built);
    }
    co_return contracts::ConnectInfo{
        .capabilities = fixed_capabilities(),
        .identities = {contracts::Identity{.name = settings.display_name,
                                           .email = settings.email,
                                           .signature_html = std::nullopt,
                                           .signature_text = std::nullopt,
                                           .reply_to = std::nullopt,
                                           .is_default = true}},
    };
}

}  // namespace quorvane::ews::provider
