// The program's providers reach the scripted cloud services (quorvane_fake_cloud_server, a process of
// its own) the way they reach Microsoft and Google: under the published host names, which the resolver
// of the network namespace that tests/peers/netns.sh makes sends to the services' loopback addresses,
// over HTTPS whose CA the system's store holds. Nothing is pointed anywhere: the providers are built as
// the program builds them. Access tokens come from the scripted sign-in's token endpoints (refresh
// grants issued through its standard input), so Graph and Gmail are also seen accepting the tokens
// their sign-in issued and refusing others. Outside that namespace every case skips.

#include <quorvane/contracts/account.hpp>
#include <quorvane/contracts/credentials.hpp>
#include <quorvane/contracts/mail_provider.hpp>
#include <quorvane/contracts/state_store.hpp>
#include <quorvane/contracts/token_source.hpp>
#include <quorvane/google/provider.hpp>
#include <quorvane/json/codec.hpp>
#include <quorvane/json/value.hpp>
#include <quorvane/providers/default_factory.hpp>
#include <quorvane/runtime/runtime.hpp>
#include <quorvane/testing/temp_dir.hpp>

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "integration/program_harness/program_harness.hpp"

namespace {

namespace fs = std::filesystem;
using quorvane::json::Value;
using quorvane::program_test::text_of;
namespace contracts = quorvane::contracts;

// Starts one scripted server for the whole suite, obtains fresh access tokens from it for the
// Graph and Gmail tests, and checks the address or folder names the providers then return;
// Exchange signs in with a password instead. main sets this path before the tests run, and
// SetUpTestSuite launches it, waits until it is ready and has its CA trusted. The tests share that
// process through static members, while each has its own runtime and factory. Two in-memory
// classes supply the token and the state records the providers ask for.
std::string cloud_server;

// Hands out one token; a refused one is not given again.
class OneToken final : public contracts::GoogleTokenSource {
  public:
    explicit OneToken(std::string token) : token_(std::move(token)) {}
    // The lock is held over no co_await, so the coroutine cannot suspend with the mutex taken.
    contracts::Async<contracts::SecretString> token() override {
        std::lock_guard lock(mutex_);
        // An empty string doubles as the mark of a refused token: once cleared, later calls fail
        // with TokenExpired.
        if (token_.empty())
            co_return std::unexpected(contracts::ProviderError::auth(contracts::AuthKind::TokenExpired));
        co_return contracts::SecretString(token_);
    }
    asio::awaitable<void> invalidate(contracts::SecretString refused) override {
        std::lock_guard lock(mutex_);
        // Comparing first means that a refusal of some other token leaves the held one usable.
        if (refused.reveal() == token_) token_.clear();
        co_return;
    }
    contracts::Async<void> authorize_permanent_deletion() override {
        co_return std::expected<void, contracts::ProviderError>{};
    }

  private:
    std::mutex mutex_;
    std::string token_;
};

// Keeps records in a map for as long as the object lives, so a test starts with none and leaves
// none behind.
class NoState final : public contracts::StateStore {
  public:
    contracts::Async<std::optional<Value>> get(std::string key) override {
        std::lock_guard lock(mutex_);
        const auto found = records_.find(key);
        // An unknown key is a success holding nullopt, not an error.
        if (found == records_.end()) co_return std::nullopt;
        co_return found->second;
    }
    contracts::Async<void> put(std::string key, Value value) override {
        std::lock_guard lock(mutex_);
        records_.insert_or_assign(std::move(key), std::move(value));
        co_return std::expected<void, contracts::ProviderError>{};
    }
    contracts::Async<bool> reserve(std::string key, Value value) override {
        std::lock_guard lock(mutex_);
        // emplace leaves an existing record alone and reports whether it inserted: reserve("a", 1)
        // gives true, a following reserve("a", 2) gives false, and get("a") still returns 1.
        // Lookup and insertion share one lock, so two callers cannot both win a key.
        co_return records_.emplace(std::move(key), std::move(value)).second;
    }

  private:
    std::mutex mutex_;
    std::map<std::string, Value> records_;
};

// libcurl may call this several times for one body, so it appends. It must return the full byte
// count, since any other number makes libcurl abort the transfer with a write error.
std::size_t append(char* data, std::size_t size, std::size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
}

// A refresh grant exchanged at a token endpoint, as the sign-in's refresh does: the access token, or
// the answer when there is none.
std::string exchange(const std::string& url, const std::string& form, std::string& answer) {
    CURL* curl = curl_easy_init();
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    // Setting the fields also turns the request into a POST. libcurl keeps only the pointer, so
    // form has to stay alive until the transfer is over.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, form.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &append);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer);
    const CURLcode code = curl_easy_perform(curl);
    curl_easy_cleanup(curl);
    // Only transport failures land here. An HTTP error status still counts as CURLE_OK, so a
    // refused grant goes on to the parser and its body stays in answer for the caller's message.
    if (code != CURLE_OK) {
        answer = curl_easy_strerror(code);
        return {};
    }
    auto parsed = quorvane::json::from_text<Value>(answer);
    return parsed ? text_of((*parsed)["access_token"]) : std::string();
}

class CloudReach : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // cloud_ stays null here, which TearDownTestSuite takes as nothing to undo.
        if (std::getenv("QUORVANE_NETNS_WEB") == nullptr) return;
        folder_ = std::make_unique<quorvane::testing::TempDir>("quorvane-cloud-reach");
        work_ = folder_->path();
        cloud_ = std::make_unique<quorvane::program_test::LineProcess>();
        ASSERT_TRUE(cloud_->start({cloud_server, "--ca-out", (work_ / "cloud-ca.pem").string(), "--published",
                                   "--email", "ann@example.com", "--folders", "2", "--messages", "3"},
                                  work_ / "cloud.log"));
        // The CA file is used and commands are sent only after this line has arrived; if it does
        // not, the server's log is shown.
        ASSERT_TRUE(cloud_->next_line("ready")) << quorvane::program_test::read_file(work_ / "cloud.log");
        // exchange sets no CA of its own, so its HTTPS requests depend on this having succeeded.
        ASSERT_TRUE(quorvane::program_test::trust_test_servers(work_, {(work_ / "cloud-ca.pem").string()}));
        curl_global_init(CURL_GLOBAL_DEFAULT);
    }
    static void TearDownTestSuite() {
        if (!cloud_) return;
        // The process goes before the folder that holds its log and CA file.
        cloud_.reset();
        curl_global_cleanup();
        folder_.reset();
    }
    void SetUp() override {
        if (std::getenv("QUORVANE_NETNS_WEB") == nullptr)
            GTEST_SKIP() << "runs only inside the network namespace that netns.sh makes";
    }

    // An access token from the sign-in's token endpoint for a refresh grant issued just now.
    static std::string access_token(const std::string& provider, const std::string& scope) {
        // The scope comes last in the command because it may itself contain spaces, as in
        // "Mail.Read User.Read".
        const auto grant = cloud_->command("grant " + provider + " " + scope, "refresh ");
        // ASSERT macros need a void function, so a failure is recorded here and an empty token
        // returned, which callers then assert on.
        EXPECT_TRUE(grant);
        if (!grant) return {};
        // Drops the eight characters of "refresh ", so "refresh abc" becomes "abc".
        const std::string refresh = grant->substr(8);
        std::string answer;
        std::string token =
            provider == "google"
                ? exchange("https://oauth2.googleapis.com/token",
                           "grant_type=refresh_token&refresh_token=" + refresh +
                               "&client_id=000000000000-fakefakefakefakefakefakefakefake.apps."
                               "googleusercontent.com"
                               "&client_secret=FAKE-000000000000000000000000000000",
                           answer)
                : exchange("https://login.microsoftonline.com/organizations/oauth2/v2.0/token",
                           "grant_type=refresh_token&refresh_token=" + refresh +
                               "&client_id=00000000-0000-4000-a000-000000000002&scope=Mail.Read",
                           answer);
        EXPECT_FALSE(token.empty()) << answer;
        return token;
    }

    // The names of the mail folders a connected provider lists.
    std::set<std::string> folder_names(contracts::Provider& provider) {
        // A failed listing is recorded as a test failure and yields an empty set, so the caller's
        // name checks fail too.
        auto folders = runtime_.block_on(provider.mail()->list_folders());
        EXPECT_TRUE(folders) << folders.error().message();
        std::set<std::string> names;
        if (folders)
            for (const auto& folder : *folders)
                names.insert(folder.name);
        return names;
    }

    // Endpoints are left empty; the Exchange test fills in its own.
    static contracts::AccountSettings account(contracts::AccountKind kind) {
        return contracts::AccountSettings{.kind = kind,
                                          .email = "ann@example.com",
                                          .display_name = "Ann",
                                          .colour = "#2f6db5",
                                          .sync_window = contracts::SyncWindow::All{},
                                          .endpoints = {}};
    }

    static inline std::unique_ptr<quorvane::testing::TempDir> folder_;
    static inline fs::path work_;
    static inline std::unique_ptr<quorvane::program_test::LineProcess> cloud_;
    quorvane::rt::Runtime runtime_{2, 1};
    // Declared after runtime_ because it takes its executor, and therefore destroyed before it.
    quorvane::providers::DefaultProviderFactory factory_{runtime_.executor()};
};

TEST_F(CloudReach, GraphNamesTheUserOfATokenItsSignInIssuedAndRefusesAnother) {
    const std::string token = access_token("microsoft", "Mail.Read User.Read");
    ASSERT_FALSE(token.empty());
    auto user = runtime_.block_on(factory_.graph_identity(std::make_shared<OneToken>(token)));
    ASSERT_TRUE(user) << user.error().message();
    EXPECT_EQ(user->address, "ann@example.com");

    // This token was never issued by the server; only the failure is checked, not its kind.
    auto refused = runtime_.block_on(factory_.graph_identity(std::make_shared<OneToken>("made-up-token")));
    EXPECT_FALSE(refused);
}

TEST_F(CloudReach, GmailListsTheSeededLabelsForATokenItsSignInIssued) {
    const std::string token = access_token("google", "https://www.googleapis.com/auth/gmail.readonly");
    ASSERT_FALSE(token.empty());
    // Built directly rather than through factory_, so that the test can pass its own token source
    // and store.
    auto provider = quorvane::google::GoogleProvider::create(
        *contracts::LocalId::from_row_id(7), runtime_.executor(), std::make_shared<OneToken>(token),
        std::make_shared<NoState>());
    ASSERT_TRUE(provider) << provider.error().message();
    // The credentials are empty because the token comes from OneToken.
    auto connected = runtime_.block_on(
        (*provider)->connect(account(contracts::AccountKind::Gmail), contracts::Credentials()));
    ASSERT_TRUE(connected) << connected.error().message();
    const auto names = folder_names(**provider);
    EXPECT_TRUE(names.contains("Folder-1") && names.contains("Folder-2")) << ::testing::PrintToString(names);
}

TEST_F(CloudReach, ExchangeListsTheSeededFoldersUnderItsName) {
    auto settings = account(contracts::AccountKind::ExchangeEws);
    // The address has to be set before create, as the same settings go to both create and connect.
    settings.endpoints = {{"ews_url", "https://ews.exchange.test/EWS/Exchange.asmx"}};
    auto provider = factory_.create(*contracts::LocalId::from_row_id(8), settings);
    ASSERT_TRUE(provider) << provider.error().message();
    // The user name is EXAMPLE\ann; the second backslash is only C++ escaping.
    auto connected = runtime_.block_on((*provider)->connect(
        settings, contracts::Credentials::Password{contracts::SecretString("EXAMPLE\\ann"),
                                                   contracts::SecretString("correct horse")}));
    ASSERT_TRUE(connected) << connected.error().message();
    const auto names = folder_names(**provider);
    EXPECT_TRUE(names.contains("Folder-1") && names.contains("Inbox")) << ::testing::PrintToString(names);
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // InitGoogleTest has already removed the flags it knows. Other arguments are ignored, and a
    // repeated option's last value wins.
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument(argv[i]);
        // 15 is the length of "--cloud-server=".
        if (argument.starts_with("--cloud-server=")) cloud_server = argument.substr(15);
    }
    // The path is required even where every case would skip.
    if (cloud_server.empty()) {
        std::fprintf(stderr, "usage: cloud_reach_test --cloud-server=PATH\n");
        return 2;
    }
    return RUN_ALL_TESTS();
}
