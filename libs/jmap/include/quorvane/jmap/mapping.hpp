#pragma once
// Between JMAP mail records and the shared model: keywords and flags, the message envelope, mailbox
// roles and folder paths, and the small readers and checks every mail exchange uses. Pure functions.

#include "quorvane/jmap/wire.hpp"

#include <quorvane/contracts/folder.hpp>
#include <quorvane/contracts/identity.hpp>
#include <quorvane/contracts/message.hpp>
#include <quorvane/contracts/provider_error.hpp>
#include <quorvane/json/value.hpp>

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::jmap {

// A reference handed in by a caller, before any request names it: it must be of `account`
// (else Permission denied) and its id 1 to 255 bytes without control characters.
[[nodiscard]] std::expected<void, contracts::ProviderError> check_reference(contracts::LocalId account,
                                                                            const contracts::RemoteRef& ref);

namespace mapping {

// The seven system keywords, in the order they are written.
inline constexpr std::string_view seen = "$seen";
inline constexpr std::string_view flagged = "$flagged";
inline constexpr std::string_view answered = "$answered";
inline constexpr std::string_view forwarded = "$forwarded";
inline constexpr std::string_view draft = "$draft";
inline constexpr std::string_view deleted = "$qv_deleted";
inline constexpr std::string_view junk = "$junk";
// Not a system keyword (it stays among the custom ones), but it sets the importance.
inline constexpr std::string_view importance_high = "$qv_importance_high";

[[nodiscard]] bool is_system_keyword(std::string_view keyword);

// One custom keyword checked (1 to 255 bytes of RFC 8621's allowed ASCII) and lower-cased.
[[nodiscard]] std::expected<std::string, contracts::ProviderError> keyword(std::string_view text);

// The "keywords" value of an Email: the custom keywords, then each system keyword as the flag says.
[[nodiscard]] std::expected<json::Value, contracts::ProviderError> keywords(
    const contracts::Flags& flags, const std::vector<std::string>& custom);

// A mailbox name before it is sent: not blank, at most 255 bytes, no control character.
[[nodiscard]] std::expected<void, contracts::ProviderError> folder_name(std::string_view text);

[[nodiscard]] std::optional<contracts::FolderRole> role(const std::optional<std::string>& role);

// Each mailbox as a remote folder with its full path, in list order.
[[nodiscard]] std::expected<std::vector<contracts::RemoteFolder>, contracts::ProviderError> folders(
    const std::vector<WireMailbox>& mailboxes, const std::map<std::string, WireMailbox, std::less<>>& by_id,
    contracts::LocalId account);

[[nodiscard]] std::expected<std::string, contracts::ProviderError> text(const json::Value& object,
                                                                        std::string_view key);
[[nodiscard]] std::expected<std::vector<std::string>, contracts::ProviderError> strings(
    const json::Value& object, std::string_view key);
[[nodiscard]] std::expected<std::string, contracts::ProviderError> record_id(const json::Value& record);

// One RFC 6901 reference token: "~" as "~0" first, then "/" as "~1".
[[nodiscard]] std::string pointer(std::string_view text);

// The shared attachment entry of a body part; nothing for a part without a part id.
[[nodiscard]] std::optional<contracts::AttachmentMeta> attachment_meta(const WirePart& part);

}  // namespace mapping
}  // namespace quorvane::jmap
