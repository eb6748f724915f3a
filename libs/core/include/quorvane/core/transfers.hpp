#pragma once
// Mail transfer jobs in the core: which provider a transfer may use for an account, and the driver that
// the job runner calls for a CopyMessages or MoveMessages job. The driver runs the transfer engine
// (quorvane/transfer/run.hpp) only while both accounts have a connected provider, one transfer at a time
// in the whole core (the core's transfer gate), again and again until nothing is left; a job the engine
// paused for a reason is set back to queued once one of its accounts reports "idle".

#include <expected>
#include <memory>
#include <string_view>

#include <asio/awaitable.hpp>

#include "quorvane/contracts/identity.hpp"
#include "quorvane/contracts/provider.hpp"
#include "quorvane/core/core.hpp"
#include "quorvane/core/core_error.hpp"
#include "quorvane/transfer/error.hpp"

namespace quorvane::core::transfers {

inline constexpr std::string_view transfer_queue_stopped = "Transfer queue stopped";
// The texts a failed item or a paused job shows; the engine writes them.
using transfer::outcome_text;

// The provider a transfer may use for `account`: a new provider object on the core's Local Folders
// account (never failing), else the scheduler's connected provider of the account, or nullptr when its
// runner is not connected.
[[nodiscard]] std::expected<std::shared_ptr<contracts::Provider>, CoreError> transfer_provider(
    const Core& core, contracts::LocalId account);

// The engine's error as the core's: provider and store errors converted, a lost worker
// {"Protocol", "Transfer worker stopped"}.
[[nodiscard]] CoreError to_core_error(const transfer::TransferError& error);

// Drives a mail transfer job until it needs no more runs (settled, finished, failed, or paused without a
// reason), waiting a second at a time, or until the next account status, while an account has no
// connected provider or the job waits for its accounts after a pause. The first error ends it.
//   - a lost store task: {"Protocol", storage_worker_stopped};
//   - the transfer gate closed: {"Protocol", transfer_queue_stopped};
//   - store, provider and engine errors converted.
[[nodiscard]] asio::awaitable<std::expected<void, CoreError>> run_mail_transfer(Core core,
                                                                                contracts::LocalId job);

}  // namespace quorvane::core::transfers
