/*
 * Builds an error through the factory functions of TlsError and checks the kind, the exact
 * user-facing sentence and the certificate flag that come out. One table holds a row per factory
 * call, and a single loop runs the same three checks on each row. No connection is opened, since
 * the errors are plain values made from a host name and, for some, a reason, a port or a limit.
 */
#include "quorvane/tls/error.hpp"

#include <gtest/gtest.h>

namespace quorvane::tls {
namespace {

TEST(TlsError, TextsAndKinds) {
    const struct {
        const char* name;
        TlsError error;
        TlsErrorKind kind;
        const char* text;
        // True for the untrusted, expired and wrong-host rows. A failed handshake and unreadable
        // trust anchors stay false, although both also concern TLS.
        bool certificate;
    } cases[] = {
        {"resolve", TlsError::resolve("imap.example.com", "Host not found"), TlsErrorKind::resolve,
         "Could not find the server imap.example.com: Host not found.", false},
        {"connect", TlsError::connect("imap.example.com", 993, "Connection refused"), TlsErrorKind::connect,
         "Could not connect to imap.example.com on port 993: Connection refused.", false},
        {"timed_out", TlsError::timed_out("imap.example.com"), TlsErrorKind::timed_out,
         "The server imap.example.com did not answer in time.", false},
        {"closed", TlsError::closed("imap.example.com"), TlsErrorKind::closed,
         "The server imap.example.com closed the connection.", false},
        {"io", TlsError::io("imap.example.com", "Network is unreachable"), TlsErrorKind::io,
         "The connection to imap.example.com failed: Network is unreachable.", false},
        {"handshake", TlsError::handshake("imap.example.com", "wrong version number"),
         TlsErrorKind::handshake,
         "Could not establish a secure connection to imap.example.com: wrong version number.", false},
        {"untrusted", TlsError::untrusted_certificate("imap.example.com", "self-signed certificate"),
         TlsErrorKind::untrusted_certificate,
         "The certificate of imap.example.com is not trusted: self-signed certificate.", true},
        {"expired", TlsError::expired_certificate("imap.example.com"), TlsErrorKind::expired_certificate,
         "The certificate of imap.example.com has expired or is not yet valid.", true},
        {"wrong_host", TlsError::wrong_host("imap.example.com"), TlsErrorKind::wrong_host,
         "The certificate of imap.example.com was issued for another server.", true},
        {"line_too_long", TlsError::line_too_long("imap.example.com", 1024), TlsErrorKind::line_too_long,
         "The server imap.example.com sent a line longer than 1024 bytes.", false},
        {"trust_anchors", TlsError::trust_anchors("a PEM block is damaged"), TlsErrorKind::trust_anchors,
         "The trusted certificates could not be read: a PEM block is damaged.", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.error.kind, c.kind);
        // Compares the whole sentence, so the full stop counts too: the reason "Host not found"
        // goes in without one and the message ends "Host not found.".
        EXPECT_EQ(c.error.message, c.text);
        EXPECT_EQ(c.error.is_certificate(), c.certificate);
    }
}

}  // namespace
}  // namespace quorvane::tls
