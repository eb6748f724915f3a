#pragma once
// The one error of every provider operation, and the shared reading of HTTP Retry-After.
// Callers decide from the case alone whether to ask for a new sign-in, wait and retry, or
// fail the item; the display text of each case is what finally reaches the user.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include <fmt/format.h>

#include "quorvane/contracts/case_access.hpp"
#include "quorvane/contracts/identity.hpp"
#include "quorvane/text/instant.hpp"

namespace quorvane::contracts {

enum class AuthKind { SignInRequired, TokenExpired, PermissionDenied };

[[nodiscard]] std::string_view to_text(AuthKind kind);

class ProviderError : public CaseAccess<ProviderError> {
  public:
    struct Auth {
        AuthKind kind = AuthKind::SignInRequired;
        friend bool operator==(const Auth&, const Auth&) = default;
    };
    struct Network {
        std::string detail;
        friend bool operator==(const Network&, const Network&) = default;
    };
    struct Tls {
        std::string detail;
        friend bool operator==(const Tls&, const Tls&) = default;
    };
    struct InsecureConnection {
        std::string target;  // a fixed label such as "incoming mail", never a host the server chose
        friend bool operator==(const InsecureConnection&, const InsecureConnection&) = default;
    };
    // None of these fields is shown to the user; they drive when the caller retries.
    struct Throttled {
        std::optional<std::string> server;         // host of the throttled request, when it had one
        std::optional<std::uint16_t> http_status;  // 429, 503, ... when an HTTP status signalled it
        bool server_delay = false;                 // retry_after came from the server, not a default
        bool upload_quota = false;                 // an upload quota, not a request rate, was hit
        std::chrono::milliseconds retry_after{0};
        friend bool operator==(const Throttled&, const Throttled&) = default;
    };
    struct NotFound {
        friend bool operator==(const NotFound&, const NotFound&) = default;
    };
    struct Conflict {
        friend bool operator==(const Conflict&, const Conflict&) = default;
    };
    struct TooLarge {
        std::uint64_t limit = 0;  // bytes
        friend bool operator==(const TooLarge&, const TooLarge&) = default;
    };
    struct Unsupported {
        std::string feature;  // a fixed label naming the feature
        friend bool operator==(const Unsupported&, const Unsupported&) = default;
    };
    struct Invalid {
        std::string detail;
        friend bool operator==(const Invalid&, const Invalid&) = default;
    };

    // The alternatives' order is the case number.
    using Case = std::variant<Auth, Network, Tls, InsecureConnection, Throttled, NotFound, Conflict, TooLarge,
                              Unsupported, Invalid>;

    template <class C>
    requires std::is_constructible_v<Case, C&&> ProviderError(C&& c)
        : case_(std::forward<C>(c)) {}  // NOLINT: implicit from a case, by design

    [[nodiscard]] static ProviderError auth(AuthKind kind) { return Auth{kind}; }
    [[nodiscard]] static ProviderError network(std::string detail) { return Network{std::move(detail)}; }
    [[nodiscard]] static ProviderError tls(std::string detail) { return Tls{std::move(detail)}; }
    [[nodiscard]] static ProviderError insecure_connection(std::string target) {
        return InsecureConnection{std::move(target)};
    }
    [[nodiscard]] static ProviderError not_found() { return NotFound{}; }
    [[nodiscard]] static ProviderError conflict() { return Conflict{}; }
    [[nodiscard]] static ProviderError too_large(std::uint64_t limit) { return TooLarge{limit}; }
    [[nodiscard]] static ProviderError unsupported(std::string feature) {
        return Unsupported{std::move(feature)};
    }
    [[nodiscard]] static ProviderError invalid(std::string detail) { return Invalid{std::move(detail)}; }

    [[nodiscard]] const Case& value() const { return case_; }
    [[nodiscard]] std::size_t case_number() const { return case_.index(); }

    // The user-facing text of the case, exactly as the table of cases gives it.
    [[nodiscard]] std::string message() const;

    // What a failed write left on the server, when the provider knows it: a message the server
    // stored with other bytes than were sent, for one. A caller that records it can have a retry
    // look at that object instead of writing another. Never part of the text.
    [[nodiscard]] const std::optional<RemoteRef>& left_behind() const { return left_behind_; }
    [[nodiscard]] ProviderError leaving(RemoteRef object) && {
        left_behind_ = std::move(object);
        return std::move(*this);
    }

    friend bool operator==(const ProviderError&, const ProviderError&) = default;

  private:
    Case case_;
    std::optional<RemoteRef> left_behind_;
};

// What a Retry-After value tells: the delay and whether the server gave it.
struct RetryAfter {
    std::chrono::milliseconds delay{0};
    bool server_delay = false;
    friend bool operator==(const RetryAfter&, const RetryAfter&) = default;
};

// Reads an HTTP Retry-After value (RFC 9110 section 10.2.3: delay-seconds or an HTTP date).
// `value` is absent when the header is missing or not visible ASCII; unusable values fall back
// to `fallback` with server_delay false. Server delays are at least 1 second and at most
// 4294967295 seconds; dates are rounded up to whole seconds.
[[nodiscard]] RetryAfter provider_retry_after(std::optional<std::string_view> value, text::Instant now,
                                              std::chrono::milliseconds fallback);

}  // namespace quorvane::contracts

template <>
struct fmt::formatter<quorvane::contracts::ProviderError> : fmt::formatter<std::string_view> {
    auto format(const quorvane::contracts::ProviderError& e, format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(e.message(), ctx);
    }
};
