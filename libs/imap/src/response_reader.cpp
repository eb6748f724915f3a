#include "quorvane/imap/response_reader.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>
#include <limits>
#include <utility>

namespace quorvane::imap::protocol {

// ================================================================================================
// Model helpers

const data::FetchItem* data::Fetch::find(std::string_view name) const {
    for (const auto& item : items) {
        if (item.name == name) return &item;
    }
    return nullptr;
}

std::optional<std::uint32_t> data::Fetch::uid() const {
    const auto* item = find("UID");
    if (!item || item->value.kind != Value::Kind::number || item->value.number == 0 ||
        item->value.number > std::numeric_limits<std::uint32_t>::max())
        return std::nullopt;
    return static_cast<std::uint32_t>(item->value.number);
}

namespace {

char upper(char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

std::string to_upper(std::string_view s) {
    std::string out(s);
    for (auto& c : out)
        c = upper(c);
    return out;
}

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return upper(x) == upper(y); });
}

}  // namespace

bool has_capability(const std::vector<std::string>& atoms, std::string_view atom) {
    return std::any_of(atoms.begin(), atoms.end(), [&](const std::string& a) { return iequals(a, atom); });
}

// ================================================================================================
// Framing

namespace {

// The literal marker at the end of a line, if any: "{n}", "{n+}" (RFC 7888) or "~{n}" (RFC 3516).
// A brace inside a quoted string is text, not a marker.
enum class Marker { none, literal, too_large };

Marker literal_marker(std::string_view line, std::uint64_t max_literal, std::uint64_t& size) {
    if (line.empty() || line.back() != '}') return Marker::none;
    const auto open = line.rfind('{');
    if (open == std::string_view::npos) return Marker::none;
    std::string_view digits = line.substr(open + 1, line.size() - open - 2);
    if (!digits.empty() && digits.back() == '+') digits.remove_suffix(1);
    if (digits.empty() ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return Marker::none;
    bool quoted = false;
    for (std::size_t i = 0; i < open; ++i) {
        if (quoted && line[i] == '\\') {
            ++i;
        } else if (line[i] == '"') {
            quoted = !quoted;
        }
    }
    if (quoted) return Marker::none;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), size);
    if (ec != std::errc{} || size > max_literal) return Marker::too_large;
    return Marker::literal;
}

}  // namespace

void ResponseReader::fail(ReadErrorKind kind, std::string message) {
    state_ = State::failed;
    error_ = ReadError{kind, std::move(message)};
    error_pending_ = true;
    line_.clear();
    current_ = {};
}

void ResponseReader::end_line() {
    if (!line_.empty() && line_.back() == '\r') line_.pop_back();
    std::uint64_t size = 0;
    const Marker marker = literal_marker(line_, limits_.max_literal, size);
    if (marker == Marker::too_large)
        return fail(ReadErrorKind::literal_too_large, "literal above the size limit");
    current_.lines.push_back(std::move(line_));
    line_.clear();
    if (marker == Marker::none) {
        ready_.push_back(std::move(current_));
        current_ = {};
        response_bytes_ = 0;
        return;
    }
    response_bytes_ += size;
    if (response_bytes_ > limits_.max_response)
        return fail(ReadErrorKind::response_too_large, "response above the size limit");
    if (current_.literals.size() + 1 > limits_.max_values)
        return fail(ReadErrorKind::too_many_values, "too many literals");
    current_.literals.emplace_back();
    current_.literals.back().reserve(static_cast<std::size_t>(size));
    literal_left_ = size;
    state_ = State::literal;
}

void ResponseReader::feed(std::string_view bytes) {
    while (!bytes.empty()) {
        switch (state_) {
            case State::failed:
                return;
            case State::literal: {
                const auto take =
                    static_cast<std::size_t>(std::min<std::uint64_t>(literal_left_, bytes.size()));
                current_.literals.back().append(bytes.data(), take);
                bytes.remove_prefix(take);
                literal_left_ -= take;
                if (literal_left_ == 0) state_ = State::line;
                break;
            }
            case State::line: {
                const void* lf = std::memchr(bytes.data(), '\n', bytes.size());
                const std::size_t take = lf ? static_cast<const char*>(lf) - bytes.data() : bytes.size();
                // The bound holds before the bytes are kept: an endless line never grows the buffer past it.
                if (line_.size() + take > limits_.max_line + 1) {
                    return fail(ReadErrorKind::line_too_long, "line above the length limit");
                }
                line_.append(bytes.data(), take);
                response_bytes_ += take + (lf ? 1 : 0);
                bytes.remove_prefix(take);
                if (!lf) break;
                bytes.remove_prefix(1);
                if (line_.size() > limits_.max_line + (line_.ends_with('\r') ? 1 : 0))
                    return fail(ReadErrorKind::line_too_long, "line above the length limit");
                if (response_bytes_ > limits_.max_response)
                    return fail(ReadErrorKind::response_too_large, "response above the size limit");
                end_line();
                if (state_ == State::literal && literal_left_ == 0) state_ = State::line;
                break;
            }
        }
    }
}

ResponseReader::Step ResponseReader::next(Response& out) {
    if (ready_.empty()) return error_pending_ ? Step::error : Step::need_more;
    Framed framed = std::move(ready_.front());
    ready_.pop_front();
    ReadError error;
    if (!parse_response(std::move(framed), limits_, out, error)) {
        // The framing stays in step, but a server that writes what we cannot read is not trusted
        // for the rest of the conversation.
        ready_.clear();
        state_ = State::failed;
        error_ = std::move(error);
        error_pending_ = true;
        return Step::error;
    }
    return Step::response;
}

// ================================================================================================
// Parsing
//
// The grammar functions below mirror RFC 9051 section 9 (which keeps RFC 3501's responses). Each
// parse_* consumes from the cursor on success; on failure it records the error and the whole parse
// ends, so no function needs to restore the cursor. Literals: a "{n}" is always the end of its
// line, and the literal's bytes stand in the grammar where the marker stood; the next line goes on
// after it.

namespace {

bool is_atom_char(char ch) {
    const auto c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c == 0x7F) return false;
    // atom-specials; 8-bit bytes are accepted, as servers write raw UTF-8 names as atoms.
    return std::strchr("(){%*\"\\]", ch) == nullptr;
}

class Parser {
  public:
    Parser(ResponseReader::Framed& framed, const ReaderLimits& limits) : f_(framed), limits_(limits) {}

    bool parse(Response& out);
    [[nodiscard]] const ReadError& error() const { return error_; }

  private:
    // ---- cursor ----
    [[nodiscard]] std::string_view line() const { return f_.lines[line_]; }
    [[nodiscard]] bool at_line_end() const { return pos_ >= line().size(); }
    [[nodiscard]] char peek() const { return at_line_end() ? '\0' : line()[pos_]; }
    [[nodiscard]] char peek_at(std::size_t ahead) const {
        return pos_ + ahead < line().size() ? line()[pos_ + ahead] : '\0';
    }
    bool eat(char c) {
        if (peek() != c) return false;
        ++pos_;
        return true;
    }
    void skip_spaces() {
        while (peek() == ' ')
            ++pos_;
    }
    // The response ends here: the last line is used up (trailing blanks forgiven).
    [[nodiscard]] bool at_end() {
        skip_spaces();
        return at_line_end() && line_ + 1 == f_.lines.size();
    }
    bool fail(ReadErrorKind kind, const char* rule) {
        if (!failed_) error_ = ReadError{kind, rule};
        failed_ = true;
        return false;
    }
    bool syntax(const char* rule) { return fail(ReadErrorKind::syntax, rule); }
    bool count_value() {
        if (++values_ > limits_.max_values) return fail(ReadErrorKind::too_many_values, "too many values");
        return true;
    }
    bool expect(char c, const char* rule) { return eat(c) || syntax(rule); }
    bool expect_sp() { return eat(' ') || syntax("SP"); }

    // ---- productions ----
    bool parse_tagged(Tagged& out);
    bool parse_untagged(Response& out);
    bool parse_numbered(std::uint64_t number, Response& out);
    bool parse_resp_text(Status& out);
    bool parse_code(std::string_view raw, ResponseCode& out);
    bool parse_atom(std::string& out);
    bool parse_word(std::string& out);
    bool parse_number(std::uint64_t& out);
    bool parse_u32(std::uint32_t& out);
    bool parse_quoted(std::string& out);
    bool parse_literal(std::string& out);
    bool parse_string(std::string& out);
    bool parse_astring(std::string& out);
    bool parse_value(Value& out);
    bool parse_list(std::vector<Value>& out);
    bool parse_flag_list(std::vector<std::string>& out);
    bool parse_uid_set(UidSet& out);
    bool parse_fetch(data::Fetch& out);
    bool parse_fetch_name(std::string& out);
    bool parse_list_data(bool lsub, data::List& out);
    bool parse_status_data(data::MailboxStatus& out);
    bool parse_search(data::Search& out);
    bool parse_esearch(data::ESearch& out);
    bool parse_rest_values(std::vector<Value>& out);
    bool parse_atoms_to_end(std::vector<std::string>& out);

    ResponseReader::Framed& f_;
    const ReaderLimits& limits_;
    std::size_t line_ = 0;
    std::size_t pos_ = 0;
    std::size_t depth_ = 0;
    std::size_t values_ = 0;
    bool failed_ = false;
    ReadError error_;
};

// response = continue-req / response-data / response-tagged / response-fatal
bool Parser::parse(Response& out) {
    if (f_.lines.empty()) return syntax("empty response");
    if (eat('+')) {
        // continue-req = "+" SP (resp-text / base64); some servers omit the SP after a bare "+".
        eat(' ');
        Continuation c;
        c.text = std::string(line().substr(pos_));
        pos_ = line().size();
        if (!at_end()) return syntax("continue-req");
        out = std::move(c);
        return true;
    }
    if (eat('*')) {
        if (!expect_sp()) return false;
        return parse_untagged(out) && (at_end() || syntax("end of response"));
    }
    Tagged t;
    if (!parse_tagged(t)) return false;
    out = std::move(t);
    return true;
}

// response-tagged = tag SP resp-cond-state CRLF; resp-cond-state = ("OK" / "NO" / "BAD") SP resp-text
bool Parser::parse_tagged(Tagged& out) {
    // tag = 1*<any ASTRING-CHAR except "+">
    const auto start = pos_;
    while ((is_atom_char(peek()) || peek() == ']') && peek() != '+')
        ++pos_;
    out.tag = std::string(line().substr(start, pos_ - start));
    if (out.tag.empty()) return syntax("tag");
    if (!expect_sp()) return false;
    std::string word;
    if (!parse_atom(word)) return false;
    if (iequals(word, "OK")) {
        out.status.condition = Condition::ok;
    } else if (iequals(word, "NO")) {
        out.status.condition = Condition::no;
    } else if (iequals(word, "BAD")) {
        out.status.condition = Condition::bad;
    } else {
        return syntax("resp-cond-state");
    }
    return parse_resp_text(out.status);
}

// resp-text = ["[" resp-text-code "]" SP] text. Lenient: the SP and the text may be missing.
bool Parser::parse_resp_text(Status& out) {
    eat(' ');
    if (eat('[')) {
        const auto close = line().find(']', pos_);
        if (close == std::string_view::npos) return syntax("resp-text-code");
        ResponseCode code;
        if (!parse_code(line().substr(pos_, close - pos_), code)) return false;
        out.code = std::move(code);
        pos_ = close + 1;
        eat(' ');
    }
    out.text = std::string(line().substr(pos_));
    pos_ = line().size();
    // A literal after free text belongs to no production.
    return line_ + 1 == f_.lines.size() || syntax("resp-text");
}

// resp-text-code: the known codes parsed, anything else kept raw. A known code whose arguments do
// not parse is kept raw as well: the text around it is still a valid status.
bool Parser::parse_code(std::string_view raw, ResponseCode& out) {
    std::size_t name_end = 0;
    while (name_end < raw.size() && raw[name_end] != ' ')
        ++name_end;
    const std::string name = to_upper(raw.substr(0, name_end));
    if (name.empty()) return syntax("resp-text-code");
    const std::string_view args = name_end < raw.size() ? raw.substr(name_end + 1) : std::string_view{};
    ResponseReader::Framed sub{.lines = {std::string(args)}};
    Parser p(sub, limits_);
    p.values_ = values_;
    bool ok = false;
    if (name == "CAPABILITY") {
        code::Capability c;
        ok = p.parse_atoms_to_end(c.atoms);
        if (ok) out = std::move(c);
    } else if (name == "PERMANENTFLAGS") {
        code::PermanentFlags c;
        ok = p.parse_flag_list(c.flags) && p.at_end();
        if (ok) out = std::move(c);
    } else if (name == "APPENDUID") {
        code::AppendUid c;
        ok = p.parse_u32(c.uidvalidity) && p.expect_sp() && p.parse_uid_set(c.uids) && p.at_end();
        if (ok) out = std::move(c);
    } else if (name == "COPYUID") {
        code::CopyUid c;
        ok = p.parse_u32(c.uidvalidity) && p.expect_sp() && p.parse_uid_set(c.source) && p.expect_sp() &&
             p.parse_uid_set(c.destination) && p.at_end();
        if (ok) out = std::move(c);
    } else if (name == "UIDVALIDITY" || name == "UIDNEXT" || name == "UNSEEN" || name == "HIGHESTMODSEQ") {
        code::Number c{.name = name};
        ok = p.parse_number(c.value) && p.at_end();
        if (ok) out = std::move(c);
    }
    if (p.failed_ && p.error_.kind == ReadErrorKind::too_many_values)
        return fail(p.error_.kind, "too many values");
    if (!ok) out = code::Other{.name = name, .text = std::string(args)};
    values_ = std::max(values_, p.values_);
    return true;
}

// atom = 1*ATOM-CHAR
bool Parser::parse_atom(std::string& out) {
    const auto start = pos_;
    while (is_atom_char(peek()))
        ++pos_;
    if (pos_ == start) return syntax("atom");
    out = std::string(line().substr(start, pos_ - start));
    return true;
}

// A bare word of the generic grammar: atoms, flags ("\Seen", "\*"), and section specifiers with
// their brackets ("BODY[HEADER.FIELDS (DATE)]<0>"), whose insides may hold blanks and parentheses.
bool Parser::parse_word(std::string& out) {
    const auto start = pos_;
    for (;;) {
        const char c = peek();
        if (c == '[') {
            const auto close = line().find(']', pos_);
            if (close == std::string_view::npos) return syntax("section");
            pos_ = close + 1;
        } else if (is_atom_char(c) || c == '\\' || c == '*' || c == '%' || c == ']') {
            ++pos_;
        } else {
            break;
        }
    }
    if (pos_ == start) return syntax("atom");
    out = std::string(line().substr(start, pos_ - start));
    return true;
}

// number = 1*DIGIT (RFC 9051 number64 for MODSEQ values)
bool Parser::parse_number(std::uint64_t& out) {
    const auto start = pos_;
    while (peek() >= '0' && peek() <= '9')
        ++pos_;
    if (pos_ == start) return syntax("number");
    const auto text = line().substr(start, pos_ - start);
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    if (ec != std::errc{} || out > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return syntax("number64");
    return true;
}

bool Parser::parse_u32(std::uint32_t& out) {
    std::uint64_t n = 0;
    if (!parse_number(n)) return false;
    if (n > std::numeric_limits<std::uint32_t>::max()) return syntax("number");
    out = static_cast<std::uint32_t>(n);
    return true;
}

// quoted = DQUOTE *QUOTED-CHAR DQUOTE; QUOTED-CHAR = <any TEXT-CHAR except quoted-specials> /
// "\" quoted-specials (RFC 9051 also lets UTF-8 stand in it). Lenient: a backslash before any other
// character keeps that character.
bool Parser::parse_quoted(std::string& out) {
    if (!expect('"', "quoted")) return false;
    out.clear();
    for (;;) {
        if (at_line_end()) return syntax("quoted");
        const char c = line()[pos_++];
        if (c == '"') return true;
        if (c == '\\') {
            if (at_line_end()) return syntax("quoted");
            out += line()[pos_++];
        } else {
            out += c;
        }
    }
}

// literal = "{" number64 ["+"] "}" CRLF *CHAR8; literal8 = "~{" number64 "}" CRLF *OCTET
bool Parser::parse_literal(std::string& out) {
    eat('~');
    if (!expect('{', "literal")) return false;
    const auto close = line().find('}', pos_);
    if (close == std::string_view::npos || close + 1 != line().size() || line_ >= f_.literals.size())
        return syntax("literal");
    // Counted by the framing, which bounds the number of literals in a response.
    out = std::move(f_.literals[line_]);
    ++line_;
    pos_ = 0;
    return true;
}

// string = quoted / literal
bool Parser::parse_string(std::string& out) {
    if (peek() == '"') return parse_quoted(out);
    if (peek() == '{' || (peek() == '~' && peek_at(1) == '{')) return parse_literal(out);
    return syntax("string");
}

// astring = 1*ASTRING-CHAR / string. Lenient: list wildcards in a bare mailbox name.
bool Parser::parse_astring(std::string& out) {
    if (peek() == '"' || peek() == '{') return parse_string(out);
    const auto start = pos_;
    while (is_atom_char(peek()) || peek() == ']' || peek() == '%' || peek() == '*')
        ++pos_;
    if (pos_ == start) return syntax("astring");
    out = std::string(line().substr(start, pos_ - start));
    return true;
}

// The generic value: NIL, number, atom, string or list.
bool Parser::parse_value(Value& out) {
    if (!count_value()) return false;
    const char c = peek();
    if (c == '(') {
        out.kind = Value::Kind::list;
        return parse_list(out.items);
    }
    if (c == '"' || c == '{' || (c == '~' && peek_at(1) == '{')) {
        out.kind = Value::Kind::string;
        return parse_string(out.text);
    }
    std::string word;
    if (!parse_word(word)) return false;
    if (iequals(word, "NIL")) {
        out.kind = Value::Kind::nil;
        return true;
    }
    if (std::all_of(word.begin(), word.end(), [](char d) { return d >= '0' && d <= '9'; })) {
        const auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), out.number);
        if (ec == std::errc{}) {
            out.kind = Value::Kind::number;
            out.text = std::move(word);
            return true;
        }
    }
    out.kind = Value::Kind::atom;
    out.text = std::move(word);
    return true;
}

// "(" [value *(SP value)] ")". Lenient on blanks: BODYSTRUCTURE writes the parts of a multipart
// one after another without a space ("(...)(...) "MIXED"").
bool Parser::parse_list(std::vector<Value>& out) {
    if (!expect('(', "list")) return false;
    if (++depth_ > limits_.max_depth) return fail(ReadErrorKind::too_deep, "lists nested too deep");
    for (;;) {
        skip_spaces();
        if (eat(')')) break;
        if (at_line_end() && line_ + 1 >= f_.lines.size()) return syntax("list");
        Value v;
        if (!parse_value(v)) return false;
        out.push_back(std::move(v));
    }
    --depth_;
    return true;
}

// flag-list = "(" [flag *(SP flag)] ")"
bool Parser::parse_flag_list(std::vector<std::string>& out) {
    if (!expect('(', "flag-list")) return false;
    for (;;) {
        skip_spaces();
        if (eat(')')) return true;
        std::string flag;
        if (!count_value() || !parse_word(flag)) return false;
        out.push_back(std::move(flag));
    }
}

// uid-set = (uniqueid / uid-range) *("," uid-set); uid-range = uniqueid ":" uniqueid
bool Parser::parse_uid_set(UidSet& out) {
    for (;;) {
        UidRange r;
        if (!count_value() || !parse_u32(r.first)) return false;
        r.last = r.first;
        if (eat(':') && !parse_u32(r.last)) return false;
        if (r.first > r.last) std::swap(r.first, r.last);
        out.push_back(r);
        if (!eat(',')) return true;
    }
}

bool Parser::parse_atoms_to_end(std::vector<std::string>& out) {
    for (;;) {
        skip_spaces();
        if (at_line_end()) return line_ + 1 == f_.lines.size() || syntax("atom list");
        std::string atom;
        if (!count_value() || !parse_atom(atom)) return false;
        out.push_back(std::move(atom));
    }
}

bool Parser::parse_rest_values(std::vector<Value>& out) {
    for (;;) {
        skip_spaces();
        if (at_line_end() && line_ + 1 == f_.lines.size()) return true;
        Value v;
        if (!parse_value(v)) return false;
        out.push_back(std::move(v));
    }
}

// response-data = "*" SP (resp-cond-state / resp-cond-bye / mailbox-data / message-data /
// capability-data / enable-data) CRLF
bool Parser::parse_untagged(Response& out) {
    if (peek() >= '0' && peek() <= '9') {
        std::uint64_t number = 0;
        if (!parse_number(number)) return false;
        return parse_numbered(number, out);
    }
    std::string word;
    if (!parse_atom(word)) return false;
    const std::string name = to_upper(word);
    if (name == "OK" || name == "NO" || name == "BAD" || name == "PREAUTH" || name == "BYE") {
        Status s;
        s.condition = name == "OK"        ? Condition::ok
                      : name == "NO"      ? Condition::no
                      : name == "BAD"     ? Condition::bad
                      : name == "PREAUTH" ? Condition::preauth
                                          : Condition::bye;
        if (!parse_resp_text(s)) return false;
        out = std::move(s);
        return true;
    }
    if (name == "CAPABILITY") {
        data::Capability c;
        if (!parse_atoms_to_end(c.atoms)) return false;
        out = std::move(c);
        return true;
    }
    if (name == "ENABLED") {
        data::Enabled e;
        if (!parse_atoms_to_end(e.atoms)) return false;
        out = std::move(e);
        return true;
    }
    if (name == "LIST" || name == "LSUB") {
        data::List l;
        if (!expect_sp() || !parse_list_data(name == "LSUB", l)) return false;
        out = std::move(l);
        return true;
    }
    if (name == "STATUS") {
        data::MailboxStatus s;
        if (!expect_sp() || !parse_status_data(s)) return false;
        out = std::move(s);
        return true;
    }
    if (name == "SEARCH" || name == "SORT") {
        data::Search s;
        if (!parse_search(s)) return false;
        out = std::move(s);
        return true;
    }
    if (name == "ESEARCH") {
        data::ESearch e;
        if (!parse_esearch(e)) return false;
        out = std::move(e);
        return true;
    }
    if (name == "FLAGS") {
        data::Flags fl;
        if (!expect_sp() || !parse_flag_list(fl.flags)) return false;
        out = std::move(fl);
        return true;
    }
    if (name == "VANISHED") {
        data::Vanished v;
        if (!expect_sp()) return false;
        if (peek() == '(') {
            std::vector<Value> modifier;
            if (!parse_list(modifier)) return false;
            v.earlier = modifier.size() == 1 && iequals(modifier[0].text, "EARLIER");
            if (!expect_sp()) return false;
        }
        if (!parse_uid_set(v.uids)) return false;
        out = std::move(v);
        return true;
    }
    data::Other other{.name = name};
    if (!parse_rest_values(other.values)) return false;
    out = std::move(other);
    return true;
}

// message-data = nz-number SP ("EXPUNGE" / ("FETCH" SP msg-att)); mailbox-data: number SP "EXISTS"
bool Parser::parse_numbered(std::uint64_t number, Response& out) {
    if (!expect_sp()) return false;
    std::string word;
    if (!parse_atom(word)) return false;
    const std::string name = to_upper(word);
    const bool fits = number <= std::numeric_limits<std::uint32_t>::max();
    const auto n = static_cast<std::uint32_t>(number);
    if (name == "EXISTS" || name == "RECENT" || name == "EXPUNGE" || name == "FETCH") {
        if (!fits) return syntax("number");
        if (name == "EXISTS") out = data::Exists{n};
        if (name == "RECENT") out = data::Recent{n};
        if (name == "EXPUNGE") out = data::Expunge{n};
        if (name == "FETCH") {
            data::Fetch fetch{.sequence = n};
            if (!expect_sp() || !parse_fetch(fetch)) return false;
            out = std::move(fetch);
        }
        return true;
    }
    data::Other other{.name = name};
    other.values.push_back(
        Value{.kind = Value::Kind::number, .text = std::to_string(number), .number = number});
    if (!parse_rest_values(other.values)) return false;
    out = std::move(other);
    return true;
}

// msg-att = "(" (msg-att-dynamic / msg-att-static) *(SP (msg-att-dynamic / msg-att-static)) ")"
bool Parser::parse_fetch(data::Fetch& out) {
    if (!expect('(', "msg-att")) return false;
    for (;;) {
        skip_spaces();
        if (eat(')')) return true;
        data::FetchItem item;
        if (!count_value() || !parse_fetch_name(item.name) || !expect_sp()) return false;
        if (!parse_value(item.value)) return false;
        out.items.push_back(std::move(item));
    }
}

// The name of a message attribute: "UID", "BODY[1.2.MIME]", "BODY[HEADER.FIELDS (DATE)]<0>".
bool Parser::parse_fetch_name(std::string& out) {
    const auto start = pos_;
    while (is_atom_char(peek()) && peek() != '[')
        ++pos_;
    if (pos_ == start) return syntax("msg-att");
    if (peek() == '[') {
        // section: the brackets may hold blanks, parentheses and quoted header names.
        bool quoted = false;
        for (++pos_;; ++pos_) {
            if (at_line_end()) return syntax("section");
            const char c = line()[pos_];
            if (c == '"') quoted = !quoted;
            if (!quoted && c == ']') break;
        }
        ++pos_;
        if (eat('<')) {
            std::uint64_t origin = 0;
            if (!parse_number(origin) || !expect('>', "partial")) return false;
        }
    }
    out = to_upper(line().substr(start, pos_ - start));
    return true;
}

// mailbox-list = "(" [mbx-list-flags] ")" SP (DQUOTE QUOTED-CHAR DQUOTE / nil) SP mailbox
//                [SP mbox-list-extended]
bool Parser::parse_list_data(bool lsub, data::List& out) {
    out.lsub = lsub;
    if (!parse_flag_list(out.flags) || !expect_sp()) return false;
    if (peek() == '"') {
        std::string delimiter;
        if (!parse_quoted(delimiter)) return false;
        out.delimiter = std::move(delimiter);
    } else {
        std::string nil;
        if (!parse_atom(nil) || !iequals(nil, "NIL")) return syntax("delimiter");
    }
    if (!expect_sp() || !parse_astring(out.mailbox)) return false;
    skip_spaces();
    if (peek() == '(') {
        Value extended;
        if (!parse_value(extended)) return false;
        out.extended = std::move(extended.items);
    }
    return true;
}

// "STATUS" SP mailbox SP "(" [status-att-val *(SP status-att-val)] ")"
bool Parser::parse_status_data(data::MailboxStatus& out) {
    if (!parse_astring(out.mailbox) || !expect_sp() || !expect('(', "status")) return false;
    for (;;) {
        skip_spaces();
        if (eat(')')) return true;
        std::string name;
        std::uint64_t value = 0;
        if (!count_value() || !parse_atom(name) || !expect_sp() || !parse_number(value)) return false;
        out.items.emplace_back(to_upper(name), value);
    }
}

// "SEARCH" *(SP nz-number) [SP search-sort-mod-seq]; the numbers are kept compact, bounded by
// the line length alone.
bool Parser::parse_search(data::Search& out) {
    for (;;) {
        skip_spaces();
        if (at_line_end()) return line_ + 1 == f_.lines.size() || syntax("search");
        if (peek() == '(') {
            std::vector<Value> mod;
            if (!parse_list(mod)) return false;
            if (mod.size() != 2 || !iequals(mod[0].text, "MODSEQ") || mod[1].kind != Value::Kind::number)
                return syntax("search-sort-mod-seq");
            out.modseq = mod[1].number;
            continue;
        }
        std::uint32_t n = 0;
        if (!parse_u32(n)) return false;
        out.numbers.push_back(n);
    }
}

// esearch-response = "ESEARCH" [search-correlator] [SP "UID"] *(SP search-return-data)
bool Parser::parse_esearch(data::ESearch& out) {
    skip_spaces();
    if (peek() == '(') {
        std::vector<Value> correlator;
        if (!parse_list(correlator)) return false;
        if (correlator.size() == 2 && iequals(correlator[0].text, "TAG")) out.tag = correlator[1].text;
    }
    for (;;) {
        skip_spaces();
        if (at_line_end()) return line_ + 1 == f_.lines.size() || syntax("esearch");
        std::string word;
        if (!parse_atom(word)) return false;
        const std::string name = to_upper(word);
        if (name == "UID") {
            out.uid = true;
            continue;
        }
        if (!expect_sp()) return false;
        if (name == "MIN" || name == "MAX" || name == "COUNT") {
            std::uint32_t n = 0;
            if (!parse_u32(n)) return false;
            (name == "MIN" ? out.min : name == "MAX" ? out.max : out.count) = n;
        } else if (name == "ALL") {
            if (!parse_uid_set(out.all)) return false;
        } else if (name == "MODSEQ") {
            std::uint64_t n = 0;
            if (!parse_number(n)) return false;
            out.modseq = n;
        } else {
            Value ignored;  // search-ret-data-ext of extensions we did not ask for
            if (!parse_value(ignored)) return false;
        }
    }
}

}  // namespace

bool parse_response(ResponseReader::Framed framed, const ReaderLimits& limits, Response& out,
                    ReadError& error) {
    Parser p(framed, limits);
    if (p.parse(out)) return true;
    error = p.error();
    return false;
}

}  // namespace quorvane::imap::protocol
