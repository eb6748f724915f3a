#include "quorvane/core/microsoft_account_sign_in.hpp"

#include <utility>
#include <vector>

#include <asio/this_coro.hpp>

#include "quorvane/core/account_connection.hpp"
#include "quorvane/core/browser_wait.hpp"
#include "quorvane/core/microsoft.hpp"
#include "quorvane/core/microsoft_callback.hpp"
#include "quorvane/core/microsoft_context.hpp"
#include "quorvane/core/pkce.hpp"
#include "quorvane/core/sign_in_storage.hpp"
#include "quorvane/runtime/timeout.hpp"
#include "quorvane/text/utf8.hpp"
#include "quorvane/url/percent.hpp"

namespace quorvane::core::microsoft {

namespace {

// The client id of the core's registration, or nullopt when this build has none for its mode.
std::expected<std::optional<std::string>, CoreError> registration_of(const Core& core) {
    return registration(access_mode(core.desktop), core.accounts.microsoft_platform().registrations);
}

bool is_hint(std::string_view email) {
    if (email.size() > max_login_hint) return false;
    for (std::string_view rest = email; !rest.empty();) {
        const auto c = text::decode_next(rest);
        if (!c || *c < 0x20 || (*c >= 0x7f && *c <= 0x9f)) return false;
    }
    return true;
}

// The authorization request (RFC 6749 section 4.1.1, RFC 7636's challenge), pairs in a fixed order.
std::expected<std::string, CoreError> authorization_url(const Endpoints& endpoints,
                                                        std::string_view client_id, std::string_view redirect,
                                                        AccessMode mode, std::string_view state,
                                                        std::string_view challenge,
                                                        const std::optional<std::string>& email) {
    auto endpoint = url::Url::parse(endpoints.authorization_url);
    if (!endpoint) return std::unexpected(invalid());
    std::string query = url::form_urlencode({{"client_id", std::string(client_id)},
                                             {"response_type", "code"},
                                             {"redirect_uri", std::string(redirect)},
                                             {"response_mode", "query"},
                                             {"scope", scope_text(mode)},
                                             {"state", std::string(state)},
                                             {"code_challenge", std::string(challenge)},
                                             {"code_challenge_method", "S256"},
                                             {"prompt", "select_account"}});
    if (email) append_login_hint(query, *email);
    std::string text = endpoint->href();
    text += endpoint->query() ? '&' : '?';
    return text + query;
}

CoreError lost_storage() {
    return CoreError::invalid(std::string(storage_worker_stopped));
}

// The browser step: the opener on the blocking pool.
asio::awaitable<std::expected<void, CoreError>> open_page(browser::Opener opener, std::string url) {
    auto opened = co_await sign_in_storage::open_microsoft_sign_in_page(std::move(opener), std::move(url));
    if (!opened) co_return std::unexpected(invalid());
    co_return std::move(*opened);
}

}  // namespace

google_accounts::GoogleAvailability microsoft_availability(const Core& core) {
    auto client = registration_of(core);
    if (client && *client)
        return google_accounts::GoogleAvailability{.available = true, .detail = std::nullopt};
    return google_accounts::GoogleAvailability{.available = false, .detail = std::string(unavailable_detail)};
}

void append_login_hint(std::string& query, std::string_view email) {
    if (!is_hint(email)) return;
    if (!query.empty()) query += '&';
    query += url::form_urlencode({{"login_hint", std::string(email)}});
}

asio::awaitable<std::expected<contracts::Account, CoreError>> sign_in_microsoft_account(
    Core core, std::optional<contracts::LocalId> id, std::optional<std::string> email) {
    // An unusable registration counts as none, as microsoft_availability says.
    auto registered = registration_of(core);
    if (!registered || !*registered)
        co_return std::unexpected(
            to_core_error(contracts::ProviderError::unsupported(std::string(desktop_sign_in_required))));
    const std::string client_id = std::move(**registered);

    // Tried, never waited for: held until the account is saved, released on every path.
    auto gate = core.microsoft_sign_in->try_lock();
    if (!gate) co_return std::unexpected(CoreError::invalid(std::string(already_open)));
    const AccessMode mode = access_mode(core.desktop);
    const Platform& platform = core.accounts.microsoft_platform();

    // Signing in again is for the identity stored under this registration only.
    std::optional<std::string> stored_user;
    if (id) {
        auto identity = co_await sign_in_storage::read_microsoft_identity(core.store, *id);
        if (!identity) co_return std::unexpected(lost_storage());
        if (!*identity) co_return std::unexpected(to_core_error(identity->error()));
        if (!**identity || (**identity)->client_id != client_id) co_return std::unexpected(auth_required());
        stored_user = (**identity)->user_id;
    }

    auto executor = co_await asio::this_coro::executor;
    auto listener = callback::bind_listener(executor);
    if (!listener) co_return std::unexpected(std::move(listener.error()));

    auto state = pkce::random_text(16);
    auto verifier = pkce::random_text(32);
    if (!state || !verifier) co_return std::unexpected(invalid());
    const std::string redirect = listener->redirect.href();
    auto url = authorization_url(platform.endpoints, client_id, redirect, mode, *state,
                                 pkce::s256_challenge(*verifier), email);
    if (!url) co_return std::unexpected(std::move(url.error()));

    // The listener goes with the receiver and is closed when the wait ends, however it ends. The
    // receiver listens from here on; the browser is opened beside it and never waited for.
    auto receiving = callback::receive(std::move(listener->acceptor), listener->redirect, *state, core.clock);
    auto opening = open_page(core.browser, std::move(*url));
    auto waiting = browser::while_opening(std::move(receiving), std::move(opening));
    auto received = co_await rt::with_timeout(sign_in_deadline, std::move(waiting), core.clock);
    if (!received) co_return std::unexpected(error("Cancelled", timed_out, false));
    if (!*received) co_return std::unexpected(std::move(received->error()));

    std::vector<std::pair<std::string, std::string>> exchange{
        {"client_id", client_id},   {"grant_type", "authorization_code"},    {"code", std::move(**received)},
        {"redirect_uri", redirect}, {"code_verifier", std::move(*verifier)}, {"scope", scope_text(mode)}};
    auto answer = co_await token_request(platform, std::move(exchange), mode);
    if (!answer) co_return std::unexpected(std::move(answer.error()));

    // Who signed in, asked of Graph with the new token; nothing is kept of this provider.
    const std::shared_ptr<ProviderFactory>& factory = core.scheduler->factory();
    std::shared_ptr<contracts::TokenSource> fixed = std::make_shared<StaticToken>(answer->access_token);
    auto user = co_await factory->graph_identity(std::move(fixed));
    if (!user) co_return std::unexpected(to_core_error(user.error()));
    if (stored_user && *stored_user != user->id)
        co_return std::unexpected(error("IdentityMismatch", other_user, false));

    // A new account is named after the address Graph gave.
    contracts::AccountSettings settings{.kind = contracts::AccountKind::MicrosoftGraph,
                                        .email = user->address,
                                        .display_name = user->address,
                                        .colour = std::string(new_account_colour),
                                        .sync_window = contracts::SyncWindow::All{},
                                        .endpoints = {}};
    if (id) {
        auto stored = co_await stored_settings(core, *id);
        if (!stored) co_return std::unexpected(std::move(stored.error()));
        settings = std::move(*stored);
    }

    // The account must be reachable with the token before anything is stored.
    auto provider = factory->create_graph(
        settings, GraphSource{.account = *contracts::LocalId::from_row_id(1),
                              .user_id = user->id,
                              .tokens = std::make_shared<StaticToken>(answer->access_token),
                              .desktop = core.desktop,
                              .state = nullptr});
    if (!provider) co_return std::unexpected(to_core_error(provider.error()));
    contracts::Credentials none;  // Graph takes its token from the token source
    auto connected = co_await (*provider)->connect(settings, std::move(none));
    if (!connected) co_return std::unexpected(to_core_error(connected.error()));

    if (!answer->refresh_token) co_return std::unexpected(auth_required());

    sign_in_storage::MicrosoftSignIn sign_in{
        .settings = std::move(settings),
        .user_id = user->id,
        .client_id = client_id,
        .email = user->address,
        .refresh_token = std::move(*answer->refresh_token),
        .connected = store::accounts::ConnectedAccount{.capabilities = std::move(connected->capabilities),
                                                       .identities = std::move(connected->identities)},
        .existing = id};
    auto saved = co_await sign_in_storage::save_microsoft_sign_in(core.store, core.accounts.vault(),
                                                                  std::move(sign_in));
    if (!saved) co_return std::unexpected(invalid());
    if (!*saved) co_return std::unexpected(std::move(saved->error()));
    contracts::Account account = std::move(**saved);
    gate->unlock();

    if (core.desktop) {
        auto started =
            id ? co_await start_account(core, account.id) : co_await resume_accounts(core, account.id);
        if (!started) co_return std::unexpected(std::move(started.error()));
    }
    co_return account;
}

}  // namespace quorvane::core::microsoft
