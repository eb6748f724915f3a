#pragma once
// The one error of the migration component. Its display text is the sentence the user finally
// reads; failure classification looks inside it for the provider failure to decide whether and
// when a run is retried. What each case spoils:
//   Content       one item or one comparison: a provider failure outside a named remote step
//   ProviderStep  one remote step of the run, on one side (source or destination)
//   Journal       the journal database: nothing of the run can be recorded
//   WorkerStopped one journal operation whose blocking task was lost; it may be tried again
//   Invalid       input, state or a stored record that cannot be used

#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "quorvane/contracts/case_access.hpp"
#include "quorvane/contracts/provider_error.hpp"

namespace quorvane::json {
struct Error;
}
namespace quorvane::sqlite {
struct Error;
}

namespace quorvane::migration {

// The fixed texts the conversions produce. A SQLite or JSON failure never shows its own message:
// it would name paths, columns or values the user cannot act on.
inline constexpr std::string_view journal_failure_text = "Could not commit or read local migration progress";
inline constexpr std::string_view invalid_record_text = "Invalid migration record";
inline constexpr std::string_view worker_stopped_text = "Migration worker stopped";

// The sides of a run and the engine's step labels. They reach the run's retry record, where the
// front end turns them into its explanations, so they are fixed texts chosen at the call site and
// never built at run time.
namespace side {
inline constexpr std::string_view source = "source";
inline constexpr std::string_view destination = "destination";
}  // namespace side
namespace operation {
inline constexpr std::string_view inventory = "inventory";
inline constexpr std::string_view folder_mapping = "folder_mapping";
inline constexpr std::string_view read = "read";
inline constexpr std::string_view import = "import";
inline constexpr std::string_view verify = "verify";
inline constexpr std::string_view membership = "membership";
inline constexpr std::string_view repair = "repair";
}  // namespace operation

class Error : public contracts::CaseAccess<Error> {
  public:
    struct Content {
        contracts::ProviderError error;
        friend bool operator==(const Content&, const Content&) = default;
    };
    struct ProviderStep {
        contracts::ProviderError error;
        std::string_view side;       // side::source or side::destination; static text only
        std::string_view operation;  // one of operation::*; static text only
        friend bool operator==(const ProviderStep&, const ProviderStep&) = default;
    };
    struct Journal {
        std::string text;  // what failed; shown inside "Migration journal is unavailable: {}"
        friend bool operator==(const Journal&, const Journal&) = default;
    };
    struct WorkerStopped {
        friend bool operator==(const WorkerStopped&, const WorkerStopped&) = default;
    };
    struct Invalid {
        std::string text;  // a complete sentence, shown unchanged
        friend bool operator==(const Invalid&, const Invalid&) = default;
    };

    // The alternatives' order is the case order.
    using Case = std::variant<Content, ProviderStep, Journal, WorkerStopped, Invalid>;

    template <class C>
    requires std::is_constructible_v<Case, C&&> Error(C&& c)
        : case_(std::forward<C>(c)) {}  // NOLINT: implicit from a case, by design

    [[nodiscard]] const Case& value() const { return case_; }

    // The provider failure inside Content or ProviderStep; null for the other cases.
    [[nodiscard]] const contracts::ProviderError* provider_error() const;

    // The display text.
    [[nodiscard]] std::string message() const;

    friend bool operator==(const Error&, const Error&) = default;

  private:
    Case case_;
};

// Invalid holding a copy of `text`.
[[nodiscard]] Error invalid(std::string_view text);
// A provider failure that arose outside a named step of the run.
[[nodiscard]] Error content(contracts::ProviderError error);
// A provider failure of one step on one side; `side` and `operation` must be static texts.
[[nodiscard]] Error provider_step(contracts::ProviderError error, std::string_view side,
                                  std::string_view operation);
[[nodiscard]] Error worker_stopped();
// Every journal SQLite failure, whatever its code; the SQLite error itself is dropped.
[[nodiscard]] Error from_sqlite(const sqlite::Error& error);
// Every failure to read or write a journal record as JSON; the JSON error itself is dropped.
[[nodiscard]] Error from_json(const json::Error& error);

}  // namespace quorvane::migration

template <>
struct fmt::formatter<quorvane::migration::Error> : fmt::formatter<std::string_view> {
    auto format(const quorvane::migration::Error& e, format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(e.message(), ctx);
    }
};
