/*
 * Turns a parsed IMAP response into readable text, with a leading word for its kind. The entry
 * point at the end visits the response variant with a stateless visitor, whose overloads put their
 * text together from the small helpers above it. Those helpers keep apart what could look alike:
 * strings are quoted, numbers in values carry a #, and absent values print as NIL or a dash.
 * Nothing is shared between calls, so the same response gives the same text each time.
 */
#include "response_dump.hpp"

#include <cstdio>
#include <variant>

namespace quorvane::imap::protocol::testing {
namespace {

// Quotes the text and makes control bytes visible. Backslashes are doubled, so a real CR (\r)
// differs from a backslash followed by the letter r (\\r). Bytes from 0x80 up pass unchanged,
// which leaves UTF-8 readable.
std::string escaped(const std::string& s) {
    std::string out = "\"";
    for (const char ch : s) {
        // Where char is signed, bytes from 0x80 up would be negative and land in the control
        // branch below without this cast.
        const auto c = static_cast<unsigned char>(ch);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += ch;
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c < 0x20 || c == 0x7F) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        } else {
            out += ch;
        }
    }
    return out + "\"";
}

// The notation shows the kind as well as the content: the atom 5 prints as 5, the number as #5 and
// the string as "5". Likewise a bare NIL is the nil value, while a string of those letters is
// quoted. Lists call this function again for each item, so nesting shows as nested parentheses.
std::string value(const Value& v) {
    switch (v.kind) {
        case Value::Kind::nil:
            return "NIL";
        case Value::Kind::atom:
            return v.text;
        case Value::Kind::number:
            return "#" + std::to_string(v.number);
        case Value::Kind::string:
            return escaped(v.text);
        case Value::Kind::list: {
            std::string out = "(";
            for (std::size_t i = 0; i < v.items.size(); ++i)
                out += (i ? " " : "") + value(v.items[i]);
            return out + ")";
        }
    }
    return "?";
}

// Puts one space between items and none at the ends; an empty vector gives an empty string. The
// callable has to return a std::string, because its result is appended to a plain character
// pointer.
template <class T>
std::string join(const std::vector<T>& items, auto&& each) {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i)
        out += (i ? " " : "") + each(items[i]);
    return out;
}

// The words go out as they are, without quoting. The brackets make an empty list visible as [].
std::string words(const std::vector<std::string>& w) {
    return "[" + join(w, [](const std::string& s) { return s; }) + "]";
}

// Each range keeps both ends even when they are equal: 1 to 3 and 7 alone print as [1:3 7:7].
std::string uids(const UidSet& set) {
    return "[" +
           join(set,
                [](const UidRange& r) { return std::to_string(r.first) + ":" + std::to_string(r.last); }) +
           "]";
}

std::string condition(Condition c) {
    switch (c) {
        case Condition::ok:
            return "OK";
        case Condition::no:
            return "NO";
        case Condition::bad:
            return "BAD";
        case Condition::preauth:
            return "PREAUTH";
        case Condition::bye:
            return "BYE";
    }
    return "?";
}

// The visitor has no catch-all overload, so a new alternative in ResponseCode does not compile
// until it is given a text here.
std::string code(const ResponseCode& c) {
    struct Visitor {
        std::string operator()(const code::Capability& x) const { return "CAPABILITY " + words(x.atoms); }
        std::string operator()(const code::AppendUid& x) const {
            return "APPENDUID " + std::to_string(x.uidvalidity) + " " + uids(x.uids);
        }
        std::string operator()(const code::CopyUid& x) const {
            return "COPYUID " + std::to_string(x.uidvalidity) + " " + uids(x.source) + " " +
                   uids(x.destination);
        }
        // The code's own name leads the text: UIDNEXT with the value 44 gives UIDNEXT #44.
        std::string operator()(const code::Number& x) const {
            return x.name + " #" + std::to_string(x.value);
        }
        std::string operator()(const code::PermanentFlags& x) const {
            return "PERMANENTFLAGS " + words(x.flags);
        }
        std::string operator()(const code::Other& x) const {
            return "other " + x.name + " " + escaped(x.text);
        }
    };
    return std::visit(Visitor{}, c);
}

// The code appears in brackets only if there is one, as in OK [UIDNEXT #44] "done" against OK
// "done".
std::string status(const Status& s) {
    return condition(s.condition) + (s.code ? " [" + code(*s.code) + "]" : "") + " " + escaped(s.text);
}

// A dash stands for an absent number, so it can't be mistaken for a present 0.
template <class T>
std::string opt(const std::optional<T>& v) {
    return v ? std::to_string(*v) : std::string("-");
}

struct Dump {
    std::string operator()(const Tagged& t) const { return "tagged " + t.tag + " " + status(t.status); }
    std::string operator()(const Continuation& c) const { return "continuation " + escaped(c.text); }
    std::string operator()(const Status& s) const { return "status " + status(s); }
    std::string operator()(const data::Capability& c) const { return "capability " + words(c.atoms); }
    // A missing delimiter prints as a bare NIL, a present one in quotes. The extended items are
    // wrapped in a list value so that they print like any other list, and are left out when there
    // are none.
    std::string operator()(const data::List& l) const {
        return std::string(l.lsub ? "lsub " : "list ") + words(l.flags) + " " +
               (l.delimiter ? escaped(*l.delimiter) : std::string("NIL")) + " " + escaped(l.mailbox) +
               (l.extended.empty() ? ""
                                   : " ext " + value(Value{.kind = Value::Kind::list, .items = l.extended}));
    }
    std::string operator()(const data::MailboxStatus& s) const {
        return "mailbox-status " + escaped(s.mailbox) + " [" +
               join(s.items, [](const auto& i) { return i.first + "=" + std::to_string(i.second); }) + "]";
    }
    std::string operator()(const data::Search& s) const {
        return "search [" + join(s.numbers, [](std::uint32_t n) { return std::to_string(n); }) + "] modseq " +
               opt(s.modseq);
    }
    // Every field but the uid mark is printed even when absent, so positions stay fixed: esearch
    // tag "A1" uid min 2 max - count 3 all [2:4] modseq -.
    std::string operator()(const data::ESearch& e) const {
        return "esearch tag " + (e.tag ? escaped(*e.tag) : "-") + (e.uid ? " uid" : "") + " min " +
               opt(e.min) + " max " + opt(e.max) + " count " + opt(e.count) + " all " + uids(e.all) +
               " modseq " + opt(e.modseq);
    }
    std::string operator()(const data::Flags& f) const { return "flags " + words(f.flags); }
    std::string operator()(const data::Exists& e) const { return "exists " + std::to_string(e.count); }
    std::string operator()(const data::Recent& r) const { return "recent " + std::to_string(r.count); }
    std::string operator()(const data::Expunge& e) const { return "expunge " + std::to_string(e.sequence); }
    // Items keep the order in which the response holds them, and repeated names are not merged. A
    // UID item with the number 5 in message 4 gives fetch 4 {UID=#5}.
    std::string operator()(const data::Fetch& f) const {
        return "fetch " + std::to_string(f.sequence) + " {" +
               join(f.items, [](const data::FetchItem& i) { return i.name + "=" + value(i.value); }) + "}";
    }
    std::string operator()(const data::Vanished& v) const {
        return std::string("vanished") + (v.earlier ? " earlier " : " ") + uids(v.uids);
    }
    std::string operator()(const data::Enabled& e) const { return "enabled " + words(e.atoms); }
    // The loose values are wrapped in a list value to reuse its notation, so no values at all
    // print as ().
    std::string operator()(const data::Other& o) const {
        return "other " + o.name + " " + value(Value{.kind = Value::Kind::list, .items = o.values});
    }
};

}  // namespace

std::string dump(const Response& response) {
    return std::visit(Dump{}, response);
}

}  // namespace quorvane::imap::protocol::testing
