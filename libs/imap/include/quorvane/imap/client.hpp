#pragma once
// The IMAP command runner: sends one tagged command at a time on a connection and reads until its
// tagged completion, collecting the untagged responses that arrive meanwhile (the greeting, EXISTS,
// FETCH updates, ... RFC 3501 lets a server send them at any time). The reader owns the grammar;
// this class owns the conversation and tells the ways a command can end apart: OK, NO, BAD, BYE,
// I/O failure, time-out, or a response it cannot read.

#include <quorvane/imap/command.hpp>
#include <quorvane/imap/response.hpp>
#include <quorvane/imap/response_reader.hpp>
#include <quorvane/runtime/clock.hpp>
#include <quorvane/tls/connection.hpp>

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorvane::imap::protocol {

enum class Failure {
    no,          // tagged NO: the server refused the command
    bad,         // tagged BAD: the server did not understand it
    bye,         // the server said BYE and closed before completing the command
    io,          // the connection failed or closed
    timed_out,   // no completion within the command's time limit
    protocol,    // a response the reader refused (syntax, a bound), or one that fits no command
    unwritable,  // an argument cannot be written; nothing was sent
};

struct RunError {
    Failure failure = Failure::io;
    std::optional<ResponseCode> code;  // of a NO or BAD completion (TRYCREATE, ...)
    std::optional<ReadError> read;     // for protocol: what the reader refused
    friend bool operator==(const RunError&, const RunError&) = default;
};

struct RunResult {
    Status status;                   // the tagged OK
    std::vector<Response> untagged;  // everything untagged that came before it, in order
};

class Client {
  public:
    Client(std::shared_ptr<tls::Connection> connection, std::shared_ptr<rt::Clock> clock,
           ReaderLimits limits = {});

    // Runs `command` to its tagged completion within `limit`. After a failure other than NO or BAD
    // the connection is closed and every later call fails with io at once.
    [[nodiscard]] asio::awaitable<std::expected<RunResult, RunError>> run(Command command,
                                                                          std::chrono::nanoseconds limit);

    [[nodiscard]] const std::shared_ptr<tls::Connection>& connection() const { return connection_; }
    [[nodiscard]] bool usable() const { return usable_; }

  private:
    asio::awaitable<std::expected<RunResult, RunError>> exchange(CommandBytes bytes, std::string tag);
    asio::awaitable<std::expected<Response, RunError>> read_response();

    std::shared_ptr<tls::Connection> connection_;
    std::shared_ptr<rt::Clock> clock_;
    ResponseReader reader_;
    std::uint64_t next_tag_ = 1;
    bool usable_ = true;
};

}  // namespace quorvane::imap::protocol
