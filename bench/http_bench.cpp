// HTTP client benchmarks on loopback: quorvane::http::Client against curl's command-line tool fetching
// the same resources from the same server, for a small (1 KiB) and a large (8 MiB) body, one request at
// a time and several at once. Both report requests per second (items) and bytes per second; the
// client's rows add `vs_curl`, its request rate divided by the command line's for the same row, so
// the ratio reads off one run. One curl process fetches a whole batch of URLs (reusing its connection,
// or in parallel with -Z), so its process start is spread over the batch as the client's set-up is.
// The server is a minimal keep-alive HTTP/1.1 responder on its own thread, the same for both.

#include <quorvane/http/client.hpp>
#include <quorvane/runtime/runtime.hpp>

#include <asio/buffer.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <asio/write.hpp>

#include <benchmark/benchmark.h>

#include "curl_command.hpp"

#include <chrono>
#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using asio::ip::tcp;
constexpr auto no_throw = asio::experimental::as_tuple(asio::use_awaitable);

// Serves GET /<size> with a body of that many bytes, keeping connections alive.
class Server {
  public:
    Server() : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
        asio::co_spawn(io_, accept(), asio::detached);
        thread_ = std::thread([this] { io_.run(); });
    }
    ~Server() {
        io_.stop();
        thread_.join();
    }
    [[nodiscard]] std::string url(std::int64_t size) const {
        return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/" +
               std::to_string(size);
    }

  private:
    asio::awaitable<void> accept() {
        for (;;) {
            auto [ec, socket] = co_await acceptor_.async_accept(no_throw);
            if (ec) co_return;
            socket.set_option(tcp::no_delay(true));
            asio::co_spawn(io_, serve(std::move(socket)), asio::detached);
        }
    }

    asio::awaitable<void> serve(tcp::socket socket) {
        std::string buffer;
        char chunk[4096];
        for (;;) {
            std::size_t end = 0;
            while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
                auto [ec, n] = co_await socket.async_read_some(asio::buffer(chunk), no_throw);
                if (ec) co_return;
                buffer.append(chunk, n);
            }
            const auto slash = buffer.find('/');
            const auto space = buffer.find(' ', slash);
            const std::size_t size = std::stoul(buffer.substr(slash + 1, space - slash - 1));
            buffer.erase(0, end + 4);
            const std::string& body = body_of(size);
            std::string head =
                "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                std::to_string(body.size()) + "\r\n\r\n";
            const std::vector<asio::const_buffer> answer{asio::buffer(head), asio::buffer(body)};
            auto [ec, n] = co_await asio::async_write(socket, answer, no_throw);
            if (ec) co_return;
        }
    }

    const std::string& body_of(std::size_t size) {
        auto it = bodies_.find(size);
        if (it == bodies_.end()) it = bodies_.emplace(size, std::string(size, 'q')).first;
        return it->second;
    }

    asio::io_context io_{1};
    tcp::acceptor acceptor_;
    std::thread thread_;
    std::map<std::size_t, std::string> bodies_;  // only the server thread touches it
};

Server& server() {
    static Server instance;
    return instance;
}

// Requests per benchmark iteration: enough that a curl process start is a small share of the batch.
std::int64_t batch_of(std::int64_t size) {
    return size <= 64 * 1024 ? 200 : 8;
}

// Request rates of the command line by (size, concurrency), filled by its benchmark, read by the client's.
std::map<std::pair<std::int64_t, std::int64_t>, double>& curl_rates() {
    static std::map<std::pair<std::int64_t, std::int64_t>, double> rates;
    return rates;
}

void BM_CurlCommandLine(benchmark::State& state) {
    const std::int64_t size = state.range(0);
    const std::int64_t concurrency = state.range(1);
    const std::int64_t batch = batch_of(size);
    std::vector<std::string> arguments{"curl", "--silent", "--show-error", "--fail", "--noproxy", "*"};
    if (concurrency > 1) {
        arguments.insert(arguments.end(), {"--parallel", "--parallel-max", std::to_string(concurrency)});
    }
    for (std::int64_t i = 0; i < batch; ++i)
        arguments.push_back(server().url(size));
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        if (!quorvane::bench::run_curl(arguments)) {
            state.SkipWithError("curl failed (is the curl command installed?)");
            return;
        }
    }
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    const double requests = static_cast<double>(state.iterations() * batch);
    curl_rates()[{size, concurrency}] = requests / elapsed.count();
    state.SetItemsProcessed(state.iterations() * batch);
    state.SetBytesProcessed(state.iterations() * batch * size);
}

void BM_Client(benchmark::State& state) {
    const std::int64_t size = state.range(0);
    const std::int64_t concurrency = state.range(1);
    const std::int64_t batch = batch_of(size);
    quorvane::rt::Runtime runtime(4, 1);
    quorvane::http::Client client(runtime.executor());
    const std::string url = server().url(size);
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        // Waves of `concurrency` requests, driven from the benchmark thread.
        bool ok = true;
        for (std::int64_t done = 0; done < batch; done += concurrency) {
            std::vector<std::future<std::expected<quorvane::http::Response, quorvane::http::HttpError>>> wave;
            for (std::int64_t i = 0; i < concurrency && done + i < batch; ++i) {
                quorvane::http::Request request{.url = url,
                                                .max_response_bytes = static_cast<std::uint64_t>(size)};
                wave.push_back(
                    asio::co_spawn(runtime.executor(), client.send(std::move(request)), asio::use_future));
            }
            for (auto& f : wave) {
                auto response = f.get();
                ok = ok && response.has_value() && response->body.size() == static_cast<std::size_t>(size);
            }
        }
        if (!ok) {
            state.SkipWithError("a request failed");
            return;
        }
    }
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    const double rate = static_cast<double>(state.iterations() * batch) / elapsed.count();
    state.SetItemsProcessed(state.iterations() * batch);
    state.SetBytesProcessed(state.iterations() * batch * size);
    if (auto it = curl_rates().find({size, concurrency}); it != curl_rates().end()) {
        state.counters["vs_curl"] = rate / it->second;
    }
}

void sizes_and_concurrency(benchmark::internal::Benchmark* b) {
    for (std::int64_t size : {std::int64_t{1024}, std::int64_t{8} * 1024 * 1024}) {
        for (std::int64_t concurrency : {1, 8})
            b->Args({size, concurrency});
    }
    b->ArgNames({"bytes", "parallel"})->UseRealTime()->Unit(benchmark::kMillisecond);
}

}  // namespace

// The command line first: the client's rows divide by its rates.
BENCHMARK(BM_CurlCommandLine)->Apply(sizes_and_concurrency);
BENCHMARK(BM_Client)->Apply(sizes_and_concurrency);
