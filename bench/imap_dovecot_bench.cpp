// Reading a whole IMAP folder for migration, against Dovecot on loopback: 10,000 messages of about
// 20 KB (about 200 MB) paged with migration_page and each fetched with fetch_mime, one message at a
// time as the migration engine reads them. The baseline is mbsync (isync) pulling the same folder
// into an empty Maildir over the same TLS port. Both run in this one program; the ratio is printed
// at the end, with the peak resident memory of this process (ours; mbsync runs as a child).
//
// Dovecot is started by tests/peers/dovecot.sh into a temporary state folder, tuned as
// dovecot_mode.hpp says, and the folder is written straight into its Maildir, so seeding takes
// seconds rather than 10,000 APPENDs.

#include "dovecot_peer.hpp"
#include "mbsync_pull.hpp"
#include "quorvane/imap/pages.hpp"
#include "quorvane/imap/provider.hpp"

#include <quorvane/runtime/runtime.hpp>
#include <quorvane/testing/build_path.hpp>
#include <quorvane/testing/peer_env.hpp>

#include <benchmark/benchmark.h>

#include <grp.h>
#include <pwd.h>
#include <sys/resource.h>
#include <unistd.h>
#include <utime.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>

namespace {

namespace fs = std::filesystem;
using namespace quorvane;

// The system's trust store, as the product uses it, with the peer's own CA added: every connection
// pays what a connection of the product pays to set up its verification.
tls::TrustAnchors product_trust(std::string peer_ca) {
    return tls::TrustAnchors{.system_store = true, .extra_pem = std::move(peer_ca)};
}

// QUORVANE_BENCH_IMAP_MESSAGES sets another count, for a quicker run.
const int message_count = [] {
    const char* text = std::getenv("QUORVANE_BENCH_IMAP_MESSAGES");
    return text ? std::atoi(text) : 10'000;
}();
constexpr std::size_t message_bytes = 20'000;

struct Peer : bench::DovecotPeer {
    std::uint64_t folder_bytes = 0;

    Peer() : DovecotPeer("imap-bench") { seed(); }

    void seed() {
        const auto dir = maildir() / ".Bulk";
        make_folder(dir);
        for (int i = 0; i < message_count; ++i) {
            std::string m = "From: Sender <s" + std::to_string(i) +
                            "@bench.test>\r\nTo: carol@localhost\r\n" + "Subject: Bench " +
                            std::to_string(i) + "\r\nMessage-ID: <bench" + std::to_string(i) +
                            "@bench.test>\r\n\r\n";
            while (m.size() < message_bytes)
                m += "A line of an ordinary message body, number " + std::to_string(m.size()) + ".\r\n";
            write_message(dir, i, m, "S");
            folder_bytes += m.size();
        }
    }
};

Peer& peer() {
    static Peer p;
    return p;
}

double ours_seconds = 0;
double mbsync_seconds = 0;

long peak_rss_kib() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

void BM_OursPagesAndFetches(benchmark::State& state) {
    auto& p = peer();
    for (auto _ : state) {
        rt::Runtime runtime{2, 1};
        auto provider = imap::ImapProvider::create(*contracts::LocalId::from_row_id(1),
                                                   {.trust_anchors = product_trust(p.env.ca_pem)});
        contracts::AccountSettings settings{.kind = contracts::AccountKind::Imap,
                                            .email = "carol@localhost",
                                            .sync_window = contracts::SyncWindow::All{}};
        settings.endpoints = {{"imap_url", "imaps://localhost:" + p.env.values.at("imaps_port")},
                              {"smtp_url", "smtps://localhost:1"}};
        const auto credentials =
            contracts::Credentials::Password{contracts::SecretString(p.env.values.at("user3")),
                                             contracts::SecretString(p.env.values.at("password3"))};
        if (!runtime.block_on(provider->connect(settings, credentials))) std::abort();
        const contracts::RemoteRef folder{.account_id = provider->account_id(), .remote_id = "Bulk"};
        const auto start = std::chrono::steady_clock::now();
        std::optional<std::string> cursor;
        std::uint64_t bytes = 0;
        std::size_t messages = 0;
        do {
            auto page = runtime.block_on(provider->migration_page(folder, cursor));
            if (!page) std::abort();
            for (const auto& ref : page->entries) {
                auto mime = runtime.block_on(provider->fetch_mime(ref));
                if (!mime) std::abort();
                bytes += mime->size();
                ++messages;
            }
            cursor = page->next;
        } while (cursor);
        ours_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (messages != static_cast<std::size_t>(message_count) || bytes != p.folder_bytes) std::abort();
        state.counters["messages_per_s"] = messages / ours_seconds;
        state.counters["MB_per_s"] = bytes / ours_seconds / 1e6;
        state.counters["peak_rss_MiB"] = peak_rss_kib() / 1024.0;
    }
}

void BM_MbsyncPull(benchmark::State& state) {
    auto& p = peer();
    for (auto _ : state) {
        const auto pull = bench::mbsync_pull(p.state,
                                             {.port = p.env.values.at("imaps_port"),
                                              .user = p.env.values.at("user3"),
                                              .password = p.env.values.at("password3"),
                                              .ca = p.env.values.at("ca")},
                                             "Bulk");
        mbsync_seconds = pull.seconds;
        if (!pull.succeeded) {
            state.SkipWithError("mbsync failed (is isync installed?)");
            return;
        }
        if (pull.messages != static_cast<std::size_t>(message_count)) {
            state.SkipWithError("mbsync did not pull every message");
            return;
        }
        state.counters["messages_per_s"] = message_count / mbsync_seconds;
        state.counters["MB_per_s"] = p.folder_bytes / mbsync_seconds / 1e6;
    }
}

void BM_Ratio(benchmark::State& state) {
    for (auto _ : state) {
    }
    if (ours_seconds > 0 && mbsync_seconds > 0) {
        state.counters["ours_over_mbsync_time"] = ours_seconds / mbsync_seconds;
        std::cout << "IMAP folder read, " << message_count << " messages: ours " << ours_seconds
                  << " s, mbsync " << mbsync_seconds << " s, ratio (ours / mbsync) "
                  << ours_seconds / mbsync_seconds << ", our peak RSS " << peak_rss_kib() / 1024 << " MiB\n"
                  << peer().mode << "\n";
    }
}

}  // namespace

BENCHMARK(BM_OursPagesAndFetches)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_MbsyncPull)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_Ratio)->Iterations(1);
