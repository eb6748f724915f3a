#pragma once
// The test every Microsoft token reply passes before its token is used: the permissions Microsoft
// granted must be the ones the access mode needs. The read-only mode also refuses a grant that
// could change mail, so a migration can never hold a token able to alter the source mailbox.
// The rest of the token reply is read by the sign-in.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "quorvane/core/core_error.hpp"
#include "quorvane/core/microsoft_config.hpp"

namespace quorvane::core::microsoft {

// Microsoft Graph's resource prefix, which a granted scope may carry before the permission name.
inline constexpr std::string_view graph_resource_prefix = "https://graph.microsoft.com/";

// The permission names of a reply's `scope` text: the words between runs of Unicode White_Space
// (empty words dropped), each without the Graph resource prefix. A text that is not UTF-8 is cut
// only at its well-formed white space.
[[nodiscard]] std::vector<std::string> permission_names(std::string_view scope);

// Read-write: Mail.ReadWrite, Mail.Send, Calendars.ReadWrite and User.Read are all granted.
// Read-only: Mail.Read and User.Read are granted, and no other permission begins with "Mail.".
// Names compare exactly (case-sensitive); other permissions are ignored.
[[nodiscard]] bool grants_access(std::string_view scope, AccessMode mode);

// grants_access, or {"PermissionDenied", "Microsoft did not grant the requested permissions", not
// retryable}.
[[nodiscard]] std::expected<void, CoreError> check_access(std::string_view scope, AccessMode mode);

}  // namespace quorvane::core::microsoft
