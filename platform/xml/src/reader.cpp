#include <quorvane/xml/reader.hpp>

#include <quorvane/text/utf8.hpp>

extern "C" {
#include <expat.h>
}

#include <algorithm>
#include <cstdint>
#include <deque>
#include <ostream>
#include <string>
#include <unordered_map>
#include <utility>

namespace quorvane::xml {

NamespaceUri::NamespaceUri(std::string uri)
    : uri_(uri.empty() ? nullptr : std::make_shared<const std::string>(std::move(uri))) {}
NamespaceUri::NamespaceUri(std::string_view uri) : NamespaceUri(std::string(uri)) {}
NamespaceUri::NamespaceUri(const char* uri) : NamespaceUri(std::string(uri)) {}

std::string_view NamespaceUri::view() const noexcept {
    return uri_ ? std::string_view(*uri_) : std::string_view();
}

std::ostream& operator<<(std::ostream& os, const NamespaceUri& uri) {
    return os << uri.view();
}

namespace detail {

// The namespaces that Namespaces in XML 1.0 (section 3) fixes: the xml prefix is always bound to the
// first, which no other prefix may name; the second belongs to xmlns, which is never declared.
constexpr std::string_view xml_namespace = "http://www.w3.org/XML/1998/namespace";
constexpr std::string_view xmlns_namespace = "http://www.w3.org/2000/xmlns/";

// An element open at the moment: its expanded name for the end tag, and the length of the scope's
// undo log before its own declarations.
struct OpenElement {
    Name name;
    std::size_t undo_mark = 0;
};

// What a declaration replaced, to put back at the end of its element.
struct Shadowed {
    std::string prefix;
    std::optional<NamespaceUri> previous;  // nullopt: the prefix was not bound
};

struct ReaderState {
    explicit ReaderState(Limits l) : limits(l) { scope.emplace("xml", intern(xml_namespace)); }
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

    // Every namespace URI declared in the document, once: equal URIs are one NamespaceUri, so two
    // expanded names are compared by pointer, never by a URI's (possibly huge) text.
    std::unordered_map<std::string_view, NamespaceUri> interned;
    // The prefixes in scope ("" for the default namespace) and how to restore them.
    std::unordered_map<std::string, NamespaceUri> scope;
    std::vector<Shadowed> undo;
    std::vector<OpenElement> open;

    void fail(XmlError::Code code, std::string message) {
        if (!error) error = XmlError{code, std::move(message)};
        XML_StopParser(parser, XML_FALSE);
    }

    // " at line L, column C" of the event being reported (a start tag's "<").
    std::string where() const {
        return " at line " + std::to_string(XML_GetCurrentLineNumber(parser)) + ", column " +
               std::to_string(XML_GetCurrentColumnNumber(parser) + 1);
    }

    void fail_malformed(XML_Error reason) {
        fail(XmlError::Code::malformed, "Malformed XML" + where() + ": " + XML_ErrorString(reason));
    }

    void flush_text() {
        if (text.empty()) return;
        events.emplace_back(Text{std::move(text)});
        text.clear();
    }

    NamespaceUri intern(std::string_view uri) {
        if (uri.empty()) return {};
        if (auto found = interned.find(uri); found != interned.end()) return found->second;
        NamespaceUri held{uri};
        interned.emplace(held.view(), held);
        return held;
    }

    // Binds `prefix` ("" for the default namespace) to `uri` until the current element ends, with
    // the checks of Namespaces in XML 1.0 sections 3 and 5.
    bool declare(std::string_view prefix, std::string_view uri) {
        if (prefix == "xmlns") {
            fail_malformed(XML_ERROR_RESERVED_PREFIX_XMLNS);
            return false;
        }
        if ((prefix == "xml") != (uri == xml_namespace)) {
            fail_malformed(prefix == "xml" ? XML_ERROR_RESERVED_PREFIX_XML
                                           : XML_ERROR_RESERVED_NAMESPACE_URI);
            return false;
        }
        if (uri == xmlns_namespace) {
            fail_malformed(XML_ERROR_RESERVED_NAMESPACE_URI);
            return false;
        }
        if (!prefix.empty() && uri.empty()) {
            fail_malformed(XML_ERROR_UNDECLARING_PREFIX);
            return false;
        }
        std::string key(prefix);
        auto found = scope.find(key);
        undo.push_back({key, found == scope.end() ? std::nullopt : std::optional(found->second)});
        scope.insert_or_assign(std::move(key), intern(uri));
        return true;
    }

    void restore(std::size_t mark) {
        while (undo.size() > mark) {
            auto& last = undo.back();
            if (last.previous) {
                scope.insert_or_assign(std::move(last.prefix), std::move(*last.previous));
            } else {
                scope.erase(last.prefix);
            }
            undo.pop_back();
        }
    }

    // The expanded name of a qualified name: an unprefixed element is in the default namespace, an
    // unprefixed attribute in none. Refuses names that are not QNames and prefixes not in scope.
    std::optional<Name> resolve(std::string_view qname, bool element) {
        const auto colon = qname.find(':');
        if (colon == std::string_view::npos) {
            if (!element) return Name{{}, std::string(qname)};
            auto found = scope.find(std::string());
            return Name{found == scope.end() ? NamespaceUri() : found->second, std::string(qname)};
        }
        if (colon == 0 || colon + 1 == qname.size() || qname.find(':', colon + 1) != std::string_view::npos) {
            fail_malformed(XML_ERROR_INVALID_TOKEN);
            return std::nullopt;
        }
        auto found = scope.find(std::string(qname.substr(0, colon)));
        if (found == scope.end() || found->second.empty()) {
            fail(XmlError::Code::unbound_prefix, "XML namespace prefix is not declared" + where());
            return std::nullopt;
        }
        return Name{found->second, std::string(qname.substr(colon + 1))};
    }
};

}  // namespace detail

namespace {

using detail::ReaderState;

// A namespace declaration's prefix ("" for xmlns="..."), or nullopt for an ordinary attribute.
std::optional<std::string_view> declared_prefix(std::string_view qname) {
    if (qname == "xmlns") return std::string_view();
    if (qname.starts_with("xmlns:")) return qname.substr(6);
    return std::nullopt;
}

void XMLCALL on_start(void* data, const XML_Char* raw_name, const XML_Char** raw_attributes) {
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
    std::size_t count = 0;
    for (const XML_Char** a = raw_attributes; a[0] != nullptr; a += 2)
        ++count;
    if (count > state->limits.max_attributes) {
        state->fail(
            XmlError::Code::too_many_attributes,
            "XML element has more than " + std::to_string(state->limits.max_attributes) + " attributes");
        return;
    }
    state->flush_text();

    // Declarations first: they apply to the element's own name and attributes.
    const std::size_t mark = state->undo.size();
    for (const XML_Char** a = raw_attributes; a[0] != nullptr; a += 2) {
        const auto prefix = declared_prefix(a[0]);
        if (!prefix) continue;
        const bool prefixed = std::string_view(a[0]).size() > 5;  // "xmlns:..." rather than "xmlns"
        if (prefixed && (prefix->empty() || prefix->find(':') != std::string_view::npos)) {
            state->fail_malformed(XML_ERROR_INVALID_TOKEN);
            return;
        }
        if (!state->declare(*prefix, a[1])) return;
    }
    auto name = state->resolve(raw_name, true);
    if (!name) return;
    StartElement start{std::move(*name), {}};
    start.attributes.reserve(count);
    for (const XML_Char** a = raw_attributes; a[0] != nullptr; a += 2) {
        if (declared_prefix(a[0])) continue;
        auto attribute_name = state->resolve(a[0], false);
        if (!attribute_name) return;
        start.attributes.push_back({std::move(*attribute_name), std::string(a[1])});
    }
    // Two attributes with different prefixes for one namespace are the same attribute. Interned
    // URIs are equal exactly when their pointers are.
    std::vector<std::pair<std::uintptr_t, std::string_view>> expanded;
    expanded.reserve(start.attributes.size());
    for (const auto& attribute : start.attributes)
        expanded.emplace_back(reinterpret_cast<std::uintptr_t>(attribute.name.namespace_uri.data()),
                              attribute.name.local);
    std::sort(expanded.begin(), expanded.end());
    if (std::adjacent_find(expanded.begin(), expanded.end()) != expanded.end()) {
        state->fail(XmlError::Code::duplicate_attribute, "XML attribute is given twice" + state->where());
        return;
    }
    state->open.push_back({start.name, mark});
    state->events.emplace_back(std::move(start));
}

void XMLCALL on_end(void* data, const XML_Char*) {
    auto* state = static_cast<ReaderState*>(data);
    if (state->error) return;
    state->flush_text();
    --state->depth;
    // expat has matched the end tag to its start tag, whose name was resolved then.
    detail::OpenElement closed = std::move(state->open.back());
    state->open.pop_back();
    state->restore(closed.undo_mark);
    state->events.emplace_back(EndElement{std::move(closed.name)});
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
    // it lets the bytes be checked before expat sees them. Namespaces are resolved by the handlers.
    XML_Parser parser = XML_ParserCreate("UTF-8");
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
