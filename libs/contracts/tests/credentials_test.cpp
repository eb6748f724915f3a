/*
 * Checks that credentials can be read from JSON but do not leak back out as text, and that the
 * memory behind a secret is wiped. Compile-time assertions rule out writers, formatters and
 * streaming; the JSON tests then turn each read into a comparable string through one helper that
 * reveals the values on purpose. Error and print tests look for the opposite, that sent values
 * stay hidden. The last tests keep raw pointers into a secret's buffer and inspect the bytes after
 * a move, an assignment or a destruction, so each must make sure that the storage is still alive
 * when it looks.
 */
#include "quorvane/contracts/credentials.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <memory>
#include <new>
#include <ostream>
#include <sstream>

#include <fmt/format.h>

#include "quorvane/json/json.hpp"

namespace quorvane::contracts::credentials_test {
namespace {

// Nothing turns credentials into text: no JSON writer, no formatter, no stream operator.
template <class T>
concept JsonWritable = requires(json::Writer& w, const T& v) {
    // Satisfied as soon as this call compiles for T, so adding a write function to the codec of a
    // secret type breaks the build at the assertions below.
    json::Codec<T>::write(w, v);
};
template <class T>
concept Streamable = requires(std::ostream& out, const T& v) {
    out << v;
};

// The outer type, its cases and the string type are asserted separately, because a writer for one
// of them would not show up in a check of another.
static_assert(!JsonWritable<Credentials> && !JsonWritable<Credentials::Case>);
static_assert(!JsonWritable<Credentials::Password> && !JsonWritable<Credentials::Bearer>);
static_assert(!JsonWritable<SecretString>);
static_assert(!fmt::is_formattable<Credentials>::value && !fmt::is_formattable<SecretString>::value);
static_assert(!Streamable<Credentials> && !Streamable<SecretString>);
// Without an implicit conversion, code that wants the text has to call reveal(), which keeps every
// such place easy to search for.
static_assert(!std::is_convertible_v<SecretString, std::string_view>);
static_assert(json::is_secret_v<Credentials> && json::is_secret_v<SecretString>);

// What a read gave: the case with its revealed values, or "error: <message>".
std::string outcome(const std::expected<Credentials, json::Error>& r) {
    if (!r) return "error: " + r.error().message;
    if (r->is<Credentials::None>()) return "None";
    if (const auto* p = r->get_if<Credentials::Password>())
        return "Password " + std::string(p->username.reveal()) + " / " + std::string(p->password.reveal());
    // The pointer is used without a check because None and Password have already returned, leaving
    // Bearer. A further case would need its own branch above this line.
    return "Bearer " + std::string(r->get_if<Credentials::Bearer>()->access_token.reveal());
}

constexpr std::string_view secret = "hunter2-\xc3\xa9";

// A case may be written as a bare string when it has no payload, or as an object with a single
// key; payload records may be objects or arrays in field order. Columns point at where reading
// stopped: in password_missing the closing brace of the inner record is character 30, which is the
// first moment the missing field is certain. In two_cases the error is reported at column 12, the
// end of the first null.
TEST(Credentials, Json) {
    const struct {
        const char* name;
        std::string input;
        std::string want;
    } rows[] = {
        {"none", R"("None")", "None"},
        {"none_as_object", R"({"None":null})", "None"},
        {"password_object", R"({"Password":{"username":"ann","password":"hunter2-\u00e9"}})",
         "Password ann / " + std::string(secret)},
        {"password_array", R"({"Password":["ann","p"]})", "Password ann / p"},
        {"password_unknown_key_ignored", R"({"Password":{"password":"p","x":1,"username":"u"}})",
         "Password u / p"},
        {"bearer", R"({"Bearer":{"access_token":"tok.en"}})", "Bearer tok.en"},
        {"bearer_array", R"({"Bearer":["t"]})", "Bearer t"},
        {"empty_texts_read", R"({"Password":{"username":"","password":""}})", "Password  / "},
        {"password_missing", R"({"Password":{"username":"ann"}})",
         "error: missing field `password` at line 1 column 30"},
        {"bare_password_case", R"("Password")",
         "error: invalid type: unit variant, expected struct variant at line 1 column 10"},
        {"bearer_as_plain_string", R"({"Bearer":"tok"})",
         "error: invalid type: string, expected struct Bearer at line 1 column 15"},
        {"none_with_payload", R"({"None":"x"})",
         "error: invalid type: string, expected unit at line 1 column 11"},
        {"two_cases", R"({"None":null,"Bearer":null})", "error: expected value at line 1 column 12"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(outcome(json::from_text<Credentials>(row.input)), row.want);
    }
}

// Whatever is wrong, the error names the failure and the JSON type, never the text that was sent.
TEST(Credentials, ErrorsNeverShowTheSentValues) {
    const struct {
        const char* name;
        std::string input;
        std::string want;
    } rows[] = {
        {"secret_where_the_case_belongs", R"("hunter2-\u00e9")",
         "error: unknown variant, expected one of `None`, `Password`, `Bearer` at line 1 column 16"},
        {"secret_as_case_key", R"({"hunter2-\u00e9":{}})",
         "error: unknown variant, expected one of `None`, `Password`, `Bearer` at line 1 column 17"},
        {"password_as_number", R"({"Password":{"username":"u","password":12345678}})",
         "error: invalid type: integer, expected a string at line 1 column 47"},
        {"username_as_bool", R"({"Password":{"username":true,"password":"p"}})",
         "error: invalid type: boolean, expected a string at line 1 column 28"},
        {"token_as_float", R"({"Bearer":{"access_token":1.25}})",
         "error: invalid type: floating point, expected a string at line 1 column 30"},
        {"token_as_array", R"({"Bearer":{"access_token":["hunter2"]}})",
         "error: invalid type: sequence, expected a string at line 1 column 26"},
        {"password_record_as_string", R"({"Password":"hunter2"})",
         "error: invalid type: string, expected struct Password at line 1 column 21"},
        {"lower_case_case_name", R"({"password":{"username":"u","password":"hunter2"}})",
         "error: unknown variant, expected one of `None`, `Password`, `Bearer` at line 1 column 11"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string got = outcome(json::from_text<Credentials>(row.input));
        EXPECT_EQ(got, row.want);
        // These two searches do not depend on the expected text, so a row whose want was edited to
        // include a sent value would still fail.
        EXPECT_EQ(got.find("hunter2"), std::string::npos);
        EXPECT_EQ(got.find("12345678"), std::string::npos);
    }
    // Read from a parsed value the same holds.
    const auto value = json::from_text<json::Value>(R"({"Bearer":{"access_token":12345678}})");
    ASSERT_TRUE(value);
    // A parsed value has no source position, so the message ends after the type. It is checked
    // separately because the value is already decoded when the reader sees it and could easily be
    // quoted.
    const auto read = json::from_value<Credentials>(*value);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message, "invalid type: integer, expected a string");
    const auto bare = json::from_value<Credentials>(json::Value("hunter2"));
    ASSERT_FALSE(bare);
    EXPECT_EQ(bare.error().message, "unknown variant, expected one of `None`, `Password`, `Bearer`");
}

// A failing GoogleTest comparison prints both operands, and a type without a printer is dumped as
// raw bytes, which could put a short secret into the test log. The fixed words replace that. For a
// SecretString the output still tells empty from filled.
TEST(Credentials, PrintsOnlyTheCase) {
    const Credentials password = Credentials::Password{SecretString("ann"), SecretString("hunter2")};
    const Credentials bearer = Credentials::Bearer{SecretString("hunter2")};
    EXPECT_EQ(::testing::PrintToString(password), "Credentials::Password(redacted)");
    EXPECT_EQ(::testing::PrintToString(bearer), "Credentials::Bearer(redacted)");
    EXPECT_EQ(::testing::PrintToString(Credentials()), "Credentials::None");
    EXPECT_EQ(::testing::PrintToString(SecretString("hunter2")), "SecretString(redacted)");
    EXPECT_EQ(::testing::PrintToString(SecretString()), "SecretString(empty)");
}

TEST(SecretString, ValueSemantics) {
    const SecretString a("same text");
    SecretString b(std::string("same text"));
    EXPECT_EQ(a, b);
    // The first of these differs only in the last letter at equal length, the second is a proper
    // prefix, so neither a length check nor a comparison of the shared part would be enough alone.
    EXPECT_NE(a, SecretString("same texT"));
    EXPECT_NE(a, SecretString("same tex"));
    EXPECT_NE(a, SecretString());
    SecretString c = a;  // copies stay usable
    EXPECT_EQ(c.reveal(), "same text");
    c = SecretString("other");
    EXPECT_EQ(c.reveal(), "other");
    SecretString d = std::move(c);
    EXPECT_EQ(d.reveal(), "other");
    EXPECT_TRUE(c.empty());  // NOLINT: moved-from is defined to be empty
    d = d;                   // self-assignment keeps the value
    EXPECT_EQ(d.reveal(), "other");
    EXPECT_EQ(Credentials(Credentials::Password{a, b}), Credentials(Credentials::Password{b, a}));
    EXPECT_NE(Credentials(Credentials::Bearer{a}), Credentials());
}

// Reads n bytes at a raw address, so the caller has to guarantee that the storage still exists,
// even if the object that used it has been moved from or destroyed.
bool all_zero(const char* bytes, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        if (bytes[i] != '\0') return false;
    }
    return true;
}

// A short text lives inside the object itself, where these checks can still look after a move.
TEST(SecretString, MovedFromBuffersAreWiped) {
    constexpr std::string_view text = "pw12345";  // short enough for the in-object buffer
    {
        std::string source(text);
        // The address must be taken before the move. A small string is moved by copying its
        // characters, and the source may keep most of them in its own buffer, so SecretString has
        // to clear the string it takes from. The string is still in scope at the check, which
        // keeps the pointer readable.
        const char* bytes = source.data();
        const SecretString taken(std::move(source));
        EXPECT_EQ(taken.reveal(), text);
        EXPECT_TRUE(all_zero(bytes, text.size()));
    }
    {
        SecretString from("pw12345");
        const char* bytes = from.reveal().data();
        const SecretString to(std::move(from));
        EXPECT_EQ(to.reveal(), text);
        EXPECT_TRUE(all_zero(bytes, text.size()));
    }
    {
        SecretString from("pw12345");
        const char* bytes = from.reveal().data();
        // The target already holds a value, so this goes through move assignment, a separate path
        // from the constructor tested above.
        SecretString to("x");
        to = std::move(from);
        EXPECT_EQ(to.reveal(), text);
        EXPECT_TRUE(all_zero(bytes, text.size()));
    }
}

TEST(SecretString, AssignmentWipesTheTailOfTheOldValue) {
    SecretString value("a rather long secret that lives on the heap");
    const char* bytes = value.reveal().data();
    // Address and size both belong to the old value and have to be read before the assignment
    // replaces them.
    const std::size_t old_size = value.size();
    const SecretString shorter("x");
    value = shorter;  // fits the same buffer
    // If the assignment had switched to another buffer, bytes could point at freed memory, so the
    // test must stop here before reading it. With the buffer kept, the old 43 characters become
    // one "x" followed by 42 bytes that must be zero.
    ASSERT_EQ(value.reveal().data(), bytes);
    EXPECT_EQ(value.reveal(), "x");
    EXPECT_TRUE(all_zero(bytes + 1, old_size - 1));
}

TEST(SecretString, DestructionWipesTheInObjectBuffer) {
    // The object is built in a local array so that its bytes can still be read once it is
    // destroyed. The alignment is required for placement new.
    alignas(SecretString) std::byte storage[sizeof(SecretString)];
    auto* value = new (storage) SecretString("pw12345");
    const char* bytes = value->reveal().data();
    // Both bounds prove that the text sits inside storage. On the heap it would be released by the
    // destructor, and the check at the end would read freed memory.
    ASSERT_GE(bytes, reinterpret_cast<const char*>(storage));
    ASSERT_LT(bytes, reinterpret_cast<const char*>(storage) + sizeof(storage));
    // Runs the destructor without releasing the storage, so the 7 characters of the password can
    // be inspected.
    std::destroy_at(value);
    EXPECT_TRUE(all_zero(bytes, 7));
}

}  // namespace
}  // namespace quorvane::contracts::credentials_test
