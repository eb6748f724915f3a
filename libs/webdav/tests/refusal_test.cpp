#include <quorvane/webdav/refusal.hpp>

#include <gtest/gtest.h>

#include <string>

namespace quorvane::webdav {
namespace {

using contracts::AuthKind;
using contracts::ProviderError;

std::string error_body(std::string_view inner) {
    return "<?xml version=\"1.0\"?><D:error xmlns:D=\"DAV:\" xmlns:C=\"urn:ietf:params:xml:ns:caldav\""
           " xmlns:A=\"urn:ietf:params:xml:ns:carddav\">" +
           std::string(inner) + "</D:error>";
}

// A refusal of the content is the item's failure; any other answer keeps its status's meaning,
// so a 403 without such a precondition is still the account's "Permission denied".
TEST(DavContentRefusal, OnlyContentPreconditionsFailTheItem) {
    const struct {
        const char* name;
        int status;
        std::string body;
        std::optional<ProviderError> want;
    } cases[] = {
        {"card_without_uid", 403, error_body("<A:valid-address-data/>"),
         ProviderError::invalid("CardDAV server refused the item: valid-address-data")},
        {"task_with_method", 403, error_body("<C:valid-calendar-data>METHOD</C:valid-calendar-data>"),
         ProviderError::invalid("CardDAV server refused the item: valid-calendar-data")},
        {"object_rules_409", 409, error_body("<C:valid-calendar-object-resource/>"),
         ProviderError::invalid("CardDAV server refused the item: valid-calendar-object-resource")},
        {"media_type_415", 415, error_body("<A:supported-address-data/>"),
         ProviderError::invalid("CardDAV server refused the item: supported-address-data")},
        {"too_large_507", 507, error_body("<C:max-resource-size/>"), ProviderError::too_large(99)},
        {"second_child_counts", 403, error_body("<D:need-privileges/><A:valid-address-data/>"),
         ProviderError::invalid("CardDAV server refused the item: valid-address-data")},
        {"no_body", 403, "", std::nullopt},
        {"plain_text", 403, "Forbidden", std::nullopt},
        {"privileges", 403, error_body("<D:need-privileges/>"), std::nullopt},
        // Another resource holds the UID: the item conflicts, the account is fine.
        {"uid_conflict", 403, error_body("<C:no-uid-conflict/>"), ProviderError::conflict()},
        {"card_uid_conflict", 409, error_body("<A:no-uid-conflict/>"), ProviderError::conflict()},
        {"uid_elsewhere_in_the_calendar_home", 403,
         error_body("<C:unique-scheduling-object-resource><D:href>/dav/calendars/user/a/b/x.ics</D:href>"
                    "</C:unique-scheduling-object-resource>"),
         ProviderError::conflict()},
        {"uid_precondition_in_dav_namespace", 403, error_body("<D:no-uid-conflict/>"), std::nullopt},
        {"dav_namespace_name", 403, error_body("<D:valid-address-data/>"), std::nullopt},
        {"not_an_error_document", 403,
         "<D:multistatus xmlns:D=\"DAV:\" xmlns:A=\"urn:ietf:params:xml:ns:carddav\"><A:valid-address-data/>"
         "</D:multistatus>",
         std::nullopt},
        {"status_400", 400, error_body("<A:valid-address-data/>"), std::nullopt},
        {"status_401", 401, error_body("<A:valid-address-data/>"), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(content_refusal(c.status, c.body, "CardDAV server", 99), c.want);
    }
}

}  // namespace
}  // namespace quorvane::webdav
