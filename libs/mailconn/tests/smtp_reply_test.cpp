#include "quorvane/mailconn/smtp_reply.hpp"
#include "quorvane/mailconn/smtp_command.hpp"

#include <quorvane/testing/build_path.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace quorvane::mailconn::smtp {
namespace {

using Step = ReplyReader::Step;

struct Outcome {
    std::vector<Reply> replies;
    std::optional<ReplyErrorKind> error;
    friend bool operator==(const Outcome&, const Outcome&) = default;
};

Outcome read_all(std::string_view input, std::size_t piece, ReplyLimits limits = {}) {
    ReplyReader reader(limits);
    Outcome out;
    for (std::size_t i = 0; i < input.size(); i += piece) {
        reader.feed(input.substr(i, piece));
        for (;;) {
            Reply r;
            const auto step = reader.next(r);
            if (step == Step::reply) {
                out.replies.push_back(std::move(r));
                continue;
            }
            if (step == Step::error) out.error = reader.error();
            break;
        }
        if (out.error) break;
    }
    return out;
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

TEST(ReplyReader, PostfixConversationAnySplit) {
    const std::string input = read_file(
        quorvane::testing::beside_executable(QUORVANE_MAILCONN_TEST_DATA "/smtp/postfix-submission.txt"));
    const Outcome whole = read_all(input, input.size());
    ASSERT_FALSE(whole.error);
    EXPECT_EQ(read_all(input, 1), whole);
    EXPECT_EQ(read_all(input, 5), whole);
    ASSERT_EQ(whole.replies.size(), 7u);
    EXPECT_EQ(whole.replies[0], (Reply{220, std::nullopt, {"mail.peer.test ESMTP"}}));
    const Reply& ehlo = whole.replies[1];
    EXPECT_EQ(ehlo.code, 250);
    EXPECT_EQ(ehlo.lines.size(), 10u);
    const Extensions ext = parse_ehlo(ehlo);
    EXPECT_TRUE(ext.has("STARTTLS"));
    EXPECT_TRUE(ext.has("ENHANCEDSTATUSCODES"));
    EXPECT_EQ(ext.auth_mechanisms, (std::vector<std::string>{"PLAIN", "LOGIN", "CRAM-MD5"}));
    EXPECT_EQ(whole.replies[2].enhanced, (EnhancedStatus{2, 0, 0}));
    EXPECT_EQ(whole.replies[3].code, 535);
    EXPECT_EQ(whole.replies[3].enhanced, (EnhancedStatus{5, 7, 8}));
    EXPECT_EQ(whole.replies[4], (Reply{334, std::nullopt, {"VXNlcm5hbWU6"}}));
    EXPECT_EQ(whole.replies[5], (Reply{250, std::nullopt, {""}}));  // a bare "250"
    EXPECT_EQ(whole.replies[6].code, 221);
}

TEST(ReplyReader, EnhancedCodeOnlyWhenWellFormed) {
    const struct {
        const char* line;
        std::optional<EnhancedStatus> want;
    } cases[] = {
        {"250 2.1.0 Ok\r\n", EnhancedStatus{2, 1, 0}},
        {"550 5.1.1\r\n", EnhancedStatus{5, 1, 1}},
        {"250 5.1.0 class disagrees\r\n", std::nullopt},
        {"250 2.1000.0 subject too long\r\n", std::nullopt},
        {"250 2.1.0x\r\n", std::nullopt},
        {"250 Ok 2.1.0\r\n", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        const auto out = read_all(c.line, 1);
        ASSERT_EQ(out.replies.size(), 1u);
        EXPECT_EQ(out.replies[0].enhanced, c.want);
    }
}

TEST(ReplyReader, Refusals) {
    const struct {
        const char* name;
        std::string input;
        ReplyErrorKind want;
    } cases[] = {
        {"no_code", "hello\r\n", ReplyErrorKind::syntax},
        {"code_out_of_range", "650 x\r\n", ReplyErrorKind::syntax},
        {"bad_separator", "250x\r\n", ReplyErrorKind::syntax},
        {"codes_differ", "250-a\r\n251 b\r\n", ReplyErrorKind::syntax},
        {"line_too_long", "250 " + std::string(5000, 'x') + "\r\n", ReplyErrorKind::line_too_long},
        {"endless_line", std::string(5000, 'x'), ReplyErrorKind::line_too_long},
        {"endless_reply",
         [] {
             std::string s;
             for (int i = 0; i < 600; ++i)
                 s += "250-x\r\n";
             return s;
         }(),
         ReplyErrorKind::too_many_lines},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const std::size_t piece : {c.input.size(), std::size_t{1}}) {
            const auto out = read_all(c.input, piece);
            EXPECT_TRUE(out.replies.empty());
            EXPECT_EQ(out.error, c.want);
        }
    }
}

TEST(ReplyReader, BufferedBytesAreVisible) {
    ReplyReader reader;
    reader.feed("220 go ahead\r\n");
    Reply r;
    ASSERT_EQ(reader.next(r), Step::reply);
    EXPECT_FALSE(reader.has_buffered());
    reader.feed("250 injected");
    EXPECT_TRUE(reader.has_buffered());
}

TEST(SmtpCommand, Lines) {
    EXPECT_EQ(ehlo("localhost").value(), "EHLO localhost\r\n");
    EXPECT_FALSE(ehlo("a\r\nRSET"));
    EXPECT_EQ(mail_from("a@b.example", "RET=HDRS").value(), "MAIL FROM:<a@b.example> RET=HDRS\r\n");
    EXPECT_EQ(rcpt_to("c@d.example", "").value(), "RCPT TO:<c@d.example>\r\n");
    EXPECT_FALSE(rcpt_to("c@d.example>\r\nDATA", ""));
    EXPECT_EQ(auth_plain(contracts::SecretString("alice"), contracts::SecretString("pw")).value(),
              "AUTH PLAIN AGFsaWNlAHB3\r\n");
    EXPECT_FALSE(
        auth_plain(contracts::SecretString("alice"), contracts::SecretString(std::string("p\0w", 3))));
    EXPECT_EQ(auth_answer("alice"), "YWxpY2U=\r\n");
}

TEST(SmtpCommand, DotStuffing) {
    const struct {
        std::string message;
        std::string want;
    } cases[] = {
        {".first\r\nsecond\r\n", "..first\r\nsecond\r\n.\r\n"},
        {"a\r\n.\r\nb", "a\r\n..\r\nb\r\n.\r\n"},
        {"a\n.b\r.c", "a\n..b\r..c\r\n.\r\n"},
        {"", "\r\n.\r\n"},
        {"no dot", "no dot\r\n.\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_EQ(dot_stuffed(c.message), c.want);
    }
}

}  // namespace
}  // namespace quorvane::mailconn::smtp
