/*
 * Turns an HTML mail body into readable plain text in one forward pass, without building a tree.
 * html_to_text looks at the character at its position and handles a reference, a run of text, a
 * comment or declaration, or a tag; each branch moves the position forward, so the loop ends on
 * malformed input too. Visible text goes to a TextBuilder, which keeps the output and one pending
 * space between calls, so white space collapses across tags and references alike.
 */
#include "quorvane/mime/html_text.hpp"

#include <array>
#include <cstdint>
#include <utility>

#include "quorvane/text/utf8.hpp"

namespace quorvane::mime {

namespace {

// Plain ASCII comparisons hold for any byte, while the cctype functions depend on the locale and
// are undefined for negative char values, which UTF-8 bytes can have.
bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}
bool is_alnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}
char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Only `text` is lowered, so `prefix` must already be in lower case; a capital letter in it would
// never match.
bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        if (lower(text[i]) != prefix[i]) return false;
    }
    return true;
}

// The named references mail HTML actually uses; the full HTML table has over two thousand.
constexpr std::array<std::pair<std::string_view, char32_t>, 24> named_references{{
    {"amp", U'&'},        {"lt", U'<'},          {"gt", U'>'},         {"quot", U'"'},
    {"apos", U'\''},      {"nbsp", U' '},        {"copy", U'\u00A9'},  {"reg", U'\u00AE'},
    {"trade", U'\u2122'}, {"hellip", U'\u2026'}, {"mdash", U'\u2014'}, {"ndash", U'\u2013'},
    {"lsquo", U'\u2018'}, {"rsquo", U'\u2019'},  {"ldquo", U'\u201C'}, {"rdquo", U'\u201D'},
    {"laquo", U'\u00AB'}, {"raquo", U'\u00BB'},  {"bull", U'\u2022'},  {"middot", U'\u00B7'},
    {"euro", U'\u20AC'},  {"shy", U'\u00AD'},    {"zwnj", U'\u200C'},  {"zwj", U'\u200D'},
}};

// Decodes the character reference at the front of `rest` ("&...") and consumes it; nullopt (and
// nothing consumed) when it is not one we know.
std::optional<char32_t> take_reference(std::string_view& rest) {
    // Needs a non-empty `rest` that starts with '&'; substr(1) throws on an empty one.
    std::string_view body = rest.substr(1);
    if (body.starts_with('#')) {
        body.remove_prefix(1);
        const bool hex = !body.empty() && (body.front() == 'x' || body.front() == 'X');
        if (hex) body.remove_prefix(1);
        std::uint32_t value = 0;
        std::size_t digits = 0;
        while (digits < body.size()) {
            const char c = lower(body[digits]);
            int digit = -1;
            if (c >= '0' && c <= '9') digit = c - '0';
            if (hex && c >= 'a' && c <= 'f') digit = c - 'a' + 10;
            if (digit < 0) break;
            // Once past 0x10FFFF the value stops growing, so a long digit string cannot wrap round
            // 32 bits into a valid code point, yet its remaining digits are still consumed.
            if (value <= 0x10FFFF) value = value * (hex ? 16 : 10) + static_cast<std::uint32_t>(digit);
            ++digits;
        }
        if (digits == 0) return std::nullopt;
        // Counts '&', '#', an optional x and the digits: "&#x41;" gives 1 + 1 + 1 + 2 = 5, and the
        // optional ';' makes 6, with value 65.
        std::size_t used = 1 + 1 + (hex ? 1 : 0) + digits;
        if (used < rest.size() && rest[used] == ';') ++used;
        rest.remove_prefix(used);
        // NUL, surrogates and values beyond Unicode are not characters; show the replacement.
        if (value == 0 || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return U'\uFFFD';
        return static_cast<char32_t>(value);
    }
    for (const auto& [name, code_point] : named_references) {
        // Names match case-sensitively and need the ';', so "&amp;" decodes while "&AMP;" and
        // "&amp" stay text. The size test comes first and keeps the index of the ';' in range.
        if (body.size() > name.size() && body.substr(0, name.size()) == name && body[name.size()] == ';') {
            rest.remove_prefix(1 + name.size() + 1);
            return code_point;
        }
    }
    return std::nullopt;
}

bool is_block(std::string_view name) {
    static constexpr std::array<std::string_view, 20> blocks{
        "p",  "div", "li", "tr",    "h1",         "h2",  "h3", "h4", "h5",      "h6",
        "ul", "ol",  "hr", "table", "blockquote", "pre", "dt", "dd", "section", "article"};
    for (auto block : blocks) {
        if (name == block) return true;
    }
    return false;
}

bool is_skipped(std::string_view name) {
    return name == "script" || name == "style" || name == "head" || name == "title";
}

// Keeps these rules for out_: a space never comes first, never follows a newline and never follows
// another space; newlines come only from the two break methods.
class TextBuilder {
  public:
    void text(std::string_view chunk) {
        for (char c : chunk) {
            if (is_space(c)) {
                // White space is only noted here and written before the next visible character, so
                // trailing white space disappears and "a \n b" becomes "a b".
                pending_space_ = true;
                continue;
            }
            if (pending_space_ && !out_.empty() && out_.back() != '\n') out_.push_back(' ');
            pending_space_ = false;
            out_.push_back(c);
        }
    }
    // Goes through text(), so a reference to white space such as "&#10;" collapses like white
    // space typed in the source.
    void code_point(char32_t c) {
        std::string encoded;
        text::append_utf8(encoded, c);
        text(encoded);
    }
    // Unconditional, so two br tags in a row leave an empty line, whereas block_break adds a
    // newline only when the output does not already end in one.
    void line_break() {
        pending_space_ = false;
        out_.push_back('\n');
    }
    void block_break() {
        pending_space_ = false;
        if (!out_.empty() && out_.back() != '\n') out_.push_back('\n');
    }
    std::string finish() {
        const auto first = out_.find_first_not_of('\n');
        if (first == std::string::npos) return {};
        const auto last = out_.find_last_not_of('\n');
        return out_.substr(first, last - first + 1);
    }

  private:
    std::string out_;
    bool pending_space_ = false;
};

// Position just past the '>' that closes the tag starting at `from`, with quoted attribute values
// (which may hold '>') stepped over; the end of the text if the tag never closes.
std::size_t tag_end(std::string_view html, std::size_t from) {
    char quote = 0;
    for (std::size_t i = from; i < html.size(); ++i) {
        const char c = html[i];
        if (quote != 0) {
            if (c == quote) quote = 0;
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if (c == '>') {
            return i + 1;
        }
    }
    return html.size();
}

}  // namespace

std::string html_to_text(std::string_view html) {
    TextBuilder out;
    std::size_t i = 0;
    while (i < html.size()) {
        const char c = html[i];
        if (c == '&') {
            std::string_view rest = html.substr(i);
            if (auto decoded = take_reference(rest)) {
                out.code_point(*decoded);
                // take_reference shortened `rest` from the front, so its length gives the new
                // position: in "a&lt;b" one of 6 characters remains and i becomes 5.
                i = html.size() - rest.size();
            } else {
                out.text("&");
                ++i;
            }
            continue;
        }
        if (c != '<') {
            const std::size_t next = html.find_first_of("<&", i);
            const std::size_t end = next == std::string_view::npos ? html.size() : next;
            out.text(html.substr(i, end - i));
            i = end;
            continue;
        }
        std::string_view rest = html.substr(i);
        if (rest.starts_with("<!--")) {
            const std::size_t close = html.find("-->", i + 4);
            i = close == std::string_view::npos ? html.size() : close + 3;
            continue;
        }
        // Must follow the comment test: a comment opens with the same two characters, and tag_end
        // would stop at the first unquoted '>' inside it.
        if (rest.starts_with("<!") || rest.starts_with("<?")) {
            i = tag_end(html, i + 2);
            continue;
        }
        const bool closing = rest.starts_with("</");
        std::size_t name_start = i + (closing ? 2 : 1);
        std::size_t name_end = name_start;
        while (name_end < html.size() && is_alnum(html[name_end]))
            ++name_end;
        if (name_end == name_start) {
            out.text("<");  // a '<' that opens no tag is text
            ++i;
            continue;
        }
        std::string name;
        for (std::size_t k = name_start; k < name_end; ++k)
            name.push_back(lower(html[k]));
        i = tag_end(html, name_end);
        if (!closing && is_skipped(name)) {
            // Skip to the matching end tag; its contents are not text.
            const std::string end_tag = "</" + name;
            std::size_t k = i;
            // Hops from one '<' to the next and compares by prefix, so an end tag in upper case or
            // with blanks before its '>' still matches. Without an end tag the rest of the text is
            // dropped.
            while (k < html.size() && !starts_with_ignoring_case(html.substr(k), end_tag)) {
                k = html.find('<', k + 1);
                if (k == std::string_view::npos) k = html.size();
            }
            i = k < html.size() ? tag_end(html, k + end_tag.size()) : html.size();
            continue;
        }
        if (name == "br") {
            out.line_break();
        } else if (is_block(name)) {
            // Opening and closing tags both land here: two p elements holding a and b yield
            // "a\nb", because the second break in a row adds nothing and finish() drops the last.
            out.block_break();
        } else if (name == "td" || name == "th") {
            out.text(" ");
        }
    }
    return out.finish();
}

}  // namespace quorvane::mime
