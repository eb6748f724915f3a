#pragma once
// A bounded XML reader on expat: bytes go in (in as many chunks as they arrive), events come out, in
// document order. What it refuses, and why:
//   - document type declarations: every entity attack (billion laughs, external entities) needs one;
//   - references to entities other than amp, lt, gt, apos and quot (character references are fine);
//   - namespace prefixes that are not declared: names are reported by namespace URI, never by prefix;
//   - bytes that are not UTF-8, whatever the XML declaration says: the only encoding our peers send;
//   - documents deeper, larger or with more elements than the Limits, each with its own message.
// Comments and processing instructions are skipped. Text is delivered as UTF-8 with the references
// replaced; the character data between two tags (CDATA sections included) comes out as one Text
// event, however the bytes were split into chunks, so a Text event is only ready once the next tag is.

#include <quorvane/xml/error.hpp>

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quorvane::xml {

// An expanded name (Namespaces in XML 1.0, section 2.1): the namespace URI, empty for none, and the
// local part. An unprefixed attribute has no namespace, whatever the default namespace is.
struct Name {
    std::string namespace_uri;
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
