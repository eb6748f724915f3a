// Fuzz target of the SMTP reply reader (libs/mailconn): fed whole and fed in pieces whose sizes come
// from the input, it must give the same replies and the same verdict; EHLO parsing of every reply
// must not crash. The input is also read as choices: replies written from RFC 5321's grammar
// (single and multi-line, with and without an RFC 3463 enhanced status, EHLO keyword lines) must read
// back as the values they were written from, and an EHLO reply as the extensions it announced.

#include "choices.hpp"
#include "quorvane/mailconn/smtp_reply.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

using quorvane::mailconn::smtp::EnhancedStatus;
using quorvane::mailconn::smtp::Reply;
using quorvane::mailconn::smtp::ReplyReader;

struct Outcome {
    std::vector<Reply> replies;
    bool error = false;
};

void drain(ReplyReader& reader, Outcome& out) {
    for (;;) {
        Reply r;
        const auto step = reader.next(r);
        if (step == ReplyReader::Step::reply) {
            (void)quorvane::mailconn::smtp::parse_ehlo(r);
            out.replies.push_back(std::move(r));
            continue;
        }
        out.error = out.error || step == ReplyReader::Step::error;
        return;
    }
}

using quorvane::fuzzing::Choices;

// textstring = 1*(%d09 / %d32-126); it begins with a letter here, so that it is never read as an
// enhanced status.
std::string text(Choices& in, std::size_t most) {
    return "x" + in.printable(in.byte() % most);
}

struct Written {
    Reply reply;
    // For an EHLO reply: the keywords and mechanisms it announced, as parse_ehlo gives them.
    std::vector<std::pair<std::string, std::string>> keywords;
    std::vector<std::string> mechanisms;
    bool ehlo = false;
};

Written generate(Choices& in) {
    Written out;
    Reply& reply = out.reply;
    if (in.byte() % 3 == 0) {
        // An EHLO reply: the greeting line, then keyword lines.
        out.ehlo = true;
        reply.code = 250;
        reply.lines.push_back("mail.example.org greets you");
        const std::size_t count = in.byte() % 6;
        for (std::size_t i = 0; i < count; ++i) {
            if (in.byte() % 3 == 0) {
                std::vector<std::string> mechanisms(1 + in.byte() % 3);
                std::string line = "AUTH";
                for (auto& m : mechanisms) {
                    m = in.letters(10);
                    line += " " + m;
                }
                out.keywords.emplace_back("AUTH", line.substr(5));
                // A mechanism announced twice is listed once.
                for (auto& m : mechanisms)
                    if (std::find(out.mechanisms.begin(), out.mechanisms.end(), m) == out.mechanisms.end())
                        out.mechanisms.push_back(m);
                reply.lines.push_back(std::move(line));
            } else {
                const std::string name = "X" + in.letters(10);  // never AUTH
                const std::string parameter = in.byte() % 2 == 0 ? "" : std::to_string(in.byte() * 1000);
                out.keywords.emplace_back(name, parameter);
                reply.lines.push_back(parameter.empty() ? name : name + " " + parameter);
            }
        }
        return out;
    }
    const int klass = 2 + static_cast<int>(in.byte() % 4);
    reply.code = klass * 100 + static_cast<int>(in.byte() % 60);
    std::string first = text(in, 30);
    if (klass != 3 && in.byte() % 2 == 0) {
        reply.enhanced =
            EnhancedStatus{klass, static_cast<int>(in.byte() % 8), static_cast<int>(in.byte() % 30)};
        first = std::to_string(klass) + "." + std::to_string(reply.enhanced->subject) + "." +
                std::to_string(reply.enhanced->detail) + " " + first;
    }
    reply.lines.push_back(std::move(first));
    const std::size_t more = in.byte() % 4;
    for (std::size_t i = 0; i < more; ++i)
        reply.lines.push_back(text(in, 30));
    return out;
}

std::string wire(const Reply& reply) {
    std::string out;
    for (std::size_t i = 0; i < reply.lines.size(); ++i)
        out +=
            std::to_string(reply.code) + (i + 1 < reply.lines.size() ? "-" : " ") + reply.lines[i] + "\r\n";
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    Outcome whole;
    {
        ReplyReader reader;
        reader.feed(input);
        drain(reader, whole);
    }
    Outcome pieces;
    {
        ReplyReader reader;
        std::size_t at = 0;
        std::size_t step = 0;
        while (at < input.size() && !pieces.error) {
            const std::size_t length = 1 + static_cast<unsigned char>(input[step++ % input.size()]) % 11;
            reader.feed(input.substr(at, length));
            at += length;
            drain(reader, pieces);
        }
    }
    if (whole.error != pieces.error || whole.replies != pieces.replies) std::abort();

    Choices choices(input);
    std::vector<Written> written;
    std::string bytes;
    while (choices.more() && written.size() < 16) {
        written.push_back(generate(choices));
        bytes += wire(written.back().reply);
    }
    ReplyReader reader;
    reader.feed(bytes);
    for (const auto& w : written) {
        Reply r;
        if (reader.next(r) != ReplyReader::Step::reply || r != w.reply) std::abort();
        if (w.ehlo) {
            const auto extensions = quorvane::mailconn::smtp::parse_ehlo(r);
            if (extensions.keywords != w.keywords || extensions.auth_mechanisms != w.mechanisms) std::abort();
        }
    }
    Reply rest;
    if (reader.next(rest) != ReplyReader::Step::need_more) std::abort();
    return 0;
}
