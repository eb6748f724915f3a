#pragma once
// Settings of the core on their way in or out: the Exchange host name of the migration wizard
// turned into the full Exchange Web Services address, the wake-up of the configuration
// synchronisation after accounts changed, and the settings row that tells the user about the last
// credential problem of the configuration exchange.

#include <expected>
#include <optional>
#include <string_view>

#include "quorvane/contracts/account.hpp"
#include "quorvane/core/core_error.hpp"
#include "quorvane/runtime/notify.hpp"
#include "quorvane/store/error.hpp"
#include "quorvane/store/store.hpp"

namespace quorvane::core {

// The settings row of the credential detail: a JSON string, or JSON null for no detail.
inline constexpr std::string_view credential_detail_key = "internal.configuration.credential_detail";

// The only detail text ever written: the shared copy of a sign-in could not be reached.
inline constexpr std::string_view credential_detail_unavailable =
    "iCloud Keychain could not be accessed. Unlock this device and enable Passwords & Keychain in iCloud "
    "settings. Quorvane will retry automatically; local sign-ins are retained.";

// Refusals of migration_settings (code "Protocol").
inline constexpr std::string_view exchange_host_only =
    "Vul alleen de Exchange-hostnaam in, bijvoorbeeld mail.example.com";
inline constexpr std::string_view exchange_host_invalid = "De Exchange-hostnaam is niet geldig";

// Takes the bare host of the `ews_host` endpoint out and puts the full address
// "https://{host}/EWS/Exchange.asmx" in `ews_url`, in the URL Standard's serialisation (lower case,
// international names in ASCII form, port 443 dropped). Settings without `ews_host` come back
// unchanged. A host for another kind than ExchangeEws, an empty host, or one holding white space,
// a control character or one of / ? # @ \ is refused with exchange_host_only: those are a pasted
// address or credentials, not a host name. A host the URL parser refuses is exchange_host_invalid.
[[nodiscard]] std::expected<contracts::AccountSettings, CoreError> migration_settings(
    contracts::AccountSettings settings);

// Wakes the configuration synchronisation when it is on: one signal on each notification, first
// `wake` then `wake_second`. Nothing when it is off.
void request_configuration_sync(bool configuration_sync, rt::Notify& wake, rt::Notify& wake_second);

// Writes the credential detail: the text as a JSON string, or null without one. Blocking: it takes
// the store's writer turn. A failure to obtain the write connection is answered as well.
[[nodiscard]] std::expected<void, store::StoreError> set_credential_detail(
    const store::Store& store, std::optional<std::string_view> text);

}  // namespace quorvane::core
