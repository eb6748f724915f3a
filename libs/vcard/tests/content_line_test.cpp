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
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.head);
        EXPECT_EQ(type_label(c.head), c.label);
    }
}

}  // namespace
}  // namespace quorvane::vcard
