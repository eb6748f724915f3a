#pragma once
// One POP3 session's connection and the exchanges every POP3 operation is made of: a line, a
// command with its status line, a multi-line answer, and QUIT. Each exchange has one deadline over
// the whole of it, but for a whole message, which is bounded by its speed instead; after any failure
// the session is done and is dropped, which closes it.

#include <quorvane/contracts/provider_error.hpp>
#include <quorvane/mailconn/connection.hpp>
#include <quorvane/pop3/reader.hpp>
#include <quorvane/runtime/clock.hpp>
#include <quorvane/runtime/low_speed.hpp>

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>

namespace quorvane::pop3 {

inline constexpr std::chrono::seconds command_limit{8};
inline constexpr std::chrono::seconds multiline_limit{30};
inline constexpr std::chrono::seconds quit_limit{2};
// A whole message may take as long as its size and the line need (100 MiB at a few KiB/s is hours),
// so its answer has no fixed limit: it is given up once its speed stays below 1 KiB/s for a minute.
inline constexpr rt::LowSpeedLimit body_speed_floor{};

// Body limits of the multi-line answers.
inline constexpr std::size_t listing_limit = 16 * 1024 * 1024;   // UIDL, LIST
inline constexpr std::size_t header_limit = 256 * 1024;          // TOP n 0
inline constexpr std::size_t message_limit = 100 * 1024 * 1024;  // RETR

template <class T>
using Result = std::expected<T, contracts::ProviderError>;

class Pop3Stream {
  public:
    Pop3Stream(mailconn::connection::MailStream stream, std::shared_ptr<rt::Clock> clock)
        : stream_(std::move(stream)), clock_(std::move(clock)) {}
    Pop3Stream(Pop3Stream&&) noexcept = default;
    Pop3Stream& operator=(Pop3Stream&&) noexcept = default;
    ~Pop3Stream();

    // One line with its LF, at most `max_len` bytes: TooLarge(max_len) when longer; Network "POP3
    // server closed the connection" at the end of the stream (a partial line is dropped); Network
    // "POP3 connection interrupted" when reading fails. No deadline of its own.
    [[nodiscard]] asio::awaitable<Result<std::string>> read_line(std::size_t max_len);

    // Writes "{command}\r\n" and judges the status line, within 8 s. "-ERR" to "USER " or "PASS "
    // is Auth(SignInRequired), to anything else Invalid "POP3 server does not support the requested
    // operation"; a line that is neither is Invalid "Invalid POP3 response".
    [[nodiscard]] asio::awaitable<Result<void>> command(std::string command);

    // The command and its dot-unstuffed body, within 30 s; TooLarge(limit) past `limit` bytes.
    [[nodiscard]] asio::awaitable<Result<std::string>> multiline(std::string command, std::size_t limit);
    // The same for an answer that may legitimately take long (a whole message): the command keeps
    // its 8 s, and the body has no fixed limit but `floor`; falling below it is Network "POP3
    // response timed out".
    [[nodiscard]] asio::awaitable<Result<std::string>> multiline(std::string command, std::size_t limit,
                                                                 rt::LowSpeedLimit floor);

    // QUIT within 2 s; the outcome is ignored.
    asio::awaitable<void> quit();

    // Bytes received but not yet read: after the STLS answer there must be none.
    [[nodiscard]] bool has_unread() const { return !buffer_.empty(); }
    [[nodiscard]] const mailconn::connection::MailStream& connection() const { return stream_; }
    [[nodiscard]] const std::shared_ptr<rt::Clock>& clock() const { return clock_; }
    // Hands the connection over (for the TLS upgrade); this stream is empty afterwards.
    [[nodiscard]] mailconn::connection::MailStream release();

  private:
    asio::awaitable<Result<void>> exchange(std::string command);
    asio::awaitable<Result<std::string>> collect(std::string command, std::size_t limit);
    asio::awaitable<Result<std::string>> collect_body(std::size_t limit);
    void close();

    mailconn::connection::MailStream stream_;
    std::shared_ptr<rt::Clock> clock_;
    ReadBuffer buffer_;
    // Set while a body bounded by speed is read: every refill is raced against its window.
    std::optional<rt::LowSpeedWatch> pace_;
};

// Invalid carrying `text`.
[[nodiscard]] contracts::ProviderError protocol(std::string text);

}  // namespace quorvane::pop3
