#include "quorvane/core/google_account_sign_in.hpp"

#include <array>
#include <utility>
#include <vector>

#include "quorvane/core/account_connection.hpp"
#include "quorvane/core/account_validation.hpp"
#include "quorvane/core/browser_wait.hpp"
#include "quorvane/core/google_oauth_callback.hpp"
#include "quorvane/core/pkce.hpp"
#include "quorvane/core/sign_in_storage.hpp"
#include "quorvane/runtime/timeout.hpp"
#include "quorvane/text/ascii.hpp"
#include "quorvane/text/utf8.hpp"
#include "quorvane/url/percent.hpp"

namespace quorvane::core::google_accounts {

namespace {

constexpr std::string_view bad_hint = "Enter a valid Google email address.";

bool is_hex_colour(std::string_view colour) {
    return colour.size() == 7 && colour[0] == '#' && std::ranges::all_of(colour.substr(1), [](char c) {
               return text::is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
           });
}

bool preferences_ok(const contracts::AccountSettings& settings) {
    const auto* days = std::get_if<contracts::SyncWindow::Days>(&settings.sync_window.value());
    return settings.display_name.size() <= 256 && is_hex_colour(settings.colour) &&
           (!days || days->count >= 1);
}

// The trimmed name, or the signed-in address when nothing is left.
std::string display_name_for(std::string_view typed, const std::string& email) {
    const std::string_view name = text::trim_white_space(typed);
    return name.empty() ? email : std::string(name);
}

CoreError lost_storage() {
    return CoreError::invalid(std::string(storage_worker_stopped));
}

// The browser step: the opener on the blocking pool.
asio::awaitable<std::expected<void, CoreError>> open_page(browser::Opener opener, std::string url) {
    auto opened = co_await sign_in_storage::open_google_sign_in_page(std::move(opener), std::move(url));
    if (!opened) co_return std::unexpected(CoreError::invalid("Browser worker stopped"));
    co_return std::move(*opened);
}

}  // namespace

std::expected<std::string, CoreError> checked_hint(std::string_view hint) {
    const CoreError refused = google_oauth::error("InvalidInput", bad_hint, false);
    for (std::string_view rest = hint; !rest.empty();) {
        const auto c = text::decode_next(rest);
        if (!c) return std::unexpected(refused);
        if (*c < 0x20 || (*c >= 0x7f && *c <= 0x9f)) return std::unexpected(refused);
    }
    const std::string_view trimmed = text::trim_white_space(hint);
    if (trimmed.empty()) return std::string();
    if (trimmed.size() > google_oauth::max_email_size) return std::unexpected(refused);
    const auto at = trimmed.find('@');
    if (at == std::string_view::npos || at == 0) return std::unexpected(refused);
    const std::string_view domain = trimmed.substr(at + 1);
    if (domain.find('.') == std::string_view::npos || domain.find('@') != std::string_view::npos)
        return std::unexpected(refused);
    for (std::string_view rest = trimmed; !rest.empty();) {
        const auto c = text::decode_next(rest);
        if (c && text::is_unicode_white_space(*c)) return std::unexpected(refused);
    }
    return std::string(trimmed);
}

std::string authorization_url(const google_oauth::OAuthClient& client, std::string_view state,
                              std::string_view challenge, std::string_view redirect,
                              google_oauth::ScopeSet scopes, std::string_view hint) {
    std::string scope;
    for (const auto s : scopes)
        scope += (scope.empty() ? "" : " ") + std::string(s);
    std::vector<std::pair<std::string, std::string>> pairs{
        {"response_type", "code"},
        {"client_id", client.client_id},
        {"state", std::string(state)},
        {"code_challenge", std::string(challenge)},
        {"code_challenge_method", "S256"},
        {"redirect_uri", std::string(redirect)},
        {"scope", std::move(scope)},
        {"access_type", "offline"},
        {"prompt", hint.empty() ? "consent select_account" : "consent"}};
    if (!hint.empty()) pairs.emplace_back("login_hint", std::string(hint));
    std::string url = client.authorization_url.href();
    url += client.authorization_url.query() ? '&' : '?';
    return url + url::form_urlencode(pairs);
}

GoogleAvailability google_availability(const Core& core) {
    if (core.accounts.google_runtime()) return GoogleAvailability{.available = true, .detail = std::nullopt};
    return GoogleAvailability{.available = false, .detail = std::string(not_configured) + "."};
}

asio::awaitable<std::expected<contracts::Account, CoreError>> sign_in_google_account(Core core,
                                                                                     SignInRequest request) {
    if (request.id && request.profiles)
        co_return std::unexpected(
            CoreError::invalid("Profile selection is only available when adding an account"));
    if (request.profiles) {
        auto check = [store = core.store, selection = *request.profiles] {
            return store::account_setup_profiles::validate_account_profile_selection(store, selection);
        };
        auto checked = co_await rt::blocking(std::move(check));
        if (!checked) co_return std::unexpected(lost_storage());
        if (!*checked) co_return std::unexpected(to_core_error(checked->error()));
    }

    // Tried, never waited for: the gate is held until this flow ends, on every path.
    auto gate = core.google_sign_in->try_lock();
    if (!gate) co_return std::unexpected(CoreError::invalid(std::string(already_open)));
    auto runtime = core.accounts.google_runtime();
    if (!runtime)
        co_return std::unexpected(
            to_core_error(contracts::ProviderError::unsupported(std::string(not_configured))));
    const google_oauth::GoogleAuthorization& authorization = runtime->authorization();

    std::optional<contracts::AccountSettings> existing_settings;
    std::optional<google_oauth::GoogleIdentity> existing;
    if (request.id) {
        auto settings = co_await stored_settings(core, *request.id);
        if (!settings) co_return std::unexpected(std::move(settings.error()));
        if (settings->kind != contracts::AccountKind::Gmail)
            co_return std::unexpected(CoreError::invalid("Choose a Google account"));
        existing_settings = std::move(*settings);
        auto identity = co_await sign_in_storage::read_google_identity(core.store, *request.id);
        if (!identity) co_return std::unexpected(lost_storage());
        if (!*identity) co_return std::unexpected(to_core_error(identity->error()));
        if (**identity)
            existing =
                google_oauth::GoogleIdentity{.subject = (**identity)->subject, .email = (**identity)->email};
    }

    // A permission to delete mail permanently, once granted, is asked for again.
    google_oauth::ScopeSet required = authorization.scopes();
    std::string hint = request.email;
    if (existing) {
        auto granted = co_await authorization.permanent_deletion_granted(*existing);
        if (!granted) co_return std::unexpected(std::move(granted.error()));
        if (*granted) required = google_oauth::permanent_deletion_scopes;
        if (auto valid = existing->validate(); !valid) co_return std::unexpected(std::move(valid.error()));
        hint = existing->email;
    }
    auto checked = checked_hint(hint);
    if (!checked) co_return std::unexpected(std::move(checked.error()));

    auto executor = co_await asio::this_coro::executor;
    auto listener = loopback::listen(executor, google_oauth::callback::redirect_text);
    if (!listener && listener.error() == loopback::ListenFailure::not_bound)
        co_return std::unexpected(
            google_oauth::error("Network", "Could not start the local Google sign-in callback.", true));
    if (!listener) co_return std::unexpected(google_oauth::invalid());

    auto state = pkce::random_text(16);
    auto verifier = pkce::random_text(32);
    if (!state || !verifier) co_return std::unexpected(google_oauth::invalid());
    const std::string url = authorization_url(authorization.client(), *state, pkce::s256_challenge(*verifier),
                                              listener->redirect.href(), required, *checked);

    auto locked = co_await authorization.lock_state();
    if (!locked) co_return std::unexpected(google_oauth::vault_error());
    const std::uint64_t generation = (*locked)->generation;
    locked->unlock();
    const auto deadline = core.clock->steady_now() + sign_in_deadline;

    google_oauth::GoogleAuthorization::SignInRequest second_half{
        .listener = std::move(listener->acceptor),
        .redirect = std::move(listener->redirect),
        .state = std::move(*state),
        .verifier = contracts::SecretString(std::move(*verifier)),
        .existing = existing,
        .expected_email = existing ? std::nullopt
                                   : (existing_settings ? std::optional<std::string>(existing_settings->email)
                                                        : std::nullopt),
        .required = required,
        .generation = generation,
        .clock = core.clock};
    // The receiver listens from here on; the browser is opened beside it and never waited for.
    auto finishing = authorization.finish_sign_in(std::move(second_half));
    auto opening = open_page(core.browser, url);
    auto waiting = browser::while_opening(std::move(finishing), std::move(opening));
    auto finished =
        co_await rt::with_timeout(deadline - core.clock->steady_now(), std::move(waiting), core.clock);
    if (!finished) co_return std::unexpected(google_oauth::error("Timeout", expired, false));
    if (!*finished) co_return std::unexpected(std::move(finished->error()));
    google_oauth::GoogleIdentity signed_in = std::move(**finished);

    if (existing_settings && !text::equals_ignoring_ascii_case(existing_settings->email, signed_in.email)) {
        auto discarded = co_await authorization.discard_grant(signed_in);
        if (!discarded) co_return std::unexpected(std::move(discarded.error()));
        co_return std::unexpected(CoreError::invalid(std::string(google_oauth::other_address)));
    }

    contracts::AccountSettings settings =
        existing_settings ? std::move(*existing_settings)
                          : contracts::AccountSettings{
                                .kind = contracts::AccountKind::Gmail,
                                .email = signed_in.email,
                                .display_name = display_name_for(request.display_name, signed_in.email),
                                .colour = request.colour,
                                .sync_window = request.sync_window,
                                .endpoints = {}};
    if (auto valid = accounts::validate_settings(settings); !valid)
        co_return std::unexpected(std::move(valid.error()));
    if (!preferences_ok(settings))
        co_return std::unexpected(CoreError::invalid("Invalid Google account preferences"));

    auto saved = co_await sign_in_storage::save_google_sign_in(core.store, std::move(settings),
                                                               signed_in.subject, runtime->client_id(),
                                                               request.id, std::move(request.profiles));
    if (!saved) co_return std::unexpected(lost_storage());
    if (!*saved) co_return std::unexpected(std::move(saved->error()));
    contracts::Account account = std::move(**saved);

    if (core.desktop) {
        auto started = request.id ? co_await start_account(core, account.id)
                                  : co_await resume_accounts(core, account.id);
        if (!started) co_return std::unexpected(std::move(started.error()));
    }
    request_configuration_sync(core);
    co_return account;
}

}  // namespace quorvane::core::google_accounts
