#pragma once
// The check every provider makes before it acts on a reference it was handed: each reference must
// name an object of the provider's own account.
//
// Server ids are only unique within one server account, and two accounts may live on the same
// server, so a reference of another account (a stale row, a job mixed up between accounts) could
// name a real but foreign message or folder. Acting on it would read or change the wrong mailbox.
// Such a reference is therefore refused with Auth(PermissionDenied), and the check runs before the
// operation performs any input or output.
//
//     if (auto own = check_account(account_, folder, messages); !own)
//         co_return std::unexpected(own.error());

#include <concepts>
#include <expected>
#include <optional>
#include <span>

#include "quorvane/contracts/identity.hpp"
#include "quorvane/contracts/provider_error.hpp"

namespace quorvane::contracts {

namespace detail {

inline bool belongs(LocalId account, const RemoteRef& ref) {
    return ref.account_id == account;
}
// An absent optional reference (no parent folder, no draft to replace) names nothing foreign.
inline bool belongs(LocalId account, const std::optional<RemoteRef>& ref) {
    return !ref || ref->account_id == account;
}
inline bool belongs(LocalId account, std::span<const RemoteRef> refs) {
    for (const auto& ref : refs) {
        if (ref.account_id != account) return false;
    }
    return true;
}

}  // namespace detail

// A reference, an optional reference, or a contiguous list of references (std::vector, std::span).
template <class T>
concept AccountScoped = requires(LocalId account, const T& refs) {
    { detail::belongs(account, refs) } -> std::same_as<bool>;
};

// Succeeds when every reference given belongs to `account`; otherwise fails with
// Auth(PermissionDenied). Usually `account` is the provider's own account; a default operation that
// has no account of its own passes the account of the message it works on.
template <AccountScoped First, AccountScoped... Rest>
[[nodiscard]] std::expected<void, ProviderError> check_account(LocalId account, const First& first,
                                                               const Rest&... rest) {
    if (detail::belongs(account, first) && (detail::belongs(account, rest) && ...)) return {};
    return std::unexpected(ProviderError::auth(AuthKind::PermissionDenied));
}

}  // namespace quorvane::contracts
