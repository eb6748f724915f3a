#pragma once
// The POP3 response framing (RFC 1939 section 3), with no socket in sight: the 8,192-byte read
// buffer cut into lines that keep their own line ends, the status-line verdict, and the multi-line
// body with its dot-unstuffing and end marker. The connection code feeds bytes in and awaits more
// when asked; the fuzz target drives the same code with arbitrary input.

#include <cstddef>
#include <string>
#include <string_view>

namespace quorvane::pop3 {

// The read buffer of one session; a refill asks for at most this many bytes.
inline constexpr std::size_t read_buffer_size = 8192;
// Greeting and status lines, CR LF included.
inline constexpr std::size_t max_status_line = 8192;

enum class LineStep {
    line,       // `line` ends with LF
    need_more,  // the buffer is empty: refill it and call again with the same `line`
    too_long,   // the line would pass its maximum; the bytes stay unread and the session is done
};

class ReadBuffer {
  public:
    // Appends what a refill brought. Called only when empty() (the stream refills no sooner).
    void refill(std::string_view bytes);

    // Moves unread bytes up to and including the next LF into `line` (which may hold the start of the
    // line from an earlier call). `max_len` bounds the whole line with its line end.
    [[nodiscard]] LineStep next_line(std::string& line, std::size_t max_len);

    [[nodiscard]] bool empty() const { return start_ == data_.size(); }
    [[nodiscard]] std::size_t unread() const { return data_.size() - start_; }

  private:
    std::string data_;
    std::size_t start_ = 0;
};

enum class Status {
    ok,       // "+OK", whatever follows
    error,    // "-ERR", whatever follows
    invalid,  // anything else, a short line included
};

// Byte comparisons, case-sensitive: "+OKAY" is positive, "-ERROR" negative, "-ER" invalid.
[[nodiscard]] Status judge_status(std::string_view line);

// The body of a multi-line answer, line by line: "." alone (CR LF or bare LF) ends it, a leading ".."
// loses one dot, every line keeps its own line end, and the body never passes `limit` bytes.
class MultilineBody {
  public:
    enum class Step { more, done, too_large };

    explicit MultilineBody(std::size_t limit) : limit_(limit) {}

    // The maximum to read the next line with: the room left, but at least 3 bytes so that the end
    // marker can always be read.
    [[nodiscard]] std::size_t line_limit() const;
    // One line as read (LF included).
    [[nodiscard]] Step add(std::string_view line);

    [[nodiscard]] std::size_t limit() const { return limit_; }
    [[nodiscard]] const std::string& body() const { return body_; }
    [[nodiscard]] std::string take() { return std::move(body_); }

  private:
    std::size_t limit_;
    std::string body_;
};

}  // namespace quorvane::pop3
