#pragma once
// A scripted server for line protocols (IMAP, POP3, SMTP) on loopback, for the edge cases a real
// server will not produce on demand: odd greetings, silence, floods, plaintext injected after a
// STARTTLS go-ahead. Each accepted connection plays the same script from the top, one connection at
// a time, on the server's own thread. Everything it sends and receives goes into a transcript.

#include <quorvane/testing/test_ca.hpp>

#include <cstddef>
#include <cstdint>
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

}  // namespace line_step

using LineStep = std::variant<line_step::Send, line_step::Expect, line_step::StartTls, line_step::Silence,
                              line_step::Flood, line_step::Close>;

struct FakeLineServerOptions {
    // True: TLS from the first byte (IMAPS, POP3S, SMTPS).
    bool implicit_tls = false;
    // The server's certificate; by default one from the test CA for "localhost" and 127.0.0.1.
    TestCertificate certificate = TestCa::instance().issue({"localhost"}, {"127.0.0.1"});
    std::vector<LineStep> script;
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

    // Blocks until `count` connections have ended (script done, client gone or mismatch). The
    // transcript is complete for them afterwards.
    void wait_for_connections(std::size_t count) const;

    // What happened, in order: "S: <line>" for each line sent (a Send of several lines gives several
    // entries; an unterminated tail is logged as it is), "C: <line>" for each line received,
    // "S: <flood N bytes>", "S: <injected> <line>" for injected lines, "-- tls" after a handshake,
    // "-- tls failed: <reason>", "-- expected <line>" on a mismatch, "-- closed by client", "-- end".
    [[nodiscard]] std::vector<std::string> transcript() const;

    struct Impl;  // defined with the implementation

  private:
    std::shared_ptr<Impl> impl_;
    std::uint16_t port_ = 0;
    std::thread thread_;
};

}  // namespace quorvane::testing
