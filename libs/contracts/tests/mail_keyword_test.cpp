#include "quorvane/contracts/mail_keyword.hpp"

#include <gtest/gtest.h>

#include <set>

namespace quorvane::contracts {
namespace {

TEST(MailKeyword, KeywordCharacters) {
    const struct {
        const char* name;
        std::string text;
        bool want;
    } cases[] = {
        {"plain", "Receipts", true},
        {"system_form", "$Forwarded", true},
        {"slash_and_ampersand", "Projecten/R&D", true},
        {"all_allowed_punctuation", "!#$&'+,-./:;<=>?@[^_`|}~", true},
        {"max_length", std::string(255, 'k'), true},
        {"empty", "", false},
        {"too_long", std::string(256, 'k'), false},
        {"space", "My Project", false},
        {"tab", "a\tb", false},
        {"delete", "a\x7f", false},
        {"non_ascii", "Re\xc3\xa7us", false},
        {"open_parenthesis", "a(", false},
        {"close_parenthesis", "a)", false},
        {"open_brace", "a{", false},
        {"close_bracket", "a]", false},
        {"percent", "50%", false},
        {"asterisk", "a*", false},
        {"double_quote", "a\"", false},
        {"backslash", "a\\", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(is_mail_keyword(c.text), c.want);
    }
}

TEST(MailKeyword, LabelAndCategoryNames) {
    const std::string long_ascii(256, 'a');
    std::string long_accented;
    for (int i = 0; i < 100; ++i)
        long_accented += "\xc3\xa9";  // é: two bytes, six once escaped
    std::string escaped_accents;
    for (int i = 0; i < 79; ++i)
        escaped_accents += "&c3&a9";
    escaped_accents.resize(237);  // whole escapes only: 79 of them fit in 238 bytes

    const struct {
        const char* name;
        std::string label;
        std::optional<std::string> want;  // nullopt: no keyword
        std::string prefix = {};          // checked instead of `want` for cut names
    } cases[] = {
        {"keyword_kept", "Receipts", "Receipts"},
        {"nested_kept", "Projecten/Omega", "Projecten/Omega"},
        {"ampersand_of_a_keyword_kept", "R&D", "R&D"},
        {"space", "My Project", "My&20Project"},
        {"non_ascii", "Re\xc3\xa7us", "Re&c3&a7us"},
        {"nested_non_ascii",
         "Projecten/\xc3\x9c"
         "bersicht",
         "Projecten/&c3&9cbersicht"},
        {"forbidden_characters", "(a]b{c}%*\"\\)", "&28a&5db&7bc}&25&2a&22&5c&29"},
        {"control", "a\tb\x7f", "a&09b&7f"},
        {"ampersand_escaped_with_the_rest", "R&D team", "R&26D&20team"},
        {"empty", "", std::nullopt},
        {"max_length_kept", std::string(255, 'a'), std::string(255, 'a')},
        {"too_long_ascii", long_ascii, std::nullopt, std::string(238, 'a') + "~"},
        {"too_long_escaped", long_accented, std::nullopt, escaped_accents + "~"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto keyword = to_mail_keyword(c.label);
        if (c.prefix.empty()) {
            EXPECT_EQ(keyword, c.want);
        } else {
            ASSERT_TRUE(keyword);
            EXPECT_EQ(keyword->substr(0, c.prefix.size()), c.prefix);
            EXPECT_EQ(keyword->size(), c.prefix.size() + 16);
        }
        if (!keyword) continue;
        // The answer is a keyword, and mapping it again changes nothing: a verification that maps
        // the source's names once more finds what the import stored.
        EXPECT_TRUE(is_mail_keyword(*keyword));
        EXPECT_EQ(to_mail_keyword(*keyword), keyword);
    }
}

TEST(MailKeyword, DifferentNamesNeverShareAKeyword) {
    const std::string start(300, 'x');
    const std::vector<std::string> names{"My Project", "My_Project", "my project ", "Re\xc3\xa7us",
                                         "Recus",      start + "1",  start + "2",   start + " 1"};
    const auto keywords = to_mail_keywords(names);
    ASSERT_EQ(keywords.size(), names.size());
    EXPECT_EQ(std::set<std::string>(keywords.begin(), keywords.end()).size(), names.size());
}

TEST(MailKeyword, ListsLeaveEmptyNamesOut) {
    EXPECT_EQ(to_mail_keywords({"Work", "", "Big plans"}), (std::vector<std::string>{"Work", "Big&20plans"}));
}

}  // namespace
}  // namespace quorvane::contracts
