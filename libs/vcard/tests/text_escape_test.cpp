#include "quorvane/vcard/text_escape.hpp"

#include <gtest/gtest.h>

namespace quorvane::vcard {
namespace {

TEST(UnescapeText, Table) {
    const struct {
        std::string_view input;
        std::string_view want;
    } cases[] = {
        {"Smith\\, John\\nJr.", "Smith, John\nJr."},
        {"a\\Nb", "a\nb"},
        {"a\\;b\\\\c", "a;b\\c"},
        {"a\\xb", "axb"},
        {"trailing\\", "trailing\\"},
        {"\\\\n", "\\n"},
        {"caf\\\xC3\xA9", "caf\xC3\xA9"},
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(unescape_text(c.input), c.want);
    }
}

TEST(EscapeText, Table) {
    const struct {
        std::string_view input;
        std::string_view want;
    } cases[] = {
        {"Smith, John", "Smith\\, John"}, {"a;b", "a\\;b"}, {"back\\slash", "back\\\\slash"},
        {"two\r\nlines", "two\\nlines"},  {"\\n", "\\\\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(escape_text(c.input), c.want);
        // Unescaping gives back the text, carriage returns aside.
        std::string without_cr(c.input);
        std::erase(without_cr, '\r');
        EXPECT_EQ(unescape_text(escape_text(c.input)), without_cr);
    }
}

TEST(SplitStructured, Table) {
    const struct {
        std::string_view input;
        std::vector<std::string> want;
    } cases[] = {
        {"Doe;John;Q;Dr.;", {"Doe", "John", "Q", "Dr.", ""}},
        {"Doe", {"Doe"}},
        {"", {""}},
        {"Acme\\;Sales", {"Acme;Sales"}},
        {"a\\\\;b", {"a\\", "b"}},
        {"a\\,b;c\\nd", {"a,b", "c\nd"}},
        {";", {"", ""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(split_structured(c.input), c.want);
    }
}

}  // namespace
}  // namespace quorvane::vcard
