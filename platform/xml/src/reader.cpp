#include <quorvane/xml/reader.hpp>

#include <quorvane/text/utf8.hpp>

extern "C" {
#include <expat.h>
}

#include <deque>
#include <string>
#include <utility>

namespace quorvane::xml {

namespace detail {

// expat joins namespace URI and local name with this separator. Attribute-value normalisation turns a
// line feed in an xmlns value into a space, so no namespace URI can contain one.
constexpr char namespace_separator = '\n';

struct ReaderState {
    explicit ReaderState(Limits l) : limits(l) {}
    ReaderState(const ReaderState&) = delete;
    ReaderState& operator=(const ReaderState&) = delete;
    ~ReaderState() {
        if (parser != nullptr) XML_ParserFree(parser);
    }

    Limits limits;
    XML_Parser parser = nullptr;
    std::deque<Event> events;
    std::string text;          // character data not yet delivered as one Text event
    std::size_t depth = 0;     // elements open
    std::size_t elements = 0;  // elements started
    std::size_t bytes = 0;     // bytes fed
    std::string utf8_carry;    // the start of a UTF-8 sequence that the next chunk completes
    std::optional<XmlError> error;
    bool finished = false;

    void fail(XmlError::Code code, std::string message) {
        if (!error) error = XmlError{code, std::move(message)};
        XML_StopParser(parser, XML_FALSE);
    }

    void flush_text() {
        if (text.empty()) return;
        events.emplace_back(Text{std::move(text)});
        text.clear();
    }
};

}  // namespace detail

namespace {

using detail::ReaderState;

Name split_name(const XML_Char* raw) {
    const std::string_view full(raw);
    const auto at = full.find(detail::namespace_separator);
    if (at == std::string_view::npos) return {{}, std::string(full)};
    return {std::string(full.substr(0, at)), std::string(full.substr(at + 1))};
}

void XMLCALL on_start(void* data, const XML_Char* name, const XML_Char** attributes) {
    auto* state = static_cast<ReaderState*>(data);
    if (state->error) return;
    if (++state->elements > state->limits.max_elements) {
        state->fail(XmlError::Code::too_many_elements,
                    "XML document has more than " + std::to_string(state->limits.max_elements) + " elements");
        return;
    }
    if (++state->depth > state->limits.max_depth) {
        state->fail(XmlError::Code::too_deep,
                    "XML nesting is deeper than " + std::to_string(state->limits.max_depth) + " levels");
        return;
    }
    state->flush_text();
    StartElement start{split_name(name), {}};
    for (const XML_Char** a = attributes; a[0] != nullptr; a += 2) {
        start.attributes.push_back({split_name(a[0]), std::string(a[1])});
    }
    state->events.emplace_back(std::move(start));
}

void XMLCALL on_end(void* data, const XML_Char* name) {
    auto* state = static_cast<ReaderState*>(data);
    if (state->error) return;
    state->flush_text();
    --state->depth;
    state->events.emplace_back(EndElement{split_name(name)});
}

void XMLCALL on_text(void* data, const XML_Char* text, int length) {
    auto* state = static_cast<ReaderState*>(data);
    if (state->error || state->depth == 0) return;
    state->text.append(text, static_cast<std::size_t>(length));
}

void XMLCALL on_doctype(void* data, const XML_Char*, const XML_Char*, const XML_Char*, int) {
    static_cast<ReaderState*>(data)->fail(XmlError::Code::doctype,
                                          "XML document type declarations are not allowed");
}

void XMLCALL on_entity_declaration(void* data, const XML_Char*, int, const XML_Char*, int, const XML_Char*,
                                   const XML_Char*, const XML_Char*, const XML_Char*) {
    // Only reachable inside a DTD, which on_doctype refuses first; kept as a second lock.
    static_cast<ReaderState*>(data)->fail(XmlError::Code::doctype,
                                          "XML document type declarations are not allowed");
}

constexpr std::string_view entity_message = "XML entities other than the predefined five are not allowed";

XmlError error_from_expat(XML_Parser parser) {
    const XML_Error code = XML_GetErrorCode(parser);
    const std::string where = " at line " + std::to_string(XML_GetCurrentLineNumber(parser)) + ", column " +
                              std::to_string(XML_GetCurrentColumnNumber(parser) + 1);
    switch (code) {
        case XML_ERROR_UNBOUND_PREFIX:
            return {XmlError::Code::unbound_prefix, "XML namespace prefix is not declared" + where};
        case XML_ERROR_DUPLICATE_ATTRIBUTE:
            return {XmlError::Code::duplicate_attribute, "XML attribute is given twice" + where};
        case XML_ERROR_UNDEFINED_ENTITY:
        case XML_ERROR_RECURSIVE_ENTITY_REF:
        case XML_ERROR_BINARY_ENTITY_REF:
        case XML_ERROR_ATTRIBUTE_EXTERNAL_ENTITY_REF:
        case XML_ERROR_EXTERNAL_ENTITY_HANDLING:
        case XML_ERROR_ASYNC_ENTITY:
        case XML_ERROR_ENTITY_DECLARED_IN_PE:
            return {XmlError::Code::entity, std::string(entity_message) + where};
        case XML_ERROR_NO_ELEMENTS:
        case XML_ERROR_UNCLOSED_TOKEN:
        case XML_ERROR_PARTIAL_CHAR:
        case XML_ERROR_UNCLOSED_CDATA_SECTION:
            return {XmlError::Code::incomplete, "XML document is incomplete"};
        default:
            return {XmlError::Code::malformed, "Malformed XML" + where + ": " + XML_ErrorString(code)};
    }
}

// The length of the tail of `bytes` that starts a UTF-8 sequence the bytes do not complete.
std::size_t incomplete_tail(std::string_view bytes) {
    for (std::size_t k = 1; k <= 3 && k <= bytes.size(); ++k) {
        const auto b = static_cast<unsigned char>(bytes[bytes.size() - k]);
        if ((b & 0xC0) == 0x80) continue;  // a continuation byte: look further back
        if (b < 0xC0) return 0;            // ASCII ends every sequence before it
        const std::size_t need = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
        return need > k ? k : 0;
    }
    return 0;
}

}  // namespace

Reader::Reader(Limits limits) : state_(std::make_unique<detail::ReaderState>(limits)) {
    // The encoding is fixed to UTF-8, overriding the XML declaration: our peers send nothing else, and
    // it lets the bytes be checked before expat sees them.
    XML_Parser parser = XML_ParserCreateNS("UTF-8", detail::namespace_separator);
    state_->parser = parser;
    if (parser == nullptr) {
        state_->error = XmlError{XmlError::Code::malformed, "XML reader could not be created"};
        return;
    }
    XML_SetUserData(parser, state_.get());
    XML_SetElementHandler(parser, on_start, on_end);
    XML_SetCharacterDataHandler(parser, on_text);
    XML_SetStartDoctypeDeclHandler(parser, on_doctype);
    XML_SetEntityDeclHandler(parser, on_entity_declaration);
    XML_SetParamEntityParsing(parser, XML_PARAM_ENTITY_PARSING_NEVER);
}

Reader::Reader(Reader&&) noexcept = default;
Reader& Reader::operator=(Reader&&) noexcept = default;
Reader::~Reader() = default;

std::expected<void, XmlError> Reader::feed(std::string_view bytes) {
    auto& s = *state_;
    if (s.error) return std::unexpected(*s.error);
    if (s.finished) {
        s.error = XmlError{XmlError::Code::malformed, "XML reader fed after the end of the document"};
        return std::unexpected(*s.error);
    }
    if (bytes.size() > s.limits.max_bytes - s.bytes) {
        s.error = XmlError{XmlError::Code::too_large,
                           "XML document is larger than " + std::to_string(s.limits.max_bytes) + " bytes"};
        return std::unexpected(*s.error);
    }
    s.bytes += bytes.size();

    std::string joined;
    std::string_view checked = bytes;
    if (!s.utf8_carry.empty()) {
        joined = s.utf8_carry;
        joined.append(bytes);
        checked = joined;
    }
    const std::size_t tail = incomplete_tail(checked);
    if (!text::is_valid_utf8(checked.substr(0, checked.size() - tail))) {
        s.error = XmlError{XmlError::Code::invalid_utf8, "XML text is not valid UTF-8"};
        return std::unexpected(*s.error);
    }
    s.utf8_carry.assign(checked.substr(checked.size() - tail));

    // expat takes an int length; larger chunks go in slices.
    constexpr std::size_t slice = 1 << 30;
    for (std::size_t at = 0; at < bytes.size(); at += slice) {
        const auto chunk = bytes.substr(at, slice);
        if (XML_Parse(s.parser, chunk.data(), static_cast<int>(chunk.size()), XML_FALSE) != XML_STATUS_OK) {
            if (!s.error) s.error = error_from_expat(s.parser);
            s.events.clear();
            return std::unexpected(*s.error);
        }
    }
    return {};
}

std::expected<void, XmlError> Reader::finish() {
    auto& s = *state_;
    if (s.error) return std::unexpected(*s.error);
    if (s.finished) return {};
    if (!s.utf8_carry.empty()) {
        s.error = XmlError{XmlError::Code::invalid_utf8, "XML text is not valid UTF-8"};
        return std::unexpected(*s.error);
    }
    if (XML_Parse(s.parser, nullptr, 0, XML_TRUE) != XML_STATUS_OK) {
        if (!s.error) s.error = error_from_expat(s.parser);
        s.events.clear();
        return std::unexpected(*s.error);
    }
    s.finished = true;
    return {};
}

std::optional<Event> Reader::next() {
    auto& events = state_->events;
    if (events.empty()) return std::nullopt;
    Event event = std::move(events.front());
    events.pop_front();
    return event;
}

std::expected<std::vector<Event>, XmlError> read_events(std::string_view document, Limits limits) {
    Reader reader(limits);
    std::vector<Event> events;
    if (auto fed = reader.feed(document); !fed) return std::unexpected(fed.error());
    if (auto done = reader.finish(); !done) return std::unexpected(done.error());
    while (auto event = reader.next())
        events.push_back(std::move(*event));
    return events;
}

bool reaches_a_tag(std::string_view document) {
    if (document.starts_with("\xEF\xBB\xBF")) document.remove_prefix(3);
    for (;;) {
        const auto first = document.find_first_not_of(" \t\r\n");
        if (first == std::string_view::npos) return false;
        document.remove_prefix(first);
        if (document.front() != '<') return false;
        std::string_view close;
        if (document.starts_with("<!--")) {
            close = "-->";
        } else if (document.starts_with("<?")) {
            close = "?>";
        } else {
            return true;
        }
        const auto end = document.find(close, 2);
        if (end == std::string_view::npos) return false;
        document.remove_prefix(end + close.size());
    }
}

}  // namespace quorvane::xml
