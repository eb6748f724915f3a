#include "document.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <iterator>
#include <memory>
#include <mutex>
#include <utility>

#include "quorvane/text/utf8.hpp"

namespace quorvane::mime::detail {

namespace {

// GMime keeps process-wide tables (charsets, header handlers) that g_mime_init fills; it must run
// once before any parse, from whichever thread comes first.
void ensure_gmime() {
    static std::once_flag once;
    std::call_once(once, [] { g_mime_init(); });
}

struct Unref {
    void operator()(gpointer object) const {
        if (object != nullptr) g_object_unref(object);
    }
};
template <class T>
using GPtr = std::unique_ptr<T, Unref>;

bool equals_ignoring_case(const char* a, std::string_view b) {
    return a != nullptr && std::string_view(a).size() == b.size() &&
           std::equal(b.begin(), b.end(), a,
                      [](char x, char y) { return g_ascii_tolower(x) == g_ascii_tolower(y); });
}

std::string media_type_of(GMimeObject* object) {
    GMimeContentType* type = g_mime_object_get_content_type(object);
    if (type == nullptr) return "text/plain";
    const char* media = g_mime_content_type_get_media_type(type);
    const char* sub = g_mime_content_type_get_media_subtype(type);
    return ascii_lower(media != nullptr ? media : "") + "/" + ascii_lower(sub != nullptr ? sub : "");
}

bool is_inline_media(std::string_view type) {
    return type.starts_with("image/") || type.starts_with("audio/") || type.starts_with("video/");
}

bool disposition_is(GMimeObject* object, std::string_view value) {
    return equals_ignoring_case(g_mime_object_get_disposition(object), value);
}

bool has_name(GMimeObject* object) {
    return g_mime_object_get_content_disposition_parameter(object, "filename") != nullptr ||
           g_mime_object_get_content_type_parameter(object, "name") != nullptr;
}

BodyKind kind_of(GMimeObject* object, const std::string& type) {
    if (GMIME_IS_MULTIPART(object)) return BodyKind::Multipart;
    if (GMIME_IS_MESSAGE_PART(object)) return BodyKind::AttachedMessage;
    if (GMIME_IS_TEXT_PART(object) && type == "text/html") return BodyKind::Html;
    if (GMIME_IS_TEXT_PART(object) && type.starts_with("text/")) return BodyKind::Text;
    return disposition_is(object, "inline") ? BodyKind::InlineBinary : BodyKind::Binary;
}

// The line at `begin` is a boundary line of one of `boundaries` when it reads "--" boundary,
// optionally "--", then only blanks: the test the parser itself applies.
bool is_boundary_line(std::string_view line, const std::vector<std::string>& boundaries) {
    if (!line.starts_with("--")) return false;
    line.remove_prefix(2);
    for (const auto& boundary : boundaries) {
        if (!line.starts_with(boundary)) continue;
        auto rest = line.substr(boundary.size());
        if (rest.starts_with("--")) rest.remove_prefix(2);
        if (std::all_of(rest.begin(), rest.end(),
                        [](char c) { return c == ' ' || c == '\t' || c == '\r'; })) {
            return true;
        }
    }
    return false;
}

// Where an attached message that starts at `begin` ends: at the line break before the next boundary
// line of an enclosing multipart (the parser ends the part there too), or at the end of the bytes.
std::uint64_t attached_message_end(std::string_view raw, std::size_t begin,
                                   const std::vector<std::string>& boundaries) {
    std::size_t line = begin;
    while (line < raw.size()) {
        std::size_t newline = raw.find('\n', line);
        std::size_t line_end = newline == std::string_view::npos ? raw.size() : newline;
        if (line > begin && is_boundary_line(raw.substr(line, line_end - line), boundaries)) {
            std::size_t end = line - 1;  // the '\n' before the boundary belongs to the boundary
            if (end > begin && raw[end - 1] == '\r') --end;
            return end;
        }
        if (newline == std::string_view::npos) break;
        line = newline + 1;
    }
    return raw.size();
}

gint64 first_header_offset(GMimeObject* object) {
    if (object == nullptr) return -1;
    GMimeHeaderList* list = g_mime_object_get_header_list(object);
    if (list == nullptr || g_mime_header_list_get_count(list) == 0) return -1;
    return g_mime_header_get_offset(g_mime_header_list_get_header_at(list, 0));
}

GMimeHeader* last_in(GMimeObject* object, const std::string& name) {
    if (object == nullptr) return nullptr;
    GMimeHeaderList* list = g_mime_object_get_header_list(object);
    for (int i = g_mime_header_list_get_count(list) - 1; i >= 0; --i) {
        GMimeHeader* header = g_mime_header_list_get_header_at(list, i);
        if (equals_ignoring_case(g_mime_header_get_name(header), name)) return header;
    }
    return nullptr;
}

void all_in(GMimeObject* object, const std::string& name, std::vector<GMimeHeader*>& out) {
    if (object == nullptr) return;
    GMimeHeaderList* list = g_mime_object_get_header_list(object);
    for (int i = 0; i < g_mime_header_list_get_count(list); ++i) {
        GMimeHeader* header = g_mime_header_list_get_header_at(list, i);
        if (equals_ignoring_case(g_mime_header_get_name(header), name)) out.push_back(header);
    }
}

bool is_utf8_or_ascii(const char* charset) {
    if (charset == nullptr) return true;
    for (std::string_view name : {"utf-8", "utf8", "us-ascii", "ascii"}) {
        if (equals_ignoring_case(charset, name)) return true;
    }
    return false;
}

// The bytes a content stream stands for, when it is a window on the message's memory stream (the
// parser's substreams of a memory stream are memory streams over the same array, with bounds). Other
// streams give nullopt and must be read.
std::optional<std::string_view> window_of(GMimeStream* stream) {
    if (!GMIME_IS_STREAM_MEM(stream)) return std::nullopt;
    GByteArray* array = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(stream));
    if (array == nullptr) return std::nullopt;
    const gint64 size = array->len;
    const gint64 begin = stream->bound_start;
    const gint64 end = stream->bound_end < 0 ? size : stream->bound_end;
    if (begin < 0 || begin > end || end > size) return std::nullopt;
    return std::string_view(reinterpret_cast<const char*>(array->data) + begin,
                            static_cast<std::size_t>(end - begin));
}

// Counts of the byte classes that matter to a base64 body.
struct Base64Census {
    std::uint64_t alphabet = 0;
    std::uint64_t blanks = 0;
    std::uint64_t pads = 0;
};

bool is_base64_blank(unsigned char c) {
    return c == '\r' || c == '\n' || c == ' ' || c == '\t';
}

// The census runs over every base64 attachment, and a byte-wise loop cost more than GMime's whole
// parse; so it takes 32 bytes at a time with GCC's vector extension (clang has it too), and on x86-64
// is built twice, for AVX2 and for the baseline, the better one picked when the program loads.
// Clang 16 (the fuzz build) drops the implicit constructor of the result from the clones, so it gets
// the plain version.
#if defined(__x86_64__) && !defined(__clang__)
#define QUORVANE_MIME_VECTOR_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define QUORVANE_MIME_VECTOR_CLONES
#endif

// Each lane counts in 8 bits for at most 255 rounds before the lanes are added up, so no lane can
// overflow. A comparison gives -1 (all bits set) or 0 per lane; subtracting it counts one.
QUORVANE_MIME_VECTOR_CLONES Base64Census census_of(std::string_view text) {
    using Lanes = std::uint8_t __attribute__((vector_size(32)));
    Base64Census census;
    std::size_t i = 0;
    while (text.size() - i >= sizeof(Lanes)) {
        Lanes alphabet{};
        Lanes blanks{};
        Lanes pads{};
        for (int round = 0; round < 255 && text.size() - i >= sizeof(Lanes); ++round, i += sizeof(Lanes)) {
            Lanes c;
            std::memcpy(&c, text.data() + i, sizeof c);
            const Lanes upper = c & 0xDF;  // a-z onto A-Z; nothing else lands there
            alphabet -=
                (Lanes)(((Lanes)(upper - 'A') < 26) | ((Lanes)(c - '0') < 10) | (c == '+') | (c == '/'));
            blanks -= (Lanes)((c == '\r') | (c == '\n') | (c == ' ') | (c == '\t'));
            pads -= (Lanes)(c == '=');
        }
        for (std::size_t lane = 0; lane < sizeof(Lanes); ++lane) {
            census.alphabet += alphabet[lane];
            census.blanks += blanks[lane];
            census.pads += pads[lane];
        }
    }
    for (; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (g_ascii_isalnum(c) || c == '+' || c == '/') {
            ++census.alphabet;
        } else if (is_base64_blank(c)) {
            ++census.blanks;
        } else if (c == '=') {
            ++census.pads;
        }
    }
    return census;
}

// The length GMime's base64 decoder gives for `text`, counted without decoding, or nullopt when the
// text is not plain base64 and only decoding can tell. Plain means alphabet characters and blanks,
// then at most two "=" (blanks between them allowed). For that text the decoder writes three bytes
// per four characters, and for a final partial group of two or three characters one or two bytes
// when padding follows and none when it does not; a lone trailing character gives nothing.
// Anything else (stray characters the decoder skips, "=" inside the data, long padding runs) is
// left to the decoder itself.
std::optional<std::uint64_t> base64_decoded_size(std::string_view text) {
    const Base64Census census = census_of(text);
    if (census.alphabet + census.blanks + census.pads != text.size() || census.pads > 2) return std::nullopt;
    if (census.pads > 0) {
        // Every "=" must stand after the last alphabet character.
        std::uint64_t trailing = 0;
        for (std::size_t i = text.size(); i > 0; --i) {
            const char c = text[i - 1];
            if (c == '=') {
                ++trailing;
            } else if (!is_base64_blank(static_cast<unsigned char>(c))) {
                break;
            }
        }
        if (trailing != census.pads) return std::nullopt;
    }
    static constexpr std::uint64_t partial[4] = {0, 0, 1, 2};
    return census.alphabet / 4 * 3 + (census.pads > 0 ? partial[census.alphabet % 4] : 0);
}

// Reads a leaf's content through the transfer decoder (and a charset converter to UTF-8 when
// `charset` is given), handing each decoded chunk to `sink`. The content stream is a window on the
// one in-memory copy of the message, so nothing is copied before the sink sees it.
template <class Sink>
void read_content(GMimePart* part, const char* charset, Sink&& sink) {
    GMimeDataWrapper* wrapper = g_mime_part_get_content(part);
    if (wrapper == nullptr) return;
    GMimeStream* source = g_mime_data_wrapper_get_stream(wrapper);
    if (source == nullptr) return;
    GMimeContentEncoding encoding = g_mime_data_wrapper_get_encoding(wrapper);
    const bool decode = encoding == GMIME_CONTENT_ENCODING_BASE64 ||
                        encoding == GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE ||
                        encoding == GMIME_CONTENT_ENCODING_UUENCODE;
    if (!decode && charset == nullptr) {
        // Nothing to convert: the content is the window itself, handed over without a copy.
        if (auto window = window_of(source)) {
            sink(*window);
            return;
        }
    }
    g_mime_stream_reset(source);
    GPtr<GMimeStream> filtered(g_mime_stream_filter_new(source));
    if (decode) {
        GPtr<GMimeFilter> decoder(g_mime_filter_basic_new(encoding, FALSE));
        g_mime_stream_filter_add(GMIME_STREAM_FILTER(filtered.get()), decoder.get());
    }
    if (charset != nullptr) {
        GPtr<GMimeFilter> converter(g_mime_filter_charset_new(charset, "UTF-8"));
        if (converter) g_mime_stream_filter_add(GMIME_STREAM_FILTER(filtered.get()), converter.get());
    }
    std::array<char, 16384> buffer{};
    for (;;) {
        gssize n = g_mime_stream_read(filtered.get(), buffer.data(), buffer.size());
        if (n <= 0) break;
        sink(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    }
}

// The decoded length of a base64 leaf that lies in the message's memory, counted from its text;
// nullopt for other leaves and for base64 text that only the decoder can measure.
std::optional<std::uint64_t> base64_size(GMimeObject* object) {
    if (!GMIME_IS_PART(object)) return std::nullopt;
    GMimeDataWrapper* wrapper = g_mime_part_get_content(GMIME_PART(object));
    if (wrapper == nullptr || g_mime_data_wrapper_get_encoding(wrapper) != GMIME_CONTENT_ENCODING_BASE64) {
        return std::nullopt;
    }
    GMimeStream* source = g_mime_data_wrapper_get_stream(wrapper);
    if (source == nullptr) return std::nullopt;
    auto window = window_of(source);
    if (!window) return std::nullopt;
    return base64_decoded_size(*window);
}

// A GByteArray over `raw` that does not own it (see release_view). GLib declares the data mutable;
// nothing that reads the array through a memory stream writes to it.
GByteArray* view_of(std::span<const std::byte> raw) {
    auto* data = reinterpret_cast<guint8*>(const_cast<std::byte*>(raw.data()));
    return g_byte_array_new_take(data, raw.size());
}

// Frees the array's header and leaves the bytes, which belong to the caller.
void release_view(GByteArray* array) {
    if (array != nullptr) g_byte_array_free(array, FALSE);
}

}  // namespace

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        c = g_ascii_tolower(c);
    return out;
}

Document::Document(std::span<const std::byte> raw, GByteArray* array, GMimeMessage* message)
    : raw_(raw), array_(array), message_(message) {}

Document::Document(Document&& other) noexcept
    : raw_(other.raw_),
      array_(std::exchange(other.array_, nullptr)),
      message_(std::exchange(other.message_, nullptr)),
      parts_(std::move(other.parts_)),
      text_body_(std::move(other.text_body_)),
      html_body_(std::move(other.html_body_)),
      attachments_(std::move(other.attachments_)) {}

Document::~Document() {
    if (message_ != nullptr) g_object_unref(message_);
    release_view(array_);
}

std::optional<Document> Document::parse(std::span<const std::byte> raw) {
    ensure_gmime();
    // GLib's arrays count in 32 bits; a message of 4 GiB or more is far past any limit of ours.
    if (raw.empty() || raw.size() > G_MAXUINT) return std::nullopt;
    // The memory stream reads the caller's bytes in place, so the message is held once, by the
    // caller; with the stream kept (GMime's default) every part's content is a window on it rather
    // than a copy of its own. The parser only reads from the stream, so the const bytes are never
    // written, and the stream does not own the array it is given.
    GByteArray* array = view_of(raw);
    GPtr<GMimeStream> stream(g_mime_stream_mem_new_with_byte_array(array));
    g_mime_stream_mem_set_owner(GMIME_STREAM_MEM(stream.get()), FALSE);
    GPtr<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
    g_mime_parser_set_persist_stream(parser.get(), TRUE);
    GMimeMessage* message = g_mime_parser_construct_message(parser.get(), nullptr);
    if (message == nullptr) {
        parser.reset();
        stream.reset();
        release_view(array);
        return std::nullopt;
    }
    Document document(raw, array, message);
    document.flatten();
    return document;
}

// Pre-order walk of the MIME tree that numbers the parts and sorts the leaves into text body, HTML
// body and attachments by the body-structure rules of RFC 8621 section 4.1.4 (the JMAP mail model),
// so that mail read here and mail read from a JMAP server agree on what is a body and what an
// attachment. The walk keeps its own stack: a hostile message may nest thousands of multiparts.
void Document::flatten() {
    struct Frame {
        GMimeMultipart* multipart = nullptr;  // null for the frame holding only the top-level part
        std::string subtype;                  // of the multipart; "mixed" at the top
        bool in_alternative = false;
        bool text_on = true;  // JMAP's textBody/htmlBody "null" states, per level
        bool html_on = true;
        std::size_t text_length = 0;
        std::size_t html_length = 0;
        int next = 0;
        int count = 0;
    };
    GMimeObject* top = g_mime_message_get_mime_part(message_);
    std::vector<Frame> stack;
    stack.push_back(Frame{.subtype = "mixed", .count = 1});
    std::vector<std::string> boundaries;  // of the enclosing multiparts, for attached messages' ends
    const std::string_view raw(reinterpret_cast<const char*>(raw_.data()), raw_.size());

    if (top == nullptr) {
        // Headers without a body: the message is one empty part.
        parts_.push_back(Part{.kind = BodyKind::Text, .object = GMIME_OBJECT(message_), .message = nullptr});
        text_body_.push_back(0);
        html_body_.push_back(0);
        return;
    }

    while (!stack.empty()) {
        Frame& frame = stack.back();
        if (frame.next == frame.count) {
            if (frame.subtype == "alternative" && frame.text_on && frame.html_on) {
                // An alternative that offers only one of the two forms serves it for both.
                if (frame.text_length == text_body_.size() && frame.html_length != html_body_.size()) {
                    for (std::size_t i = frame.html_length; i < html_body_.size(); ++i) {
                        text_body_.push_back(html_body_[i]);
                    }
                }
                if (frame.html_length == html_body_.size() && frame.text_length != text_body_.size()) {
                    for (std::size_t i = frame.text_length; i < text_body_.size(); ++i) {
                        html_body_.push_back(text_body_[i]);
                    }
                }
            }
            if (frame.multipart != nullptr) boundaries.pop_back();
            stack.pop_back();
            continue;
        }
        const int position = frame.next++;
        GMimeObject* object =
            frame.multipart == nullptr ? top : g_mime_multipart_get_part(frame.multipart, position);
        if (object == nullptr) continue;
        const std::size_t index = parts_.size();
        const std::string type = media_type_of(object);
        Part part{.kind = kind_of(object, type),
                  .object = object,
                  .message = index == 0 ? GMIME_OBJECT(message_) : nullptr};

        if (part.kind == BodyKind::Multipart) {
            parts_.push_back(part);
            auto* multipart = GMIME_MULTIPART(object);
            const char* boundary = g_mime_object_get_content_type_parameter(object, "boundary");
            boundaries.emplace_back(boundary != nullptr ? boundary : "");
            std::string subtype = type.substr(type.find('/') + 1);
            Frame child{.multipart = multipart,
                        .subtype = subtype,
                        .in_alternative = frame.in_alternative || subtype == "alternative",
                        .text_on = frame.text_on,
                        .html_on = frame.html_on,
                        .text_length = text_body_.size(),
                        .html_length = html_body_.size(),
                        .count = g_mime_multipart_get_count(multipart)};
            stack.push_back(std::move(child));  // `frame` is not used past this point
            continue;
        }
        if (part.kind == BodyKind::AttachedMessage) {
            GMimeMessage* inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(object));
            if (inner != nullptr) {
                gint64 a = first_header_offset(GMIME_OBJECT(inner));
                gint64 b = first_header_offset(g_mime_message_get_mime_part(inner));
                gint64 begin = a < 0 ? b : (b < 0 ? a : std::min(a, b));
                if (begin >= 0 && static_cast<std::uint64_t>(begin) <= raw.size()) {
                    auto start = static_cast<std::size_t>(begin);
                    part.attached = ByteRange{start, attached_message_end(raw, start, boundaries)};
                }
            }
        }
        parts_.push_back(part);

        const bool inline_media = is_inline_media(type);
        const bool is_inline =
            !disposition_is(object, "attachment") &&
            (type == "text/plain" || type == "text/html" || inline_media) &&
            (position == 0 || (frame.subtype != "related" && (inline_media || !has_name(object))));
        if (!is_inline) {
            attachments_.push_back(index);
            continue;
        }
        if (frame.subtype == "alternative") {
            if (type == "text/plain") {
                if (frame.text_on) text_body_.push_back(index);
            } else if (type == "text/html") {
                if (frame.html_on) html_body_.push_back(index);
            } else {
                attachments_.push_back(index);
            }
            continue;
        }
        if (frame.in_alternative) {
            if (type == "text/plain") frame.html_on = false;
            if (type == "text/html") frame.text_on = false;
        }
        if (frame.text_on) text_body_.push_back(index);
        if (frame.html_on) html_body_.push_back(index);
        if ((!frame.text_on || !frame.html_on) && inline_media) attachments_.push_back(index);
    }
    list_named_parts_no_body_shows();
}

// The body lists follow RFC 8621, where a photo sent inline in multipart/mixed belongs to the text
// and HTML bodies and is no attachment. A message here shows only one text part and one HTML part,
// so such a photo would be shown by nothing, counted by nothing and not downloadable. Every named
// leaf that is not the part a body shows is therefore an attachment too.
void Document::list_named_parts_no_body_shows() {
    // What parse shows: the first text body entry when it is text, the first HTML part of the HTML body.
    const bool text_shown = !text_body_.empty() && (parts_[text_body_.front()].kind == BodyKind::Text ||
                                                    parts_[text_body_.front()].kind == BodyKind::Html);
    const auto html_shown = std::find_if(html_body_.begin(), html_body_.end(), [this](std::size_t index) {
        return parts_[index].kind == BodyKind::Html;
    });
    std::vector<std::size_t> named;
    for (const std::vector<std::size_t>* body : {&text_body_, &html_body_}) {
        for (const std::size_t index : *body) {
            if (text_shown && index == text_body_.front()) continue;
            if (html_shown != html_body_.end() && index == *html_shown) continue;
            if (has_name(parts_[index].object)) named.push_back(index);
        }
    }
    if (named.empty()) return;
    // The walk lists attachments in part id order; the merged list keeps it, each part once.
    std::sort(named.begin(), named.end());
    named.erase(std::unique(named.begin(), named.end()), named.end());
    std::vector<std::size_t> merged;
    merged.reserve(attachments_.size() + named.size());
    std::set_union(attachments_.begin(), attachments_.end(), named.begin(), named.end(),
                   std::back_inserter(merged));
    attachments_ = std::move(merged);
}

bool Document::is_attachment(std::uint64_t index) const {
    return index < parts_.size() &&
           std::find(attachments_.begin(), attachments_.end(), index) != attachments_.end();
}

GMimeHeader* Document::last_header(std::size_t index, std::string_view name) const {
    const std::string key(name);
    const Part& part = parts_.at(index);
    GMimeHeader* a = last_in(part.object, key);
    GMimeHeader* b = last_in(part.message, key);
    if (a == nullptr) return b;
    if (b == nullptr) return a;
    return g_mime_header_get_offset(a) >= g_mime_header_get_offset(b) ? a : b;
}

std::vector<GMimeHeader*> Document::headers(std::size_t index, std::string_view name) const {
    const std::string key(name);
    const Part& part = parts_.at(index);
    std::vector<GMimeHeader*> out;
    all_in(part.object, key, out);
    all_in(part.message, key, out);
    std::stable_sort(out.begin(), out.end(), [](GMimeHeader* x, GMimeHeader* y) {
        return g_mime_header_get_offset(x) < g_mime_header_get_offset(y);
    });
    return out;
}

std::string Document::text(std::size_t index) const {
    const Part& part = parts_.at(index);
    if (!GMIME_IS_PART(part.object)) return {};
    const char* charset = g_mime_object_get_content_type_parameter(part.object, "charset");
    std::string bytes;
    read_content(GMIME_PART(part.object), is_utf8_or_ascii(charset) ? nullptr : charset,
                 [&](std::string_view chunk) { bytes.append(chunk); });
    if (text::is_valid_utf8(bytes)) return bytes;
    return text::to_valid_utf8_lossy(bytes);
}

std::string Document::content(std::size_t index) const {
    const Part& part = parts_.at(index);
    switch (part.kind) {
        case BodyKind::Text:
        case BodyKind::Html:
            return text(index);
        case BodyKind::Binary:
        case BodyKind::InlineBinary: {
            std::string bytes;
            if (GMIME_IS_PART(part.object)) {
                read_content(GMIME_PART(part.object), nullptr,
                             [&](std::string_view chunk) { bytes.append(chunk); });
            }
            return bytes;
        }
        case BodyKind::AttachedMessage:
            if (!part.attached || part.attached->begin > part.attached->end) return {};
            return std::string(reinterpret_cast<const char*>(raw_.data()) + part.attached->begin,
                               part.attached->end - part.attached->begin);
        case BodyKind::Multipart:
            return {};
    }
    return {};
}

std::uint64_t Document::content_size(std::size_t index) const {
    const Part& part = parts_.at(index);
    switch (part.kind) {
        case BodyKind::Text:
        case BodyKind::Html:
            return text(index).size();
        case BodyKind::Binary:
        case BodyKind::InlineBinary: {
            std::uint64_t size = 0;
            if (auto counted = base64_size(part.object)) return *counted;
            if (GMIME_IS_PART(part.object)) {
                read_content(GMIME_PART(part.object), nullptr,
                             [&](std::string_view chunk) { size += chunk.size(); });
            }
            return size;
        }
        case BodyKind::AttachedMessage:
            if (!part.attached || part.attached->begin > part.attached->end) return 0;
            return part.attached->end - part.attached->begin;
        case BodyKind::Multipart:
            return 0;
    }
    return 0;
}

}  // namespace quorvane::mime::detail
