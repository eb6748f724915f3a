#pragma once
// The one error of the mail transfer engine: what a provider answered (or the engine built in the
// provider's terms), what the store refused, or a store task on the blocking pool that ended without a
// result. The core turns it into its own error; the run turns it into the fixed texts a user reads on a
// failed item or a paused job (outcome_text).

#include <quorvane/contracts/provider_error.hpp>
#include <quorvane/store/error.hpp>

#include <string>
#include <string_view>
#include <variant>

namespace quorvane::transfer {

class TransferError {
  public:
    struct WorkerLost {
        friend bool operator==(WorkerLost, WorkerLost) = default;
    };
    // In declaration order: Provider, Store, WorkerLost.
    using Case = std::variant<contracts::ProviderError, store::StoreError, WorkerLost>;

    TransferError(contracts::ProviderError error) : case_(std::move(error)) {}  // NOLINT: implicit, by design
    TransferError(store::StoreError error) : case_(std::move(error)) {}         // NOLINT: implicit, by design
    TransferError(WorkerLost lost) : case_(lost) {}                             // NOLINT: implicit, by design

    [[nodiscard]] const Case& value() const { return case_; }
    [[nodiscard]] const contracts::ProviderError* provider() const {
        return std::get_if<contracts::ProviderError>(&case_);
    }
    [[nodiscard]] const store::StoreError* store() const { return std::get_if<store::StoreError>(&case_); }
    [[nodiscard]] bool worker_lost() const { return std::holds_alternative<WorkerLost>(case_); }

    // For logs and test messages: the provider's text, the store's diagnostic, or "Transfer worker
    // stopped".
    [[nodiscard]] std::string diagnostic() const;

    friend bool operator==(const TransferError&, const TransferError&) = default;

  private:
    Case case_;
};

inline constexpr std::string_view transfer_worker_stopped = "Transfer worker stopped";

// The provider's Invalid case with `text` ("Invalid data or provider response: {}").
[[nodiscard]] TransferError invalid(std::string text);

// The texts an item's last error and a paused job's reason take (first matching row wins).
inline constexpr std::string_view outcome_auth =
    "Account authentication or permission is required. Transfer progress is retained.";
inline constexpr std::string_view outcome_unavailable =
    "The account is temporarily unavailable. Verified copies and transfer progress are retained.";
inline constexpr std::string_view outcome_not_found =
    "A source or destination item could not be found. No unverified source was removed.";
inline constexpr std::string_view outcome_changed =
    "The message or destination changed during transfer. The original was retained; refresh and retry.";
inline constexpr std::string_view outcome_too_large =
    "Message exceeds the destination size limit. Source mail was retained.";
inline constexpr std::string_view outcome_incomplete =
    "The destination returned incomplete message data. The original was retained; retry the transfer.";
inline constexpr std::string_view outcome_differs =
    "The destination copy differs from the original message. The original was retained.";
inline constexpr std::string_view outcome_unverified =
    "The transfer could not be verified. No unverified source was removed.";

// The item step's two verification refusals that have texts of their own above.
inline constexpr std::string_view destination_size_mismatch = "Destination size mismatch";
inline constexpr std::string_view destination_fingerprint_mismatch = "Destination fingerprint mismatch";

[[nodiscard]] std::string_view outcome_text(const TransferError& error);

}  // namespace quorvane::transfer
