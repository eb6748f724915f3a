#pragma once
// The IMAP response reader: bytes in, responses out. It never touches a socket, so the same reader
// serves the command runner, the tests (which feed fixtures one byte at a time) and the fuzzer.
//
// Two layers. Framing (feed) cuts the byte stream into whole responses: lines ending in CRLF (a bare
// LF is accepted), each line that ends in a literal marker "{n}" (or "{n+}", "~{n}") followed by
// exactly n bytes of literal data and a further line. Parsing (next) turns one framed response into
// a Response following the grammar of RFC 3501 and RFC 9051. Every size is bounded on the way in,
// each bound with its reason (ReaderLimits); a framing or parsing failure is final, since the stream
// cannot be resynchronised after it.

#include <quorvane/imap/response.hpp>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::imap::protocol {

struct ReaderLimits {
    // One line of a response, literals excluded. The longest a server writes legitimately is a
    // SEARCH answer: 2,000,000 UIDs (the most a checkpoint holds) of up to ten digits and a space.
    std::size_t max_line = 24 * 1024 * 1024;
    // One literal. Messages of up to 100 MiB are migrated whole; a literal above that fails.
    std::uint64_t max_literal = 100 * 1024 * 1024;
    // One response, lines and literals together: a FETCH of a whole message at the literal bound
    // with its header section and envelope beside it.
    std::uint64_t max_response = 256 * 1024 * 1024;
    // Parentheses inside one response. BODYSTRUCTURE nests one level per MIME level; mail that
    // nests deeper than this is refused by MIME parsers anyway.
    std::size_t max_depth = 100;
    // Values (atoms, numbers, strings, lists, UID ranges, literals) in one response. Each costs
    // about 64 bytes parsed, so this keeps a response's parsed form near 16 MiB above its text;
    // a FETCH of a message with hundreds of parts and many keywords stays far below it.
    std::size_t max_values = 262'144;
};

enum class ReadErrorKind {
    line_too_long,
    literal_too_large,
    response_too_large,
    too_deep,
    too_many_values,
    syntax
};

struct ReadError {
    ReadErrorKind kind = ReadErrorKind::syntax;
    std::string message;  // for diagnostics; names the rule, never quotes the server's data
    friend bool operator==(const ReadError&, const ReadError&) = default;
};

class ResponseReader {
  public:
    enum class Step { response, need_more, error };

    explicit ResponseReader(ReaderLimits limits = {}) : limits_(limits) {}

    // Takes any number of bytes, split anywhere. Whole responses are queued for next(); a framing
    // error is kept and reported by next() once the responses before it are taken.
    void feed(std::string_view bytes);

    // The next response, or need_more, or error (then error() tells which).
    [[nodiscard]] Step next(Response& out);

    [[nodiscard]] const ReadError& error() const { return error_; }

    // Bytes of the literal now being received that have not arrived yet (0 between literals), so
    // that a caller reading from a socket can ask for exactly those.
    [[nodiscard]] std::uint64_t literal_remaining() const {
        return state_ == State::literal ? literal_left_ : 0;
    }

    // A response framed into its lines and literal data; line i is followed by literal i, except
    // for the last line.
    struct Framed {
        std::vector<std::string> lines;
        std::vector<std::string> literals;
    };

  private:
    enum class State { line, literal, failed };

    void fail(ReadErrorKind kind, std::string message);
    void end_line();

    ReaderLimits limits_;
    State state_ = State::line;
    // Lifetime: the response being framed.
    Framed current_;
    std::string line_;                // the line being received, without its line end
    std::uint64_t literal_left_ = 0;  // bytes of the current literal still to come
    std::uint64_t response_bytes_ = 0;
    // Lifetime: the reader.
    std::deque<Framed> ready_;
    ReadError error_;
    bool error_pending_ = false;  // framing failed after the queued responses
};

// Parses one framed response (exposed for the fuzzer and tests).
[[nodiscard]] bool parse_response(ResponseReader::Framed framed, const ReaderLimits& limits, Response& out,
                                  ReadError& error);

}  // namespace quorvane::imap::protocol
