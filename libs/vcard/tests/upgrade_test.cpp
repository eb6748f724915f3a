#include "quorvane/vcard/upgrade.hpp"

#include <gtest/gtest.h>

namespace quorvane::vcard {
namespace {

TEST(UpgradeLine, RewritesThreeZeroLines) {
    const struct {
        const char* name;
        std::string_view line;
        std::string_view want;
    } cases[] = {
        {"photo_jpeg", "PHOTO;ENCODING=b;TYPE=JPEG:AAAA", "PHOTO:data:image/jpeg;base64,AAAA"},
        {"photo_png", "PHOTO;ENCODING=b;TYPE=PNG:iVBOR", "PHOTO:data:image/png;base64,iVBOR"},
        {"photo_without_type", "PHOTO;ENCODING=BASE64:AAAA", "PHOTO:data:image/jpeg;base64,AAAA"},
        {"photo_empty_type", "PHOTO;ENCODING=b;TYPE=:AAAA", "PHOTO:data:image/;base64,AAAA"},
        {"photo_lower_case_type_ignored", "PHOTO;ENCODING=b;type=PNG:AAAA",
         "PHOTO:data:image/jpeg;base64,AAAA"},
        {"photo_group_and_params_dropped", "item2.photo;encoding=b;X-A=1;TYPE=GIF:R0lG",
         "PHOTO:data:image/gif;base64,R0lG"},
        {"logo", "LOGO;TYPE=PNG;ENCODING=b:iVBOR", "LOGO:data:image/png;base64,iVBOR"},
        {"sound", "SOUND;ENCODING=b;TYPE=OGG:T2dn", "SOUND:data:audio/ogg;base64,T2dn"},
        // Apple's address book: a bare BASE64, the value folded with two spaces.
        {"photo_bare_base64", "PHOTO;BASE64: /9j/ AqAC\tBA==", "PHOTO:data:image/jpeg;base64,/9j/AqACBA=="},
        {"photo_bare_base64_lower_case", "PHOTO;TYPE=PNG;base64:iVBOR", "PHOTO:data:image/png;base64,iVBOR"},
        {"photo_encoded_folded_with_spaces", "PHOTO;ENCODING=b;TYPE=JPEG: AA AA",
         "PHOTO:data:image/jpeg;base64,AAAA"},
        {"bare_base64_other_property_kept", "X-A;BASE64:AA AA", "X-A;BASE64:AA AA"},
        {"tel_gets_value_text", "TEL;TYPE=CELL:+1 555 01", "TEL;TYPE=CELL;VALUE=text:+1 555 01"},
        {"tel_plain", "tel:+1 555 01", "tel;VALUE=text:+1 555 01"},
        {"tel_with_value_kept", "TEL;VALUE=uri:tel:+1-555-01", "TEL;VALUE=uri:tel:+1-555-01"},
        {"photo_uri_kept", "PHOTO;VALUE=uri:https://example.org/a.jpg",
         "PHOTO;VALUE=uri:https://example.org/a.jpg"},
        {"other_kept", "item1.X-ABLabel:Office", "item1.X-ABLabel:Office"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto upgraded = upgrade_line(c.line);
        ASSERT_TRUE(upgraded.has_value()) << upgraded.error().message();
        EXPECT_EQ(*upgraded, c.want);
    }
}

TEST(UpgradeLine, RefusesOtherEncodings) {
    const struct {
        const char* name;
        std::string_view line;
        std::string_view error;
    } cases[] = {
        {"quoted_printable", "NOTE;ENCODING=QUOTED-PRINTABLE:caf=C3=A9", "Unsupported vCard encoding"},
        {"base64_note", "NOTE;ENCODING=b:AAAA", "Unsupported vCard encoding"},
        {"base64_key", "KEY;ENCODING=b:AAAA", "Unsupported vCard encoding"},
        {"no_separator", "NOTE", "vCard property has no value separator"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto upgraded = upgrade_line(c.line);
        ASSERT_FALSE(upgraded.has_value());
        EXPECT_EQ(upgraded.error(), contracts::ProviderError::invalid(std::string(c.error)));
    }
}

}  // namespace
}  // namespace quorvane::vcard
