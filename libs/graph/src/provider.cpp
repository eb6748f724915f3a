#include "quorvane/graph/provider.hpp"

#include <quorvane/contracts/account_guard.hpp>
#include <quorvane/httpkit/answers.hpp>
#include <quorvane/text/ascii.hpp>

#include <utility>

namespace quorvane::graph {

using contracts::AuthKind;
using contracts::RemoteRef;

namespace {

// The statuses that mean one thing whatever the body says; 401 is the executor's own (a second
// attempt with a fresh token), every other status outside 2xx is a refusal whose body names its code.
const httpkit::StatusTable& graph_status_table() {
    static const httpkit::StatusTable table(
        {
            httpkit::on_status(401, ProviderError::auth(AuthKind::SignInRequired)),
            httpkit::on_status(403, ProviderError::auth(AuthKind::PermissionDenied)),
            // A paging or delta link that Graph no longer accepts.
            httpkit::on_status(410, ProviderError::conflict()),
            httpkit::on_status(404, ProviderError::not_found()),
            httpkit::on_status(429, httpkit::Throttle{.fallback_delay = default_retry_delay,
                                                      .read_delay = &read_retry_after}),
            httpkit::on_status(503, httpkit::Throttle{.fallback_delay = default_retry_delay,
                                                      .read_delay = &read_retry_after}),
            httpkit::on_statuses(500, 599, ProviderError::network("Microsoft is temporarily unavailable")),
        },
        invalid());
    return table;
}

bool in_status_table(int status) {
    return status == 401 || status == 403 || status == 404 || status == 410 || status == 429 || status >= 500;
}

// What is read of a refusal's body: the start that holds its error code, or nothing where the status
// alone decides.
std::uint64_t error_body_read(int status) {
    return in_status_table(status) ? 0 : max_error_body;
}

// The client cannot tell a failure before the answer from one while its body arrives, except that a
// connection breaking mid-transfer is the latter's usual cause.
ProviderError send_failure(const http::HttpError& failure, std::uint64_t limit) {
    if (failure.kind == http::ErrorKind::too_large) return ProviderError::too_large(limit);
    if (failure.kind == http::ErrorKind::transfer)
        return ProviderError::network("Microsoft response interrupted");
    return ProviderError::network("Microsoft request failed");
}

ProviderError read_only() {
    return ProviderError::unsupported(std::string(read_only_label));
}

}  // namespace

GraphProvider::GraphProvider(contracts::LocalId account, std::string user, url::Url base,
                             std::shared_ptr<TokenSource> tokens,
                             std::shared_ptr<const httpkit::Transport> client, bool desktop_mode,
                             std::uint64_t listing_bytes)
    : account_(account),
      user_(std::move(user)),
      base_(std::move(base)),
      tokens_(std::move(tokens)),
      client_(std::move(client)),
      desktop_mode_(desktop_mode),
      listing_bytes_(listing_bytes) {}

std::expected<std::shared_ptr<GraphProvider>, ProviderError> GraphProvider::at_endpoint(
    Endpoint endpoint, bool desktop_mode, contracts::LocalId account, std::string user,
    std::shared_ptr<TokenSource> tokens, asio::any_io_executor executor) {
    auto base = url::Url::parse(endpoint.base_url);
    if (!base || base->scheme() != "https" || base->has_opaque_path() || !executor || !tokens)
        return std::unexpected(invalid());
    auto client = std::make_shared<const httpkit::Transport>(
        std::move(executor), std::move(endpoint.reach),
        httpkit::Profile{
            .user_agent = {}, .connect_timeout = connect_timeout, .total_timeout = total_timeout});
    return std::shared_ptr<GraphProvider>(new GraphProvider(account, std::move(user), std::move(*base),
                                                            std::move(tokens), std::move(client),
                                                            desktop_mode, endpoint.listing_bytes));
}

std::expected<std::shared_ptr<GraphProvider>, ProviderError> GraphProvider::create(
    contracts::LocalId account, std::string user, std::shared_ptr<TokenSource> tokens,
    asio::any_io_executor executor) {
    return at_endpoint(production_endpoint(), false, account, std::move(user), std::move(tokens),
                       std::move(executor));
}

std::expected<std::shared_ptr<GraphProvider>, ProviderError> GraphProvider::desktop(
    contracts::LocalId account, std::string user, std::shared_ptr<TokenSource> tokens,
    asio::any_io_executor executor) {
    return at_endpoint(production_endpoint(), true, account, std::move(user), std::move(tokens),
                       std::move(executor));
}

std::shared_ptr<GraphProvider> GraphProvider::with_state(std::shared_ptr<GraphProvider> provider,
                                                         std::shared_ptr<StateStore> state) {
    std::shared_ptr<GraphProvider> out(new GraphProvider(provider->account_, provider->user_, provider->base_,
                                                         provider->tokens_, provider->client_,
                                                         provider->desktop_mode_, provider->listing_bytes_));
    out->state_ = std::move(state);
    std::shared_lock lock(provider->default_calendar_lock_);
    out->default_calendar_ = provider->default_calendar_;
    return out;
}

contracts::CapabilitySet GraphProvider::capabilities_now() const {
    return contracts::CapabilitySet{
        .mail = true,
        .mail_import = false,
        .mail_push = false,
        .server_threads = false,
        .server_search = false,
        .arbitrary_keywords = false,
        .keyword_limit = std::nullopt,
        // The migration takes what the MIME download takes; a desktop account uploads drafts of at
        // most 3,000,000 bytes.
        .max_message_size = desktop_mode_ ? std::uint64_t{3000000} : max_mime_bytes,
        .folder_hierarchy = true,
        .multi_folder_message = false,
        .move_within_account = desktop_mode_,
        .drafts_on_server = desktop_mode_,
        .sent_on_server = false,
        .vacation_response = false,
        .server_rules = false,
        .shared_mailboxes = false,
        .calendar = desktop_mode_,
        .calendar_ical_native = false,
        .freebusy = false,
        .scheduling = desktop_mode_,
        .tasks = false,
        .contacts = false,
        .directory_search = false,
        .oauth = true,
    };
}

asio::awaitable<contracts::CapabilitySet> GraphProvider::capabilities() {
    co_return capabilities_now();
}

contracts::Async<contracts::ConnectInfo> GraphProvider::connect(contracts::AccountSettings settings,
                                                                contracts::Credentials) {
    auto self = shared_from_this();
    auto identity = co_await me();
    if (!identity) co_return std::unexpected(identity.error());
    // A grant of another mailbox must not serve this account.
    if (identity->id != user_ || !text::equals_ignoring_ascii_case(identity->address, settings.email))
        co_return std::unexpected(ProviderError::auth(AuthKind::PermissionDenied));
    auto probe = url({"me", "mailFolders"});
    if (!probe) co_return std::unexpected(probe.error());
    probe->append_query_pair("$top", "1");
    probe->append_query_pair("$select", "id");
    auto folders = co_await get_json(std::move(*probe));
    if (!folders) co_return std::unexpected(folders.error());
    if (!folders->is_object() || !(*folders)["value"].is_array()) co_return std::unexpected(invalid());
    contracts::Identity own{.name = settings.display_name,
                            .email = identity->address,
                            .signature_html = std::nullopt,
                            .signature_text = std::nullopt,
                            .reply_to = std::nullopt,
                            .is_default = true};
    co_return contracts::ConnectInfo{.capabilities = capabilities_now(), .identities = {std::move(own)}};
}

std::expected<url::Url, ProviderError> GraphProvider::url(const std::vector<std::string>& segments) const {
    return build_url(base_, segments);
}

std::expected<url::Url, ProviderError> GraphProvider::continuation(std::string_view link,
                                                                   const url::Url& current) const {
    return check_continuation(base_, link, current);
}

std::expected<std::optional<url::Url>, ProviderError> GraphProvider::next_link(const json::Value& body,
                                                                               const url::Url& page) const {
    const json::Value* next = body.find("@odata.nextLink");
    if (next == nullptr) return std::nullopt;
    if (!next->is_string()) return std::unexpected(invalid());
    auto checked = continuation(*next->as_string(), page);
    if (!checked) return std::unexpected(checked.error());
    return std::optional(std::move(*checked));
}

contracts::Async<std::string> GraphProvider::get(url::Url target, std::uint64_t limit,
                                                 httpkit::Transfer transfer) const {
    auto self = shared_from_this();
    // Two attempts: the second only after a 401, with the token the source gives after it was told.
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto token = co_await tokens_->token();
        if (!token) co_return std::unexpected(token.error());
        http::Request request = client_->request("GET", target.href(), limit, transfer);
        request.headers.push_back({"Authorization", "Bearer " + std::string(token->reveal())});
        request.headers.push_back({"Prefer", std::string(prefer_header)});
        request.error_body_bytes = &error_body_read;
        auto answer = co_await client_->send(std::move(request));
        if (!answer) co_return std::unexpected(send_failure(answer.error(), limit));
        const int status = answer->status;
        if (status == 401) {
            co_await tokens_->invalidate(std::move(*token));
            if (attempt == 0) continue;
            co_return std::unexpected(ProviderError::auth(AuthKind::SignInRequired));
        }
        const auto now = client_->clock().now();
        if (status >= 200 && status <= 299)
            co_return httpkit::read_body(graph_status_table(), std::move(*answer), target.href(), limit, now);
        if (in_status_table(status)) {
            auto checked = graph_status_table().check(*answer, target.href(), now);
            co_return std::unexpected(checked ? invalid() : checked.error());
        }
        co_return std::unexpected(rejection(status, answer->body));
    }
    co_return std::unexpected(ProviderError::auth(AuthKind::SignInRequired));
}

contracts::Async<GraphProvider::JsonRead> GraphProvider::read_json(url::Url target) const {
    auto body = co_await get(std::move(target), max_json_bytes);
    if (!body) co_return std::unexpected(body.error());
    auto value = parse_json(*body);
    if (!value) co_return std::unexpected(value.error());
    co_return JsonRead{.value = std::move(*value), .bytes = body->size()};
}

contracts::Async<json::Value> GraphProvider::get_json(url::Url target) const {
    auto read = co_await read_json(std::move(target));
    if (!read) co_return std::unexpected(read.error());
    co_return std::move(read->value);
}

contracts::Async<json::Value> GraphProvider::get_page(std::set<std::string>& requested, const url::Url& page,
                                                      std::size_t max_pages, ProviderError too_many,
                                                      std::uint64_t* gathered) const {
    if (auto noted = note_page(requested, page, max_pages, too_many); !noted)
        co_return std::unexpected(noted.error());
    url::Url sent = page;
    auto read = co_await read_json(std::move(sent));
    if (!read) co_return std::unexpected(read.error());
    if (gathered != nullptr) {
        *gathered += read->bytes;
        if (*gathered > listing_bytes_) co_return std::unexpected(ProviderError::too_large(listing_bytes_));
    }
    if (auto values = page_values(read->value); !values) co_return std::unexpected(values.error());
    co_return std::move(read->value);
}

contracts::Async<GraphIdentity> GraphProvider::me() const {
    auto target = url({"me"});
    if (!target) co_return std::unexpected(target.error());
    target->append_query_pair("$select", "id,mail,userPrincipalName");
    auto reply = co_await get_json(std::move(*target));
    if (!reply) co_return std::unexpected(reply.error());
    co_return read_identity(*reply);
}

RemoteRef GraphProvider::remote(std::string id) const {
    return RemoteRef{.account_id = account_, .remote_id = std::move(id), .remote_rev = std::nullopt};
}

std::expected<void, ProviderError> GraphProvider::check(const RemoteRef& ref) const {
    if (auto own = contracts::check_account(account_, ref); !own) return own;
    if (ref.remote_id.empty() || ref.remote_id.size() > max_remote_id) return std::unexpected(invalid());
    return {};
}

std::expected<void, ProviderError> GraphProvider::writable() const {
    if (!desktop_mode_) return std::unexpected(read_only());
    return {};
}

// What neither mode offers, refused before any request.

contracts::Async<contracts::RemoteFolder> GraphProvider::create_folder(std::optional<RemoteRef>,
                                                                       std::string) {
    co_return std::unexpected(read_only());
}

contracts::Async<void> GraphProvider::rename_folder(RemoteRef, std::string) {
    co_return std::unexpected(read_only());
}

contracts::Async<void> GraphProvider::delete_folder(RemoteRef) {
    co_return std::unexpected(read_only());
}

contracts::Async<contracts::Bytes> GraphProvider::fetch_part(RemoteRef, std::string) {
    co_return std::unexpected(read_only());
}

contracts::Async<contracts::ImportOutcome> GraphProvider::import_mime(RemoteRef,
                                                                      contracts::MimeImport message) {
    // The bytes are let go before the answer, not held by a waiting caller.
    { contracts::MimeImport released = std::move(message); }
    co_return std::unexpected(read_only());
}

contracts::Async<std::unique_ptr<contracts::PushStream>> GraphProvider::subscribe_push(
    std::vector<RemoteRef>) {
    co_return std::unexpected(read_only());
}

contracts::Async<void> GraphProvider::set_keywords(std::vector<RemoteRef>, std::vector<std::string>,
                                                   std::vector<std::string>) {
    co_return std::unexpected(read_only());
}

contracts::Async<std::vector<RemoteRef>> GraphProvider::copy_messages(std::vector<RemoteRef>, RemoteRef) {
    co_return std::unexpected(read_only());
}

contracts::Async<std::vector<RemoteRef>> GraphProvider::search(contracts::SearchQuery) {
    co_return std::unexpected(read_only());
}

}  // namespace quorvane::graph
