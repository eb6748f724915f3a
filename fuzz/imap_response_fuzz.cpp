// Fuzz target of the IMAP response reader (libs/imap).
//
// For every input:
// 1. Feed it whole and take every response; then feed it in pieces whose sizes come from the input
//    itself. Both must give the same responses and the same verdict: the reader is resumable at any
//    byte.
// 2. Small bounds, so that the line, literal, depth and value limits are all reached by short inputs;
//    reaching one must end in an error, never in a crash or unbounded work.

#include "quorvane/imap/response_reader.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

namespace {

using quorvane::imap::protocol::ReaderLimits;
using quorvane::imap::protocol::Response;
using quorvane::imap::protocol::ResponseReader;

struct Outcome {
    std::vector<Response> responses;
    bool error = false;
};

void drain(ResponseReader& reader, Outcome& out) {
    for (;;) {
        Response r;
        const auto step = reader.next(r);
        if (step == ResponseReader::Step::response) {
            out.responses.push_back(std::move(r));
            continue;
        }
        out.error = out.error || step == ResponseReader::Step::error;
        return;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const ReaderLimits limits{
        .max_line = 4096, .max_literal = 4096, .max_response = 16384, .max_depth = 16, .max_values = 1024};
    Outcome whole;
    {
        ResponseReader reader(limits);
        reader.feed(input);
        drain(reader, whole);
    }
    Outcome pieces;
    {
        ResponseReader reader(limits);
        std::size_t at = 0;
        std::size_t step = 0;
        while (at < input.size() && !pieces.error) {
            const std::size_t length = 1 + static_cast<unsigned char>(input[step++ % input.size()]) % 13;
            reader.feed(input.substr(at, length));
            at += length;
            drain(reader, pieces);
        }
    }
    if (whole.error != pieces.error || whole.responses != pieces.responses) std::abort();
    return 0;
}
