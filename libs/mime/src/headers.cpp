#include "headers.hpp"

#include <memory>
#include <string_view>

#include "document.hpp"
#include "quorvane/text/base64.hpp"
#include "quorvane/text/utf8.hpp"

namespace quorvane::mime::detail {

namespace {

struct GFree {
    void operator()(char* text) const { g_free(text); }
};
struct UnrefObject {
    void operator()(gpointer object) const {
        if (object != nullptr) g_object_unref(object);
    }
};

std::string valid_utf8(std::string_view text) {
    if (text::is_valid_utf8(text)) return std::string(text);
    return text::to_valid_utf8_lossy(text);
}

constexpr char hex_digits[] = "0123456789ABCDEF";

void append_q_escaped(std::string& out, unsigned char byte) {
    out.push_back('=');
    out.push_back(hex_digits[byte >> 4]);
    out.push_back(hex_digits[byte & 0x0F]);
}

// Two rewrites of RFC 2047 encoded words (section 2: "=?" charset "?" encoding "?" encoded-text
// "?=") that make GMime read every header the same way, whatever its kind:
//
// - GMime joins the payloads of neighbouring base64 encoded words of one charset before decoding
//   them, so a word that ends in "=" padding cuts off every word after it ("=?UTF-8?B?w5xiZXIgZGllIA==?=
//   =?UTF-8?B?R3LDtsOfZQ==?=" would read "Über die"). Mailers commonly write one padded word per
//   folded line. Each base64 word (section 4.1) becomes the same bytes in the "Q" encoding
//   (section 4.2), which keeps GMime's joining, still needed for characters split across words,
//   while nothing can end a payload early. Words that do not decode are left as they are.
// - Some mailers put raw 8-bit bytes into a "Q" word ("=?iso-8859-1?Q?M\xFCller?="), which the
//   RFC forbids. Unstructured text decodes them as bytes of the word's charset, but the address
//   parser first converts the whole raw header to UTF-8 and then decodes the word's UTF-8 bytes as
//   that charset a second time ("MÃ¼ller"). Each such byte becomes its "=XX" escape, the meaning
//   the word already has in Subject, so display names decode as header texts do.
std::string rewrite_encoded_words(std::string_view raw) {
    std::string out;
    out.reserve(raw.size());
    std::size_t pos = 0;
    while (true) {
        const std::size_t start = raw.find("=?", pos);
        if (start == std::string_view::npos) break;
        const std::size_t charset_end = raw.find('?', start + 2);
        const bool has_encoding = charset_end != std::string_view::npos && charset_end + 2 < raw.size() &&
                                  raw[charset_end + 2] == '?';
        const char encoding = has_encoding ? raw[charset_end + 1] : '\0';
        const bool b_word = encoding == 'B' || encoding == 'b';
        const bool q_word = encoding == 'Q' || encoding == 'q';
        const std::size_t text_begin = b_word || q_word ? charset_end + 3 : std::string_view::npos;
        const std::size_t text_end =
            text_begin != std::string_view::npos ? raw.find("?=", text_begin) : std::string_view::npos;
        if (text_end == std::string_view::npos) {
            out.append(raw.substr(pos, start + 2 - pos));
            pos = start + 2;
            continue;
        }
        const std::string_view payload = raw.substr(text_begin, text_end - text_begin);
        out.append(raw.substr(pos, start - pos));
        pos = text_end + 2;
        if (q_word) {
            out.append(raw.substr(start, text_begin - start));
            for (const char c : payload) {
                const auto byte = static_cast<unsigned char>(c);
                if (byte >= 0x80)
                    append_q_escaped(out, byte);
                else
                    out.push_back(c);
            }
            out.append("?=");
            continue;
        }
        const bool plain = payload.find_first_of(" \t\r\n") == std::string_view::npos;
        const auto bytes = plain ? text::base64_decode(payload, text::Base64Alphabet::standard,
                                                       payload.ends_with('=') || payload.size() % 4 == 0
                                                           ? text::Base64Padding::with
                                                           : text::Base64Padding::without)
                                 : std::nullopt;
        if (!bytes) {
            out.append(raw.substr(start, text_end + 2 - start));
            continue;
        }
        out.append(raw.substr(start, charset_end + 1 - start));
        out.append("Q?");
        for (const char c : *bytes) {
            const auto byte = static_cast<unsigned char>(c);
            if ((byte >= '0' && byte <= '9') || (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z'))
                out.push_back(c);
            else
                append_q_escaped(out, byte);
        }
        out.append("?=");
    }
    out.append(raw.substr(pos));
    return out;
}

const char* raw_value(GMimeHeader* header) {
    if (header == nullptr) return nullptr;
    return g_mime_header_get_raw_value(header);
}

// The raw value of a header whose encoded words GMime decodes, made safe for that decoding.
std::optional<std::string> decodable_value(GMimeHeader* header) {
    const char* raw = raw_value(header);
    if (raw == nullptr) return std::nullopt;
    return rewrite_encoded_words(raw);
}

void add_addresses(InternetAddressList* list, std::vector<contracts::Address>& out, int depth) {
    // Groups cannot nest in RFC 5322; the bound only keeps a broken parse from recursing deeply.
    if (list == nullptr || depth > 8) return;
    for (int i = 0; i < internet_address_list_length(list); ++i) {
        InternetAddress* address = internet_address_list_get_address(list, i);
        if (INTERNET_ADDRESS_IS_GROUP(address)) {
            add_addresses(internet_address_group_get_members(INTERNET_ADDRESS_GROUP(address)), out,
                          depth + 1);
            continue;
        }
        if (!INTERNET_ADDRESS_IS_MAILBOX(address)) continue;
        const char* email = internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(address));
        if (email == nullptr || *email == '\0') continue;
        contracts::Address entry{.email = valid_utf8(email)};
        const char* name = internet_address_get_name(address);
        if (name != nullptr && *name != '\0') entry.name = valid_utf8(name);
        out.push_back(std::move(entry));
    }
}

bool is_ascii_digit(char c) {
    return c >= '0' && c <= '9';
}

bool is_ascii_letter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// Some mailers write the zone straight after the time ("01 Jan 2001 00:01+0000"). GMime splits a
// date into tokens at white space only, so it would read "00:01+0000" as one malformed time and
// lose the minute and the zone. A blank is put between a time (digits and colons, at least one
// colon) and a "+", "-" or letter that follows it within the same token.
std::string zone_apart_from_time(std::string_view raw) {
    std::string out;
    out.reserve(raw.size() + 1);
    std::size_t pos = 0;
    while (pos < raw.size()) {
        if (!is_ascii_digit(raw[pos]) || (pos > 0 && !g_ascii_isspace(raw[pos - 1]))) {
            out.push_back(raw[pos++]);
            continue;
        }
        std::size_t end = pos;
        bool has_colon = false;
        while (end < raw.size() && (is_ascii_digit(raw[end]) || raw[end] == ':')) {
            has_colon = has_colon || raw[end] == ':';
            ++end;
        }
        out.append(raw.substr(pos, end - pos));
        if (has_colon && end < raw.size() &&
            (raw[end] == '+' || raw[end] == '-' || is_ascii_letter(raw[end])))
            out.push_back(' ');
        pos = end;
    }
    return out;
}

bool is_token_char(char c) {
    auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7f) return false;
    return std::string_view("()<>@,;:\\\"/[]?=").find(c) == std::string_view::npos;
}

}  // namespace

std::string header_text(GMimeHeader* header) {
    const auto raw = decodable_value(header);
    if (!raw) return {};
    std::unique_ptr<char, GFree> unfolded(g_mime_utils_header_unfold(raw->c_str()));
    std::unique_ptr<char, GFree> decoded(g_mime_utils_header_decode_text(nullptr, unfolded.get()));
    if (!decoded) return {};
    std::string text = valid_utf8(decoded.get());
    return std::string(text::trim_white_space(text));
}

std::vector<std::string> header_ids(GMimeHeader* header) {
    std::vector<std::string> ids;
    const char* raw = raw_value(header);
    if (raw == nullptr) return ids;
    GMimeReferences* references = g_mime_references_parse(nullptr, raw);
    if (references != nullptr) {
        for (int i = 0; i < g_mime_references_length(references); ++i) {
            const char* id = g_mime_references_get_message_id(references, i);
            if (id != nullptr && *id != '\0') ids.push_back(valid_utf8(id));
        }
        g_mime_references_free(references);
    }
    if (ids.empty()) {
        // Some mailers write an id without angle brackets; take the bare value rather than nothing.
        std::unique_ptr<char, GFree> id(g_mime_utils_decode_message_id(raw));
        if (id && *id != '\0') ids.push_back(valid_utf8(id.get()));
    }
    return ids;
}

std::vector<contracts::Address> header_addresses(GMimeHeader* header) {
    std::vector<contracts::Address> out;
    const auto raw = decodable_value(header);
    if (!raw) return out;
    std::unique_ptr<InternetAddressList, UnrefObject> list(
        internet_address_list_parse(nullptr, raw->c_str()));
    add_addresses(list.get(), out, 0);
    return out;
}

std::optional<text::Instant> header_date(GMimeHeader* header) {
    const char* raw = raw_value(header);
    if (raw == nullptr) return std::nullopt;
    GDateTime* date = g_mime_utils_header_decode_date(zone_apart_from_time(raw).c_str());
    if (date == nullptr) return std::nullopt;
    const gint64 seconds = g_date_time_to_unix(date);
    g_date_time_unref(date);
    return text::Instant::from_unix(seconds);
}

std::optional<std::string> header_media_type(GMimeHeader* header) {
    const char* raw = raw_value(header);
    if (raw == nullptr) return std::nullopt;
    // Read here rather than through GMime's content type, which turns a type without subtype (an
    // "image" alone) into application/octet-stream and so loses the type that was written.
    std::string_view rest(raw);
    auto skip_blanks = [&] {
        while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t' || rest.front() == '\r' ||
                                 rest.front() == '\n')) {
            rest.remove_prefix(1);
        }
    };
    auto token = [&] {
        std::size_t n = 0;
        while (n < rest.size() && is_token_char(rest[n]))
            ++n;
        std::string_view t = rest.substr(0, n);
        rest.remove_prefix(n);
        return t;
    };
    skip_blanks();
    std::string_view type = token();
    if (type.empty()) return std::nullopt;
    skip_blanks();
    std::string_view subtype;
    if (!rest.empty() && rest.front() == '/') {
        rest.remove_prefix(1);
        skip_blanks();
        subtype = token();
    }
    return ascii_lower(type) + "/" + (subtype.empty() ? std::string("octet-stream") : ascii_lower(subtype));
}

std::optional<std::string> header_parameter(GMimeHeader* header, const char* parameter) {
    const char* raw = raw_value(header);
    if (raw == nullptr) return std::nullopt;
    std::optional<std::string> value;
    if (g_ascii_strcasecmp(g_mime_header_get_name(header), "Content-Disposition") == 0) {
        std::unique_ptr<GMimeContentDisposition, UnrefObject> disposition(
            g_mime_content_disposition_parse(nullptr, raw));
        if (!disposition) return std::nullopt;
        const char* v = g_mime_content_disposition_get_parameter(disposition.get(), parameter);
        if (v != nullptr) value = valid_utf8(v);
    } else {
        std::unique_ptr<GMimeContentType, UnrefObject> type(g_mime_content_type_parse(nullptr, raw));
        if (!type) return std::nullopt;
        const char* v = g_mime_content_type_get_parameter(type.get(), parameter);
        if (v != nullptr) value = valid_utf8(v);
    }
    return value;
}

}  // namespace quorvane::mime::detail
