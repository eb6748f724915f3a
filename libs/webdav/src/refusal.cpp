#include <quorvane/webdav/refusal.hpp>

#include <quorvane/webdav/xml_body.hpp>

#include <array>
#include <string>

namespace quorvane::webdav {

namespace {

// The preconditions on a written resource's content (RFC 4791 section 5.3.2.1, RFC 6352 section
// 6.3.2.1). Preconditions about the request itself (calendar-collection-location-ok) are left out:
// they say nothing about whether the content can be stored.
constexpr std::array<std::string_view, 8> content_preconditions = {
    "valid-calendar-data",
    "valid-address-data",
    "supported-calendar-data",
    "supported-address-data",
    "valid-calendar-object-resource",
    "supported-calendar-component",
    "supported-address-data-conversion",
    "max-resource-size",
};

// The preconditions that another resource already holds the item's UID: in the same collection
// (RFC 4791 section 5.3.2.1, RFC 6352 section 6.3.2.1) or, for a scheduling server, anywhere in the
// calendar home (RFC 6638 section 3.2.4.1). The item conflicts with what is stored; the account is
// fine.
constexpr std::array<std::string_view, 2> uid_preconditions = {"no-uid-conflict",
                                                               "unique-scheduling-object-resource"};

bool refuses_content(int status) {
    return status == 403 || status == 409 || status == 415 || status == 507;
}

}  // namespace

std::optional<contracts::ProviderError> content_refusal(int status, std::string_view body,
                                                        std::string_view server, std::uint64_t size_limit) {
    if (!refuses_content(status)) return std::nullopt;
    auto root = read_dav_xml(body);
    if (!root || !root->is(dav_namespace, "error")) return std::nullopt;
    for (const xml::Element& child : root->children) {
        if (child.name.namespace_uri != caldav_namespace && child.name.namespace_uri != carddav_namespace)
            continue;
        for (std::string_view precondition : uid_preconditions)
            if (child.name.local == precondition) return contracts::ProviderError::conflict();
        for (std::string_view precondition : content_preconditions) {
            if (child.name.local != precondition) continue;
            if (precondition == "max-resource-size") return contracts::ProviderError::too_large(size_limit);
            return contracts::ProviderError::invalid(std::string(server) +
                                                     " refused the item: " + std::string(precondition));
        }
    }
    return std::nullopt;
}

}  // namespace quorvane::webdav
