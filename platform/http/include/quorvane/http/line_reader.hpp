#pragma once
// Splits a byte stream into lines as it arrives, for bodies read as event streams. A line ends at CRLF,
// LF or a lone CR (the three endings text/event-stream allows); a CR at the end of one feed and an LF
// at the start of the next are one ending. Bytes are not decoded: lines are returned as received.

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

namespace quorvane::http {

class LineReader {
  public:
    // A line longer than `max_line_bytes` (terminator excluded) makes the reader fail: the server
    // chooses line lengths, and the reader buffers a line until it ends.
    explicit LineReader(std::uint64_t max_line_bytes) : max_line_bytes_(max_line_bytes) {}

    // Takes the next bytes of the stream. False once a line has exceeded the bound; the reader then
    // stays failed and ignores further input. The lines that ended before the overlong one, in this
    // feed or earlier ones, can still be taken with next(): where the stream was cut into feeds must
    // not decide which of its lines count.
    [[nodiscard]] bool feed(std::string_view bytes);

    // The oldest complete line not yet taken, without its terminator.
    [[nodiscard]] std::optional<std::string> next();

    // At the end of the stream: the unterminated rest, when there is one.
    [[nodiscard]] std::optional<std::string> finish();

    [[nodiscard]] bool failed() const { return failed_; }

  private:
    std::uint64_t max_line_bytes_;
    std::string partial_;    // the line being read
    bool after_cr_ = false;  // the last byte was a CR: an LF now belongs to it
    bool failed_ = false;
    std::deque<std::string> complete_;  // lines ended, not yet taken
};

}  // namespace quorvane::http
