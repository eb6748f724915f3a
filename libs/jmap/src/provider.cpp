#include "quorvane/jmap/provider.hpp"

#include "quorvane/jmap/dav.hpp"
#include "quorvane/jmap/mapping.hpp"
#include "quorvane/jmap/session.hpp"

#include <algorithm>

namespace quorvane::jmap {

using contracts::AuthKind;
using session::protocol;

std::shared_ptr<JmapProvider> JmapProvider::create(contracts::LocalId account_id,
                                                   asio::any_io_executor executor,
                                                   transport::ClientOptions options) {
    return std::shared_ptr<JmapProvider>(
        new JmapProvider(account_id, std::move(executor), std::move(options)));
}

JmapProvider::JmapProvider(contracts::LocalId account_id, asio::any_io_executor executor,
                           transport::ClientOptions options)
    : account_id_(account_id), executor_(std::move(executor)), options_(std::move(options)) {}

contracts::Async<std::shared_ptr<const transport::Connection>> JmapProvider::session() {
    auto self = shared_from_this();
    auto guard = co_await connection_lock_.read();
    if (!guard) co_return std::unexpected(ProviderError::auth(AuthKind::SignInRequired));
    auto connection = connection_;
    guard->unlock();
    if (!connection) co_return std::unexpected(ProviderError::auth(AuthKind::SignInRequired));
    co_return connection;
}

contracts::Async<std::shared_ptr<const transport::Connection>> JmapProvider::writable() {
    auto connection = co_await session();
    if (!connection) co_return connection;
    if ((*connection)->session.read_only)
        co_return std::unexpected(ProviderError::auth(AuthKind::PermissionDenied));
    co_return connection;
}

std::expected<void, ProviderError> JmapProvider::check(const contracts::RemoteRef& ref) const {
    return check_reference(account_id_, ref);
}

asio::awaitable<std::optional<std::string>> JmapProvider::server_host() {
    auto connection = co_await session();
    if (!connection) co_return std::nullopt;
    const auto& host = (*connection)->session.api_url.host();
    if (host.kind == url::HostKind::none || host.kind == url::HostKind::empty) co_return std::nullopt;
    co_return host.text;
}

contracts::CapabilitySet JmapProvider::capabilities_of(const transport::Connection& connection) const {
    const bool read_only = connection.session.read_only;
    const bool calendars = connection.session.supports(capability::calendars);
    return contracts::CapabilitySet{
        .mail = true,
        .mail_import = !read_only,
        .mail_push = true,
        .server_threads = true,
        .server_search = true,
        .arbitrary_keywords = !read_only,
        .keyword_limit = std::nullopt,
        .max_message_size = std::min(connection.session.max_size_upload, transport::max_blob_bytes),
        .folder_hierarchy = true,
        .multi_folder_message = true,
        .move_within_account = !read_only,
        .drafts_on_server = !read_only,
        .sent_on_server = true,
        .vacation_response = false,
        .server_rules = false,
        .shared_mailboxes = false,
        .calendar = calendars,
        .calendar_ical_native = calendars,
        .freebusy = false,
        .scheduling = false,
        .tasks = task_lists_found_.load(std::memory_order_relaxed),
        .contacts = addressbooks_found_.load(std::memory_order_relaxed),
        .directory_search = false,
        .oauth = false,
    };
}

asio::awaitable<contracts::CapabilitySet> JmapProvider::capabilities() {
    auto connection = co_await session();
    if (!connection) co_return contracts::CapabilitySet{};
    co_return capabilities_of(**connection);
}

contracts::Async<std::vector<WireIdentity>> JmapProvider::identities(
    std::shared_ptr<const transport::Connection> connection) {
    if (!connection->session.supports(capability::submission)) co_return std::vector<WireIdentity>{};
    // GCC 12: temporaries with destructors are named before the co_await (README).
    std::vector<std::string> needs{std::string(capability::submission)};
    json::Value arguments(json::Value::Object{});
    std::string method = "Identity/get";
    auto answer = co_await connection->call(std::move(method), std::move(arguments), std::move(needs));
    if (!answer) co_return std::unexpected(answer.error());
    const auto* list = answer->find("list");
    if (list == nullptr) co_return std::unexpected(protocol("JMAP result list is missing"));
    auto records = decode_identities(*list);
    if (!records) co_return std::unexpected(protocol(malformed_records_text(records.error())));
    co_return std::move(*records);
}

contracts::Async<contracts::ConnectInfo> JmapProvider::connect(contracts::AccountSettings settings,
                                                               contracts::Credentials credentials) {
    auto self = std::static_pointer_cast<JmapProvider>(shared_from_this());
    if (settings.kind != contracts::AccountKind::Vantrel)
        co_return std::unexpected(protocol("JMAP requires a Vantrel/JMAP account"));
    auto writing = co_await write_lock_.lock();
    if (!writing) co_return std::unexpected(ProviderError::auth(AuthKind::SignInRequired));
    {
        auto guard = co_await connection_lock_.write();
        if (!guard) co_return std::unexpected(ProviderError::auth(AuthKind::SignInRequired));
        connection_.reset();
    }

    auto client = transport::client(executor_, options_);
    if (!client) co_return std::unexpected(client.error());
    if (auto ok = transport::validate_credentials(credentials); !ok) co_return std::unexpected(ok.error());
    const auto configured = settings.endpoints.find(std::string(contracts::endpoint::jmap_session_url));
    if (configured == settings.endpoints.end())
        co_return std::unexpected(protocol("Configure a JMAP session URL first"));
    auto session_url = session::https_url(configured->second);
    if (!session_url) co_return std::unexpected(session_url.error());

    http::Request request = (*client)->request("GET", session_url->href(), transport::max_json_bytes);
    request.headers.push_back({"Accept", "application/json"});
    transport::authenticate(request, credentials);
    auto answer = co_await transport::send_safe(*client, std::move(request));
    if (!answer) co_return std::unexpected(transport::failure(answer.error(), transport::max_json_bytes));
    auto resource = transport::json(*answer, (*client)->clock().now());
    if (!resource) co_return std::unexpected(resource.error());
    auto parsed = Session::parse(*resource, *session_url, settings);
    if (!parsed) co_return std::unexpected(parsed.error());

    auto connection = std::make_shared<const transport::Connection>(
        std::move(*parsed), std::move(credentials), std::move(*client));
    auto wire_identities = co_await identities(connection);
    if (!wire_identities) co_return std::unexpected(wire_identities.error());
    std::vector<contracts::Identity> identities;
    for (std::size_t i = 0; i < wire_identities->size(); ++i) {
        const WireIdentity& w = (*wire_identities)[i];
        identities.push_back(contracts::Identity{
            .name = w.name,
            .email = w.email,
            .signature_html = w.htmlSignature,
            .signature_text = w.textSignature,
            .reply_to = (w.replyTo && !w.replyTo->empty())
                            ? std::optional<std::string>(w.replyTo->front().email)
                            : std::nullopt,
            .is_default = i == 0,
        });
    }

    addressbooks_found_.store(false, std::memory_order_relaxed);
    task_lists_found_.store(false, std::memory_order_relaxed);
    if (connection->session.supports(capability::contacts)) {
        // A failed lookup only means no contacts and no tasks for this account.
        auto found = co_await dav::collections(connection);
        if (found) {
            for (const auto& c : *found) {
                if (c.address_book) addressbooks_found_.store(true, std::memory_order_relaxed);
                if (c.task_list) task_lists_found_.store(true, std::memory_order_relaxed);
            }
        }
    }

    contracts::ConnectInfo info{capabilities_of(*connection), std::move(identities)};
    {
        auto guard = co_await connection_lock_.write();
        if (!guard) co_return std::unexpected(ProviderError::auth(AuthKind::SignInRequired));
        connection_ = std::move(connection);
    }
    co_return info;
}

contracts::Async<std::unique_ptr<contracts::PushStream>> JmapProvider::subscribe_push(
    std::vector<contracts::RemoteRef> folders) {
    auto self = shared_from_this();
    for (const auto& folder : folders)
        if (auto ok = check(folder); !ok) co_return std::unexpected(ok.error());
    auto connection = co_await session();
    if (!connection) co_return std::unexpected(connection.error());
    co_return co_await push::open(*connection);
}

}  // namespace quorvane::jmap
