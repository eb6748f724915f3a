#pragma once
// A DAV server's refusal of what one write carried, told apart from a refusal of the account.
// RFC 4791 section 5.3.2.1 and RFC 6352 section 6.3.2.1 let a server refuse a PUT with 403 (or
// 409, 415, 507) and a DAV:error body naming the precondition that failed: invalid calendar or
// address data, a media type it does not store, a resource over its size. Such an answer is about
// that one item; read as "Permission denied" it would stop a whole migration as a sign-in problem.

#include <quorvane/contracts/provider_error.hpp>

#include <cstdint>
#include <optional>
#include <string_view>

namespace quorvane::webdav {

inline constexpr std::string_view carddav_namespace = "urn:ietf:params:xml:ns:carddav";

// The failure of the item when `status` is 403, 409, 415 or 507 and `body` is a DAV:error document
// naming one of the CalDAV or CardDAV preconditions on a resource's content: Invalid "<server> refused
// the item: <precondition>" (`server` names the client's side, such as "CalDAV server"), or
// TooLarge(`size_limit`) for max-resource-size, Conflict for no-uid-conflict and
// unique-scheduling-object-resource (another resource holds the item's UID). nullopt for any other
// answer, which keeps the meaning its status has.
[[nodiscard]] std::optional<contracts::ProviderError> content_refusal(int status, std::string_view body,
                                                                      std::string_view server,
                                                                      std::uint64_t size_limit);

}  // namespace quorvane::webdav
