// Fuzz target of the POP3 response reader (libs/pop3): a status line and a multi-line body read
// through the session's buffer, fed whole and fed in pieces whose sizes come from the input, must
// give the same lines, body and verdict; the body never passes its limit, and the listings and the
// header block found in it must not crash the inventory, checkpoint, cursor and date readers. A
// checkpoint or cursor written and read again is the one written.

#include "choices.hpp"
#include "quorvane/pop3/inventory.hpp"
#include "quorvane/pop3/reader.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

using namespace quorvane::pop3;

struct Outcome {
    std::string status;
    Status verdict = Status::invalid;
    std::string body;
    int end = 0;  // 0: input ran out, 1: body complete, 2: too large, 3: line too long
    friend bool operator==(const Outcome&, const Outcome&) = default;
};

// Reads as the session does: the status line (8,192 bytes at most), then body lines with the
// body's own allowance. `chunk` gives the size of each refill (0: everything at once).
Outcome read_all(std::string_view input, std::size_t limit, std::size_t chunk) {
    Outcome out;
    ReadBuffer buffer;
    std::size_t offset = 0;
    auto next = [&](std::string& line, std::size_t max) -> LineStep {
        for (;;) {
            const auto step = buffer.next_line(line, max);
            if (step != LineStep::need_more) return step;
            if (offset == input.size()) return LineStep::need_more;
            const std::size_t n = chunk == 0 ? input.size() - offset : std::min(chunk, input.size() - offset);
            buffer.refill(input.substr(offset, n));
            offset += n;
        }
    };
    std::string status;
    const auto first = next(status, max_status_line);
    if (first == LineStep::too_long) {
        out.end = 3;
        return out;
    }
    if (first != LineStep::line) return out;
    out.status = status;
    out.verdict = judge_status(status);
    MultilineBody body(limit);
    for (;;) {
        std::string line;
        const auto step = next(line, body.line_limit());
        if (step == LineStep::too_long) {
            out.end = 3;
            break;
        }
        if (step != LineStep::line) break;
        const auto added = body.add(line);
        if (added == MultilineBody::Step::done) {
            out.end = 1;
            break;
        }
        if (added == MultilineBody::Step::too_large) {
            out.end = 2;
            break;
        }
    }
    if (body.body().size() > limit) std::abort();
    out.body = body.body();
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const std::size_t limit = 16 + data[0] * 64u;
    const std::size_t chunk = 1 + data[1] % 17;
    const std::string_view input(reinterpret_cast<const char*>(data + 2), size - 2);

    const Outcome whole = read_all(input, limit, 0);
    const Outcome pieces = read_all(input, limit, chunk);
    if (!(whole == pieces)) std::abort();

    // The body as each reader of server text would see it.
    const auto half = whole.body.size() / 2;
    (void)parse_inventory(std::string_view(whole.body).substr(0, half),
                          std::string_view(whole.body).substr(half));
    (void)parse_inventory(whole.body, whole.body);
    (void)received_date(whole.body);
    // What is read back from what was written must be what was written, both for the values a
    // stored text gives and for values made from the input's own bytes.
    if (const auto checkpoint = read_checkpoint(input)) {
        if (read_checkpoint(write_checkpoint(*checkpoint)) != checkpoint) std::abort();
    }
    if (const auto cursor = read_cursor(input)) {
        const auto again = read_cursor(write_cursor(*cursor));
        if (!again || *again != *cursor) std::abort();
    }
    // Made values hold what a session can put there: UIDL values are printable ASCII (RFC 1939),
    // quotes and backslashes included.
    const auto third = input.size() / 3;
    quorvane::fuzzing::Choices in(input);
    const std::string folder = in.printable(third);
    const std::string signature = in.printable(third);
    const std::string after = in.printable(input.size() - 2 * third);
    const Cursor made{folder, signature, after};
    const auto cursor = read_cursor(write_cursor(made));
    if (!cursor || *cursor != made) std::abort();
    Checkpoint checkpoint{folder, signature, std::nullopt, std::nullopt, std::nullopt};
    if (data[0] % 2 == 1) checkpoint.after = after;
    if (data[1] % 3 == 1) checkpoint.days = static_cast<std::uint16_t>(data[0] | (data[1] << 8));
    const std::string written = write_checkpoint(checkpoint);
    // Only texts within the reader's bound are checkpoints at all.
    if (written.size() <= 4096 && read_checkpoint(written) != checkpoint) std::abort();
    return 0;
}
