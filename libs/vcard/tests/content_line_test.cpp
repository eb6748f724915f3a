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
