#include <quorvane/sqlite/statement.hpp>

#include <quorvane/sqlite/connection.hpp>

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>

namespace quorvane::sqlite {
namespace {

Connection memory_database() {
    auto connection = Connection::open(":memory:");
    EXPECT_TRUE(connection.has_value());
    return std::move(*connection);
}

Statement query(Connection& connection, std::string_view sql) {
    auto statement = connection.prepare(sql);
    EXPECT_TRUE(statement.has_value()) << statement.error().message;
    auto row = statement->step();
    EXPECT_TRUE(row.has_value() && *row);
    return std::move(*statement);
}

TEST(Statement, BindsByIndexAndNameAndReadsBack) {
    auto db = memory_database();
    ASSERT_TRUE(db.execute_batch("CREATE TABLE t (i INTEGER, r REAL, s TEXT, b BLOB, n TEXT)"));
    auto insert = db.prepare("INSERT INTO t VALUES (?1, :real, ?3, @blob, $none)");
    ASSERT_TRUE(insert);
    const std::array<std::uint8_t, 3> bytes{0x00, 0xff, 0x10};
    ASSERT_TRUE(insert->bind(1, 42));
    ASSERT_TRUE(insert->bind(":real", 2.5));
    ASSERT_TRUE(insert->bind(3, std::string_view("tekst")));
    ASSERT_TRUE(insert->bind("@blob", Blob{bytes}));
    ASSERT_TRUE(insert->bind("$none", std::optional<std::string>{}));
    ASSERT_TRUE(insert->execute());

    auto row = query(db, "SELECT i, r, s, b, n FROM t");
    EXPECT_EQ(row.int64(0), 42);
    EXPECT_EQ(row.get<double>("r"), 2.5);
    EXPECT_EQ(row.get<std::string>("S"), "tekst");  // column names match without regard to case
    EXPECT_EQ(row.bytes(3), Bytes(bytes.begin(), bytes.end()));
    EXPECT_EQ(row.column_type(4), ValueType::null);
    EXPECT_EQ(row.get<std::optional<std::string>>("n"), std::nullopt);
}

TEST(Statement, EmptyBlobIsAValueNotNull) {
    auto db = memory_database();
    auto select = db.prepare("SELECT typeof(?1), length(?1)");
    ASSERT_TRUE(select);
    ASSERT_TRUE(select->bind(1, Blob{}));
    ASSERT_EQ(select->step(), true);
    EXPECT_EQ(select->text(0), "blob");
    EXPECT_EQ(select->int64(1), 0);
}

TEST(Statement, ResetRunsAgainWithNewBindings) {
    auto db = memory_database();
    auto select = db.prepare("SELECT ?1 * 2");
    ASSERT_TRUE(select);
    for (const std::int64_t value : {1, 5, -7}) {
        SCOPED_TRACE(value);
        select->reset();
        ASSERT_TRUE(select->bind(1, value));
        ASSERT_EQ(select->step(), true);
        EXPECT_EQ(select->int64(0), value * 2);
        EXPECT_EQ(select->step(), false);
    }
}

TEST(Statement, UnknownParameterAndColumnNames) {
    auto db = memory_database();
    auto select = db.prepare("SELECT :a AS x");
    ASSERT_TRUE(select);
    auto bound = select->bind(":b", 1);
    ASSERT_FALSE(bound);
    EXPECT_EQ(bound.error().kind, ErrorKind::invalid_parameter);
    EXPECT_EQ(bound.error().message, "Invalid parameter name: :b");
    ASSERT_EQ(select->step(), true);
    auto missing = select->get<std::int64_t>("y");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "Invalid column name: y");
    auto beyond = select->int64(1);
    ASSERT_FALSE(beyond);
    EXPECT_EQ(beyond.error().kind, ErrorKind::invalid_column_index);
    EXPECT_EQ(beyond.error().message, "Invalid column index: 1");
}

// The value read, or the error's message.
template <class T>
std::string show(const std::expected<T, Error>& value) {
    if (!value) return value.error().message;
    if constexpr (std::is_same_v<T, bool>) {
        return *value ? "true" : "false";
    } else if constexpr (std::is_same_v<T, std::string>) {
        return *value;
    } else if constexpr (std::is_same_v<T, Bytes>) {
        return std::to_string(value->size()) + " bytes";
    } else if constexpr (std::is_same_v<T, std::optional<std::string>>) {
        return value->value_or("absent");
    } else if constexpr (std::is_same_v<T, std::optional<std::int64_t>>) {
        return *value ? std::to_string(**value) : "absent";
    } else {
        return std::to_string(*value);
    }
}

// One value of each storage class, read by every reader: what each accepts and how it refuses.
TEST(Statement, ConversionRules) {
    auto db = memory_database();
    auto row =
        query(db,
              "SELECT 7 AS i, -1 AS neg, 4294967296 AS big, 1.5 AS r, 'x' AS t, x'01' AS b, NULL AS n, "
              "CAST(x'ff' AS TEXT) AS bad, 0 AS zero");
    const struct {
        const char* name;
        std::function<std::string()> read;
        std::string want;
    } cases[] = {
        {"int64 of integer", [&] { return show(row.int64(0)); }, "7"},
        {"int64 of real", [&] { return show(row.int64(3)); },
         "Invalid column type Real at index: 3, name: r"},
        {"int64 of null", [&] { return show(row.int64(6)); },
         "Invalid column type Null at index: 6, name: n"},
        {"uint32 of -1", [&] { return show(row.uint32(1)); }, "Integer -1 out of range at index 1"},
        {"uint32 of 2^32", [&] { return show(row.uint32(2)); }, "Integer 4294967296 out of range at index 2"},
        {"flag of 0", [&] { return show(row.flag(8)); }, "false"},
        {"flag of text", [&] { return show(row.flag(4)); }, "Invalid column type Text at index: 4, name: t"},
        {"real of integer", [&] { return show(row.real(0)); }, "7.000000"},
        {"text of text", [&] { return show(row.text(4)); }, "x"},
        {"text of blob", [&] { return show(row.text(5)); }, "Invalid column type Blob at index: 5, name: b"},
        {"text of invalid UTF-8", [&] { return show(row.text(7)); }, "Invalid UTF-8 text at index: 7"},
        {"bytes of blob", [&] { return show(row.bytes(5)); }, "1 bytes"},
        {"bytes of text", [&] { return show(row.bytes(4)); },
         "Invalid column type Text at index: 4, name: t"},
        {"optional text of null", [&] { return show(row.get<std::optional<std::string>>(6)); }, "absent"},
        {"optional int64 of text", [&] { return show(row.get<std::optional<std::int64_t>>(4)); },
         "Invalid column type Text at index: 4, name: t"},
        {"optional int64 beyond the columns", [&] { return show(row.get<std::optional<std::int64_t>>(9)); },
         "Invalid column index: 9"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.read(), c.want);
    }
}

}  // namespace
}  // namespace quorvane::sqlite
