// Throughput of our SHA-256 against OpenSSL's EVP digest called directly, on the same buffers, so
// one run shows what the wrapper costs (the bytes/second of the two read as a ratio).

#include "quorvane/text/sha256.hpp"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace {

std::string make_buffer(std::int64_t size) {
    std::string buffer(static_cast<std::size_t>(size), '\0');
    for (std::size_t i = 0; i < buffer.size(); ++i)
        buffer[i] = static_cast<char>(i * 131 + 7);
    return buffer;
}

void bm_quorvane_sha256(benchmark::State& state) {
    const std::string buffer = make_buffer(state.range(0));
    for (auto _ : state) {
        auto digest = quorvane::text::sha256(buffer);
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

void bm_quorvane_sha256_streaming(benchmark::State& state) {
    const std::string buffer = make_buffer(state.range(0));
    quorvane::text::Sha256 hasher;
    for (auto _ : state) {
        hasher.update(buffer);
        auto digest = hasher.finish();
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

// The baseline: the one-call EVP digest with the implicitly fetched EVP_sha256().
void bm_openssl_evp_digest(benchmark::State& state) {
    const std::string buffer = make_buffer(state.range(0));
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    for (auto _ : state) {
        if (EVP_Digest(buffer.data(), buffer.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
            state.SkipWithError("EVP_Digest failed");
            break;
        }
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

}  // namespace

// 64 B is dominated by per-call overhead, 4 KiB is a typical header or small body, 1 MiB is
// raw compression-function throughput.
BENCHMARK(bm_quorvane_sha256)->Arg(64)->Arg(4 << 10)->Arg(1 << 20);
BENCHMARK(bm_quorvane_sha256_streaming)->Arg(64)->Arg(4 << 10)->Arg(1 << 20);
BENCHMARK(bm_openssl_evp_digest)->Arg(64)->Arg(4 << 10)->Arg(1 << 20);
