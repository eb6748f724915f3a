#pragma once
// The one place GMime is driven: a raw message parsed once, its MIME tree flattened into the indexed
// part list that part ids count in, the body and attachment lists, and each part's content.
// Nothing outside src/ sees GMime.

#include <gmime/gmime.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::mime::detail {

enum class BodyKind { Text, Html, Binary, InlineBinary, AttachedMessage, Multipart };

// Byte offsets into the raw message, end exclusive.
struct ByteRange {
    std::uint64_t begin = 0;
    std::uint64_t end = 0;
};

struct Part {
    BodyKind kind = BodyKind::Binary;
    GMimeObject* object = nullptr;  // the MIME part (for index 0, the message's top-level part)
    // Index 0 only: the message, whose header list GMime keeps apart from the part's Content-* headers.
    GMimeObject* message = nullptr;
    // AttachedMessage only: where the attached message lies in the raw bytes; absent when the parser's
    // offsets do not give a consistent range.
    std::optional<ByteRange> attached;
};

class Document {
  public:
    // Nullopt when the parser finds no message in the bytes. The bytes must outlive the document.
    [[nodiscard]] static std::optional<Document> parse(std::span<const std::byte> raw);

    Document(Document&& other) noexcept;
    Document& operator=(Document&&) = delete;
    Document(const Document&) = delete;
    Document& operator=(const Document&) = delete;
    ~Document();

    [[nodiscard]] const std::vector<Part>& parts() const { return parts_; }
    [[nodiscard]] const std::vector<std::size_t>& text_body() const { return text_body_; }
    [[nodiscard]] const std::vector<std::size_t>& html_body() const { return html_body_; }
    [[nodiscard]] const std::vector<std::size_t>& attachments() const { return attachments_; }
    [[nodiscard]] bool is_attachment(std::uint64_t index) const;

    // The last header of that name (compared without regard to case), or null.
    [[nodiscard]] GMimeHeader* last_header(std::size_t index, std::string_view name) const;
    // Every header of that name, in message order.
    [[nodiscard]] std::vector<GMimeHeader*> headers(std::size_t index, std::string_view name) const;

    // Text and HTML bodies as UTF-8 (declared charset converted, invalid bytes replaced).
    [[nodiscard]] std::string text(std::size_t index) const;
    // What `part` hands out: decoded content of a leaf, raw text of an attached message, nothing for
    // a container.
    [[nodiscard]] std::string content(std::size_t index) const;
    // The length of `content(index)`, measured without keeping a copy of binary content.
    [[nodiscard]] std::uint64_t content_size(std::size_t index) const;

  private:
    Document(std::span<const std::byte> raw, GByteArray* array, GMimeMessage* message);
    void flatten();
    void list_named_parts_no_body_shows();

    std::span<const std::byte> raw_;
    // The array the parser's memory stream reads: a view of raw_ that GLib does not own, so the
    // message is never copied. Released after the message, whose parts' streams point into it.
    GByteArray* array_;
    GMimeMessage* message_;
    std::vector<Part> parts_;
    std::vector<std::size_t> text_body_;
    std::vector<std::size_t> html_body_;
    std::vector<std::size_t> attachments_;
};

// Lower-case ASCII copy; MIME type names and tokens are case-insensitive ASCII.
[[nodiscard]] std::string ascii_lower(std::string_view text);

}  // namespace quorvane::mime::detail
