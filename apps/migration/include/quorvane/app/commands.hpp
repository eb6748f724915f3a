#pragma once
// The bodies of the seventeen commands. Each takes the service (all but the two probe commands)
// and its arguments as read by the registry, and answers its value or a CoreError. They keep
// nothing between calls: what they change lives in the core, the journal and the service's caches.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "quorvane/app/core_access.hpp"
#include "quorvane/app/save_dialog.hpp"
#include "quorvane/contracts/account.hpp"
#include "quorvane/contracts/credentials.hpp"
#include "quorvane/contracts/identity.hpp"
#include "quorvane/migration/model.hpp"

namespace quorvane::app {
class MigrationService;
}

namespace quorvane::app::commands {

using contracts::Account;
using contracts::LocalId;
using Service = std::shared_ptr<MigrationService>;

// Fixed texts of the commands.
namespace texts {
inline constexpr std::string_view detection_stopped =
    "Server detection stopped. Try again or enter the server manually.";
inline constexpr std::string_view source_detection_stopped =
    "Server detection stopped. Try again or enter the original server manually.";
inline constexpr std::string_view workspace_destination = "Sign in to a Vantrel Daderized destination";
inline constexpr std::string_view direct_add_label =
    "Account setup supports JMAP, Exchange EWS, IMAP/SMTP, and standalone CalDAV";
inline constexpr std::string_view google_colour = "#2f6db5";
}  // namespace texts

// --- accounts --------------------------------------------------------------------------------

// Every account but Local Folders, in the core's order.
asio::awaitable<CoreResult<std::vector<Account>>> accounts_list(Service service);
// Detection runs as a task of its own: its abnormal end is answered with the stopped text, and a
// caller that stops waiting does not cancel it.
asio::awaitable<CoreResult<ProbeResult>> account_probe(std::shared_ptr<Detection> detection,
                                                       std::string email);
asio::awaitable<CoreResult<ProbeResult>> account_probe_source(std::shared_ptr<Detection> detection,
                                                              std::string email, contracts::AccountKind kind);
// Adds an account, or signs in again to the stored one of the same kind, address (ASCII case
// folded) and endpoints; then connects it afresh and answers it as the core lists it.
asio::awaitable<CoreResult<Account>> account_add(Service service, contracts::AccountSettings settings,
                                                 contracts::Credentials credentials, bool destination,
                                                 std::optional<std::string> attempt_id);
CoreResult<bool> account_cancel_setup(const Service& service, std::string attempt_id);
asio::awaitable<CoreResult<Account>> account_connect(Service service, LocalId id,
                                                     std::optional<contracts::Credentials> credentials,
                                                     std::optional<std::string> attempt_id);
GoogleAvailability google_availability(const Service& service);
asio::awaitable<CoreResult<Account>> account_google(Service service, std::optional<LocalId> id,
                                                    std::optional<std::string> email);
GoogleAvailability microsoft_availability(const Service& service);
asio::awaitable<CoreResult<Account>> account_microsoft(Service service, std::optional<LocalId> id,
                                                       std::optional<std::string> email);

// Byte-wise equality once A-Z are taken as a-z; every other byte must be identical.
[[nodiscard]] bool same_address(std::string_view a, std::string_view b);

// --- migration runs --------------------------------------------------------------------------

asio::awaitable<CoreResult<migration::model::Catalog>> migration_catalog(Service service, LocalId source,
                                                                         LocalId target);
asio::awaitable<CoreResult<migration::model::RunView>> migration_start(
    Service service, LocalId source, LocalId target, std::vector<migration::model::Selection> selections);
asio::awaitable<CoreResult<std::vector<migration::model::RunView>>> migration_runs(Service service);
asio::awaitable<CoreResult<migration::model::RunView>> migration_status(Service service, std::string id);
asio::awaitable<CoreResult<migration::model::RunView>> migration_control(Service service, std::string id,
                                                                         std::string action);

// --- reports ---------------------------------------------------------------------------------

asio::awaitable<CoreResult<migration::model::Report>> migration_report(Service service, std::string id);
// True when written, false when the user cancelled the dialog.
asio::awaitable<CoreResult<bool>> export_report(Service service, std::shared_ptr<SaveDialog> dialog,
                                                std::string id);

}  // namespace quorvane::app::commands
