#pragma once
// Bytes received but not yet consumed, cut into lines. Pure: it never touches a socket, so the
// connection owns the reading and this class owns the framing. IMAP, POP3 and SMTP end lines with CRLF;
// a bare LF is accepted as well (lenient in), and the CR before it is never part of the line.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quorvane::tls {

class LineBuffer {
  public:
    enum class Step { line, need_more, too_long };

    // `max_line` bounds a line without its line end. A server can send an endless line; the bound keeps
    // it from growing the buffer without limit.
    explicit LineBuffer(std::size_t max_line) : max_line_(max_line) {}

    void append(std::string_view bytes);

    // Step::line moves the next line (without CR LF) into `line`. Step::too_long once a line passes
    // the bound, found as soon as enough bytes are buffered; the buffer cannot resynchronise after it.
    [[nodiscard]] Step next_line(std::string& line);

    // Up to `count` buffered bytes, removed from the front (for counted data such as IMAP literals).
    [[nodiscard]] std::string take(std::size_t count);

    // Drops everything buffered and returns how many bytes that was. STARTTLS needs it: bytes that
    // arrived in plaintext after the server's go-ahead must never be read as if they came over TLS.
    std::size_t discard();

    [[nodiscard]] std::size_t size() const { return data_.size() - start_; }
    [[nodiscard]] std::size_t max_line() const { return max_line_; }

  private:
    void compact();

    std::size_t max_line_;
    std::string data_;
    std::size_t start_ = 0;    // first unconsumed byte of data_
    std::size_t scanned_ = 0;  // bytes after start_ known to hold no LF, so a flood is scanned once
};

}  // namespace quorvane::tls
