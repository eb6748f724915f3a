#pragma once
// A bounded XML reader on expat: bytes go in (in as many chunks as they arrive), events come out, in
// document order. What it refuses, and why:
//   - document type declarations: every entity attack (billion laughs, external entities) needs one;
//   - references to entities other than amp, lt, gt, apos and quot (character references are fine);
//   - namespace prefixes that are not declared: names are reported by namespace URI, never by prefix;
//   - bytes that are not UTF-8, whatever the XML declaration says: the only encoding our peers send;
//   - documents deeper, larger or with more elements than the Limits, elements with more attributes
//     than the Limits, each with its own message.
// Namespaces are resolved here rather than by expat, which copies a whole namespace URI for every
// prefixed attribute of a tag: a body that declares a namespace of megabytes and uses it in many
// attributes or elements needs no more memory than its own size, since every name of one namespace
// shares one copy of its URI.
// Comments and processing instructions are skipped. Text is delivered as UTF-8 with the references
// replaced; the character data between two tags (CDATA sections included) comes out as one Text
// event, however the bytes were split into chunks, so a Text event is only ready once the next tag is.

#include <quorvane/xml/error.hpp>

#include <concepts>
#include <cstddef>
#include <expected>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quorvane::xml {

// A namespace URI, empty for none. The reader holds each URI of a document once: every name in that
// namespace refers to the same text (data() is the same pointer), so copying a name copies no URI.
class NamespaceUri {
  public:
    NamespaceUri() = default;
    // Implicit, so that a name is written {"DAV:", "href"}. Each makes a copy of its own; copies of a
    // NamespaceUri share it.
    NamespaceUri(std::string uri);       // NOLINT: implicit, by design
    NamespaceUri(std::string_view uri);  // NOLINT: implicit, by design
    NamespaceUri(const char* uri);       // NOLINT: implicit, by design

    [[nodiscard]] std::string_view view() const noexcept;
    operator std::string_view() const noexcept { return view(); }  // NOLINT: implicit, by design
    [[nodiscard]] const char* data() const noexcept { return view().data(); }
    [[nodiscard]] std::size_t size() const noexcept { return view().size(); }
    [[nodiscard]] bool empty() const noexcept { return size() == 0; }

    friend bool operator==(const NamespaceUri& a, const NamespaceUri& b) noexcept {
        return a.uri_ == b.uri_ || a.view() == b.view();
    }
    // Against any text: a std::string, a std::string_view or a literal.
    template <typename Text>
    requires(!std::same_as<Text, NamespaceUri> &&
             std::convertible_to<const Text&, std::string_view>) friend bool
    operator==(const NamespaceUri& a, const Text& b) noexcept {
        return a.view() == std::string_view(b);
    }
    friend std::ostream& operator<<(std::ostream& os, const NamespaceUri& uri);

  private:
    std::shared_ptr<const std::string> uri_;  // null for no namespace
};

// An expanded name (Namespaces in XML 1.0, section 2.1): the namespace URI, empty for none, and the
// local part. An unprefixed attribute has no namespace, whatever the default namespace is.
struct Name {
    NamespaceUri namespace_uri;
    std::string local;

    friend bool operator==(const Name&, const Name&) = default;
};

struct Attribute {
    Name name;
    std::string value;

    friend bool operator==(const Attribute&, const Attribute&) = default;
};

struct StartElement {
    Name name;
    std::vector<Attribute> attributes;  // in document order; namespace declarations are not attributes

    friend bool operator==(const StartElement&, const StartElement&) = default;
};

struct EndElement {
    Name name;

    friend bool operator==(const EndElement&, const EndElement&) = default;
};

struct Text {
    std::string text;

    friend bool operator==(const Text&, const Text&) = default;
};

using Event = std::variant<StartElement, EndElement, Text>;

struct Limits {
    // Deepest element nesting; the document element is at depth 1. DAV multistatus bodies nest about
    // eight deep, SOAP answers about twelve.
    std::size_t max_depth = 64;
    // Elements in the whole document; a 4 MiB multistatus holds well under this many.
    std::size_t max_elements = 200'000;
    // Bytes in the whole document.
    std::size_t max_bytes = 16 * 1024 * 1024;
    // Attributes of one element, namespace declarations included. SOAP and DAV elements carry a few;
    // the bound keeps the per-tag work (resolving and comparing expanded names) small.
    std::size_t max_attributes = 256;

    friend bool operator==(const Limits&, const Limits&) = default;
};

namespace detail {
struct ReaderState;
}

// Push bytes with feed(), then finish(); pull the events with next() at any point in between. After
// an error every later call returns that same error.
class Reader {
  public:
    explicit Reader(Limits limits = {});
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;
    Reader(Reader&&) noexcept;
    Reader& operator=(Reader&&) noexcept;
    ~Reader();

    [[nodiscard]] std::expected<void, XmlError> feed(std::string_view bytes);
    // The end of the input: refuses a document that is cut off or has no document element.
    [[nodiscard]] std::expected<void, XmlError> finish();
    // The next event read so far, or nullopt when the bytes fed so far give no further event.
    [[nodiscard]] std::optional<Event> next();

  private:
    std::unique_ptr<detail::ReaderState> state_;
};

// The events of a whole document.
[[nodiscard]] std::expected<std::vector<Event>, XmlError> read_events(std::string_view document,
                                                                      Limits limits = {});

// Whether `document` gets as far as a tag other than a comment or a processing instruction, after an
// optional byte order mark and white space. One that does not (empty, blank, comments only, text
// where the document element belongs) holds no XML document at all: the reader calls it incomplete
// or malformed like a document broken further on, and a caller that answers "no document" for it
// tells the two apart with this.
[[nodiscard]] bool reaches_a_tag(std::string_view document);

}  // namespace quorvane::xml
