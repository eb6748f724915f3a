// The IMAP response reader on a FETCH stream as a migration reads it: 10,000 messages of about
// 10 KB each in literals, 100 MB in all, fed in 64 KiB pieces the way the connection hands them
// over. The baseline is a plain memcpy of the same bytes in the same pieces: no reader can be faster
// than touching every byte once, so the ratio says how much the framing and parsing cost on top.
// Peak memory is the most the reader held at once (counted by this program's operator new), which
// must stay near one message, not grow with the stream.

#include "quorvane/imap/response_reader.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace {

std::atomic<std::size_t> live_bytes{0};
std::atomic<std::size_t> peak_bytes{0};

void note_allocation(std::size_t n) {
    const auto now = live_bytes.fetch_add(n) + n;
    auto peak = peak_bytes.load();
    while (now > peak && !peak_bytes.compare_exchange_weak(peak, now)) {
    }
}

}  // namespace

// Every allocation carries its size in front, so the count stays exact.
void* operator new(std::size_t n) {
    auto* p = static_cast<std::size_t*>(std::malloc(n + sizeof(std::max_align_t)));
    if (!p) throw std::bad_alloc();
    *p = n;
    note_allocation(n);
    return reinterpret_cast<char*>(p) + sizeof(std::max_align_t);
}
void operator delete(void* p) noexcept {
    if (!p) return;
    auto* base = reinterpret_cast<std::size_t*>(static_cast<char*>(p) - sizeof(std::max_align_t));
    live_bytes.fetch_sub(*base);
    std::free(base);
}
void operator delete(void* p, std::size_t) noexcept {
    operator delete(p);
}

namespace {

constexpr std::size_t message_count = 10'000;
constexpr std::size_t body_size = 10'000;
constexpr std::size_t piece = 64 * 1024;

const std::string& fetch_stream() {
    static const std::string stream = [] {
        std::string body;
        body +=
            "From: Bob <bob@example.test>\r\nTo: Alice <alice@example.test>\r\nSubject: Benchmark\r\n\r\n";
        while (body.size() < body_size)
            body += "A line of body text that is long enough to look like mail.\r\n";
        body.resize(body_size - 2);
        body += "\r\n";
        std::string out;
        out.reserve(message_count * (body_size + 160));
        for (std::size_t i = 1; i <= message_count; ++i) {
            out += "* " + std::to_string(i) + " FETCH (UID " + std::to_string(i) +
                   " FLAGS (\\Seen $Forwarded) INTERNALDATE \"13-Nov-2023 10:00:00 +0000\" RFC822.SIZE " +
                   std::to_string(body.size()) + " BODY[] {" + std::to_string(body.size()) + "}\r\n";
            out += body;
            out += ")\r\n";
        }
        out += "A1 OK Fetch completed.\r\n";
        return out;
    }();
    return stream;
}

std::size_t read_stream(const std::string& stream) {
    quorvane::imap::protocol::ResponseReader reader;
    std::size_t responses = 0;
    for (std::size_t at = 0; at < stream.size(); at += piece) {
        reader.feed(std::string_view(stream).substr(at, piece));
        quorvane::imap::protocol::Response r;
        while (reader.next(r) == quorvane::imap::protocol::ResponseReader::Step::response)
            ++responses;
    }
    return responses;
}

void copy_stream(const std::string& stream, std::vector<char>& sink) {
    for (std::size_t at = 0; at < stream.size(); at += piece) {
        const std::size_t n = std::min(piece, stream.size() - at);
        std::memcpy(sink.data(), stream.data() + at, n);
        benchmark::DoNotOptimize(sink.data());
        benchmark::ClobberMemory();
    }
}

double seconds_of(auto&& work) {
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_MemcpyBaseline(benchmark::State& state) {
    const auto& stream = fetch_stream();
    std::vector<char> sink(piece);
    for (auto _ : state)
        copy_stream(stream, sink);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
}

void BM_ResponseReader(benchmark::State& state) {
    const auto& stream = fetch_stream();
    std::vector<char> sink(piece);
    double reader_seconds = 0;
    double memcpy_seconds = 0;
    std::size_t peak = 0;
    for (auto _ : state) {
        const auto before = live_bytes.load();
        peak_bytes.store(before);
        std::size_t responses = 0;
        reader_seconds += seconds_of([&] { responses = read_stream(stream); });
        peak = std::max(peak, peak_bytes.load() - before);
        if (responses != message_count + 1) state.SkipWithError("responses lost");
        state.PauseTiming();
        memcpy_seconds += seconds_of([&] { copy_stream(stream, sink); });
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
    state.counters["stream_MB"] = static_cast<double>(stream.size()) / 1e6;
    state.counters["ratio_to_memcpy"] = reader_seconds / memcpy_seconds;
    state.counters["reader_peak_KiB"] = static_cast<double>(peak) / 1024.0;
}

}  // namespace

BENCHMARK(BM_MemcpyBaseline)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ResponseReader)->Unit(benchmark::kMillisecond);
