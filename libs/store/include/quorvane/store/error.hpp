#pragma once
// StoreError: the one error of every store operation. Library failures are wrapped unchanged (SQLite,
// the file system, the connection pools, JSON); every failure the store detects itself is one of the
// other cases, most with a fixed English text chosen where it is detected. Callers decide by the case
// (the core shows a text, the synchronisation decides whether to retry), so the case is the contract.

#include <quorvane/json/errors.hpp>
#include <quorvane/sqlite/error.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>

namespace quorvane::store {

class StoreError {
  public:
    struct Sql {
        sqlite::Error error;
        friend bool operator==(const Sql&, const Sql&) = default;
    };
    struct Io {
        std::error_code code;
        std::string detail;  // what was being done, such as the path; empty when the code says it all
        friend bool operator==(const Io&, const Io&) = default;
    };
    struct Pool {
        std::string message;
        friend bool operator==(const Pool&, const Pool&) = default;
    };
    // No store operation produces this (the store's checkout waits instead), but callers must accept it.
    struct PoolTimeout {
        std::string message;
        friend bool operator==(const PoolTimeout&, const PoolTimeout&) = default;
    };
    struct Json {
        std::string message;
        friend bool operator==(const Json&, const Json&) = default;
    };
    struct NotFound {
        friend bool operator==(const NotFound&, const NotFound&) = default;
    };
    struct Forbidden {
        friend bool operator==(const Forbidden&, const Forbidden&) = default;
    };
    struct Unsupported {
        std::string_view label;  // a fixed label naming the feature
        friend bool operator==(const Unsupported&, const Unsupported&) = default;
    };
    struct Busy {
        friend bool operator==(const Busy&, const Busy&) = default;
    };
    struct Conflict {
        std::string_view text;  // a fixed phrase
        friend bool operator==(const Conflict&, const Conflict&) = default;
    };
    struct CacheLimit {
        std::uint64_t limit = 0;  // the content budget in bytes
        friend bool operator==(const CacheLimit&, const CacheLimit&) = default;
    };
    struct Invalid {
        std::string_view text;  // a fixed phrase
        friend bool operator==(const Invalid&, const Invalid&) = default;
    };

    // The alternatives' order is the declaration order of the cases.
    using Case = std::variant<Sql, Io, Pool, PoolTimeout, Json, NotFound, Forbidden, Unsupported, Busy,
                              Conflict, CacheLimit, Invalid>;

    template <class C>
    requires std::is_constructible_v<Case, C&&> StoreError(C&& c)
        : case_(std::forward<C>(c)) {}  // NOLINT: implicit from a case, by design

    // The implicit conversions of library failures.
    StoreError(sqlite::Error error) : case_(Sql{std::move(error)}) {}  // NOLINT: implicit, by design
    // A JSON reader's or writer's failure outside a row reader: its message is the whole text.
    StoreError(json::Error error) : case_(Json{std::move(error.message)}) {}  // NOLINT: implicit, by design

    [[nodiscard]] static StoreError io(std::error_code code, std::string detail = {}) {
        return Io{code, std::move(detail)};
    }
    // The current errno.
    [[nodiscard]] static StoreError last_os_error(std::string detail = {});
    [[nodiscard]] static StoreError not_found() { return NotFound{}; }
    [[nodiscard]] static StoreError conflict(std::string_view text) { return Conflict{text}; }
    [[nodiscard]] static StoreError invalid(std::string_view text) { return Invalid{text}; }

    [[nodiscard]] const Case& value() const { return case_; }
    template <class C>
    [[nodiscard]] bool is() const {
        return std::holds_alternative<C>(case_);
    }
    template <class C>
    [[nodiscard]] const C* get_if() const {
        return std::get_if<C>(&case_);
    }

    // The text of the error: the library's message, or the fixed phrase of the case.
    [[nodiscard]] std::string message() const;
    // The form for logs and assertion messages: the case name and its payload, e.g.
    // Conflict("Writer queue unavailable") or CacheLimit { limit: 1024 }.
    [[nodiscard]] std::string diagnostic() const;

    friend bool operator==(const StoreError&, const StoreError&) = default;

  private:
    Case case_;
};

// Fixed texts raised by the foundation.
inline constexpr std::string_view writer_registry_unavailable = "Writer registry unavailable";
inline constexpr std::string_view writer_queue_unavailable = "Writer queue unavailable";
inline constexpr std::string_view writer_sequence_exhausted = "Writer sequence exhausted";
inline constexpr std::string_view id_not_positive = "ID must be a positive SQLite row ID";
inline constexpr std::string_view unsupported_schema_version = "Unsupported schema version";
inline constexpr std::string_view account_migration_broke_references = "Account migration broke references";

}  // namespace quorvane::store
