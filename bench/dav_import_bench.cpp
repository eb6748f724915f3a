// Importing contacts into an address book of Xandikos through the workspace provider (import by UID:
// the collection's index brought up to date, then a conditional PUT and its read-back), at 1,000 and
// 10,000 contacts already present, beside a bare conditional PUT of the same card straight to
// Xandikos. Counters: requests per import (as the scripted JMAP server in front of Xandikos saw
// them), time per import, the ratio to the bare PUT, and at 10,000 the ratio to the time per import
// at 1,000.
//
// Xandikos: the state folder named by QUORVANE_PEER_XANDIKOS (tests/peers/xandikos.sh start <dir>)
// when set; otherwise the benchmark starts tests/peers/xandikos.sh itself in a temporary folder and
// stops it at the end. The contacts already present are committed straight into Xandikos's git
// repository of the address book before the first request. The book must stay within the DAV
// client's limit of 10,000 resources, past which every listing fails: at 10,000 the fill leaves room
// for the benchmark's own writes (the warm-up import, the bare PUTs and the measured imports), so the
// book holds exactly 10,000 contacts after the last import.

#include <quorvane/http/client.hpp>
#include <quorvane/jmap/dav.hpp>
#include <quorvane/jmap/provider.hpp>
#include <quorvane/runtime/runtime.hpp>
#include <quorvane/testing/build_path.hpp>
#include <quorvane/testing/fake_jmap_server.hpp>
#include <quorvane/testing/peer_env.hpp>
#include <quorvane/testing/temp_dir.hpp>
#include <quorvane/testing/test_ca.hpp>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#ifndef QUORVANE_SOURCE_DIR
#error "QUORVANE_SOURCE_DIR names the source tree, relative to this executable (for tests/peers/xandikos.sh)"
#endif

namespace {

using namespace quorvane;

constexpr int iterations = 50;  // of each measured benchmark

// Contacts written into one book by the benchmark itself: the warm-up import, the bare PUTs and the
// measured imports.
constexpr std::size_t own_writes = 1 + 2 * iterations;

std::string card(std::string_view uid) {
    return fmt::format(
        "BEGIN:VCARD\r\nVERSION:4.0\r\nUID:{}\r\nFN:Person {}\r\nEMAIL:{}@example.org\r\nEND:VCARD\r\n", uid,
        uid, uid);
}

// Xandikos for the whole process: the one the environment names, or one of our own.
class Xandikos {
  public:
    static Xandikos& instance() {
        static Xandikos x;
        return x;
    }
    std::string plain;  // "http://127.0.0.1:<port>", no trailing "/"
    ~Xandikos() {
        if (own_)
            (void)std::system(fmt::format("{}/tests/peers/xandikos.sh stop {}",
                                          quorvane::testing::beside_executable(QUORVANE_SOURCE_DIR).string(),
                                          own_->path().string())
                                  .c_str());
    }

  private:
    Xandikos() {
        if (std::getenv("QUORVANE_PEER_XANDIKOS") == nullptr) {
            own_.emplace();
            const std::string start = fmt::format(
                "{}/tests/peers/xandikos.sh start {}",
                quorvane::testing::beside_executable(QUORVANE_SOURCE_DIR).string(), own_->path().string());
            if (std::system(start.c_str()) != 0) throw std::runtime_error("xandikos did not start");
            ::setenv("QUORVANE_PEER_XANDIKOS", own_->path().c_str(), 1);
        }
        auto env = testing::read_peer_env("QUORVANE_PEER_XANDIKOS");
        plain = (*env)["plain_url"];
        if (plain.ends_with('/')) plain.pop_back();
    }
    std::optional<testing::TempDir> own_;
};

// One address book holding `size` contacts, with the provider signed in through the scripted JMAP
// server in front of Xandikos.
struct Book {
    explicit Book(std::size_t size) : client(runtime.executor()) {
        auto& x = Xandikos::instance();
        path = fmt::format("/user/contacts/bench-{}-{}/", ::getpid(), size);
        auto made = raw("MKCOL", path,
                        "<?xml version=\"1.0\"?><d:mkcol xmlns:d=\"DAV:\" "
                        "xmlns:a=\"urn:ietf:params:xml:ns:carddav\"><d:set><d:prop><d:resourcetype>"
                        "<d:collection/><a:addressbook/></d:resourcetype></d:prop></d:set></d:mkcol>",
                        "application/xml; charset=utf-8", {});
        if (made.status != 201) throw std::runtime_error("MKCOL failed");
        // Filled straight into Xandikos's store: a collection is a git repository with one file per
        // resource, so the cards are written there and committed at once (one commit instead of one
        // per PUT, which took some twenty minutes for 10,000). Xandikos reads the repository's whole
        // index on each request (about 0.3 s per GET at 10,000, however the repository was filled);
        // every import measured below goes to it over HTTP.
        const std::string folder = fmt::format("{}/data{}", std::getenv("QUORVANE_PEER_XANDIKOS"), path);
        const std::size_t filled = std::min(size, jmap::dav::max_resources - own_writes);
        for (std::size_t i = 0; i < filled; ++i) {
            const std::string uid = fmt::format("fill-{}", i);
            std::ofstream(fmt::format("{}{}.vcf", folder, uid), std::ios::binary) << card(uid);
        }
        const std::string commit = fmt::format(
            "cd '{}' && git -c user.name=bench -c user.email=bench@localhost add -A && "
            "git -c user.name=bench -c user.email=bench@localhost commit -q -m fill",
            folder);
        if (std::system(commit.c_str()) != 0) throw std::runtime_error("fill commit failed");
        front = testing::FakeJmapServer::start();
        front->script([&](testing::JmapScript& s) {
            s.extra_capabilities["urn:ietf:params:jmap:contacts"] = json::Value(json::Value::Object{});
            s.dav_store.forward_to(testing::DavUpstream{x.plain + "/", "bench", "unchecked"});
        });
        jmap::transport::ClientOptions options;
        options.trust_anchors = tls::TrustAnchors::only(testing::TestCa::instance().certificate_pem());
        provider = jmap::JmapProvider::create(account, runtime.executor(), std::move(options));
        contracts::AccountSettings settings{.kind = contracts::AccountKind::Vantrel,
                                            .email = "user@example.com",
                                            .display_name = "user@example.com",
                                            .colour = "#2f6db5",
                                            .sync_window = contracts::SyncWindow::All{},
                                            .endpoints = {{"jmap_session_url", front->session_url()}}};
        auto connected = runtime.block_on(provider->connect(
            std::move(settings), contracts::Credentials::Password{contracts::SecretString("user"),
                                                                  contracts::SecretString("secret")}));
        if (!connected) throw std::runtime_error("connect: " + connected.error().message());
        book = contracts::RemoteRef{account, front->origin() + path, std::nullopt};
        // The first import builds the index with a listing of the whole book (every card read once);
        // the measured ones follow it.
        if (!import("warm-up")) throw std::runtime_error("first import failed");
        // That listing read every card through Xandikos: the filled ones are served.
        if (requests() < filled) throw std::runtime_error("the filled cards are not all listed");
    }

    http::Response raw(std::string method, const std::string& target, std::string body, std::string type,
                       std::vector<http::Header> headers) {
        http::Request r{.method = std::move(method), .url = Xandikos::instance().plain + target};
        r.headers = std::move(headers);
        if (!type.empty()) r.headers.push_back({"Content-Type", std::move(type)});
        r.body = std::move(body);
        auto answer = runtime.block_on(client.send(std::move(r)));
        if (!answer) throw std::runtime_error(answer.error().message());
        return *answer;
    }

    bool import(const std::string& uid) {
        auto done = runtime.block_on(provider->import_vcard(book, card(uid), uid));
        return done && !done->already_present();
    }

    std::size_t requests() const { return front->requests().size(); }

    const contracts::LocalId account = *contracts::LocalId::from_row_id(2);
    rt::Runtime runtime{2, 1};
    http::Client client;
    std::string path;
    std::unique_ptr<testing::FakeJmapServer> front;
    std::shared_ptr<jmap::JmapProvider> provider;
    contracts::RemoteRef book{account, std::string(), std::nullopt};
    std::size_t next = 0;
};

Book& book_of(std::size_t size) {
    static std::map<std::size_t, std::unique_ptr<Book>> books;
    auto& slot = books[size];
    if (!slot) slot = std::make_unique<Book>(size);
    return *slot;
}

std::map<std::size_t, double> bare_seconds;    // per size: time of one bare PUT
std::map<std::size_t, double> import_seconds;  // per size: time of one import

void BM_BarePut(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    Book& b = book_of(size);
    double total = 0;
    for (auto _ : state) {
        const std::string uid = fmt::format("bare-{}", b.next++);
        const auto start = std::chrono::steady_clock::now();
        auto answer = b.raw("PUT", b.path + uid + ".vcf", card(uid), "text/vcard; charset=utf-8",
                            {{"If-None-Match", "*"}});
        total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (answer.status != 201) state.SkipWithError("bare PUT failed");
    }
    bare_seconds[size] = total / static_cast<double>(state.iterations());
}

void BM_Import(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    Book& b = book_of(size);
    const std::size_t before = b.requests();
    double total = 0;
    for (auto _ : state) {
        const std::string uid = fmt::format("new-{}", b.next++);
        const auto start = std::chrono::steady_clock::now();
        if (!b.import(uid)) state.SkipWithError("import failed");
        total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["requests_per_import"] = static_cast<double>(b.requests() - before) / n;
    state.counters["ms_per_import"] = total / n * 1000;
    if (auto bare = bare_seconds.find(size); bare != bare_seconds.end() && bare->second > 0)
        state.counters["ratio_to_bare_put"] = total / n / bare->second;
    import_seconds[size] = total / n;
    // The growth of an import's cost with the collection: ten times the contacts, compared.
    if (auto small = import_seconds.find(size / 10); small != import_seconds.end() && small->second > 0)
        state.counters["ratio_to_tenth_size"] = total / n / small->second;
}

BENCHMARK(BM_BarePut)
    ->Arg(1000)
    ->Arg(10000)
    ->Iterations(iterations)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Import)
    ->Arg(1000)
    ->Arg(10000)
    ->Iterations(iterations)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
