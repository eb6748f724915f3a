#pragma once
// SyncError: the one error of the account synchronisation. A step passes on what its provider or the
// store answered, wrapped unchanged, or raises one of its own cases; the actor shows the display text as
// the account's status detail and decides from the case whether and when to try again (retry_delay.hpp).

#include <quorvane/contracts/provider_error.hpp>
#include <quorvane/store/error.hpp>

#include <string>
#include <utility>
#include <variant>

namespace quorvane::sync {

class SyncError {
  public:
    struct Provider {
        contracts::ProviderError error;
        friend bool operator==(const Provider&, const Provider&) = default;
    };
    // A provider failure of one named item, such as the first calendar that could not be read.
    struct Labelled {
        std::string label;
        contracts::ProviderError error;
        friend bool operator==(const Labelled&, const Labelled&) = default;
    };
    struct Store {
        store::StoreError error;
        friend bool operator==(const Store&, const Store&) = default;
    };
    // A blocking step's task was lost, or the pass semaphore was closed.
    struct WorkerStopped {
        friend bool operator==(const WorkerStopped&, const WorkerStopped&) = default;
    };
    // A fixed text the raising step chose, after it settled a local change the server refused.
    struct Notice {
        std::string text;
        friend bool operator==(const Notice&, const Notice&) = default;
    };

    // The alternatives' order is the declaration order of the cases.
    using Case = std::variant<Provider, Labelled, Store, WorkerStopped, Notice>;

    template <class C>
    requires std::is_constructible_v<Case, C&&> SyncError(C&& c)
        : case_(std::forward<C>(c)) {}  // NOLINT: implicit from a case, by design

    // Failures a step passes on convert implicitly, so `std::unexpected(provider_error)` propagates.
    SyncError(contracts::ProviderError error) : case_(Provider{std::move(error)}) {}  // NOLINT: by design
    SyncError(store::StoreError error) : case_(Store{std::move(error)}) {}            // NOLINT: by design

    [[nodiscard]] static SyncError labelled(std::string label, contracts::ProviderError error) {
        return Labelled{std::move(label), std::move(error)};
    }
    [[nodiscard]] static SyncError worker_stopped() { return WorkerStopped{}; }
    [[nodiscard]] static SyncError notice(std::string text) { return Notice{std::move(text)}; }

    [[nodiscard]] const Case& value() const { return case_; }
    template <class C>
    [[nodiscard]] const C* get_if() const {
        return std::get_if<C>(&case_);
    }

    // The wrapped store error of a Store case, else nullptr.
    [[nodiscard]] const store::StoreError* store_error() const;
    // The wrapped provider error of a Provider case (not of a Labelled one), else nullptr.
    [[nodiscard]] const contracts::ProviderError* provider_error() const;

    // The store's Busy: another holder of the account's outbound lease, or local work first.
    [[nodiscard]] bool is_store_busy() const;
    // The local database itself is busy: a pool time-out, or SQLite's busy result (primary code 5; a
    // locked table, code 6, is not counted).
    [[nodiscard]] bool is_database_busy() const;
    [[nodiscard]] bool is_throttled() const;

    // The user-facing status detail.
    [[nodiscard]] std::string message() const;

    friend bool operator==(const SyncError&, const SyncError&) = default;

  private:
    Case case_;
};

inline constexpr std::string_view worker_stopped_text = "Sync worker stopped";

// The name of the I/O failure kind an error code stands for, as the Io status text shows it
// ("TimedOut", "NotFound", ...); "Other" for codes outside the operating system's numbers and
// "Uncategorized" for system numbers without a kind of their own.
[[nodiscard]] std::string_view io_kind_name(std::error_code code);

}  // namespace quorvane::sync
