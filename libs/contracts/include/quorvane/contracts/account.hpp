#pragma once
// Accounts of every kind: what kind an account is and which provider serves it (AccountKind),
// how it is reached (AccountSettings), how much mail it covers (SyncWindow), its sending
// identities, its OAuth state and its connection status. The secret it signs in with is kept
// apart, in credentials.hpp: nothing here ever holds one.

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "quorvane/contracts/capabilities.hpp"
#include "quorvane/contracts/case_access.hpp"
#include "quorvane/contracts/identity.hpp"
#include "quorvane/contracts/provider_error.hpp"
#include "quorvane/contracts/type_description.hpp"
#include "quorvane/json/enumeration.hpp"
#include "quorvane/json/record.hpp"
#include "quorvane/json/variant.hpp"
#include "quorvane/text/instant.hpp"

namespace quorvane::contracts {

// The case number is also what every provider reports as its kind.
enum class AccountKind : std::uint8_t {
    Vantrel,
    ExchangeEws,
    MicrosoftGraph,
    Imap,
    CalDav,
    Pop3,
    Gmail,
    Local
};

// The two spellings of a kind: the case name (JSON) and the store's `accounts.kind` column.
// They are not interchangeable: JSON readers refuse "ews", the store never holds "ExchangeEws".
struct AccountKindNames {
    AccountKind kind;
    std::string_view name;
    std::string_view store_text;
};

inline constexpr AccountKindNames account_kind_names[] = {
    {AccountKind::Vantrel, "Vantrel", "vantrel"},
    {AccountKind::ExchangeEws, "ExchangeEws", "ews"},
    {AccountKind::MicrosoftGraph, "MicrosoftGraph", "graph"},
    {AccountKind::Imap, "Imap", "imap"},
    {AccountKind::CalDav, "CalDav", "caldav"},
    {AccountKind::Pop3, "Pop3", "pop3"},
    {AccountKind::Gmail, "Gmail", "gmail"},
    {AccountKind::Local, "Local", "local"},
};

[[nodiscard]] std::string_view to_store_text(AccountKind kind);
[[nodiscard]] std::optional<AccountKind> account_kind_from_store_text(std::string_view text);

// How far back an account's mail reaches: the last `count` days, or all of it.
class SyncWindow {
  public:
    struct Days {
        std::uint16_t count = 0;
        friend bool operator==(const Days&, const Days&) = default;
    };
    struct All {
        friend bool operator==(const All&, const All&) = default;
    };
    using Case = std::variant<Days, All>;  // the alternatives' order is the case order

    template <class C>
    requires std::is_constructible_v<Case, C&&> SyncWindow(C&& c)
        : case_(std::forward<C>(c)) {}  // NOLINT: implicit from a case, by design

    [[nodiscard]] const Case& value() const { return case_; }
    // The day count of a Days window; nullopt for All.
    [[nodiscard]] std::optional<std::uint16_t> days() const;
    [[nodiscard]] bool is_all() const { return std::holds_alternative<All>(case_); }

    friend bool operator==(const SyncWindow&, const SyncWindow&) = default;

  private:
    Case case_;
};

// The oldest instant of mail a window covers at `now`: nullopt for All. Readers accept Days 0,
// which covers nothing; computing a cutoff from it fails with Invalid "Mail period must be
// positive". A cutoff before the year 0000 is clamped to it.
[[nodiscard]] std::expected<std::optional<text::Instant>, ProviderError> mail_cutoff(const SyncWindow& window,
                                                                                     text::Instant now);

class AccountStatus : public CaseAccess<AccountStatus> {
  public:
    struct Connected {
        friend bool operator==(const Connected&, const Connected&) = default;
    };
    struct Offline {
        friend bool operator==(const Offline&, const Offline&) = default;
    };
    struct AuthRequired {
        friend bool operator==(const AuthRequired&, const AuthRequired&) = default;
    };
    struct Error {
        std::string detail;
        friend bool operator==(const Error&, const Error&) = default;
    };
    using Case = std::variant<Connected, Offline, AuthRequired, Error>;

    template <class C>
    requires std::is_constructible_v<Case, C&&> AccountStatus(C&& c)
        : case_(std::forward<C>(c)) {}  // NOLINT: implicit from a case, by design

    [[nodiscard]] const Case& value() const { return case_; }

    friend bool operator==(const AccountStatus&, const AccountStatus&) = default;

  private:
    Case case_;
};

// A sending identity of an account.
struct Identity {
    std::string name;  // display name of the sender
    std::string email;
    std::optional<std::string> signature_html;
    std::optional<std::string> signature_text;
    std::optional<std::string> reply_to;
    bool is_default = false;  // the account's default identity
    friend bool operator==(const Identity&, const Identity&) = default;
};

// Present for accounts signed in through OAuth. The tokens themselves live in the keychain.
struct OAuthState {
    std::string provider;  // which OAuth provider issued the grant
    std::vector<std::string> scopes;
    std::optional<text::Instant> expires_at;  // expiry of the current access token
    friend bool operator==(const OAuthState&, const OAuthState&) = default;
};

struct Account {
    LocalId id;
    AccountKind kind;
    std::string display_name;
    std::string email;
    std::string colour;      // a hexadecimal colour text such as "#2f6db5"
    std::int32_t order = 0;  // position in account lists
    SyncWindow sync_window;
    CapabilitySet capabilities;
    std::vector<Identity> identities;
    std::optional<std::string> credential_ref;  // opaque reference to the stored credential
    std::optional<OAuthState> oauth;
    AccountStatus status;
    friend bool operator==(const Account&, const Account&) = default;
};

// The keys of AccountSettings::endpoints. The account manager validates them; each provider
// reads its own.
namespace endpoint {
inline constexpr std::string_view imap_host = "imap_host";
inline constexpr std::string_view pop3_host = "pop3_host";
inline constexpr std::string_view smtp_host = "smtp_host";
// The URL scheme names the protocol and its security mode: "imaps", "imap+starttls", "pop3s",
// "pop3+starttls", "smtps", "smtp+starttls".
inline constexpr std::string_view imap_url = "imap_url";
inline constexpr std::string_view pop3_url = "pop3_url";
inline constexpr std::string_view smtp_url = "smtp_url";
inline constexpr std::string_view ews_host = "ews_host";  // bare host name
inline constexpr std::string_view ews_url = "ews_url";    // full Exchange Web Services URL
inline constexpr std::string_view caldav_url = "caldav_url";
inline constexpr std::string_view jmap_session_url = "jmap_session_url";
// Only the text "true" permits unencrypted connections.
inline constexpr std::string_view allow_unencrypted = "allow_unencrypted";

// Every key above, for the account manager's check of the keys it is given.
inline constexpr std::string_view known_keys[] = {imap_host,  pop3_host,        smtp_host,        ews_host,
                                                  ews_url,    imap_url,         pop3_url,         smtp_url,
                                                  caldav_url, jmap_session_url, allow_unencrypted};
}  // namespace endpoint

// What is needed to build and reach an account's provider. It never holds a secret.
struct AccountSettings {
    AccountKind kind;
    std::string email;
    std::string display_name;
    std::string colour;
    SyncWindow sync_window;
    std::map<std::string, std::string> endpoints;  // kept in key order, and written so
    friend bool operator==(const AccountSettings&, const AccountSettings&) = default;
};

// Whether the settings permit unencrypted connections: only the exact text "true" does, so a
// typo or a missing key keeps the safe default.
[[nodiscard]] bool allows_unencrypted(const AccountSettings& settings);

}  // namespace quorvane::contracts

// ---------------------------------------------------------------------------------------------
// JSON

template <>
struct quorvane::json::Codec<quorvane::contracts::AccountKind> : EnumCodec<quorvane::contracts::AccountKind> {
    static constexpr auto cases = [] {
        using quorvane::contracts::account_kind_names;
        std::array<EnumCase<quorvane::contracts::AccountKind>, std::size(account_kind_names)> out{};
        for (std::size_t i = 0; i < out.size(); ++i)
            out[i] = {account_kind_names[i].kind, account_kind_names[i].name};
        return out;
    }();
};

template <>
struct quorvane::json::Codec<quorvane::contracts::SyncWindow::Case>
    : VariantCodec<quorvane::contracts::SyncWindow::Case> {
    using W = quorvane::contracts::SyncWindow;
    static constexpr auto cases = std::tuple{newtype_case("Days", &W::Days::count), unit_case<W::All>("All")};
};

template <>
struct quorvane::json::Codec<quorvane::contracts::AccountStatus::Case>
    : VariantCodec<quorvane::contracts::AccountStatus::Case> {
    using S = quorvane::contracts::AccountStatus;
    static constexpr auto cases =
        std::tuple{unit_case<S::Connected>("Connected"), unit_case<S::Offline>("Offline"),
                   unit_case<S::AuthRequired>("AuthRequired"), newtype_case("Error", &S::Error::detail)};
};

namespace quorvane::contracts::detail {
// A class that holds its cases in a std::variant `Case` reads and writes as that variant.
template <class T>
struct CaseClassCodec {
    static void write(json::Writer& w, const T& value) { json::write(w, value.value()); }
    template <json::Source Src>
    static std::expected<T, json::Error> read(Src& src) {
        auto value = json::read<typename T::Case>(src);
        if (!value) return std::unexpected(std::move(value.error()));
        return T(std::move(*value));
    }
};
}  // namespace quorvane::contracts::detail

template <>
struct quorvane::json::Codec<quorvane::contracts::SyncWindow>
    : quorvane::contracts::detail::CaseClassCodec<quorvane::contracts::SyncWindow> {};

template <>
struct quorvane::json::Codec<quorvane::contracts::AccountStatus>
    : quorvane::contracts::detail::CaseClassCodec<quorvane::contracts::AccountStatus> {};

template <>
struct quorvane::json::Codec<quorvane::contracts::Identity> : RecordCodec<quorvane::contracts::Identity> {
    using I = quorvane::contracts::Identity;
    static constexpr std::string_view name = "Identity";
    static constexpr auto fields = std::tuple{field("name", &I::name),
                                              field("email", &I::email),
                                              field("signature_html", &I::signature_html),
                                              field("signature_text", &I::signature_text),
                                              field("reply_to", &I::reply_to),
                                              field("is_default", &I::is_default)};
};

template <>
struct quorvane::json::Codec<quorvane::contracts::OAuthState> : RecordCodec<quorvane::contracts::OAuthState> {
    using O = quorvane::contracts::OAuthState;
    static constexpr std::string_view name = "OAuthState";
    static constexpr auto fields = std::tuple{field("provider", &O::provider), field("scopes", &O::scopes),
                                              field("expires_at", &O::expires_at)};
};

template <>
struct quorvane::json::Codec<quorvane::contracts::Account> : RecordCodec<quorvane::contracts::Account> {
    using A = quorvane::contracts::Account;
    static constexpr std::string_view name = "Account";
    static constexpr auto fields = std::tuple{field("id", &A::id),
                                              field("kind", &A::kind),
                                              field("display_name", &A::display_name),
                                              field("email", &A::email),
                                              field("colour", &A::colour),
                                              field("order", &A::order),
                                              field("sync_window", &A::sync_window),
                                              field("capabilities", &A::capabilities),
                                              field("identities", &A::identities),
                                              field("credential_ref", &A::credential_ref),
                                              field("oauth", &A::oauth),
                                              field("status", &A::status)};
};

template <>
struct quorvane::json::Codec<quorvane::contracts::AccountSettings>
    : RecordCodec<quorvane::contracts::AccountSettings> {
    using S = quorvane::contracts::AccountSettings;
    static constexpr std::string_view name = "AccountSettings";
    static constexpr auto fields = std::tuple{field("kind", &S::kind),
                                              field("email", &S::email),
                                              field("display_name", &S::display_name),
                                              field("colour", &S::colour),
                                              field("sync_window", &S::sync_window),
                                              field("endpoints", &S::endpoints)};
};

// ---------------------------------------------------------------------------------------------
// Front-end type descriptions

template <>
struct quorvane::contracts::Describe<quorvane::contracts::AccountKind> {
    static constexpr TypeName name{"AccountKind", "quorvane_contracts::model"};
    static TypeDescription describe() { return describe_enumeration<AccountKind>(name); }
};

template <>
struct quorvane::contracts::Describe<quorvane::contracts::SyncWindow> {
    static constexpr TypeName name{"SyncWindow", "quorvane_contracts::model"};
    static TypeDescription describe() { return describe_enumeration<SyncWindow::Case>(name); }
};

template <>
struct quorvane::contracts::Describe<quorvane::contracts::AccountStatus> {
    static constexpr TypeName name{"AccountStatus", "quorvane_contracts::model"};
    static TypeDescription describe() { return describe_enumeration<AccountStatus::Case>(name); }
};

template <>
struct quorvane::contracts::Describe<quorvane::contracts::Identity> {
    static constexpr TypeName name{"Identity", "quorvane_contracts::model"};
    static TypeDescription describe() { return describe_record<Identity>(name); }
};

template <>
struct quorvane::contracts::Describe<quorvane::contracts::OAuthState> {
    static constexpr TypeName name{"OAuthState", "quorvane_contracts::model"};
    static TypeDescription describe() { return describe_record<OAuthState>(name); }
};

template <>
struct quorvane::contracts::Describe<quorvane::contracts::Account> {
    static constexpr TypeName name{"Account", "quorvane_contracts::model"};
    static TypeDescription describe() { return describe_record<Account>(name); }
};

template <>
struct quorvane::contracts::Describe<quorvane::contracts::AccountSettings> {
    static constexpr TypeName name{"AccountSettings", "quorvane_contracts::support"};
    static TypeDescription describe() { return describe_record<AccountSettings>(name); }
};
