// Fuzz target of the mail push stream reader (libs/jmap push_reader.cpp).
//
// The input is a stream; its first byte chooses a chunk size. Reading the stream whole and reading it
// in those chunks must give the same number of notices and the same error: how the transport cuts a
// stream never changes what it means. Memory stays bounded by the line and event limits.

#include "quorvane/jmap/push_reader.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {

struct Outcome {
    std::size_t notices = 0;
    std::optional<quorvane::contracts::ProviderError> error;
};

Outcome read(std::string_view stream, std::size_t chunk) {
    quorvane::jmap::push::StreamReader reader("A1");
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
    const Outcome pieces = read(stream, chunk);
    if (whole.notices != pieces.notices || whole.error != pieces.error) std::abort();
    return 0;
}
