// The scripted JMAP server started as a process of its own, as a test of a whole program starts it:
// the provider finds its session, signs in with the password the process was given and trusts the
// CA certificate it wrote, and a wrong password is refused as by any server.

#include "quorvane/jmap/provider.hpp"

#include <quorvane/runtime/runtime.hpp>
#include <quorvane/testing/build_path.hpp>
#include <quorvane/testing/temp_dir.hpp>

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

// POSIX leaves it to the program to declare this variable. It is handed to posix_spawn so that the
// server starts with the environment of the test.
extern char** environ;

namespace quorvane::jmap {
namespace {

// The server process, with our end of its standard input (closing it stops the server) and the
// first line it printed.
class ServerProcess {
  public:
    explicit ServerProcess(std::vector<std::string> arguments) {
        int in[2];
        int out[2];
        // With no pipes the fields keep their defaults, so the destructor has nothing to close or
        // wait for and line() stays empty.
        if (pipe(in) != 0 || pipe(out) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        // The child must drop its copy of our writing end. If it kept one, closing stdin_ here
        // would not give it end of file and the wait in the destructor would hang.
        posix_spawn_file_actions_addclose(&actions, in[1]);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        std::vector<char*> argv;
        // The pointers lead into the strings of arguments, which live until the constructor
        // returns, well past the spawn. The list has to end in a null pointer.
        for (auto& a : arguments)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        // The path is used as it stands, without a search of PATH. A failed spawn leaves pid_
        // unspecified, so it goes back to 0, which the destructor reads as no child.
        if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = 0;
        posix_spawn_file_actions_destroy(&actions);
        // Our copies of the child's ends go before the read below. With out[1] still open here, a
        // server that died without a line would leave the read waiting forever.
        close(in[0]);
        close(out[1]);
        stdin_ = in[1];
        char c = 0;
        // Reading one byte at a time stops exactly at the newline. The constructor blocks until
        // the server has printed its line or closed its output.
        while (read(out[0], &c, 1) == 1 && c != '\n')
            line_.push_back(c);
        close(out[0]);
    }
    ~ServerProcess() {
        // Closing comes before waiting, because the server runs until its input ends.
        if (stdin_ >= 0) close(stdin_);
        if (pid_ > 0) {
            int status = 0;
            waitpid(pid_, &status, 0);
        }
    }
    // A copy would close the same descriptor and wait for the same process a second time.
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    [[nodiscard]] const std::string& line() const { return line_; }

  private:
    pid_t pid_ = 0;
    int stdin_ = -1;
    std::string line_;
};

contracts::Credentials password(std::string user, std::string secret) {
    return contracts::Credentials::Password{contracts::SecretString(user), contracts::SecretString(secret)};
}

TEST(ScriptedServerProcess, ServesSignInAndMailboxesToAProviderOfAnotherProcess) {
    testing::TempDir dir;
    const auto ca = (dir.path() / "ca.pem").string();
    ServerProcess server({quorvane::testing::beside_executable(QUORVANE_FAKE_JMAP_SERVER).string(),
                          "--ca-out", ca, "--user", "ann", "--password", "pw-1", "--mailbox", "Inbox:inbox",
                          "--mailbox", "Archive:archive"});
    // The line has four words: "origin", the origin itself, a word that is read but not compared,
    // and the session URL. An empty line from a failed start stops the test at the first
    // assertion.
    std::istringstream words(server.line());
    std::string origin_word, origin, session_word, session_url;
    words >> origin_word >> origin >> session_word >> session_url;
    ASSERT_EQ(origin_word, "origin") << server.line();
    ASSERT_EQ(session_url, origin + "/jmap/session");

    std::stringstream pem;
    pem << std::ifstream(ca).rdbuf();
    transport::ClientOptions options;
    options.trust_anchors = tls::TrustAnchors::only(pem.str());
    rt::Runtime runtime(2, 1);
    const contracts::AccountSettings settings{.kind = contracts::AccountKind::Vantrel,
                                              .email = "ann@example.com",
                                              .display_name = "Ann",
                                              .colour = "#2f6db5",
                                              .sync_window = contracts::SyncWindow::All{},
                                              .endpoints = {{"jmap_session_url", session_url}}};
    const auto account = *contracts::LocalId::from_row_id(3);

    auto refused = JmapProvider::create(account, runtime.executor(), options);
    auto wrong = runtime.block_on(refused->connect(settings, password("ann", "wrong")));
    ASSERT_FALSE(wrong);
    EXPECT_TRUE(wrong.error().is<contracts::ProviderError::Auth>()) << wrong.error().message();

    auto provider = JmapProvider::create(account, runtime.executor(), options);
    auto info = runtime.block_on(provider->connect(settings, password("ann", "pw-1")));
    ASSERT_TRUE(info) << info.error().message();
    EXPECT_TRUE(info->capabilities.mail_import);

    auto connection = runtime.block_on(provider->session());
    ASSERT_TRUE(connection);
    auto mailboxes = runtime.block_on(
        (*connection)
            ->call("Mailbox/get", json::Value(json::Value::Object{{"accountId", json::Value("A1")},
                                                                  {"ids", json::Value(nullptr)}})));
    ASSERT_TRUE(mailboxes) << mailboxes.error().message();
    const auto* list = mailboxes->find("list");
    ASSERT_TRUE(list && list->is_array());
    EXPECT_EQ(list->as_array()->size(), 2u);
}

}  // namespace
}  // namespace quorvane::jmap
