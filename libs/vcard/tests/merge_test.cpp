#include "quorvane/vcard/card.hpp"

#include <gtest/gtest.h>

namespace quorvane::vcard::merge_test {
namespace {

using contracts::ProviderError;

VCard parsed(std::string_view body) {
    auto card = parse("BEGIN:VCARD\r\nVERSION:4.0\r\n" + std::string(body) + "END:VCARD\r\n");
    EXPECT_TRUE(card.has_value()) << card.error().message();
    return card.value_or(VCard{});
}

std::string written(std::string_view body) {
    return "BEGIN:VCARD\r\nVERSION:4.0\r\n" + std::string(body) + "END:VCARD\r\n";
}

constexpr std::string_view stored_body =
    "UID:c-1\r\n"
    "FN:Ann Lee\r\n"
    "N:Lee;Ann;;;\r\n"
    "EMAIL;TYPE=work:ann@work.example\r\n"
    "PHOTO:data:image/png;base64,iVBOR\r\n"
    "EMAIL:ann@home.example\r\n"
    "BDAY:19800101\r\n"
    "X-CUSTOM;X-P=1:kept\r\n"
    "TEL;TYPE=cell;VALUE=text:+1 555 01\r\n";

TEST(MergeEdit, ReplacesOnlyTheChangedProperties) {
    const VCard stored = parsed(stored_body);
    const struct {
        const char* name;
        std::string edited_body;
        std::string want_body;
    } cases[] = {
        {"nothing_changed_rewrites_stored", std::string(stored_body), std::string(stored_body)},
        {"email_changed",
         "UID:c-1\r\nFN:Ann Lee\r\nN:Lee;Ann;;;\r\nEMAIL;TYPE=home:new@example.org\r\n"
         "TEL;TYPE=cell;VALUE=text:+1 555 01\r\n",
         "UID:c-1\r\nFN:Ann Lee\r\nN:Lee;Ann;;;\r\nPHOTO:data:image/png;base64,iVBOR\r\nBDAY:19800101\r\n"
         "X-CUSTOM;X-P=1:kept\r\nTEL;TYPE=cell;VALUE=text:+1 555 01\r\nEMAIL;TYPE=home:new@example.org\r\n"},
        {"email_label_changed",
         "UID:c-1\r\nFN:Ann "
         "Lee\r\nN:Lee;Ann;;;\r\nEMAIL;TYPE=home:ann@work.example\r\nEMAIL:ann@home.example\r\n"
         "TEL;TYPE=cell:+1 555 01\r\n",
         "UID:c-1\r\nFN:Ann Lee\r\nN:Lee;Ann;;;\r\nPHOTO:data:image/png;base64,iVBOR\r\nBDAY:19800101\r\n"
         "X-CUSTOM;X-P=1:kept\r\nTEL;TYPE=cell;VALUE=text:+1 555 01\r\nEMAIL;TYPE=home:ann@work.example\r\n"
         "EMAIL:ann@home.example\r\n"},
        {"name_and_phone_removed",
         "UID:c-1\r\nFN:Ann Smith\r\nN:Smith;Ann;;;\r\nEMAIL;TYPE=work:ann@work.example\r\n"
         "EMAIL:ann@home.example\r\n",
         "UID:c-1\r\nEMAIL;TYPE=work:ann@work.example\r\nPHOTO:data:image/png;base64,iVBOR\r\n"
         "EMAIL:ann@home.example\r\nBDAY:19800101\r\nX-CUSTOM;X-P=1:kept\r\nFN:Ann "
         "Smith\r\nN:Smith;Ann;;;\r\n"},
        {"new_title_and_note_added", std::string(stored_body) + "TITLE:Boss\r\nNOTE:hi\r\n",
         std::string(stored_body) + "TITLE:Boss\r\nNOTE:hi\r\n"},
        // The edited card's other lines never leak in: only changed properties come from it.
        {"edited_extras_ignored", std::string(stored_body) + "X-OTHER:no\r\nORG:Acme\r\n",
         std::string(stored_body) + "ORG:Acme\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto merged = stored.merge_edit(parsed(c.edited_body));
        ASSERT_TRUE(merged.has_value()) << merged.error().message();
        EXPECT_EQ(*merged, written(c.want_body));
    }
}

TEST(MergeEdit, Refusals) {
    const struct {
        const char* name;
        std::string stored_body;
        std::string edited_body;
        std::string_view error;
    } cases[] = {
        {"uid_changed", "UID:a\r\nFN:A\r\n", "UID:b\r\nFN:A\r\n", "Contact UID cannot change"},
        {"grouped_email", "UID:a\r\nFN:A\r\nitem1.EMAIL:x@y\r\n", "UID:a\r\nFN:A\r\nEMAIL:z@y\r\n",
         "This property has unsupported parameters; preserve it unchanged"},
        {"pref_parameter", "UID:a\r\nFN:A\r\nEMAIL;PREF=1:x@y\r\n", "UID:a\r\nFN:A\r\nEMAIL:z@y\r\n",
         "This property has unsupported parameters; preserve it unchanged"},
        {"value_uri_tel", "UID:a\r\nFN:A\r\nTEL;VALUE=uri:tel:1\r\n", "UID:a\r\nFN:A\r\nTEL:2\r\n",
         "This property has unsupported parameters; preserve it unchanged"},
        {"language_on_fn", "UID:a\r\nFN;LANGUAGE=en:A\r\n", "UID:a\r\nFN:B\r\n",
         "This property has unsupported parameters; preserve it unchanged"},
        {"dot_in_parameter", "UID:a\r\nFN:A\r\nNOTE;TYPE=a.b:x\r\n", "UID:a\r\nFN:A\r\nNOTE:y\r\n",
         "This property has unsupported parameters; preserve it unchanged"},
        {"name_prefix", "UID:a\r\nFN:A\r\nN:Doe;John;;Dr.;\r\n", "UID:a\r\nFN:A\r\nN:Doe;Jon;;;\r\n",
         "This structured property requires a more detailed editor"},
        {"name_additional", "UID:a\r\nFN:A\r\nN:Doe;John;Q\r\n", "UID:a\r\nFN:A\r\nN:Doe;Jon\r\n",
         "This structured property requires a more detailed editor"},
        {"org_unit", "UID:a\r\nFN:A\r\nORG:Acme;Sales\r\n", "UID:a\r\nFN:A\r\nORG:Other\r\n",
         "This structured property requires a more detailed editor"},
        {"org_empty_unit", "UID:a\r\nFN:A\r\nORG:Acme;\r\n", "UID:a\r\nFN:A\r\nORG:Other\r\n",
         "This structured property requires a more detailed editor"},
        // Checks run in line order: the grouped line comes first.
        {"first_failure_wins", "UID:a\r\nFN:A\r\nitem1.ORG:Acme;Sales\r\n", "UID:a\r\nFN:A\r\nORG:B\r\n",
         "This property has unsupported parameters; preserve it unchanged"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto merged = parsed(c.stored_body).merge_edit(parsed(c.edited_body));
        ASSERT_FALSE(merged.has_value());
        EXPECT_EQ(merged.error(), ProviderError::invalid(std::string(c.error)));
    }
}

TEST(MergeEdit, AcceptsWhatTheFieldsCanExpress) {
    const struct {
        const char* name;
        std::string stored_body;
        std::string edited_body;
    } cases[] = {
        {"pref_untouched_when_email_unchanged", "UID:a\r\nFN:A\r\nEMAIL;PREF=1:x@y\r\n",
         "UID:a\r\nFN:B\r\nEMAIL:x@y\r\n"},
        {"type_and_value_text", "UID:a\r\nFN:A\r\nTEL;type=cell;VALUE=TEXT:1\r\n",
         "UID:a\r\nFN:A\r\nTEL:2\r\n"},
        {"name_with_empty_tail", "UID:a\r\nFN:A\r\nN:Doe;John;;;\r\n", "UID:a\r\nFN:A\r\nN:Doe;Jon;;;\r\n"},
        {"org_escaped_semicolon", "UID:a\r\nFN:A\r\nORG:Acme\\; Co\r\n", "UID:a\r\nFN:A\r\nORG:Other\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto merged = parsed(c.stored_body).merge_edit(parsed(c.edited_body));
        EXPECT_TRUE(merged.has_value()) << merged.error().message();
    }
}

TEST(MergeEdit, RefusesStoredLinesWithoutSeparator) {
    VCard stored = parsed("UID:a\r\nFN:A\r\n");
    stored.lines.push_back("BROKEN");
    auto merged = stored.merge_edit(parsed("UID:a\r\nFN:A\r\n"));
    ASSERT_FALSE(merged.has_value());
    EXPECT_EQ(merged.error(), ProviderError::invalid("vCard property has no value separator"));
}

}  // namespace
}  // namespace quorvane::vcard::merge_test
