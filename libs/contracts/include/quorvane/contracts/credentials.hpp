#pragma once
// The secret an account signs in with, as the front end sends it with account set-up and
// reconnection. It is only ever read from JSON: there is no writer, no formatter and no stream
// operator, so it cannot end up in a log, an error text or a stored record by accident. The
// account manager keeps it in the keychain in records of its own.

#include <cstddef>
#include <expected>
#include <iosfwd>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include "quorvane/contracts/case_access.hpp"
#include "quorvane/contracts/type_description.hpp"
#include "quorvane/json/codec.hpp"
#include "quorvane/json/record.hpp"
#include "quorvane/json/variant.hpp"

namespace quorvane::contracts {

// Text that must not outlive its use: its buffer is overwritten when the value is destroyed,
// assigned over or moved from, so a secret does not linger in freed memory. Read it through
// reveal(), which makes every use easy to find.
class SecretString {
  public:
    SecretString() = default;
    explicit SecretString(std::string_view value);
    explicit SecretString(const char* value) : SecretString(std::string_view(value)) {}
    // Takes the buffer of `value` and wipes whatever stays behind in it.
    explicit SecretString(std::string&& value) noexcept;
    SecretString(const SecretString& other);
    SecretString(SecretString&& other) noexcept;
    SecretString& operator=(const SecretString& other);
    SecretString& operator=(SecretString&& other) noexcept;
    ~SecretString();

    [[nodiscard]] std::string_view reveal() const noexcept { return value_; }
    [[nodiscard]] bool empty() const noexcept { return value_.empty(); }
    [[nodiscard]] std::size_t size() const noexcept { return value_.size(); }

    // Takes the same time whatever the position of the first difference, so a comparison does
    // not tell how much of a guess was right.
    friend bool operator==(const SecretString& a, const SecretString& b) noexcept;

  private:
    void wipe() noexcept;
    std::string value_;
};

class Credentials : public CaseAccess<Credentials> {
  public:
    struct None {
        friend bool operator==(const None&, const None&) = default;
    };
    struct Password {
        SecretString username;
        SecretString password;
        friend bool operator==(const Password&, const Password&) = default;
    };
    struct Bearer {
        SecretString access_token;
        friend bool operator==(const Bearer&, const Bearer&) = default;
    };

    // The alternatives' order is the case order.
    using Case = std::variant<None, Password, Bearer>;

    Credentials() = default;  // None
    template <class C>
    requires std::is_constructible_v<Case, C&&> Credentials(C&& c)
        : case_(std::forward<C>(c)) {}  // NOLINT: implicit from a case, by design

    [[nodiscard]] const Case& value() const { return case_; }

    friend bool operator==(const Credentials&, const Credentials&) = default;

  private:
    Case case_;
};

// GoogleTest would otherwise print a failed comparison as the object's raw bytes, which hold
// the secret; these name the case only.
void PrintTo(const SecretString& secret, std::ostream* out);
void PrintTo(const Credentials& credentials, std::ostream* out);

}  // namespace quorvane::contracts

// Read only; an error never shows the value that failed, only its JSON type.
template <>
struct quorvane::json::Codec<quorvane::contracts::SecretString> {
    static constexpr bool secret = true;
    template <Source Src>
    static std::expected<quorvane::contracts::SecretString, Error> read(Src& src) {
        auto text = src.read_string("a string");
        if (!text) return std::unexpected(text.error());
        // Built from the reader's view, never through a temporary std::string left unwiped.
        return quorvane::contracts::SecretString(*text);
    }
};

template <>
struct quorvane::json::Codec<quorvane::contracts::Credentials::Password>
    : RecordCodec<quorvane::contracts::Credentials::Password> {
    using P = quorvane::contracts::Credentials::Password;
    static constexpr std::string_view name = "Password";
    static constexpr auto fields = std::tuple{field("username", &P::username, {.secret = true}),
                                              field("password", &P::password, {.secret = true})};
    static void write(Writer&, const P&) = delete;
};

template <>
struct quorvane::json::Codec<quorvane::contracts::Credentials::Bearer>
    : RecordCodec<quorvane::contracts::Credentials::Bearer> {
    using B = quorvane::contracts::Credentials::Bearer;
    static constexpr std::string_view name = "Bearer";
    static constexpr auto fields = std::tuple{field("access_token", &B::access_token, {.secret = true})};
    static void write(Writer&, const B&) = delete;
};

template <>
struct quorvane::json::Codec<quorvane::contracts::Credentials::Case>
    : VariantCodec<quorvane::contracts::Credentials::Case> {
    using C = quorvane::contracts::Credentials;
    static constexpr auto cases = std::tuple{unit_case<C::None>("None"), struct_case<C::Password>("Password"),
                                             struct_case<C::Bearer>("Bearer")};
    static void write(Writer&, const C::Case&) = delete;
};

// "None", {"Password": {"username": ..., "password": ...}} (or the array of the two) or
// {"Bearer": {"access_token": ...}}.
template <>
struct quorvane::json::Codec<quorvane::contracts::Credentials> {
    static constexpr bool secret = true;
    template <Source Src>
    static std::expected<quorvane::contracts::Credentials, Error> read(Src& src) {
        auto value = json::read<quorvane::contracts::Credentials::Case>(src);
        if (value) return quorvane::contracts::Credentials(std::move(*value));
        // The usual text names the unknown case, and a secret sent where the case name belongs
        // (a bare password string, say) would be that name.
        if (value.error().kind == ErrorKind::unknown_variant) {
            return std::unexpected(
                src.fail(Error{ErrorKind::unknown_variant,
                               "unknown variant, expected one of `None`, `Password`, `Bearer`"}));
        }
        return std::unexpected(std::move(value.error()));
    }
};

// Described although it has no writer: the front end sends it and never receives it.
template <>
struct quorvane::contracts::Describe<quorvane::contracts::SecretString> {
    static TypeRef ref() { return TypeRef::text(); }
};

template <>
struct quorvane::contracts::Describe<quorvane::contracts::Credentials> {
    static constexpr TypeName name{"Credentials", "quorvane_contracts::support"};
    static TypeDescription describe() {
        return describe_enumeration<Credentials::Case>(
            name, " Credentials are never Debug or Serialize, to prevent accidental logging/persistence.");
    }
};
