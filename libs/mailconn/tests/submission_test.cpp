// The envelope rule of SMTP submission: which addresses may stand in MAIL FROM and RCPT TO, so that
// none can end the path early and carry a parameter or a command of its own.

#include "quorvane/mailconn/submission.hpp"

#include <gtest/gtest.h>

namespace quorvane::mailconn::smtp {
namespace {

TEST(SmtpEnvelopeRules, MailboxRule) {
    const struct {
        const char* address;
        bool ok;
    } cases[] = {
        {"alice@example.test", true},
        {"first.last+tag@sub.example-mail.test", true},
        {"\"odd person\"@example.test", true},
        {"\"with \\\" quote\"@example.test", true},
        {"alice@[192.0.2.1]", true},
        {"alice@[IPv6:2001:db8::1]", true},
        {"alice", false},
        {"@example.test", false},
        {"alice@", false},
        {"alice@example.test> SIZE=1", false},
        {"alice@example.test>", false},
        {"<alice@example.test", false},
        {"alice@example.test NOTIFY=NEVER", false},
        {"alice@example.test\r\nRCPT TO:<mallory@example.test>", false},
        {"ali ce@example.test", false},
        {"alice..b@example.test", false},
        {".alice@example.test", false},
        {"alice@-example.test", false},
        {"alice@example..test", false},
        {"alice@exa_mple.test", false},
        {"alice@[1.2.3.4] x]", false},
        {"älice@example.test", false},
        {"\"tab\tin\"@example.test", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        EXPECT_EQ(is_mailbox(c.address), c.ok);
    }
}

}  // namespace
}  // namespace quorvane::mailconn::smtp
