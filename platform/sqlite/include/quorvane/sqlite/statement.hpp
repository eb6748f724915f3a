#pragma once
// A prepared statement: prepared once, bound by index or by name, stepped, read by column index or
// name, reset and run again. Column readers apply one fixed set of conversion rules, so every row
// mapping refuses the same wrong values with the same errors:
//
//   int64     INTEGER only
//   uint32    INTEGER from 0 to 4294967295
//   flag      INTEGER; true when not 0
//   real      REAL or INTEGER
//   text      TEXT that is valid UTF-8
//   bytes     BLOB only
//   optional  NULL gives nullopt, anything else as the inner type
//
// Any other storage class is ErrorKind::wrong_column_type naming the column index, name and class.

#include <quorvane/sqlite/error.hpp>

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

struct sqlite3_stmt;

namespace quorvane::sqlite {

enum class ValueType { integer, real, text, blob, null };

[[nodiscard]] std::string_view to_text(ValueType type);

using Bytes = std::vector<std::uint8_t>;

// Marks bytes that are bound as a BLOB rather than TEXT. SQLite copies them when bound.
struct Blob {
    std::span<const std::uint8_t> bytes;
};

// A BLOB that SQLite reads in place: the caller keeps the bytes alive and unchanged until the
// statement is reset, re-bound or destroyed, so a large payload is not held twice while written.
struct BorrowedBlob {
    std::span<const std::uint8_t> bytes;
};

class Statement {
  public:
    Statement(Statement&& other) noexcept;
    Statement& operator=(Statement&& other) noexcept;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    ~Statement();

    // Parameters count from 1, as in SQL ("?1").
    std::expected<void, Error> bind(int index, std::int64_t value);
    std::expected<void, Error> bind(int index, double value);
    std::expected<void, Error> bind(int index, std::string_view value);
    std::expected<void, Error> bind(int index, const char* value) {
        return bind(index, std::string_view(value));
    }
    std::expected<void, Error> bind(int index, const std::string& value) {
        return bind(index, std::string_view(value));
    }
    std::expected<void, Error> bind(int index, Blob value);
    std::expected<void, Error> bind(int index, BorrowedBlob value);
    std::expected<void, Error> bind(int index, std::nullptr_t);
    template <std::integral I>
    requires(!std::same_as<I, std::int64_t>) std::expected<void, Error> bind(int index, I value) {
        return bind(index, static_cast<std::int64_t>(value));
    }
    template <class T>
    std::expected<void, Error> bind(int index, const std::optional<T>& value) {
        if (!value) return bind(index, nullptr);
        return bind(index, *value);
    }
    // By name, including its prefix character (":name", "@name", "$name" or "?1").
    template <class T>
    std::expected<void, Error> bind(std::string_view name, T&& value) {
        auto index = parameter_index(name);
        if (!index) return std::unexpected(index.error());
        return bind(*index, std::forward<T>(value));
    }
    [[nodiscard]] std::expected<int, Error> parameter_index(std::string_view name) const;

    // Advances to the next row: true when a row is there, false when the statement is done.
    [[nodiscard]] std::expected<bool, Error> step();
    // Steps until done, ignoring rows.
    [[nodiscard]] std::expected<void, Error> execute();
    // Ready to step again from the start; the bindings stay.
    void reset();
    void clear_bindings();

    [[nodiscard]] int column_count() const;
    [[nodiscard]] std::string column_name(int index) const;
    [[nodiscard]] std::expected<int, Error> column_index(std::string_view name) const;
    // The storage class of the current row's value; null for an index beyond the columns.
    [[nodiscard]] ValueType column_type(int index) const;

    // Conversion-checked readers of the current row (see the table at the top).
    [[nodiscard]] std::expected<std::int64_t, Error> int64(int index) const;
    [[nodiscard]] std::expected<std::uint32_t, Error> uint32(int index) const;
    [[nodiscard]] std::expected<bool, Error> flag(int index) const;
    [[nodiscard]] std::expected<double, Error> real(int index) const;
    [[nodiscard]] std::expected<std::string, Error> text(int index) const;
    [[nodiscard]] std::expected<Bytes, Error> bytes(int index) const;
    // A BLOB's octets held in a std::string (octets, not text), copied once from SQLite's buffer.
    [[nodiscard]] std::expected<std::string, Error> blob_string(int index) const;

    // The same readers, by type and by index or column name: get<std::optional<std::string>>("name").
    template <class T>
    [[nodiscard]] std::expected<T, Error> get(int index) const;
    template <class T>
    [[nodiscard]] std::expected<T, Error> get(std::string_view name) const {
        auto index = column_index(name);
        if (!index) return std::unexpected(index.error());
        return get<T>(*index);
    }

    // Errors of this layer's readers, for row mappings that check values themselves.
    [[nodiscard]] Error wrong_type_error(int index) const;
    [[nodiscard]] static Error out_of_range_error(int index, std::int64_t value);
    [[nodiscard]] static Error conversion_error(int index, std::string_view detail);
    [[nodiscard]] static Error invalid_query_error(std::string_view detail);

    [[nodiscard]] sqlite3_stmt* handle() const { return stmt_; }

  private:
    friend class Connection;
    explicit Statement(sqlite3_stmt* stmt) : stmt_(stmt) {}
    [[nodiscard]] std::expected<void, Error> check_index(int index) const;
    [[nodiscard]] std::expected<void, Error> bound(int result) const;

    sqlite3_stmt* stmt_ = nullptr;
};

namespace detail {
template <class T>
inline constexpr bool is_optional = false;
template <class T>
inline constexpr bool is_optional<std::optional<T>> = true;
}  // namespace detail

template <class T>
std::expected<T, Error> Statement::get(int index) const {
    if constexpr (detail::is_optional<T>) {
        using Inner = typename T::value_type;
        if (auto ok = check_index(index); !ok) return std::unexpected(ok.error());
        if (column_type(index) == ValueType::null) return T{};
        auto value = get<Inner>(index);
        if (!value) return std::unexpected(value.error());
        return T{std::move(*value)};
    } else if constexpr (std::same_as<T, std::int64_t>) {
        return int64(index);
    } else if constexpr (std::same_as<T, std::uint32_t>) {
        return uint32(index);
    } else if constexpr (std::same_as<T, bool>) {
        return flag(index);
    } else if constexpr (std::same_as<T, double>) {
        return real(index);
    } else if constexpr (std::same_as<T, std::string>) {
        return text(index);
    } else if constexpr (std::same_as<T, Bytes>) {
        return bytes(index);
    } else {
        static_assert(sizeof(T) == 0, "no column reader for this type");
    }
}

}  // namespace quorvane::sqlite
