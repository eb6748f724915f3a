// Fuzz target of the loopback sign-in receiver's reading of a request (libs/core loopback_request):
// what any local process can send to the port the sign-in listens on.
//
// The input is first a request as it arrives. Gathered whole, byte by byte and in pieces whose size
// the first byte gives, the head completes exactly when the bytes read hold an empty line, never past
// max_request_size, and the bytes taken are the input up to the end of the piece that completed it.
// Its head and the query of its target read as a plain reading written here gives them.
//
// The input is also read as choices: a request written from a grammar (a request line right or
// wrong, headers among which Host, Content-Length and Transfer-Encoding, a padding header that may
// pass the bound, and a query of pairs whose names and values are any bytes, each character written
// plainly, as a percent escape or, for a space, as "+") must read back as written: the head is
// accepted exactly when it was written acceptable, with the Host written; the pairs are the ones
// written (nullopt when a name was written twice, however encoded); and the verdict on the redirect
// is the one its `state`, `code` and `error` call for.

#include "choices.hpp"
#include "property.hpp"
#include "quorvane/core/loopback_request.hpp"
#include "quorvane/text/utf8.hpp"
#include "quorvane/url/url.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <map>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

using quorvane::fuzzing::require;

namespace loopback = quorvane::core::loopback;
using loopback::CallbackResponse;
using loopback::HeadGatherer;
using loopback::RequestHead;
using quorvane::fuzzing::Choices;
using Kind = CallbackResponse::Kind;

// --- Gathering the head -----------------------------------------------------------------------------

struct Gathered {
    HeadGatherer::Step step = HeadGatherer::Step::need_more;
    std::string bytes;  // complete only

    friend bool operator==(const Gathered&, const Gathered&) = default;
};

Gathered gather(std::string_view input, std::size_t piece) {
    HeadGatherer head;
    for (std::size_t at = 0; at < input.size(); at += piece) {
        const auto step = head.feed(input.substr(at, piece));
        if (step == HeadGatherer::Step::complete) return Gathered{.step = step, .bytes = head.take()};
        if (step == HeadGatherer::Step::too_large) return Gathered{.step = step, .bytes = {}};
    }
    return {};
}

// What gathering in pieces of `piece` bytes must give: the head is complete at the end of the
// piece that holds the last byte of the first empty line, unless more than the bound had arrived
// by the end of that piece or an earlier one.
Gathered expected_gathering(std::string_view input, std::size_t piece) {
    const std::size_t empty_line = input.find("\r\n\r\n");
    for (std::size_t end = std::min(piece, input.size());; end = std::min(end + piece, input.size())) {
        if (end > loopback::max_request_size)
            return Gathered{.step = HeadGatherer::Step::too_large, .bytes = {}};
        if (empty_line != std::string_view::npos && end >= empty_line + 4)
            return Gathered{.step = HeadGatherer::Step::complete, .bytes = std::string(input.substr(0, end))};
        if (end == input.size()) return {};
    }
}

void check_gathering(std::string_view input, std::size_t piece) {
    const Gathered got = gather(input, piece);
    require(got == expected_gathering(input, piece));
    require(got.bytes.size() <= loopback::max_request_size);
}

// --- Reading the head ---------------------------------------------------------------------------------

bool same_name(std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b, [](char x, char y) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
        return lower(x) == lower(y);
    });
}

// The head read line by line, as the receiver's rules say it is read.
std::optional<RequestHead> reference_head(std::string_view head) {
    std::vector<std::string_view> lines;
    for (std::size_t start = 0;;) {
        const std::size_t end = head.find("\r\n", start);
        lines.push_back(
            head.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos) break;
        start = end + 2;
    }
    const std::string_view first = lines.front();
    constexpr std::string_view method = "GET ";
    constexpr std::string_view version = " HTTP/1.1";
    if (first.size() < method.size() + version.size() || !first.starts_with(method) ||
        !first.ends_with(version))
        return std::nullopt;
    const std::string_view target =
        first.substr(method.size(), first.size() - method.size() - version.size());
    if (target.find(' ') != std::string_view::npos || !target.starts_with('/') || target.starts_with("//"))
        return std::nullopt;
    RequestHead read{.target = std::string(target), .host = std::nullopt};
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const std::size_t colon = lines[i].find(':');
        if (colon == std::string_view::npos) return std::nullopt;
        const std::string_view name = lines[i].substr(0, colon);
        const std::string_view value = quorvane::text::trim_white_space(lines[i].substr(colon + 1));
        if (same_name(name, "Transfer-Encoding")) return std::nullopt;
        if (same_name(name, "Content-Length") && value != "0") return std::nullopt;
        if (same_name(name, "Host")) {
            if (read.host) return std::nullopt;
            read.host = std::string(value);
        }
    }
    return read;
}

bool same_head(const std::optional<RequestHead>& a, const std::optional<RequestHead>& b) {
    if (!a || !b) return !a && !b;
    return a->target == b->target && a->host == b->host;
}

// --- Reading the query --------------------------------------------------------------------------------

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// application/x-www-form-urlencoded read by hand: "+" a space, "%" and two hexadecimal digits a byte,
// anything else itself; then bytes that are not UTF-8 replaced.
std::string reference_decoded(std::string_view text) {
    std::string bytes;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '+') {
            bytes += ' ';
        } else if (text[i] == '%' && i + 2 < text.size() && hex_digit(text[i + 1]) >= 0 &&
                   hex_digit(text[i + 2]) >= 0) {
            bytes += static_cast<char>(hex_digit(text[i + 1]) * 16 + hex_digit(text[i + 2]));
            i += 2;
        } else {
            bytes += text[i];
        }
    }
    return quorvane::text::to_valid_utf8_lossy(bytes);
}

std::optional<std::map<std::string, std::string>> reference_pairs(std::string_view query) {
    std::map<std::string, std::string> pairs;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = std::min(query.find('&', start), query.size());
        const std::string_view piece = query.substr(start, end - start);
        if (!piece.empty()) {
            const std::size_t equals = piece.find('=');
            const std::string name = reference_decoded(piece.substr(0, equals));
            const std::string value = equals == std::string_view::npos
                                          ? std::string()
                                          : reference_decoded(piece.substr(equals + 1));
            if (pairs.contains(name)) return std::nullopt;
            pairs[name] = value;
        }
        if (end == query.size()) return pairs;
        start = end + 1;
    }
}

// The rule the target's sign-in applies to a code: 1 to max_code_size bytes without a space.
bool is_code(std::string_view code) {
    return !code.empty() && code.size() <= loopback::max_code_size &&
           code.find(' ') == std::string_view::npos;
}

// The verdict the pairs call for.
CallbackResponse expected_verdict(const std::optional<std::map<std::string, std::string>>& pairs,
                                  std::string_view expected_state) {
    const CallbackResponse invalid{.kind = Kind::Invalid, .code = {}};
    if (!pairs) return invalid;
    const auto state = pairs->find("state");
    if (state == pairs->end() || state->second != expected_state) return invalid;
    const auto code = pairs->find("code");
    const auto error = pairs->find("error");
    if (error != pairs->end()) {
        if (code != pairs->end() || error->second.empty()) return invalid;
        return CallbackResponse{.kind = Kind::Denied, .code = {}};
    }
    if (code == pairs->end() || !is_code(code->second)) return invalid;
    return CallbackResponse{.kind = Kind::Code, .code = code->second};
}

const quorvane::url::Url& redirect() {
    static const auto url = *quorvane::url::Url::parse("http://127.0.0.1:5000/callback");
    return url;
}

// The query of a target, as the receiver resolves the target against its redirect.
void check_query(std::string_view target, std::string_view expected_state) {
    const auto resolved = quorvane::url::Url::parse(target, redirect());
    if (!resolved) return;
    const std::string query = resolved->query().value_or(std::string());
    const auto pairs = loopback::query_pairs(query);
    require(pairs == reference_pairs(query));
    require(loopback::parse_response(*resolved, expected_state, is_code) ==
            expected_verdict(pairs, expected_state));
}

// --- Requests as they arrive ----------------------------------------------------------------------------

void check_raw(std::string_view input) {
    if (input.empty()) return;
    const std::size_t piece = 1 + static_cast<unsigned char>(input[0]) % 64;
    check_gathering(input, input.size());
    check_gathering(input, 1);
    check_gathering(input, piece);

    const std::string_view head = input.substr(0, input.find("\r\n\r\n"));
    const auto read = loopback::read_head(head);
    require(same_head(read, reference_head(head)));
    if (read) check_query(read->target, "st-1");
}

// --- Requests written from the grammar ----------------------------------------------------------------

// A name or value of any bytes: mostly characters that need no escape, then the ones that do in a
// query ("+", "&", "=", "%", "#", space), multibyte UTF-8 and, now and then, a byte that is not UTF-8.
std::string some_text(Choices& in) {
    static constexpr std::string_view pieces[] = {
        "a",
        "Z",
        "0",
        "-",
        ".",
        "_",
        "~",
        "/",
        "?",
        ":",
        "@",
        "!",
        "*",
        "(",
        ")",
        ",",
        ";",
        "+",
        "&",
        "=",
        "%",
        "#",
        " ",
        "\t",
        "\xC3\xA9",
        "\xE2\x82\xAC",
        "\xF0\x9F\x98\x80",
        "\xFF",
        "\xC3",
    };
    std::string out;
    const std::size_t count = in.byte() % 12;
    for (std::size_t i = 0; i < count; ++i)
        out += pieces[in.byte() % std::size(pieces)];
    return out;
}

bool plain_in_query(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("-._~/?:@!*(),;").find(c) != std::string_view::npos;
}

// Form-encodes `text`, each byte plainly where it may be, else (or when the choices say so) as a
// percent escape with upper- or lower-case digits; a space also as "+".
std::string encoded(Choices& in, std::string_view text) {
    static constexpr std::string_view upper = "0123456789ABCDEF";
    static constexpr std::string_view lower = "0123456789abcdef";
    std::string out;
    for (const char c : text) {
        const unsigned how = in.byte() % 4;
        if (c == ' ' && how == 0) {
            out += '+';
        } else if (plain_in_query(c) && how != 1) {
            out += c;
        } else {
            const std::string_view digits = how == 2 ? lower : upper;
            const auto b = static_cast<unsigned char>(c);
            out += '%';
            out += digits[b >> 4];
            out += digits[b & 15];
        }
    }
    return out;
}

struct WrittenQuery {
    std::string text;
    std::optional<std::map<std::string, std::string>> pairs;  // nullopt when a name was written twice
};

WrittenQuery write_query(Choices& in, std::string_view expected_state) {
    std::vector<std::pair<std::string, std::string>> written;
    const std::size_t count = in.byte() % 6;
    for (std::size_t i = 0; i < count; ++i) {
        switch (in.byte() % 8) {
            case 0:
                written.emplace_back("state", expected_state);
                break;
            case 1:
                written.emplace_back("state", some_text(in));
                break;
            case 2:
            case 3:
                written.emplace_back("code", some_text(in));
                break;
            case 4:
                written.emplace_back("error", some_text(in));
                break;
            case 5:
                // A name written before, perhaps encoded another way.
                if (!written.empty()) {
                    written.emplace_back(written[in.byte() % written.size()].first, some_text(in));
                    break;
                }
                [[fallthrough]];
            default:
                written.emplace_back(some_text(in), some_text(in));
                break;
        }
    }
    WrittenQuery out;
    out.pairs.emplace();
    for (const auto& [name, value] : written) {
        if (!out.text.empty() || in.byte() % 4 == 0) out.text += in.byte() % 4 == 0 ? "&&" : "&";
        // A pair with an empty value may leave out its "=", unless its name is empty too.
        const bool bare = value.empty() && !name.empty() && in.byte() % 2 == 0;
        out.text += encoded(in, name) + (bare ? "" : "=" + encoded(in, value));
        const std::string decoded_name = quorvane::text::to_valid_utf8_lossy(name);
        if (out.pairs && !out.pairs->emplace(decoded_name, quorvane::text::to_valid_utf8_lossy(value)).second)
            out.pairs.reset();
    }
    return out;
}

struct WrittenRequest {
    std::string bytes;                // the head and its empty line
    std::optional<RequestHead> head;  // what read_head must give
};

std::string spaces(Choices& in) {
    static constexpr std::string_view kinds[] = {"", " ", "  ", "\t", " \t "};
    return std::string(kinds[in.byte() % std::size(kinds)]);
}

std::string cased(Choices& in, std::string_view name) {
    std::string out(name);
    if (in.byte() % 2 == 0) return out;
    for (char& c : out)
        if (c >= 'a' && c <= 'z' && in.byte() % 2 == 0) c = static_cast<char>(c - 32);
    return out;
}

WrittenRequest write_request(Choices& in, std::string_view target) {
    WrittenRequest out;
    bool acceptable = true;
    std::string line;
    switch (in.byte() % 10) {
        case 0:
            line = "POST " + std::string(target) + " HTTP/1.1";
            acceptable = false;
            break;
        case 1:
            line = "GET " + std::string(target) + " HTTP/1.0";
            acceptable = false;
            break;
        case 2:
            line = "GET  " + std::string(target) + " HTTP/1.1";
            acceptable = false;
            break;
        case 3:
            line = "GET /" + std::string(target) + " HTTP/1.1";
            acceptable = false;
            break;
        case 4:
            line = "GET " + std::string(target.substr(1)) + " HTTP/1.1";
            acceptable = false;
            break;
        default:
            line = "GET " + std::string(target) + " HTTP/1.1";
            break;
    }
    out.bytes = line;
    std::optional<std::string> host;
    bool host_twice = false;
    const std::size_t count = in.byte() % 7;
    for (std::size_t i = 0; i < count; ++i) {
        std::string header;
        switch (in.byte() % 9) {
            case 0:
            case 1:
            case 2: {
                const std::string value =
                    in.byte() % 4 == 0 ? "localhost:" + std::to_string(in.number()) : "127.0.0.1:5000";
                header = cased(in, "host") + ":" + spaces(in) + value + spaces(in);
                host_twice = host_twice || host.has_value();
                host = value;
                break;
            }
            case 3:
                header = cased(in, "content-length") + ":" + spaces(in) + "0" + spaces(in);
                break;
            case 4:
                header = cased(in, "content-length") + ": " + std::to_string(in.number());
                acceptable = false;
                break;
            case 5:
                header = cased(in, "transfer-encoding") + ": chunked";
                acceptable = false;
                break;
            case 6:
                // A line without a colon.
                header = "Hostname 127.0.0.1";
                acceptable = false;
                break;
            case 7:
                // Enough padding to pass the bound now and then.
                header = "X-Padding: " + std::string(in.number() % (loopback::max_request_size + 512), 'p');
                break;
            default:
                header = cased(in, "user-agent") + ": Mozilla/5.0 (X11; Linux x86_64)";
                break;
        }
        out.bytes += "\r\n" + header;
    }
    if (in.byte() % 4 == 0) {
        // A last field that brings the request to within two bytes of the bound, either side.
        constexpr std::string_view name = "\r\nX-Filler: ";
        const std::size_t size = loopback::max_request_size - 2 + in.byte() % 5;
        if (out.bytes.size() + name.size() + 4 <= size)
            out.bytes += std::string(name) + std::string(size - out.bytes.size() - name.size() - 4, 'f');
    }
    out.bytes += "\r\n\r\n";
    if (acceptable && !host_twice) out.head = RequestHead{.target = std::string(target), .host = host};
    return out;
}

void check_written(Choices& in) {
    const std::string expected_state = in.byte() % 2 == 0 ? "st-1" : some_text(in);
    const WrittenQuery query = write_query(in, expected_state);
    require(loopback::query_pairs(query.text) == query.pairs);

    const std::string target = "/callback?" + query.text;
    const auto resolved = quorvane::url::Url::parse(target, redirect());
    require(resolved.has_value() && resolved->query() == query.text);
    const std::string state = quorvane::text::to_valid_utf8_lossy(expected_state);
    require(loopback::parse_response(*resolved, state, is_code) == expected_verdict(query.pairs, state));

    const WrittenRequest request = write_request(in, target);
    const std::size_t piece = 1 + in.byte() % 1024;
    const Gathered gathered = gather(request.bytes, piece);
    if (request.bytes.size() > loopback::max_request_size) {
        require(gathered.step == HeadGatherer::Step::too_large);
        return;
    }
    require(gathered.step == HeadGatherer::Step::complete && gathered.bytes == request.bytes);
    const auto head =
        loopback::read_head(std::string_view(request.bytes).substr(0, request.bytes.size() - 4));
    require(same_head(head, request.head));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    check_raw(input);
    Choices in(input);
    check_written(in);
    return 0;
}
