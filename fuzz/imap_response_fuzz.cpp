// Fuzz target of the IMAP response reader (libs/imap).
//
// For every input:
// 1. Feed it whole and take every response; then feed it in pieces whose sizes come from the input
//    itself. Both must give the same responses and the same verdict: the reader is resumable at any
//    byte.
// 2. Small bounds, so that the line, literal, depth and value limits are all reached by short inputs;
//    reaching one must end in an error, never in a crash or unbounded work.
// 3. Read the input also as choices: responses written from RFC 3501's grammar (tagged status with a
//    response code, EXISTS, EXPUNGE, FLAGS, SEARCH, LIST with quoted or literal names, FETCH with a
//    UID, flags and a body as quoted string or literal) are fed and must read back as the values
//    they were written from.

#include "choices.hpp"
#include "quorvane/imap/response_reader.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace quorvane::imap::protocol;

struct Outcome {
    std::vector<Response> responses;
    bool error = false;
};

void drain(ResponseReader& reader, Outcome& out) {
    for (;;) {
        Response r;
        const auto step = reader.next(r);
        if (step == ResponseReader::Step::response) {
            out.responses.push_back(std::move(r));
            continue;
        }
        out.error = out.error || step == ResponseReader::Step::error;
        return;
    }
}

using quorvane::fuzzing::Choices;

// Bytes a quoted string may hold (TEXT-CHAR; quotes and backslashes are written escaped).
std::string text(Choices& in, std::size_t most) {
    return in.printable(in.byte() % (most + 1));
}

// An atom: letters, never NIL.
std::string atom(Choices& in) {
    std::string out = in.letters(8);
    return out == "NIL" ? "NILS" : out;
}

std::string quoted(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + '"';
}

std::string literal(std::string_view bytes) {
    return "{" + std::to_string(bytes.size()) + "}\r\n" + std::string(bytes);
}

Value number_value(std::uint32_t n) {
    return Value{.kind = Value::Kind::number, .text = std::to_string(n), .number = n};
}

Value atom_value(std::string text) {
    return Value{.kind = Value::Kind::atom, .text = std::move(text)};
}

Value string_value(std::string text) {
    return Value{.kind = Value::Kind::string, .text = std::move(text)};
}

std::vector<std::string> flag_list(Choices& in) {
    static constexpr std::string_view system[] = {"\\Seen", "\\Answered", "\\Flagged", "\\Deleted",
                                                  "\\Draft"};
    std::vector<std::string> flags(in.byte() % 4);
    for (auto& flag : flags)
        flag = in.byte() % 2 == 0 ? std::string(system[in.byte() % 5]) : "$" + atom(in);
    return flags;
}

std::string joined(const std::vector<std::string>& words) {
    std::string out;
    for (const auto& w : words)
        out += (out.empty() ? "" : " ") + w;
    return out;
}

// One response written from the grammar, with the value it must read as.
void generate(Choices& in, std::string& wire, std::vector<Response>& expected) {
    switch (in.byte() % 7) {
        case 0: {
            static constexpr std::pair<std::string_view, Condition> conditions[] = {
                {"OK", Condition::ok}, {"NO", Condition::no}, {"BAD", Condition::bad}};
            const auto& [word, condition] = conditions[in.byte() % 3];
            Tagged tagged{.tag = "A" + std::to_string(in.number()), .status = {.condition = condition}};
            wire += tagged.tag + " " + std::string(word) + " ";
            if (in.byte() % 2 == 0) {
                const std::string name = in.byte() % 2 == 0 ? "UIDVALIDITY" : "UIDNEXT";
                const std::uint32_t n = in.number();
                tagged.status.code = code::Number{name, n};
                wire += "[" + name + " " + std::to_string(n) + "] ";
            }
            // Text begins with a letter: a leading "[" would be read as a response code.
            tagged.status.text = "T" + text(in, 40);
            wire += tagged.status.text + "\r\n";
            expected.emplace_back(std::move(tagged));
            break;
        }
        case 1: {
            const std::uint32_t n = in.number();
            wire += "* " + std::to_string(n) + " EXISTS\r\n";
            expected.emplace_back(data::Exists{n});
            break;
        }
        case 2: {
            const std::uint32_t n = in.number();
            wire += "* " + std::to_string(n) + " EXPUNGE\r\n";
            expected.emplace_back(data::Expunge{n});
            break;
        }
        case 3: {
            data::Flags flags{flag_list(in)};
            wire += "* FLAGS (" + joined(flags.flags) + ")\r\n";
            expected.emplace_back(std::move(flags));
            break;
        }
        case 4: {
            data::Search search;
            search.numbers.resize(in.byte() % 6);
            wire += "* SEARCH";
            for (auto& n : search.numbers) {
                n = in.number();
                wire += " " + std::to_string(n);
            }
            wire += "\r\n";
            expected.emplace_back(std::move(search));
            break;
        }
        case 5: {
            data::List list{.flags = {"\\HasNoChildren"}, .delimiter = "/", .mailbox = text(in, 20)};
            wire += "* LIST (\\HasNoChildren) \"/\" ";
            wire += (in.byte() % 2 == 0 ? quoted(list.mailbox) : literal(list.mailbox)) + "\r\n";
            expected.emplace_back(std::move(list));
            break;
        }
        default: {
            data::Fetch fetch{.sequence = in.number()};
            const std::uint32_t uid = in.number();
            const auto flags = flag_list(in);
            // A body may hold any byte when sent as a literal; as a quoted string only TEXT-CHARs.
            const bool as_literal = in.byte() % 2 == 0;
            std::string body = text(in, 60);
            if (as_literal)
                for (std::size_t i = 0; i < body.size(); i += 7)
                    body[i] = static_cast<char>(in.byte());
            Value flag_values{.kind = Value::Kind::list};
            for (const auto& f : flags)
                flag_values.items.push_back(atom_value(f));
            fetch.items = {
                {"UID", number_value(uid)}, {"FLAGS", flag_values}, {"BODY[]", string_value(body)}};
            wire += "* " + std::to_string(fetch.sequence) + " FETCH (UID " + std::to_string(uid) +
                    " FLAGS (" + joined(flags) + ") BODY[] " + (as_literal ? literal(body) : quoted(body)) +
                    ")\r\n";
            expected.emplace_back(std::move(fetch));
            break;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const ReaderLimits limits{
        .max_line = 4096, .max_literal = 4096, .max_response = 16384, .max_depth = 16, .max_values = 1024};
    Outcome whole;
    {
        ResponseReader reader(limits);
        reader.feed(input);
        drain(reader, whole);
    }
    Outcome pieces;
    {
        ResponseReader reader(limits);
        std::size_t at = 0;
        std::size_t step = 0;
        while (at < input.size() && !pieces.error) {
            const std::size_t length = 1 + static_cast<unsigned char>(input[step++ % input.size()]) % 13;
            reader.feed(input.substr(at, length));
            at += length;
            drain(reader, pieces);
        }
    }
    if (whole.error != pieces.error || whole.responses != pieces.responses) std::abort();

    Choices choices(input);
    std::string wire;
    std::vector<Response> expected;
    while (choices.more() && expected.size() < 32)
        generate(choices, wire, expected);
    ResponseReader reader;
    reader.feed(wire);
    Outcome generated;
    drain(reader, generated);
    if (generated.error || generated.responses != expected) std::abort();
    return 0;
}
