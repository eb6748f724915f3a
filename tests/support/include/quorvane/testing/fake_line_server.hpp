#pragma once
// A scripted server for line protocols (IMAP, POP3, SMTP) on loopback, for the edge cases a real
// server will not produce on demand: odd greetings, silence, floods, plaintext injected after a
// STARTTLS go-ahead. Each accepted connection plays the same script from the top (after the first
// scripts, if any), one connection at a time, on the server's own thread. Everything it sends and
// receives goes into a transcript.

#include <quorvane/runtime/clock.hpp>
#include <quorvane/testing/test_ca.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <variant>
#include <vector>

namespace quorvane::testing {

namespace line_step {

// Writes `bytes` exactly as given (line ends included), in one write.
struct Send {
    std::string bytes;
};
// Reads one line (line end removed) and compares it; on a mismatch the transcript says so and the
// connection is closed. `any` accepts whatever line comes.
struct Expect {
    std::string line;
    bool any = false;
};
// Writes `reply` (the go-ahead, line end included) and, in the same write, `inject`: plaintext a
// client must not take for data sent over TLS. Then performs the server side of the TLS handshake.
struct StartTls {
    std::string reply;
    std::string inject;
};
// Neither sends nor ends the connection: lines the client sends are logged until it closes. For
// time-outs.
struct Silence {};
// Writes `bytes` bytes of 'x' with no line end, for line-length bounds.
struct Flood {
    std::size_t bytes = 0;
};
// Closes the connection at once.
struct Close {};
// Writes `bytes` `times` over, in writes of about 64 KiB, and logs them once: floods of whole
// responses (millions of untagged lines) that neither one string nor the transcript should hold.
struct Repeat {
    std::string bytes;
    std::size_t times = 0;
};
// Runs `run` on the server's thread at this point of the script: a test's hook between two pieces
// of an answer, to move a manual clock on or to wait until the client has taken what came before.
struct Call {
    std::function<void()> run;
};

}  // namespace line_step

using LineStep = std::variant<line_step::Send, line_step::Expect, line_step::StartTls, line_step::Silence,
                              line_step::Flood, line_step::Close, line_step::Repeat, line_step::Call>;

// When a client counts as waiting for the next piece of an answer: `count` of its clock's sleeps
// end further than `beyond` from the clock's present (its read's own time-out, and a timer restarted
// by the piece it has just taken).
struct ClientWaiting {
    std::chrono::nanoseconds beyond{};
    std::size_t count = 1;
};

// Steps that send `pieces` one by one at a pace set on `clock`: the server first waits until the
// client waits, then before each piece moves the clock on by `gap`; after each piece but the last it
// waits again when `wait_between`. A client that reads fast enough is thus never behind by more than
// the piece it is taking, whatever the threads do; a client that gave up leaves those waits to
// ManualClock::stop_waits().
[[nodiscard]] std::vector<LineStep> paced(std::shared_ptr<rt::ManualClock> clock,
                                          std::vector<std::string> pieces, std::chrono::nanoseconds gap,
                                          ClientWaiting waiting, bool wait_between);

struct FakeLineServerOptions {
    // True: TLS from the first byte (IMAPS, POP3S, SMTPS).
    bool implicit_tls = false;
    // The server's certificate; by default one from the test CA for "localhost" and 127.0.0.1.
    TestCertificate certificate = TestCa::instance().issue({"localhost"}, {"127.0.0.1"});
    std::vector<LineStep> script;
    // Played by the first connections in turn, before every later one plays `script`: a provider's
    // connect, which signs in and checks the server, before the operation under test.
    std::vector<std::vector<LineStep>> first_scripts;
};

class FakeLineServer {
  public:
    // Listens on 127.0.0.1 on a free port before returning.
    explicit FakeLineServer(FakeLineServerOptions options);
    FakeLineServer(const FakeLineServer&) = delete;
    FakeLineServer& operator=(const FakeLineServer&) = delete;
    // Stops accepting, drops any connection and joins the thread.
    ~FakeLineServer();

    [[nodiscard]] std::uint16_t port() const { return port_; }

    // Blocks until `count` connections have ended (script done, client gone or mismatch); the
    // transcript is complete for them afterwards. False if that did not happen within a generous
    // safety bound: a client that stopped short of what the scripts expect (or holds a connection
    // open) fails its test instead of holding the suite until its time limit.
    [[nodiscard]] bool wait_for_connections(std::size_t count) const;

    // What happened, in order: "S: <line>" for each line sent (a Send of several lines gives several
    // entries; an unterminated tail is logged as it is), "C: <line>" for each line received,
    // "S: <flood N bytes>", "S: <N times> <line>" once for each line of a Repeat, "S: <injected>
    // <line>" for injected lines, "-- tls" after a handshake, "-- tls failed: <reason>", "-- expected
    // <line>" on a mismatch, "-- closed by client", "-- end".
    [[nodiscard]] std::vector<std::string> transcript() const;

    struct Impl;  // defined with the implementation

  private:
    std::shared_ptr<Impl> impl_;
    std::uint16_t port_ = 0;
    std::thread thread_;
};

}  // namespace quorvane::testing
