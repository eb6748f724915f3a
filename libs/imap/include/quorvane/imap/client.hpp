#pragma once
// The IMAP command runner: sends one tagged command at a time on a connection and reads until its
// tagged completion, collecting the untagged responses that arrive meanwhile (the greeting, FETCH
// updates, ... RFC 3501 lets a server send them at any time), within a bound over all of them; the
// mailbox size and state updates (EXISTS, EXPUNGE, ...) are counted but not kept.
// The reader owns the grammar and bounds each response; this class owns the conversation and tells
// the ways a command can end apart: OK, NO, BAD, BYE, I/O failure, time-out, or a response it cannot
// read (or one too many).

#include <quorvane/imap/command.hpp>
#include <quorvane/imap/response.hpp>
#include <quorvane/imap/response_reader.hpp>
#include <quorvane/runtime/clock.hpp>
#include <quorvane/runtime/low_speed.hpp>
#include <quorvane/tls/connection.hpp>

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>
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
    Status status;  // the tagged OK
    // The untagged responses before it, in order, but for EXISTS, RECENT, EXPUNGE, VANISHED and
    // FLAGS, which nothing reads, and the FETCH answers RunBounds::fetch_uids leaves out.
    std::vector<Response> untagged;
};

// Everything untagged one command may take in before its completion, by default: the reader's
// bound on one response. RFC 3501 lets a server send untagged data at any time, and the runner
// holds it until the completion, so without a total a server that never stops (five million
// "* 1 EXISTS" lines) grows the command's memory without end.
inline constexpr std::uint64_t max_untagged = ReaderLimits{}.max_response;

// How one command is bounded.
struct RunBounds {
    using Time = std::variant<std::chrono::nanoseconds, rt::LowSpeedLimit>;
    explicit RunBounds(Time time) : time(time) {}

    // A fixed limit over the whole command, for answers of a known short kind; or, for an answer
    // that carries a message body and may legitimately take long on a slow line, a floor under its
    // speed: the command fails once a whole window passes with less than the floor's due.
    Time time;
    // The memory the untagged responses take: what each kept one holds (its place in
    // RunResult::untagged, spare room and the move to a larger block included, and held_bytes()),
    // and the bytes each dropped one took on the wire; past it the command fails as protocol
    // (response_too_large). Dropped responses count as well, so that a server cannot keep a command
    // going by sending what nobody asked for.
    std::uint64_t untagged = max_untagged;
    // When not empty (ascending), FETCH answers whose UID is not among these are dropped as they
    // arrive. Answers without a UID are kept for the caller to judge.
    std::vector<std::uint32_t> fetch_uids;
};

class Client {
  public:
    Client(std::shared_ptr<tls::Connection> connection, std::shared_ptr<rt::Clock> clock,
           ReaderLimits limits = {});

    // Runs `command` to its tagged completion within `limit`. After a failure other than NO or BAD
    // the connection is closed and every later call fails with io at once.
    [[nodiscard]] asio::awaitable<std::expected<RunResult, RunError>> run(Command command,
                                                                          std::chrono::nanoseconds limit);
    // The same within `bounds`. A command bounded by speed that falls below it is timed_out.
    // A command written ahead is not written again: its answer is read.
    [[nodiscard]] asio::awaitable<std::expected<RunResult, RunError>> run(Command command, RunBounds bounds);

    // Pipelining (RFC 3501 section 5.5): writes `commands` in one go, without waiting for any
    // answer, so that their round trips overlap. Each must then be run, in this order, before any
    // other command: run() reads its answer instead of writing it (a command run out of order is
    // protocol). A command that needs the server's go-ahead (a literal) cannot be written ahead:
    // then nothing is written, unwritable is answered, and the commands are run as usual.
    [[nodiscard]] asio::awaitable<std::expected<void, RunError>> send_ahead(std::vector<Command> commands);

    [[nodiscard]] const std::shared_ptr<tls::Connection>& connection() const { return connection_; }
    [[nodiscard]] bool usable() const { return usable_; }
    [[nodiscard]] const ReaderLimits& limits() const { return limits_; }

  private:
    struct Ahead {
        std::string tag;
        std::string bytes;  // as written, compared with the command run for it
    };

    asio::awaitable<std::expected<RunResult, RunError>> complete(CommandBytes bytes, std::string tag,
                                                                 RunBounds bounds);
    // Writes each piece that is not empty (a command written ahead has one empty piece) and reads to
    // the tagged completion.
    asio::awaitable<std::expected<RunResult, RunError>> exchange(CommandBytes bytes, std::string tag,
                                                                 RunBounds bounds);
    asio::awaitable<std::expected<Response, RunError>> read_response();
    // The next line, or the next piece of the literal being received, from the connection; raced
    // against the window of pace_ when the command is bounded by speed.
    asio::awaitable<std::expected<void, RunError>> read_more();

    std::shared_ptr<tls::Connection> connection_;
    std::shared_ptr<rt::Clock> clock_;
    ReaderLimits limits_;
    ResponseReader reader_;
    std::uint64_t next_tag_ = 1;
    bool usable_ = true;
    std::deque<Ahead> ahead_;  // written, answers not read yet, oldest first
    // Lifetime: the command being run.
    std::optional<rt::LowSpeedWatch> pace_;  // set when it is bounded by speed
    std::uint64_t received_ = 0;             // bytes read from the connection for it
};

}  // namespace quorvane::imap::protocol
