// Fuzz target of the SMTP reply reader (libs/mailconn): fed whole and fed in pieces whose sizes come
// from the input, it must give the same replies and the same verdict; EHLO parsing of every reply
// must not crash.

#include "quorvane/mailconn/smtp_reply.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

namespace {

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
    return 0;
}
