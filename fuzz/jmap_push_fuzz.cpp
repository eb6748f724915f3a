// Fuzz target of the mail push stream reader (libs/jmap push_reader.cpp).
//
// The input is a stream; its first byte chooses a chunk size. Reading the stream whole, byte by byte
// and in those chunks must give the same number of notices and the same error: how the transport
// cuts a stream never changes what it means (an event finished in the same chunk as an overlong line
// is a notice however the bytes arrive). The line and event bounds are small, so that short inputs
// reach them; memory stays bounded by them.

#include "quorvane/jmap/push_reader.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {

constexpr std::size_t line_bound = 64;
constexpr std::size_t event_bound = 96;

struct Outcome {
    std::size_t notices = 0;
    std::optional<quorvane::contracts::ProviderError> error;

    friend bool operator==(const Outcome&, const Outcome&) = default;
};

Outcome read(std::string_view stream, std::size_t chunk) {
    quorvane::jmap::push::StreamReader reader("A1", line_bound, event_bound);
    Outcome out;
    for (std::size_t i = 0; i < stream.size() && !out.error; i += chunk) {
        auto items = reader.feed(stream.substr(i, chunk));
        out.notices += items.notices;
        out.error = items.error;
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t chunk = 1 + data[0] % 64;
    const std::string_view stream(reinterpret_cast<const char*>(data) + 1, size - 1);
    const Outcome whole = read(stream, stream.size() + 1);
    if (read(stream, 1) != whole || read(stream, chunk) != whole) std::abort();
    return 0;
}
