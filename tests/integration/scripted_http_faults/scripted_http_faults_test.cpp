// Scripted fake servers against every HTTP transport of the program. One table of faults (refusing
// statuses, throttling with Retry-After in both of its forms, resets, a body beyond the transport's
// bound, an answer that never comes), each played by the fake HTTP server of tests/support in place
// of a healthy answer, and what each transport makes of it today: the error's code and user-facing
// text, whether the program retries it, and after how long when the server said. The table pins
// current behaviour: a changed cell is a change of what users see.

#include "jmap_fixture.hpp"

#include <quorvane/contracts/provider_error.hpp>
#include <quorvane/core/core_error.hpp>
#include <quorvane/core/image_loader.hpp>
#include <quorvane/core/image_network.hpp>
#include <quorvane/jmap/dav.hpp>
#include <quorvane/jmap/transport.hpp>
#include <quorvane/runtime/clock.hpp>
#include <quorvane/testing/fake_http_server.hpp>
#include <quorvane/testing/fake_jmap_server.hpp>
#include <quorvane/testing/test_ca.hpp>
#include <quorvane/text/instant.hpp>
#include <quorvane/webdav/transport.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

namespace quorvane::scripted_http_faults {
namespace {

using contracts::ProviderError;
using testing::FakeFault;
using testing::FakeReply;
using testing::JmapScript;
using namespace std::chrono_literals;

// What one exchange came to, as the program passes it on: nothing for success, else the error's
// code, its text for the user, whether retrying may help, and the delay a throttled answer asked for.
struct Outcome {
    std::string code;
    std::string message;
    bool retryable = false;
    std::optional<std::chrono::milliseconds> retry_after;
    friend bool operator==(const Outcome&, const Outcome&) = default;
};

std::ostream& operator<<(std::ostream& out, const Outcome& o) {
    if (o.code.empty()) return out << "success";
    out << "{" << o.code << ", \"" << o.message << "\", " << (o.retryable ? "retryable" : "final");
    if (o.retry_after) out << ", after " << o.retry_after->count() << " ms";
    return out << "}";
}

Outcome outcome_of(const ProviderError& failure) {
    const core::CoreError error = core::to_core_error(failure);
    Outcome o{error.code, error.message, error.retryable};
    if (const auto* throttled = failure.get_if<ProviderError::Throttled>())
        o.retry_after = throttled->retry_after;
    return o;
}

template <class T>
Outcome outcome_of(const std::expected<T, ProviderError>& result) {
    return result ? Outcome{} : outcome_of(result.error());
}

// Time-outs of an exchange whose answer never comes; the outcome does not depend on their length.
constexpr std::chrono::milliseconds short_timeout = 300ms;

// A fault as the table plays it, on every request of the exchange (a transport that sends a read
// again meets it again).
struct Fault {
    FakeReply reply;        // in place of the healthy answer
    bool oversize = false;  // `reply` gets a body one byte beyond the transport's bound

    // A reply held back beyond the short time-outs never comes: the exchange runs with them.
    [[nodiscard]] bool stalls() const { return reply.delay > short_timeout; }
};

Fault status(int code, std::vector<testing::FakeHeader> headers = {}) {
    return {FakeReply{.status = code, .headers = std::move(headers), .body = "refused"}};
}

// The JMAP transport reads a Retry-After date against its own clock, which the table fixes at this
// instant.
constexpr std::string_view now_text = "2024-05-01T12:00:00Z";
constexpr std::string_view five_minutes_later = "Wed, 01 May 2024 12:05:00 GMT";

const Outcome ok{};
const Outcome sign_in{"Auth", "Sign in required", false};
const Outcome denied{"Auth", "Permission denied", false};
const Outcome not_found{"NotFound", "Item not found", false};
const Outcome too_large{"TooLarge", "Message exceeds the limit of 4194304 bytes", false};
const Outcome caldav_rejected{"Protocol",
                              "Invalid data or provider response: CalDAV server rejected the request", false};
const Outcome caldav_failed{"Network", "Network unavailable: CalDAV connection failed", true};
const Outcome caldav_timed_out{"Network", "Network unavailable: CalDAV request timed out", true};
const Outcome mail_unavailable{"Network", "Network unavailable: Mail server is temporarily unavailable",
                               true};
const Outcome mail_failed{"Network", "Network unavailable: Mail server connection failed", true};
const Outcome mail_timed_out{"Network", "Network unavailable: Mail server request timed out", true};
const Outcome image_failed{std::string(core::images::image_download_code),
                           std::string(core::images::image_download_message), false};

Outcome throttled(std::chrono::seconds after) {
    return {"Throttled", "Provider temporarily throttled requests", true, after};
}

struct FaultRow {
    const char* name;
    std::optional<Fault> fault;  // none: the healthy answer
    Outcome caldav_source;
    Outcome jmap_call;
    Outcome jmap_dav;
    Outcome image;
};

const FaultRow rows[] = {
    // name, fault: CalDAV source, JMAP method call, JMAP destination's DAV side, image loader
    {"healthy", std::nullopt, ok, ok, ok, ok},
    {"status_401", status(401), sign_in, sign_in, sign_in, image_failed},
    {"status_403", status(403), denied, denied, denied, image_failed},
    {"status_404", status(404), not_found, not_found, not_found, image_failed},
    {"status_429_retry_after_seconds", status(429, {{"Retry-After", "120"}}), caldav_rejected,
     throttled(120s), throttled(120s), image_failed},
    {"status_429_retry_after_date", status(429, {{"Retry-After", std::string(five_minutes_later)}}),
     caldav_rejected, throttled(300s), throttled(300s), image_failed},
    {"status_500", status(500), caldav_rejected, mail_unavailable, mail_unavailable, image_failed},
    {"status_502", status(502), caldav_rejected, mail_unavailable, mail_unavailable, image_failed},
    {"status_503_retry_after_seconds", status(503, {{"Retry-After", "30"}}), caldav_rejected, throttled(30s),
     throttled(30s), image_failed},
    // Without a delay of the server's, the JMAP transport's own default of a minute.
    {"status_503_without_retry_after", status(503), caldav_rejected, throttled(60s), throttled(60s),
     image_failed},
    {"reset_before_answer", Fault{FakeReply{.reset = true}}, caldav_failed, mail_failed, mail_failed,
     image_failed},
    {"reset_mid_body",
     Fault{FakeReply{
         .raw = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 1000\r\n\r\npartial",
         .reset = true}},
     caldav_failed, mail_failed, mail_failed, image_failed},
    // Chunked, so that only reading the body finds it too long, not an announced length.
    {"body_beyond_bound",
     Fault{.reply = FakeReply{.headers = {{"Content-Type", "image/png"}, {"ETag", "\"big\""}},
                              .framing = FakeReply::Framing::chunked},
           .oversize = true},
     too_large, too_large, too_large, image_failed},
    {"stalled_answer", Fault{.reply = FakeReply{.delay = 24h}}, caldav_timed_out, mail_timed_out,
     mail_timed_out, image_failed},
};

// The JMAP transport sends a read up to three times: every attempt meets the fault.
constexpr int attempts = 3;

// The resources each transport asks for, with their healthy answers (set up in the fixture).
constexpr std::string_view caldav_base = "/cal/work/";
constexpr std::string_view caldav_resource = "/cal/work/item.ics";
constexpr std::string_view dav_collection = "/dav/home/tasks/";
constexpr std::string_view dav_resource = "/dav/home/tasks/item.ics";
constexpr std::string_view image_path = "/images/a.png";
constexpr std::string_view task =
    "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//test//EN\r\nBEGIN:VTODO\r\nUID:t1\r\nSUMMARY:Task\r\n"
    "END:VTODO\r\nEND:VCALENDAR\r\n";

class ScriptedFaultsOverHttpTransports;

struct Transport {
    const char* name;
    std::string_view path;     // where its one exchange goes
    std::uint64_t body_bound;  // the longest body it reads
    Outcome (*exchange)(ScriptedFaultsOverHttpTransports& cell, bool stalls);
    Outcome FaultRow::*want;
};

void PrintTo(const FaultRow& row, std::ostream* out) {
    *out << row.name;
}
void PrintTo(const Transport& transport, std::ostream* out) {
    *out << transport.name;
}

// One cell: the JMAP tests' fixture (a runtime for the transport, the scripted JMAP server and the
// connection to it), whose server also serves the CalDAV source's resource and the image on routes
// of its HTTP server.
class ScriptedFaultsOverHttpTransports
    : public jmap::JmapFakeServerTest,
      public ::testing::WithParamInterface<std::tuple<FaultRow, Transport>> {
  public:
    using JmapFakeServerTest::connection;
    using JmapFakeServerTest::options;
    using JmapFakeServerTest::run;
    using JmapFakeServerTest::runtime_;
    using JmapFakeServerTest::server_;

    void SetUp() override {
        server_->http().route("GET", std::string(caldav_resource),
                              FakeReply{.headers = {{"ETag", "\"r1\""}}, .body = std::string(task)});
        server_->http().route("GET", std::string(image_path),
                              FakeReply{.headers = {{"Content-Type", "image/png"}}, .body = "PNGDATA"});
        server_->http().allow_anonymous("/images/*");
        server_->script([](JmapScript& s) {
            s.dav_store.enabled = true;
            s.dav_store.collections[std::string(dav_collection)].components = {"VTODO"};
            (void)s.dav_store.store(std::string(dav_collection), "item.ics", std::string(task));
        });
    }

    std::string url(std::string_view path) const { return server_->origin() + std::string(path); }

    std::shared_ptr<rt::ManualClock> clock_ =
        std::make_shared<rt::ManualClock>(*text::parse_rfc3339(std::string(now_text)));
};

tls::TrustAnchors test_ca() {
    return tls::TrustAnchors::only(testing::TestCa::instance().certificate_pem());
}

// One adapter per transport: each builds its transport as the program does, pointed at the scripted
// server and trusting the test CA, and makes one exchange. Construction is here alone.

Outcome caldav_source_fetch(ScriptedFaultsOverHttpTransports& cell, bool stalls) {
    tls::Reach reach;
    reach.trust_anchors = test_ca();
    if (stalls) reach.total_timeout = short_timeout;
    auto session = std::make_shared<const webdav::Session>(
        webdav::Session{*url::Url::parse(cell.url(caldav_base)), "user", contracts::SecretString("secret"),
                        webdav::make_transport(cell.runtime_.executor(), std::move(reach))});
    return outcome_of(
        cell.run(webdav::fetch(session, *url::Url::parse(cell.url(caldav_resource)), std::nullopt)));
}

std::shared_ptr<const jmap::transport::Connection> jmap_connection(ScriptedFaultsOverHttpTransports& cell,
                                                                   bool stalls) {
    jmap::transport::ClientOptions options = cell.options();
    options.clock = cell.clock_;
    // The fixed clock would hold the waits between resends for ever.
    options.first_resend_wait = 0ms;
    options.second_resend_wait = 0ms;
    if (stalls) options.total_timeout = short_timeout;
    return cell.connection(std::move(options));
}

Outcome jmap_method_call(ScriptedFaultsOverHttpTransports& cell, bool stalls) {
    auto connection = jmap_connection(cell, stalls);
    return outcome_of(cell.run(connection->call("Mailbox/get", json::Value(json::Value::Object{}))));
}

Outcome jmap_dav_fetch(ScriptedFaultsOverHttpTransports& cell, bool stalls) {
    auto connection = jmap_connection(cell, stalls);
    return outcome_of(cell.run(jmap::dav::fetch(connection, cell.url(dav_resource), std::nullopt)));
}

Outcome image_load(ScriptedFaultsOverHttpTransports& cell, bool stalls) {
    core::images::PublicNetworkOptions options;
    options.trust_anchors = test_ca();
    if (stalls) options.total_timeout = short_timeout;
    options.lookup =
        [](std::string,
           std::uint16_t port) -> asio::awaitable<std::expected<core::images::Addresses, dns::DnsError>> {
        co_return core::images::Addresses{asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port)};
    };
    // The scripted server is on loopback, which the product's filter refuses.
    auto loader = std::make_shared<core::images::ImageLoader>(
        std::make_shared<core::images::PublicNetwork>(std::move(options)),
        [](const asio::ip::address& address) { return address.is_loopback(); });
    auto loaded = cell.run(loader->load(cell.url(image_path)));
    if (loaded) return {};
    return {loaded.error().code, loaded.error().message, loaded.error().retryable};
}

const Transport transports[] = {
    {"caldav_source", caldav_resource, webdav::max_response_bytes, &caldav_source_fetch,
     &FaultRow::caldav_source},
    {"jmap_call", JmapScript::api_path, jmap::transport::max_json_bytes, &jmap_method_call,
     &FaultRow::jmap_call},
    {"jmap_dav", dav_resource, jmap::dav::max_body_bytes, &jmap_dav_fetch, &FaultRow::jmap_dav},
    {"image_loader", image_path, core::images::max_image_bytes, &image_load, &FaultRow::image},
};

TEST_P(ScriptedFaultsOverHttpTransports, ReportTheFaultAsTheTransportDoesToday) {
    const auto& [row, transport] = GetParam();
    if (row.fault) {
        FakeReply reply = row.fault->reply;
        if (row.fault->oversize) reply.body = std::string(transport.body_bound + 1, 'x');
        for (int i = 0; i < attempts; ++i)
            server_->http().queue_fault(std::string(transport.path), FakeFault{.reply = reply});
    }
    const bool stalls = row.fault && row.fault->stalls();
    EXPECT_EQ(transport.exchange(*this, stalls), row.*transport.want);
}

INSTANTIATE_TEST_SUITE_P(FaultTable, ScriptedFaultsOverHttpTransports,
                         ::testing::Combine(::testing::ValuesIn(rows), ::testing::ValuesIn(transports)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) + "_" +
                                    std::get<1>(info.param).name;
                         });

}  // namespace
}  // namespace quorvane::scripted_http_faults
