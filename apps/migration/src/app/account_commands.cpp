// The commands of the account steps: list, detect, add or sign in again, connect.

#include "quorvane/app/commands.hpp"

#include <exception>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "quorvane/app/service.hpp"
#include "quorvane/runtime/detail/hold_result.hpp"

namespace quorvane::app::commands {

namespace {

using contracts::AccountKind;

// Runs detection as a task of its own and waits for it; an abnormal end of that task becomes
// `stopped`. Nothing here cancels it.
asio::awaitable<CoreResult<ProbeResult>> detached_detection(
    asio::awaitable<CoreResult<ProbeResult>> detection, std::string_view stopped) {
    auto executor = co_await asio::this_coro::executor;
    try {
        auto outcome = co_await asio::co_spawn(executor, rt::detail::hold_result(std::move(detection)),
                                               asio::use_awaitable);
        if (outcome) co_return std::move(*outcome);
    } catch (const std::exception&) {
    }
    co_return std::unexpected(CoreError::invalid(std::string(stopped)));
}

// Connects the account afresh (replacing any cached provider) and answers it as the core lists it.
asio::awaitable<CoreResult<Account>> connect_and_reread(Service service, LocalId id) {
    auto provider = co_await service->connect_provider(id);
    if (!provider) co_return std::unexpected(provider.error());
    co_return co_await service->find_account(id);
}

bool directly_addable(AccountKind kind) {
    switch (kind) {
        case AccountKind::Vantrel:
        case AccountKind::ExchangeEws:
        case AccountKind::Imap:
        case AccountKind::CalDav:
        case AccountKind::Pop3:
            return true;
        default:
            return false;
    }
}

}  // namespace

bool same_address(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto fold = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
        if (fold(a[i]) != fold(b[i])) return false;
    }
    return true;
}

asio::awaitable<CoreResult<std::vector<Account>>> accounts_list(Service service) {
    auto accounts = co_await service->core().accounts();
    if (!accounts) co_return std::unexpected(accounts.error());
    std::erase_if(*accounts, [](const Account& a) { return a.kind == AccountKind::Local; });
    co_return std::move(*accounts);
}

asio::awaitable<CoreResult<ProbeResult>> account_probe(std::shared_ptr<Detection> detection,
                                                       std::string email) {
    co_return co_await detached_detection(detection->discover_daderized_settings(std::move(email)),
                                          texts::detection_stopped);
}

asio::awaitable<CoreResult<ProbeResult>> account_probe_source(std::shared_ptr<Detection> detection,
                                                              std::string email, AccountKind kind) {
    co_return co_await detached_detection(detection->probe_source(std::move(email), kind),
                                          texts::source_detection_stopped);
}

asio::awaitable<CoreResult<Account>> account_add(Service service, contracts::AccountSettings settings,
                                                 contracts::Credentials credentials, bool destination,
                                                 std::optional<std::string> attempt_id) {
    // Before anything is read or stored: a destination must be a workspace account.
    if (destination && settings.kind != AccountKind::Vantrel) {
        co_return std::unexpected(CoreError::invalid(std::string(texts::workspace_destination)));
    }
    auto adjusted = service->core().migration_settings(std::move(settings));
    if (!adjusted) co_return std::unexpected(adjusted.error());
    settings = std::move(*adjusted);

    // The same account already stored: same kind, address and endpoints.
    auto accounts = co_await service->core().accounts();
    if (!accounts) co_return std::unexpected(accounts.error());
    std::optional<LocalId> stored;
    for (const auto& account : *accounts) {
        if (account.kind != settings.kind || !same_address(account.email, settings.email)) continue;
        auto stored_settings = co_await service->core().stored_settings(account.id);
        if (!stored_settings) co_return std::unexpected(stored_settings.error());
        if (stored_settings->endpoints == settings.endpoints) {
            stored = account.id;
            break;
        }
    }

    CoreResult<Account> account = std::unexpected(CoreError{});
    if (stored && attempt_id) {
        SetUpRequest request{.account_id = stored,
                             .attempt_id = *attempt_id,
                             .settings = std::nullopt,
                             .credentials = credentials};
        account = co_await service->core().set_up_account(std::move(request));
    } else if (stored) {
        account = co_await service->core().connect_account(*stored, credentials);
    } else if (attempt_id) {
        SetUpRequest request{.account_id = std::nullopt,
                             .attempt_id = *attempt_id,
                             .settings = settings,
                             .credentials = credentials};
        account = co_await service->core().set_up_account(std::move(request));
    } else {
        if (!directly_addable(settings.kind)) {
            co_return std::unexpected(core_error_of(contracts::ProviderError(
                contracts::ProviderError::Unsupported{std::string(texts::direct_add_label)})));
        }
        auto verified = co_await service->core().verify_account(settings, credentials);
        if (!verified) co_return std::unexpected(verified.error());
        account = co_await service->core().add_account(std::move(*verified), credentials);
        if (!account) co_return std::unexpected(account.error());
        auto resumed = co_await service->core().resume_accounts(account->id);
        if (!resumed) co_return std::unexpected(resumed.error());
        service->core().request_configuration_sync();
    }
    if (!account) co_return std::unexpected(account.error());
    co_return co_await connect_and_reread(service, account->id);
}

CoreResult<bool> account_cancel_setup(const Service& service, std::string attempt_id) {
    return service->core().cancel_account_setup(std::move(attempt_id));
}

asio::awaitable<CoreResult<Account>> account_connect(Service service, LocalId id,
                                                     std::optional<contracts::Credentials> credentials,
                                                     std::optional<std::string> attempt_id) {
    // Without credentials the stored ones stay in force: only the connection is made afresh.
    if (credentials) {
        CoreResult<Account> account = std::unexpected(CoreError{});
        if (attempt_id) {
            SetUpRequest request{.account_id = id,
                                 .attempt_id = *attempt_id,
                                 .settings = std::nullopt,
                                 .credentials = std::move(*credentials)};
            account = co_await service->core().set_up_account(std::move(request));
        } else {
            account = co_await service->core().connect_account(id, std::move(*credentials));
        }
        if (!account) co_return std::unexpected(account.error());
    }
    co_return co_await connect_and_reread(service, id);
}

GoogleAvailability google_availability(const Service& service) {
    return service->core().google_availability();
}

GoogleAvailability microsoft_availability(const Service& service) {
    return service->core().microsoft_availability();
}

asio::awaitable<CoreResult<Account>> account_google(Service service, std::optional<LocalId> id,
                                                    std::optional<std::string> email) {
    // Built as a named value first: GCC 12 mishandles an aggregate temporary inside co_await.
    GoogleSignIn request{.account_id = id,
                         .display_name = "",
                         .colour = std::string(texts::google_colour),
                         .email = std::move(email),
                         .sync_window = contracts::SyncWindow::All{}};
    auto account = co_await service->core().sign_in_google_account(std::move(request));
    if (!account) co_return std::unexpected(account.error());
    co_return co_await connect_and_reread(service, account->id);
}

asio::awaitable<CoreResult<Account>> account_microsoft(Service service, std::optional<LocalId> id,
                                                       std::optional<std::string> email) {
    MicrosoftSignIn request{.account_id = id, .email = std::move(email)};
    auto account = co_await service->core().sign_in_microsoft_account(std::move(request));
    if (!account) co_return std::unexpected(account.error());
    co_return co_await connect_and_reread(service, account->id);
}

}  // namespace quorvane::app::commands
