#include "quorvane/vcard/content_line.hpp"

#include <gtest/gtest.h>

namespace quorvane::vcard {
namespace {

TEST(SplitProperty, FindsTheValueSeparator) {
    const struct {
        const char* name;
        std::string_view line;
        std::string_view head;
        std::string_view value;
    } cases[] = {
        {"plain", "FN:Ann Lee", "FN", "Ann Lee"},
        {"colon_in_value", "URL:https://example.org/a", "URL", "https://example.org/a"},
        {"quoted_colon", "ADR;LABEL=\"1 Main St: Apt 2\":;;1 Main St", "ADR;LABEL=\"1 Main St: Apt 2\"",
         ";;1 Main St"},
        {"escaped_colon_in_head", "X-A;P=a\\:b:v", "X-A;P=a\\:b", "v"},
        {"escaped_quote_keeps_quoting_off", "X-A;P=\\\":v", "X-A;P=\\\"", "v"},
        {"empty_value", "UID:", "UID", ""},
        {"group", "item1.EMAIL;TYPE=work:a@example.org", "item1.EMAIL;TYPE=work", "a@example.org"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto split = split_property(c.line);
        ASSERT_TRUE(split.has_value());
        EXPECT_EQ(split->head, c.head);
        EXPECT_EQ(split->value, c.value);
    }
}

TEST(SplitProperty, RefusesALineWithoutSeparator) {
    const struct {
        const char* name;
        std::string_view line;
    } cases[] = {
        {"no_colon", "FN"},
        {"colon_only_inside_quotes", "X-A;P=\"a:b\""},
        {"colon_only_escaped", "X-A\\:b"},
        {"empty", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto split = split_property(c.line);
        ASSERT_FALSE(split.has_value());
        EXPECT_EQ(split.error(), contracts::ProviderError::invalid("vCard property has no value separator"));
    }
}

TEST(PropertyName, DropsGroupAndParametersAndUpperCases) {
    const struct {
        std::string_view head;
        std::string_view name;
    } cases[] = {
        {"fn", "FN"},
        {"item1.email;TYPE=work", "EMAIL"},
        {"a.b.Tel;x=y.z", "TEL"},
        {"X-ABLabel", "X-ABLABEL"},
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.head);
        EXPECT_EQ(property_name(c.head), c.name);
    }
}

// Parameters compare by meaning: order, the case of names and quotes a value needs not are
// spelling; values, their case and quotes that keep a list together are not.
TEST(ComparableParameters, OnlySpellingIsLeftOut) {
    const struct {
        const char* name;
        std::string_view line;
        std::string_view want;
    } cases[] = {
        {"sorted", "PHOTO;TYPE=jpeg;ENCODING=b:aGk=", "PHOTO;ENCODING=b;TYPE=jpeg:aGk="},
        {"names_upper_case", "EMAIL;type=work;Pref=1:a@x.test", "EMAIL;PREF=1;TYPE=work:a@x.test"},
        {"needless_quotes_dropped", "PHOTO;TYPE=\"jpeg\":aGk=", "PHOTO;TYPE=jpeg:aGk="},
        {"needed_quotes_kept", "X-A;X-L=\"a,b\";X-U=\"c:d\";X-S=\"e;f\":v",
         "X-A;X-L=\"a,b\";X-S=\"e;f\";X-U=\"c:d\":v"},
        {"quoted_list_kept", "X-A;X-L=\"a\",\"b\":v", "X-A;X-L=\"a\",\"b\":v"},
        {"value_case_kept", "EMAIL;TYPE=WORK:A@X.test", "EMAIL;TYPE=WORK:A@X.test"},
        {"group_and_name_as_written", "item1.tel;VALUE=uri:tel:+1", "item1.tel;VALUE=uri:tel:+1"},
        {"valueless_parameter", "X-A;FLAG;b=1:v", "X-A;B=1;FLAG:v"},
        {"no_parameters", "FN:Ann", "FN:Ann"},
        {"no_separator", "garbage", "garbage"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(with_comparable_parameters(c.line), c.want);
    }
}

// What servers write back for a line they stored, as the comparison judges it: the spellings CardDAV
// servers were seen to use (Radicale, Cyrus) compare equal; every change of a value, a list or a
// component does not.
TEST(ComparableLine, ServerSpellingsEqualChangedMeaningDiffers) {
    const struct {
        const char* name;
        std::string_view sent;
        std::string_view stored;
        bool same;
    } cases[] = {
        {"type_repeated_as_list", "TEL;TYPE=HOME;TYPE=FAX:1", "TEL;TYPE=HOME,FAX:1", true},
        {"type_list_as_repeated", "TEL;TYPE=FAX,HOME:1", "TEL;TYPE=FAX;TYPE=HOME:1", true},
        {"type_order", "TEL;TYPE=WORK,VOICE:1", "TEL;TYPE=VOICE,WORK:1", true},
        {"type_repeated_value", "TEL;TYPE=WORK,WORK:1", "TEL;TYPE=WORK:1", true},
        {"group_and_name_case", "item2.X-ABLabel:Work", "ITEM2.X-ABLABEL:Work", true},
        {"n_trailing_components", "N:parserbug=", "N:parserbug=;;;;", true},
        {"org_trailing_empty_unit", "ORG:Morphoss Ltd;", "ORG:Morphoss Ltd", true},
        {"adr_trailing_component", "ADR;TYPE=HOME:;;Weg 13;Irgendwo;;34332",
         "ADR;TYPE=HOME:;;Weg 13;Irgendwo;;34332;", true},
        {"org_comma_escaped", "ORG:Suy, Van Baeveghem & Van Houtte;;",
         "ORG:Suy\\, Van Baeveghem & Van Houtte", true},
        {"fn_semicolon_escaped", "FN:a;b", "FN:a\\;b", true},
        {"categories_empty_member", "CATEGORIES:Developer,Personal,Debian,",
         "CATEGORIES:Developer,Personal,Debian", true},
        {"categories_order", "CATEGORIES:b,a", "CATEGORIES:a,b", true},
        {"bare_base64_folded_with_spaces", "PHOTO;BASE64: aGk= aGk=", "PHOTO;ENCODING=B:aGk=aGk=", true},
        {"encoding_spellings",
         "PHOTO;ENCODING=b;TYPE=JPEG:aGk=", "PHOTO;TYPE=JPEG;ENCODING=BASE64:aGk=", true},
        {"needless_quotes", "NOTE;CHARSET=\"UTF-8\":x", "NOTE;CHARSET=UTF-8:x", true},

        {"n_list_made_one_name", "N:Andresen,Esq.;Sven;Joseph,Klaus", "N:Andresen\\,Esq.;Sven;Joseph\\,Klaus",
         false},
        {"adr_list_made_one_value", "ADR:;;a,b;c", "ADR:;;a\\,b;c", false},
        {"categories_two_made_one", "CATEGORIES:a,b", "CATEGORIES:a\\,b", false},
        {"n_component_dropped", "N:A;B;;;;Esq.", "N:A;B;;;", false},
        {"nickname_list_cut", "NICKNAME:Svenny,Sveny", "NICKNAME:Svenny", false},
        {"nickname_order", "NICKNAME:a,b", "NICKNAME:b,a", false},
        {"geo_separator_escaped", "GEO:30.12;-130.34", "GEO:30.12\\;-130.34", false},
        {"x_value_escape_doubled", "X-ABUID:A\\:ABPerson", "X-ABUID:A\\\\:ABPerson", false},
        {"x_value_escape_dropped", "X-ABUID:A\\:ABPerson", "X-ABUID:A:ABPerson", false},
        {"note_line_break_made_text", "NOTE:a\\nb", "NOTE:a\\\\nb", false},
        {"bare_base64_made_type", "PHOTO;BASE64:aGk=", "PHOTO;TYPE=BASE64:aGk=", false},
        {"base64_value_case", "PHOTO;ENCODING=b:aGk=", "PHOTO;ENCODING=b:aGK=", false},
        {"valueless_parameter_dropped", "TEL;X-EVOLUTION-CALLBACK:1", "TEL:1", false},
        {"parameter_list_quoted_into_one", "X-P;X-C=HOME,WORK:v", "X-P;X-C=\"HOME,WORK\":v", false},
        {"type_value_dropped", "TEL;TYPE=HOME,FAX:1", "TEL;TYPE=HOME:1", false},
        {"type_value_case", "TEL;TYPE=HOME:1", "TEL;TYPE=home:1", false},
        {"value_not_text", "NOTE;VALUE=uri:a\\,b", "NOTE;VALUE=uri:a,b", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(comparable_line(c.sent) == comparable_line(c.stored), c.same)
            << comparable_line(c.sent) << "\n"
            << comparable_line(c.stored);
    }
}

TEST(TypeLabel, TakesTheFirstExactTypeParameter) {
    const struct {
        std::string_view head;
        std::string_view label;
    } cases[] = {
        {"EMAIL;TYPE=work", "work"},
        {"EMAIL;TYPE=home,pref", "home,pref"},
        {"EMAIL;TYPE=\"work\"", "work"},
        {"EMAIL;PREF=1;TYPE=home;TYPE=work", "home"},
        {"EMAIL;type=work", ""},
        {"EMAIL", ""},
        {"EMAIL;TYPE=", ""},
        {"TYPE=x.EMAIL", ""},
        {"EMAIL;TYPE=work\\\";X-B=1", "work\\"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.head);
        EXPECT_EQ(type_label(c.head), c.label);
    }
}

}  // namespace
}  // namespace quorvane::vcard
