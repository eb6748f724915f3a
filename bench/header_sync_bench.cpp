// Mail header synchronisation of a 10,000-message IMAP folder from Dovecot on loopback, as an account's
// first pass runs it: the folder listed, every header fetched by the provider's inventory, and every
// envelope written into a fresh store in batches of 200 with the folder's token. The floor is what the
// protocol cannot do without: one connection that opens the folder and sends one UID FETCH of the same
// items for every message, its answer read by the project's IMAP reader and nothing stored. Both run
// in this one program and the ratio is printed at the end, with the peak resident memory of the run.
//
// Dovecot is started by tests/peers/dovecot.sh into a temporary state folder, tuned as dovecot_mode.hpp
// says, and the folder is written straight into its Maildir. One untimed listing warms Dovecot's index
// and the page cache before either side is timed, so that neither pays for the other's first read.

#include "dovecot_peer.hpp"

#include <quorvane/imap/mailbox.hpp>
#include <quorvane/imap/provider.hpp>
#include <quorvane/imap/session.hpp>
#include <quorvane/runtime/runtime.hpp>
#include <quorvane/store/accounts.hpp>
#include <quorvane/store/store.hpp>
#include <quorvane/sync/mail_headers.hpp>
#include <quorvane/testing/build_path.hpp>
#include <quorvane/testing/peer_env.hpp>
#include <quorvane/testing/temp_dir.hpp>

#include <benchmark/benchmark.h>

#include <grp.h>
#include <pwd.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

namespace {

namespace fs = std::filesystem;
using namespace quorvane;

// QUORVANE_BENCH_HEADER_MESSAGES sets another count, for a quicker run.
const int header_messages = [] {
    const char* text = std::getenv("QUORVANE_BENCH_HEADER_MESSAGES");
    return text ? std::atoi(text) : 10'000;
}();
// The items the provider's inventory asks for each new message.
constexpr const char* header_items = "(UID FLAGS INTERNALDATE RFC822.SIZE BODY.PEEK[HEADER])";

// A message with the header section of ordinary delivered mail (two Received lines, a signature-free
// body of a few KB).
std::string bench_message(int i) {
    std::string m =
        "Return-Path: <s" + std::to_string(i) +
        "@bench.test>\r\nReceived: from mx.bench.test (mx.bench.test [192.0.2.7])\r\n\tby "
        "mail.bench.test with ESMTPS id " +
        std::to_string(100000 + i) +
        "\r\n\tfor <carol@localhost>; Mon, 13 Nov 2023 10:00:00 +0000\r\nReceived: from "
        "client.bench.test by mx.bench.test; Mon, 13 Nov 2023 09:59:58 +0000\r\nFrom: Sender " +
        std::to_string(i) + " <s" + std::to_string(i) +
        "@bench.test>\r\nTo: Carol <carol@localhost>\r\nCc: Team <team@bench.test>\r\nSubject: Header "
        "sync bench " +
        std::to_string(i) + "\r\nDate: Mon, 13 Nov 2023 10:00:00 +0000\r\nMessage-ID: <hbench" +
        std::to_string(i) +
        "@bench.test>\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; "
        "charset=utf-8\r\n\r\n";
    while (m.size() < 4000)
        m += "A line of an ordinary message body, number " + std::to_string(m.size()) + ".\r\n";
    return m;
}

struct Peer : bench::DovecotPeer {
    Peer() : DovecotPeer("header-bench") { seed(); }

    // carol's INBOX, every third message seen.
    void seed() {
        for (int i = 0; i < header_messages; ++i)
            write_message(maildir(), i, bench_message(i), i % 3 == 0 ? "S" : "");
    }
};

Peer& peer() {
    static Peer p;
    return p;
}

// The system's trust store with the peer's CA added, as the product sets up its verification.
tls::TrustAnchors product_trust() {
    return tls::TrustAnchors{.system_store = true, .extra_pem = peer().env.ca_pem};
}

contracts::AccountSettings carol_settings() {
    contracts::AccountSettings settings{.kind = contracts::AccountKind::Imap,
                                        .email = "carol@localhost",
                                        .display_name = "Carol",
                                        .colour = "#2f6db5",
                                        .sync_window = contracts::SyncWindow::All{}};
    settings.endpoints = {{"imap_url", "imaps://localhost:" + peer().env.values.at("imaps_port")},
                          {"smtp_url", "smtps://localhost:1"}};
    return settings;
}

// The product's IMAP provider of `account`, signed in as carol.
std::shared_ptr<imap::ImapProvider> carol_provider(rt::Runtime& runtime, contracts::LocalId account) {
    auto provider = imap::ImapProvider::create(account, {.trust_anchors = product_trust()});
    const auto credentials =
        contracts::Credentials::Password{contracts::SecretString(peer().env.values.at("user3")),
                                         contracts::SecretString(peer().env.values.at("password3"))};
    if (!runtime.block_on(provider->connect(carol_settings(), credentials))) std::abort();
    return provider;
}

long peak_rss_kib() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// One connection, one open, one UID FETCH 1:* of the inventory's items; the messages answered.
std::size_t floor_fetch(rt::Runtime& runtime) {
    auto session =
        runtime.block_on(imap::open_session(peer().carol(), tls::Reach{.trust_anchors = product_trust()}));
    if (!session) std::abort();
    if (!runtime.block_on(imap::mail::open_folder(*session, "INBOX", imap::mail::Access::read_only)))
        std::abort();
    imap::protocol::Command fetch("UID FETCH");
    fetch.raw("1:*").raw(header_items);
    auto answer =
        runtime.block_on(session->run(std::move(fetch), imap::protocol::RunBounds(std::chrono::minutes(10))));
    if (!answer) std::abort();
    return answer->untagged.size();
}

double ours_seconds = 0;
double floor_seconds = 0;
double inventory_seconds = 0;
long ours_peak_kib = 0;

void BM_Floor(benchmark::State& state) {
    rt::Runtime runtime{2, 1};
    (void)floor_fetch(runtime);  // warms Dovecot's index and the page cache for both sides
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const auto answered = floor_fetch(runtime);
        floor_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (answered < static_cast<std::size_t>(header_messages)) std::abort();
        state.counters["messages_per_s"] = header_messages / floor_seconds;
    }
}

void BM_OursHeaderSync(benchmark::State& state) {
    for (auto _ : state) {
        rt::Runtime runtime{2, 2};
        testing::TempDir dir;
        auto store = store::Store::open(dir.path() / "profile");
        if (!store) std::abort();
        auto account = store::accounts::insert_account(*store, carol_settings(), std::nullopt);
        if (!account) std::abort();
        auto provider = carol_provider(runtime, account->id);
        const sync::SyncContext context{.store = *store, .provider = provider, .account = account->id};
        sync::mail::HeaderReporter ignore = [](const sync::actor::HeaderProgress&) {};

        const auto start = std::chrono::steady_clock::now();
        auto listed = runtime.block_on(sync::mail::sync_headers_with_progress(context, std::move(ignore)));
        ours_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (!listed) {
            state.SkipWithError(listed.error().message().c_str());
            return;
        }
        auto connection = store->read_connection();
        if (!connection) std::abort();
        auto counted = (*connection)->prepare("SELECT count(*) FROM messages");
        if (!counted) std::abort();
        auto row = counted->step();
        if (!row || !*row || counted->int64(0).value_or(0) != header_messages) std::abort();
        ours_peak_kib = peak_rss_kib();
        state.counters["messages_per_s"] = header_messages / ours_seconds;
        state.counters["peak_rss_MiB"] = ours_peak_kib / 1024.0;
    }
}

// The provider's inventory alone (sync_folder without a token), nothing stored: where the run's time
// goes between the protocol and the store.
void BM_ProviderInventoryAlone(benchmark::State& state) {
    for (auto _ : state) {
        rt::Runtime runtime{2, 1};
        auto provider = carol_provider(runtime, *contracts::LocalId::from_row_id(1));
        const contracts::RemoteRef inbox{.account_id = provider->account_id(), .remote_id = "INBOX"};
        const auto start = std::chrono::steady_clock::now();
        auto listed =
            runtime.block_on(provider->sync_folder(inbox, std::nullopt, contracts::SyncWindow::All{}));
        inventory_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (!listed || listed->envelopes.size() != static_cast<std::size_t>(header_messages)) std::abort();
        state.counters["messages_per_s"] = header_messages / inventory_seconds;
    }
}

void BM_Ratio(benchmark::State& state) {
    for (auto _ : state) {
    }
    if (ours_seconds > 0 && floor_seconds > 0) {
        state.counters["ours_over_floor_time"] = ours_seconds / floor_seconds;
        std::cout << "Header sync, " << header_messages << " messages: ours " << ours_seconds
                  << " s, floor (one "
                  << "UID FETCH) " << floor_seconds << " s, ratio (ours / floor) "
                  << ours_seconds / floor_seconds << ", peak RSS " << ours_peak_kib / 1024
                  << " MiB; the provider's inventory alone " << inventory_seconds << " s\n"
                  << peer().mode << "\n";
    }
}

}  // namespace

BENCHMARK(BM_Floor)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_OursHeaderSync)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_ProviderInventoryAlone)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_Ratio)->Iterations(1);
