#include <quorvane/sqlite/statement.hpp>

#include <quorvane/text/utf8.hpp>

#include <sqlite3.h>

#include <fmt/format.h>

#include <limits>
#include <utility>

namespace quorvane::sqlite {

std::string_view to_text(ValueType type) {
    switch (type) {
        case ValueType::integer:
            return "Integer";
        case ValueType::real:
            return "Real";
        case ValueType::text:
            return "Text";
        case ValueType::blob:
            return "Blob";
        case ValueType::null:
            return "Null";
    }
    return "Null";
}

Statement::Statement(Statement&& other) noexcept : stmt_(std::exchange(other.stmt_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
    if (this != &other) {
        if (stmt_ != nullptr) sqlite3_finalize(stmt_);
        stmt_ = std::exchange(other.stmt_, nullptr);
    }
    return *this;
}

Statement::~Statement() {
    if (stmt_ != nullptr) sqlite3_finalize(stmt_);
}

std::expected<void, Error> Statement::bound(int result) const {
    if (result == SQLITE_OK) return {};
    sqlite3* db = sqlite3_db_handle(stmt_);
    return std::unexpected(Error{ErrorKind::sqlite, sqlite3_extended_errcode(db), sqlite3_errmsg(db)});
}

std::expected<void, Error> Statement::bind(int index, std::int64_t value) {
    return bound(sqlite3_bind_int64(stmt_, index, value));
}

std::expected<void, Error> Statement::bind(int index, double value) {
    return bound(sqlite3_bind_double(stmt_, index, value));
}

std::expected<void, Error> Statement::bind(int index, std::string_view value) {
    return bound(
        sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

std::expected<void, Error> Statement::bind(int index, Blob value) {
    // A null pointer would bind NULL, not an empty BLOB; an empty BLOB is still a value.
    static constexpr std::uint8_t empty = 0;
    const void* data = value.bytes.empty() ? &empty : value.bytes.data();
    return bound(sqlite3_bind_blob64(stmt_, index, data, value.bytes.size(), SQLITE_TRANSIENT));
}

std::expected<void, Error> Statement::bind(int index, BorrowedBlob value) {
    static constexpr std::uint8_t empty = 0;
    const void* data = value.bytes.empty() ? &empty : value.bytes.data();
    return bound(sqlite3_bind_blob64(stmt_, index, data, value.bytes.size(), SQLITE_STATIC));
}

std::expected<void, Error> Statement::bind(int index, std::nullptr_t) {
    return bound(sqlite3_bind_null(stmt_, index));
}

std::expected<int, Error> Statement::parameter_index(std::string_view name) const {
    const std::string key(name);
    const int index = sqlite3_bind_parameter_index(stmt_, key.c_str());
    if (index == 0) {
        return std::unexpected(Error{ErrorKind::invalid_parameter, SQLITE_ERROR,
                                     fmt::format("Invalid parameter name: {}", name)});
    }
    return index;
}

std::expected<bool, Error> Statement::step() {
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    sqlite3* db = sqlite3_db_handle(stmt_);
    const int extended = sqlite3_extended_errcode(db);
    Error error{ErrorKind::sqlite, (extended & 0xff) == (rc & 0xff) ? extended : rc, sqlite3_errmsg(db)};
    sqlite3_reset(stmt_);
    return std::unexpected(std::move(error));
}

std::expected<void, Error> Statement::execute() {
    for (;;) {
        auto row = step();
        if (!row) return std::unexpected(std::move(row.error()));
        if (!*row) return {};
    }
}

void Statement::reset() {
    sqlite3_reset(stmt_);
}

void Statement::clear_bindings() {
    sqlite3_clear_bindings(stmt_);
}

int Statement::column_count() const {
    return sqlite3_column_count(stmt_);
}

std::string Statement::column_name(int index) const {
    const char* name = sqlite3_column_name(stmt_, index);
    return name != nullptr ? name : "";
}

std::expected<int, Error> Statement::column_index(std::string_view name) const {
    const int count = column_count();
    for (int i = 0; i < count; ++i) {
        const char* column = sqlite3_column_name(stmt_, i);
        if (column != nullptr && sqlite3_stricmp(std::string(name).c_str(), column) == 0) return i;
    }
    return std::unexpected(
        Error{ErrorKind::invalid_column_name, SQLITE_ERROR, fmt::format("Invalid column name: {}", name)});
}

ValueType Statement::column_type(int index) const {
    if (index < 0 || index >= column_count()) return ValueType::null;
    switch (sqlite3_column_type(stmt_, index)) {
        case SQLITE_INTEGER:
            return ValueType::integer;
        case SQLITE_FLOAT:
            return ValueType::real;
        case SQLITE_TEXT:
            return ValueType::text;
        case SQLITE_BLOB:
            return ValueType::blob;
        default:
            return ValueType::null;
    }
}

std::expected<void, Error> Statement::check_index(int index) const {
    if (index >= 0 && index < column_count()) return {};
    return std::unexpected(Error{ErrorKind::invalid_column_index, SQLITE_ERROR,
                                 fmt::format("Invalid column index: {}", index), index});
}

Error Statement::wrong_type_error(int index) const {
    return Error{ErrorKind::wrong_column_type, SQLITE_ERROR,
                 fmt::format("Invalid column type {} at index: {}, name: {}", to_text(column_type(index)),
                             index, column_name(index)),
                 index};
}

Error Statement::out_of_range_error(int index, std::int64_t value) {
    return Error{ErrorKind::integer_out_of_range, SQLITE_ERROR,
                 fmt::format("Integer {} out of range at index {}", value, index), index};
}

Error Statement::conversion_error(int index, std::string_view detail) {
    return Error{ErrorKind::conversion, SQLITE_ERROR,
                 fmt::format("Conversion error from type at index: {}, {}", index, detail), index};
}

Error Statement::invalid_query_error(std::string_view detail) {
    return Error{ErrorKind::invalid_query, SQLITE_ERROR, fmt::format("Invalid query: {}", detail)};
}

std::expected<std::int64_t, Error> Statement::int64(int index) const {
    if (auto ok = check_index(index); !ok) return std::unexpected(ok.error());
    if (column_type(index) != ValueType::integer) return std::unexpected(wrong_type_error(index));
    return sqlite3_column_int64(stmt_, index);
}

std::expected<std::uint32_t, Error> Statement::uint32(int index) const {
    auto value = int64(index);
    if (!value) return std::unexpected(value.error());
    if (*value < 0 || *value > std::numeric_limits<std::uint32_t>::max()) {
        return std::unexpected(out_of_range_error(index, *value));
    }
    return static_cast<std::uint32_t>(*value);
}

std::expected<bool, Error> Statement::flag(int index) const {
    auto value = int64(index);
    if (!value) return std::unexpected(value.error());
    return *value != 0;
}

std::expected<double, Error> Statement::real(int index) const {
    if (auto ok = check_index(index); !ok) return std::unexpected(ok.error());
    const ValueType type = column_type(index);
    if (type != ValueType::real && type != ValueType::integer)
        return std::unexpected(wrong_type_error(index));
    return sqlite3_column_double(stmt_, index);
}

std::expected<std::string, Error> Statement::text(int index) const {
    if (auto ok = check_index(index); !ok) return std::unexpected(ok.error());
    if (column_type(index) != ValueType::text) return std::unexpected(wrong_type_error(index));
    const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
    std::string value(data != nullptr ? data : "",
                      static_cast<std::size_t>(sqlite3_column_bytes(stmt_, index)));
    if (!text::is_valid_utf8(value)) {
        return std::unexpected(Error{ErrorKind::invalid_utf8, SQLITE_ERROR,
                                     fmt::format("Invalid UTF-8 text at index: {}", index), index});
    }
    return value;
}

std::expected<std::string, Error> Statement::blob_string(int index) const {
    if (auto ok = check_index(index); !ok) return std::unexpected(ok.error());
    if (column_type(index) != ValueType::blob) return std::unexpected(wrong_type_error(index));
    const auto* data = static_cast<const char*>(sqlite3_column_blob(stmt_, index));
    const auto size = static_cast<std::size_t>(sqlite3_column_bytes(stmt_, index));
    return data != nullptr ? std::string(data, size) : std::string{};
}

std::expected<Bytes, Error> Statement::bytes(int index) const {
    if (auto ok = check_index(index); !ok) return std::unexpected(ok.error());
    if (column_type(index) != ValueType::blob) return std::unexpected(wrong_type_error(index));
    const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, index));
    const auto size = static_cast<std::size_t>(sqlite3_column_bytes(stmt_, index));
    return data != nullptr ? Bytes(data, data + size) : Bytes{};
}

}  // namespace quorvane::sqlite
