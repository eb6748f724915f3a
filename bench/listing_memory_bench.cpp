// Peak memory of the listings that gather answers before they return, against hostile servers on
// loopback that never stop paging: Google's page collection fed one 1.5 MB item a page with a fresh
// page token each time, Graph's mail folder listing fed pages of 200 folders with long names and a
// fresh next link each time, and an IMAP LIST answered with twenty million `* LIST` lines. Each runs
// in a child process of its own, so that its peak resident memory (getrusage's maxrss) is its own;
// an idle child (the runtime, a server and the test CA, one small request) shows the fixed cost. The
// figures are printed beside the bound the listing is held to (256 MiB of answers; 256 MiB of
// untagged data for an IMAP command). No other program lists these services the same way, so there
// is no peer to run beside them.

#include <quorvane/contracts/token_source.hpp>
#include <quorvane/google/transport.hpp>
#include <quorvane/graph/provider.hpp>
#include <quorvane/imap/client.hpp>
#include <quorvane/imap/folders.hpp>
#include <quorvane/imap/session.hpp>
#include <quorvane/runtime/runtime.hpp>
#include <quorvane/testing/fake_http_server.hpp>
#include <quorvane/testing/fake_line_server.hpp>
#include <quorvane/testing/test_ca.hpp>

#include <fmt/format.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace quorvane;
using testing::FakeHttpServer;
using testing::FakeReply;
using testing::ReceivedRequest;
using testing::TestCa;

constexpr double mib = 1024.0 * 1024.0;

class BenchGoogleToken final : public contracts::GoogleTokenSource {
  public:
    contracts::Async<contracts::SecretString> token() override { co_return contracts::SecretString("token"); }
    asio::awaitable<void> invalidate(contracts::SecretString) override { co_return; }
    contracts::Async<void> authorize_permanent_deletion() override {
        co_return std::expected<void, contracts::ProviderError>{};
    }
};

class BenchGraphToken final : public contracts::TokenSource {
  public:
    contracts::Async<contracts::SecretString> token() override { co_return contracts::SecretString("token"); }
    asio::awaitable<void> invalidate(contracts::SecretString) override { co_return; }
};

std::unique_ptr<FakeHttpServer> https_server() {
    return FakeHttpServer::start_tls(TestCa::instance().issue({"localhost"}, {"127.0.0.1"}));
}

tls::Reach test_reach() {
    tls::Reach reach;
    reach.trust_anchors = tls::TrustAnchors::only(TestCa::instance().certificate_pem());
    return reach;
}

std::shared_ptr<google::transport::Api> google_api(rt::Runtime& runtime, const FakeHttpServer& server) {
    const std::string origin = server.base_url();
    auto api = google::transport::Api::create(
        runtime.executor(), std::make_shared<BenchGoogleToken>(),
        google::transport::TestOptions{
            .origins = {.gmail = origin, .calendar = origin, .people = origin, .tasks = origin},
            .reach = test_reach(),
            .pacing_unit = std::chrono::milliseconds(0)});
    return api ? *api : nullptr;
}

std::string outcome(const contracts::ProviderError& error) {
    return error.message();
}

// What a child reports: the outcome and the answers the server sent.
using Scenario = std::function<std::string()>;

// Gmail's message listing, one item of 1.5 MB a page, a new page token on every page.
std::string google_pages() {
    auto server = https_server();
    auto pages = std::make_shared<std::atomic<std::size_t>>(0);
    const std::string padding(1500 * 1000, 's');
    server->route("GET", "/gmail/v1/users/me/messages", [pages, padding](const ReceivedRequest&) {
        const std::size_t n = ++*pages;
        return FakeReply{
            .headers = {{"Content-Type", "application/json"}},
            .body = fmt::format(R"({{"messages":[{{"id":"m{0}","threadId":"t{0}","snippet":"{1}"}}],)"
                                R"("nextPageToken":"p{0}"}})",
                                n, padding)};
    });
    rt::Runtime runtime(2, 1);
    auto api = google_api(runtime, *server);
    auto list =
        [](std::shared_ptr<google::transport::Api> api) -> contracts::Async<std::vector<json::Value>> {
        std::vector<std::string> path{"messages"};
        google::transport::Query query;
        co_return co_await api->list_all(google::transport::ApiService::Gmail, std::move(path),
                                         std::move(query), "messages");
    };
    auto listed = runtime.block_on(list(api));
    return fmt::format("{} after {} pages ({:.1f} MiB sent)",
                       listed ? fmt::format("{} items", listed->size()) : outcome(listed.error()),
                       pages->load(), static_cast<double>(pages->load()) * 1.5e6 / mib);
}

// Graph's mail folder listing: the role lookups answered "not found", then pages of 200 folders with
// names of 20,000 characters (some 4 MB a page, within the 4 MiB bound of one answer), each linking
// to a new page.
std::string graph_folders() {
    auto server = https_server();
    auto pages = std::make_shared<std::atomic<std::size_t>>(0);
    const std::string origin = server->base_url();
    server->fallback([pages, origin](const ReceivedRequest& request) {
        if (request.target.starts_with("/v1.0/me/mailFolders/"))
            return FakeReply{.status = 404,
                             .headers = {{"Content-Type", "application/json"}},
                             .body = R"({"error":{"code":"ErrorItemNotFound","message":"Not found"}})"};
        const std::size_t n = ++*pages;
        std::string body = R"({"value":[)";
        for (int i = 0; i < 200; ++i) {
            if (i > 0) body += ',';
            body +=
                fmt::format(R"({{"id":"f{}-{}","displayName":"{}","childFolderCount":0,"totalItemCount":1,)"
                            R"("unreadItemCount":0}})",
                            n, i, std::string(20000, 'n'));
        }
        body += fmt::format(R"(],"@odata.nextLink":"{}/v1.0/me/mailFolders?%24skip={}"}})", origin, n * 200);
        return FakeReply{.headers = {{"Content-Type", "application/json"}}, .body = std::move(body)};
    });
    rt::Runtime runtime(2, 1);
    auto provider = graph::GraphProvider::at_endpoint(
        graph::Endpoint{.base_url = origin + "/v1.0/", .reach = test_reach()}, false,
        *contracts::LocalId::from_row_id(1), "user", std::make_shared<BenchGraphToken>(), runtime.executor());
    if (!provider) return "provider not built";
    auto listed = runtime.block_on((*provider)->list_folders());
    return fmt::format("{} after {} pages ({:.1f} MiB sent)",
                       listed ? fmt::format("{} folders", listed->size()) : outcome(listed.error()),
                       pages->load(), static_cast<double>(pages->load()) * 4.02e6 / mib);
}

// An IMAP LIST answered with twenty million short `* LIST` lines.
std::string imap_lines() {
    namespace step = testing::line_step;
    constexpr std::size_t lines = 20'000'000;
    const std::string line = "* LIST (\\HasNoChildren) \"/\" \"Archive/2019/Projects/Quarterly\"\r\n";
    testing::FakeLineServer server({.script = {step::Send{"* OK ready\r\n"}, step::Expect{.any = true},
                                               step::Send{"A1 OK signed in\r\n"}, step::Expect{.any = true},
                                               step::Repeat{line, lines}, step::Send{"A2 OK\r\n"}}});
    rt::Runtime runtime(2, 1);
    tls::Reach reach = test_reach();
    auto list =
        [](imap::ConnectionSettings settings,
           tls::Reach reach) -> asio::awaitable<std::expected<std::size_t, contracts::ProviderError>> {
        auto session = co_await imap::open_session(std::move(settings), std::move(reach));
        if (!session) co_return std::unexpected(session.error());
        auto listed = co_await imap::mail::list_mailboxes(*session);
        if (!listed) co_return std::unexpected(listed.error());
        co_return listed->size();
    };
    auto listed = runtime.block_on(list(
        imap::ConnectionSettings{
            .username = contracts::SecretString("alice"),
            .password = contracts::SecretString("secret"),
            .incoming = {"localhost", server.port(), mailconn::connection::Security::Plain},
            .outgoing = {"localhost", 1, mailconn::connection::Security::ImplicitTls}},
        reach));
    return fmt::format("{} ({} lines of {} bytes offered)",
                       listed ? fmt::format("{} mailboxes", *listed) : outcome(listed.error()), lines,
                       line.size());
}

// The fixed cost: the runtime, a server, the test CA and one small answer.
std::string idle() {
    auto server = https_server();
    server->route("GET", "/gmail/v1/users/me/labels",
                  FakeReply{.headers = {{"Content-Type", "application/json"}}, .body = R"({"labels":[]})"});
    rt::Runtime runtime(2, 1);
    auto api = google_api(runtime, *server);
    auto labels = [](std::shared_ptr<google::transport::Api> api) -> contracts::Async<json::Value> {
        std::vector<std::string> path{"labels"};
        google::transport::Query query;
        co_return co_await api->request_json(google::transport::ApiService::Gmail, std::move(path),
                                             std::move(query));
    };
    auto answered = runtime.block_on(labels(api));
    return answered ? "one small answer" : outcome(answered.error());
}

struct Measured {
    std::string outcome;
    double peak_mib = 0;
};

// Runs `scenario` in a child process: what it reports, and the child's peak resident memory.
Measured in_child(const Scenario& scenario) {
    int channel[2];
    if (::pipe(channel) != 0) return {"no pipe", 0};
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(channel[0]);
        const std::string text = scenario();
        (void)!::write(channel[1], text.data(), text.size());
        ::close(channel[1]);
        ::_exit(0);
    }
    ::close(channel[1]);
    std::string text;
    char buffer[512];
    for (ssize_t n; (n = ::read(channel[0], buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<std::size_t>(n));
    ::close(channel[0]);
    int status = 0;
    rusage usage{};
    if (child < 0 || ::wait4(child, &status, 0, &usage) != child) return {"no child", 0};
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) text += " (the child failed)";
    return {text, static_cast<double>(usage.ru_maxrss) / 1024.0};
}

}  // namespace

// Runs before any thread exists, so that each child is forked from a process of one thread.
int main() {
    const struct {
        const char* name;
        Scenario scenario;
        double bound_mib;
    } runs[] = {
        {"idle child", idle, 0},
        {"Google pages of one 1.5 MB item", google_pages,
         static_cast<double>(google::transport::max_listing_bytes) / mib},
        {"Graph folder pages of 4 MB", graph_folders, static_cast<double>(graph::max_listing_bytes) / mib},
        {"IMAP LIST of 20 million lines", imap_lines,
         static_cast<double>(imap::protocol::max_untagged) / mib},
    };
    for (const auto& run : runs) {
        const Measured measured = in_child(run.scenario);
        std::printf("%-34s peak RSS %7.1f MiB   bound %5.0f MiB   %s\n", run.name, measured.peak_mib,
                    run.bound_mib, measured.outcome.c_str());
        std::fflush(stdout);
    }
    return 0;
}
