#pragma once
// Calendar transfer jobs: copying (CopyEvents) or moving (MoveEvents) a fixed list of appointments into
// one calendar of another account. The plan in the job's options, written by the store's appointment
// transfer journal (store/event_transfers.hpp), is both the work list and the record of progress.
//
// The job runs one appointment per cycle, under the core's transfer gate and the outbound leases of
// both accounts, and reads everything again from the store before the next one. An appointment is
// imported into the destination, read back and proven to keep every detail of its source (`verified`),
// recorded in the local store under the destination calendar, and, for a move, deleted at the source
// only after all of that and only when the source is still the planned one. Every server write is
// followed by a journal checkpoint before the next one, so a job stopped anywhere (closed, paused,
// killed) continues each appointment from its last recorded step and never imports it twice.

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "quorvane/contracts/event_transfer_plan.hpp"
#include "quorvane/contracts/identity.hpp"
#include "quorvane/contracts/provider.hpp"
#include "quorvane/core/core.hpp"
#include "quorvane/core/core_error.hpp"
#include "quorvane/core/transfers.hpp"
#include "quorvane/ical/document.hpp"
#include "quorvane/store/collections.hpp"
#include "quorvane/store/jobs.hpp"

namespace quorvane::core::calendar_transfers {

// Texts of the refusals (code "Protocol", not retryable unless said otherwise).
inline constexpr std::string_view invalid_plan = "Invalid calendar transfer plan";
// The transfer gate closed, as the mail transfer driver words it.
using transfers::transfer_queue_stopped;
inline constexpr std::string_view invalid_attendees = "Invalid attendees";
inline constexpr std::string_view not_preserved =
    "The destination did not preserve all appointment details. The original was retained; review the "
    "destination copy before retrying.";
inline constexpr std::string_view missing_item = "Missing calendar transfer item";
inline constexpr std::string_view not_utf8 = "Calendar data is not UTF-8";
inline constexpr std::string_view exceeds_limit = "Calendar resource exceeds the transfer limit";
inline constexpr std::string_view no_appointment = "Calendar resource has no appointment";
inline constexpr std::string_view source_changed =
    "The source appointment changed. Cancel this job and move the updated appointment.";
inline constexpr std::string_view original_identity =
    "Destination returned the original appointment identity";
inline constexpr std::string_view missing_receipt = "Missing destination receipt";
inline constexpr std::string_view missing_repaired_receipt = "Missing repaired destination receipt";
inline constexpr std::string_view changed_after_copy =
    "The source appointment changed after copying. Both appointments were retained.";
// The features of the unsupported error for a provider without a calendar.
inline constexpr std::string_view destination_calendar = "Destination calendar";
inline constexpr std::string_view source_calendar = "Source calendar";
// What an appointment's error becomes when its account could not be reached, refused the sign-in or
// throttled the requests: the account's own text would be stale by the time anyone reads it.
inline constexpr std::string_view account_unavailable =
    "The account is unavailable. The original is retained. Reconnect, then retry this appointment.";

// The largest iCalendar text a transfer reads, parses or writes.
inline constexpr std::size_t max_resource_bytes = 4'194'304;
// How long a job waits for an account that is not connected, and for a busy lease or outbound work.
inline constexpr std::chrono::seconds provider_wait{1};
inline constexpr std::chrono::milliseconds busy_wait{250};

// ----- the plan ------------------------------------------------------------------------------------

// The job's plan from its options: an object with `version`, `target` and `sources` (other members are
// ignored) or the array of those three values. Anything else: invalid_plan. Version and item count are
// the store's to refuse.
[[nodiscard]] std::expected<contracts::EventTransferPlan, CoreError> plan(const store::records::Job& job);

// Whether the job is still queued or running (one read on the blocking pool).
[[nodiscard]] asio::awaitable<std::expected<bool, CoreError>> job_active(Core core, contracts::LocalId id);

// ----- verification ------------------------------------------------------------------------------------

// One comparison text per appointment, sorted by bytes: its modelled fields after the normalisations the
// transfer comparison applies (ical/transfer.hpp), so that what means the same compares equal. A metadata
// failure stored in an appointment comes back converted.
[[nodiscard]] std::expected<std::vector<std::string>, CoreError> canonical_texts(
    std::span<const ical::IcalEvent> events);

// Success exactly when `destination` holds the same appointments as `source`, in any order, and every
// extra property line of the source (counted) is among the destination's. A destination that added an
// organizer who is one of `addresses` (the destination account's own addresses, in any ASCII letter case)
// to an appointment that had neither organizer nor attendees is still the same. Failures: a metadata or
// extras failure converted, or not_preserved.
[[nodiscard]] std::expected<void, CoreError> verified(const ical::CalendarDocument& source,
                                                      const ical::CalendarDocument& destination,
                                                      std::span<const std::string> addresses);

// ----- one appointment -------------------------------------------------------------------------------

// A text read for a transfer: empty or longer than max_resource_bytes is exceeds_limit; otherwise parsed
// with UTC for floating times and every name in any letter case, as the comparison reads both sides.
[[nodiscard]] std::expected<ical::CalendarDocument, CoreError> document(std::string_view text);

// What the local store records of the document's main appointment (the first without a recurrence id,
// else the first); its stored metadata failure converted.
[[nodiscard]] std::expected<store::collections::EventInput, CoreError> input(
    const ical::CalendarDocument& document);

// Carries item `index` of the job from its recorded step as far as it can go in this run: import,
// read-back verification (with the conference repair of an Exchange destination), local record, and for
// a move the source's deletion. Success also when the job stopped being queued or running on the way.
[[nodiscard]] asio::awaitable<std::expected<void, CoreError>> transfer_appointment(
    Core core, store::records::Job job, std::shared_ptr<contracts::Provider> source,
    std::shared_ptr<contracts::Provider> destination, std::size_t index);

// ----- the job -----------------------------------------------------------------------------------------

// The provider through which a transfer reaches an account: nullptr while the account is not connected.
using ProviderSource =
    std::function<std::expected<std::shared_ptr<contracts::Provider>, CoreError>(contracts::LocalId account)>;

// The core's own: transfers::transfer_provider for every account.
[[nodiscard]] ProviderSource transfer_providers(Core core);

// Runs the job cycle after cycle until the store settles it (every item done, skipped or failed; or the
// job paused, cancelled, failed or done) or a store step fails. Waits provider_wait while an account has
// no provider and busy_wait while a lease is held elsewhere or an account has local changes to replay.
[[nodiscard]] asio::awaitable<std::expected<void, CoreError>> run_calendar_transfer(Core core,
                                                                                    contracts::LocalId id,
                                                                                    ProviderSource providers);
// The same with the core's transfer_providers: the engine the job runner hands calendar jobs to.
[[nodiscard]] asio::awaitable<std::expected<void, CoreError>> run_calendar_transfer(Core core,
                                                                                    contracts::LocalId id);

}  // namespace quorvane::core::calendar_transfers
