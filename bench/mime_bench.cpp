// MIME layer benchmarks: quorvane::mime::parse against a bare GMime parse of the same bytes (the
// parser alone, no model built), for generated messages of about 2 KB, 100 KB and 10 MB, each a
// text body and a base64 attachment. A third baseline adds the SHA-256 pass over the bytes that
// every parse owes the fingerprint, the floor of what parse can cost. All report bytes processed,
// so the ratios read off one run. The bare parse hands the bytes to GMime's memory stream the plain
// way, which copies them; quorvane::mime::parse lets the stream read the caller's bytes in place.
// The counters peak_heap and peak_per_byte give the largest heap growth during one call, measured
// by counting every malloc of the process (GMime's included) in this executable.

#include <benchmark/benchmark.h>
#include <gmime/gmime.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "quorvane/mime/parse.hpp"
#include "quorvane/text/sha256.hpp"

// glibc's own entry points, which the replacements below forward to.
extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* pointer, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
void __libc_free(void* pointer);
}

namespace {

// Live heap bytes and their high-water mark. Usable sizes are counted, so a block adds and removes
// the same amount whichever function allocated or freed it.
std::atomic<std::int64_t> live_heap{0};
std::atomic<std::int64_t> peak_heap{0};

void* counted(void* pointer) {
    if (pointer != nullptr) {
        const auto now = live_heap.fetch_add(static_cast<std::int64_t>(malloc_usable_size(pointer)),
                                             std::memory_order_relaxed) +
                         static_cast<std::int64_t>(malloc_usable_size(pointer));
        auto peak = peak_heap.load(std::memory_order_relaxed);
        while (now > peak && !peak_heap.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
        }
    }
    return pointer;
}

void uncounted(void* pointer) {
    if (pointer != nullptr) {
        live_heap.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(pointer)),
                            std::memory_order_relaxed);
    }
}

}  // namespace

// Replacing the allocator in the executable replaces it for the shared libraries too (GLib and
// GMime allocate through malloc), which a per-library hook could not do.
extern "C" {
void* malloc(std::size_t size) noexcept {
    return counted(__libc_malloc(size));
}
void* calloc(std::size_t count, std::size_t size) noexcept {
    return counted(__libc_calloc(count, size));
}
void* realloc(void* pointer, std::size_t size) noexcept {
    uncounted(pointer);
    return counted(__libc_realloc(pointer, size));
}
void free(void* pointer) noexcept {
    uncounted(pointer);
    __libc_free(pointer);
}
void* memalign(std::size_t alignment, std::size_t size) noexcept {
    return counted(__libc_memalign(alignment, size));
}
void* aligned_alloc(std::size_t alignment, std::size_t size) noexcept {
    return counted(__libc_memalign(alignment, size));
}
int posix_memalign(void** out, std::size_t alignment, std::size_t size) noexcept {
    void* pointer = counted(__libc_memalign(alignment, size));
    if (pointer == nullptr) return ENOMEM;
    *out = pointer;
    return 0;
}
}

namespace {

// A message of roughly `target` bytes: a tenth plain text (at least 1 KB), the rest one base64
// attachment in 76-character lines.
std::string generate_message(std::size_t target) {
    std::string raw =
        "From: \"Sender Name\" <sender@example.org>\r\n"
        "To: Reader <reader@example.org>, other@example.org\r\n"
        "Subject: =?UTF-8?Q?Quarterly_numbers_f=C3=BCr_review?=\r\n"
        "Date: Tue, 01 Aug 2023 14:30:00 +0200\r\n"
        "Message-ID: <bench.1@example.org>\r\n"
        "MIME-Version: 1.0\r\n"
        "Content-Type: multipart/mixed; boundary=\"bench-boundary\"\r\n\r\n"
        "--bench-boundary\r\n"
        "Content-Type: text/plain; charset=utf-8\r\n\r\n";
    const std::size_t text_size = std::max<std::size_t>(1024, target / 10);
    const std::string line = "The numbers for the quarter are attached; please review them.\r\n";
    for (std::size_t n = 0; n < text_size; n += line.size())
        raw += line;
    raw +=
        "--bench-boundary\r\n"
        "Content-Type: application/octet-stream; name=\"numbers.bin\"\r\n"
        "Content-Disposition: attachment; filename=\"numbers.bin\"\r\n"
        "Content-Transfer-Encoding: base64\r\n\r\n";
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::uint32_t state = 12345;
    while (raw.size() + 80 < target) {
        for (int i = 0; i < 76; ++i) {
            state = state * 1664525U + 1013904223U;
            raw += alphabet[state >> 26];
        }
        raw += "\r\n";
    }
    raw += "--bench-boundary--\r\n";
    return raw;
}

const std::string& message_of(std::int64_t size) {
    static const std::string small = generate_message(2 * 1024);
    static const std::string medium = generate_message(100 * 1024);
    static const std::string large = generate_message(10 * 1024 * 1024);
    if (size <= 2 * 1024) return small;
    if (size <= 100 * 1024) return medium;
    return large;
}

std::span<const std::byte> bytes_of(const std::string& raw) {
    return std::as_bytes(std::span(raw.data(), raw.size()));
}

// Runs `parse_once` for the benchmark and reports bytes processed and the peak heap growth of one
// call, measured apart from the timed loop.
template <class Parse>
void run(benchmark::State& state, Parse parse_once) {
    const std::string& raw = message_of(state.range(0));
    for (auto _ : state)
        parse_once(raw);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(raw.size()));

    const auto before = live_heap.load();
    peak_heap.store(before);
    parse_once(raw);
    const auto peak = peak_heap.load() - before;
    state.counters["message_bytes"] = static_cast<double>(raw.size());
    state.counters["peak_heap"] = benchmark::Counter(static_cast<double>(peak), benchmark::Counter::kDefaults,
                                                     benchmark::Counter::kIs1024);
    state.counters["peak_per_byte"] = static_cast<double>(peak) / static_cast<double>(raw.size());
}

void BM_QuorvaneParse(benchmark::State& state) {
    const auto reference = quorvane::contracts::RemoteRef{
        .account_id = *quorvane::contracts::LocalId::from_row_id(1), .remote_id = "bench"};
    const quorvane::contracts::MessageMeta meta{};
    run(state, [&](const std::string& raw) {
        auto parsed = quorvane::mime::parse(bytes_of(raw), reference, meta);
        benchmark::DoNotOptimize(parsed);
    });
}

void gmime_parse(const std::string& raw) {
    GMimeStream* stream = g_mime_stream_mem_new_with_buffer(raw.data(), raw.size());
    GMimeParser* parser = g_mime_parser_new_with_stream(stream);
    GMimeMessage* message = g_mime_parser_construct_message(parser, nullptr);
    benchmark::DoNotOptimize(message);
    if (message != nullptr) g_object_unref(message);
    g_object_unref(parser);
    g_object_unref(stream);
}

void BM_GMimeParse(benchmark::State& state) {
    g_mime_init();
    run(state, gmime_parse);
}

void BM_GMimeParseAndSha256(benchmark::State& state) {
    g_mime_init();
    run(state, [](const std::string& raw) {
        gmime_parse(raw);
        auto digest = quorvane::text::sha256(raw);
        benchmark::DoNotOptimize(digest);
    });
}

}  // namespace

BENCHMARK(BM_QuorvaneParse)
    ->Arg(2 * 1024)
    ->Arg(100 * 1024)
    ->Arg(10 * 1024 * 1024)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GMimeParse)
    ->Arg(2 * 1024)
    ->Arg(100 * 1024)
    ->Arg(10 * 1024 * 1024)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GMimeParseAndSha256)
    ->Arg(2 * 1024)
    ->Arg(100 * 1024)
    ->Arg(10 * 1024 * 1024)
    ->Unit(benchmark::kMicrosecond);
