#pragma once
// The SMTP reply reader (RFC 5321 section 4.2): bytes in, replies out, never touching a socket.
// A reply is one or more lines with the same three-digit code, "250-" on every line but the last
// and "250 " (or a bare "250") on the last. Enhanced status codes (RFC 3463) are read from the start
// of the first line's text when they are there. Also the EHLO reply's keywords and AUTH mechanisms.

#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::mailconn::smtp {

struct EnhancedStatus {
    int klass = 0;  // 2, 4 or 5
    int subject = 0;
    int detail = 0;
    friend bool operator==(const EnhancedStatus&, const EnhancedStatus&) = default;
};

struct Reply {
    int code = 0;                            // 200 to 599
    std::optional<EnhancedStatus> enhanced;  // of the first line
    std::vector<std::string> lines;          // the text of each line, after "250-" / "250 "
    friend bool operator==(const Reply&, const Reply&) = default;
};

struct ReplyLimits {
    // RFC 5321 allows 512 bytes per reply line; servers that pad banners get eight times that.
    std::size_t max_line = 4096;
    // An EHLO reply lists a few dozen extensions; a reply that never ends is a broken server.
    std::size_t max_lines = 512;
};

enum class ReplyErrorKind { line_too_long, too_many_lines, syntax };

class ReplyReader {
  public:
    enum class Step { reply, need_more, error };

    explicit ReplyReader(ReplyLimits limits = {}) : limits_(limits) {}

    void feed(std::string_view bytes);
    [[nodiscard]] Step next(Reply& out);
    [[nodiscard]] ReplyErrorKind error() const { return error_; }

    // Bytes received but not yet part of a reply handed out. STARTTLS must find none: anything the
    // server sent after its go-ahead came before the encryption and is not to be trusted.
    [[nodiscard]] bool has_buffered() const {
        return !line_.empty() || !current_.lines.empty() || !ready_.empty();
    }

  private:
    void take_line();
    void fail(ReplyErrorKind kind);

    ReplyLimits limits_;
    std::string line_;
    Reply current_;
    std::deque<Reply> ready_;
    bool failed_ = false;
    bool error_pending_ = false;
    ReplyErrorKind error_ = ReplyErrorKind::syntax;
};

// What an EHLO reply announces: keywords upper-cased with their parameters, and the AUTH list.
struct Extensions {
    std::vector<std::pair<std::string, std::string>> keywords;  // ("SIZE", "35882577"), ("STARTTLS", "")
    std::vector<std::string> auth_mechanisms;                   // upper-cased
    [[nodiscard]] bool has(std::string_view keyword) const;
    [[nodiscard]] bool has_auth(std::string_view mechanism) const;
};

[[nodiscard]] Extensions parse_ehlo(const Reply& reply);

}  // namespace quorvane::mailconn::smtp
