/*
 * Runs html_to_text over a table of small inputs and compares the whole result, so one extra or
 * lost space or line break fails a row. The rows share no state, so they can be added or reordered
 * freely.
 */
#include "quorvane/mime/html_text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quorvane::mime {
namespace {

TEST(HtmlText, ConvertsMailShapes) {
    struct Case {
        const char* name;
        std::string html;
        std::string text;
    };
    // Breaks stand between blocks, not after them: three blocks give two. The eacute reference
    // stays as written, while zero, a surrogate and a number above 0x10FFFF each become one
    // U+FFFD.
    const Case cases[] = {
        {"plain words", "Hello world", "Hello world"},
        {"tags dropped", "<b>bold</b> and <i>italic</i>", "bold and italic"},
        {"white space collapsed", "a \n\t  b", "a b"},
        {"br breaks the line", "one<br>two<BR/>three", "one\ntwo\nthree"},
        {"blocks on their own lines", "<p>first</p><p>second</p><div>third</div>", "first\nsecond\nthird"},
        {"head, style and script skipped",
         "<html><head><title>T</title><style>p{}</style></head><body>x<script>if (a<b) y()</script>y</body>",
         "xy"},
        {"comments skipped", "a<!-- <p>hidden</p> -->b", "ab"},
        {"named references", "&lt;tag&gt; &amp; &quot;q&quot; caf&eacute;", "<tag> & \"q\" caf&eacute;"},
        {"numeric references", "&#233;&#xE9;&#X1F600;", "\u00e9\u00e9\U0001F600"},
        {"references that are not characters", "&#0;&#xD800;&#x110000;", "\uFFFD\uFFFD\uFFFD"},
        {"nbsp is a space", "a&nbsp;b", "a b"},
        {"quoted '>' inside an attribute", "<a title=\"x>y\">link</a>", "link"},
        {"a '<' that opens no tag", "1 < 2", "1 < 2"},
        {"unclosed tag at the end", "text<a href=", "text"},
        {"table cells separated", "<table><tr><td>a</td><td>b</td></tr></table>", "a b"},
        {"empty", "", ""},
    };
    for (const auto& c : cases) {
        // A failed EXPECT_EQ lets the loop go on, so the trace is what tells which row failed.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(html_to_text(c.html), c.text);
    }
}

}  // namespace
}  // namespace quorvane::mime
