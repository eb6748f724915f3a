#pragma once
// How far back an account's message bodies are downloaded for offline reading, and whether a body is
// downloaded when its message is opened (MailDownloadPolicy); and the one-time full header
// resynchronisation of an account. The policy is derived on every call: a saved value first, else the
// device mail period while the device policy is on, else the account's own synchronisation window.
// The batches of bodies to download next are in body_batches.hpp.

#include <quorvane/contracts/account.hpp>
#include <quorvane/contracts/identity.hpp>
#include <quorvane/json/record.hpp>
#include <quorvane/store/error.hpp>
#include <quorvane/store/store.hpp>

#include <expected>
#include <string_view>
#include <tuple>

namespace quorvane::store::mail_download {

inline constexpr std::string_view no_download_policy = "This account has no mail download policy";
inline constexpr std::string_view invalid_saved_policy = "Invalid saved download policy";
inline constexpr std::string_view positive_period_required = "Choose a positive download period";

struct MailDownloadPolicy {
    bool download_on_open = true;  // fetch a body on open even outside the window
    contracts::SyncWindow window;
    friend bool operator==(const MailDownloadPolicy&, const MailDownloadPolicy&) = default;
};

// Reads the saved policy of the account (this subsystem never writes it) or derives one. NotFound for
// an unknown account or one being removed; Invalid(no_download_policy) for CalDAV and Local Folders;
// Invalid(invalid_saved_policy) for a saved value that does not read; Invalid(positive_period_required)
// for a window of 0 days.
[[nodiscard]] std::expected<MailDownloadPolicy, StoreError> mail_download_policy(const Store& store,
                                                                                 contracts::LocalId account);

// Arms the account's full header resynchronisation once: the first call writes the marker and clears
// every folder's sync token in one transaction; later calls, and calls for an unknown account, change
// nothing. The caller holds the account's outbound lease and has seen no ready local or transfer work.
[[nodiscard]] std::expected<void, StoreError> prepare_all_headers(const Store& store,
                                                                  contracts::LocalId account);

}  // namespace quorvane::store::mail_download

// The saved form: an object in any member order, or the array [download_on_open, window]; an unknown,
// repeated or missing member makes it unreadable.
template <>
struct quorvane::json::Codec<quorvane::store::mail_download::MailDownloadPolicy>
    : RecordCodec<quorvane::store::mail_download::MailDownloadPolicy> {
    using T = quorvane::store::mail_download::MailDownloadPolicy;
    static constexpr std::string_view name = "MailDownloadPolicy";
    static constexpr auto fields =
        std::tuple{field("download_on_open", &T::download_on_open), field("window", &T::window)};
    static constexpr UnknownFields unknown_fields = UnknownFields::refuse;
};
