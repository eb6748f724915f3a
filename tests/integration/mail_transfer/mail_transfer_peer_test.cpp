// Mail transfer jobs between real accounts, each run in a child process (this executable run again with a
// filter that selects only the child's test) that is killed with SIGKILL at random moments and started
// again until the job is done: IMAP (Dovecot, tests/peers/dovecot.sh) into JMAP (the scripted JMAP
// server of the test support, served from this process), and Local Folders to and from JMAP, each as a
// move and as a copy; and IMAP into Cyrus's JMAP (tests/peers/cyrus.sh), whose Email/import refuses
// "ifInState": the destination there goes through the lane of Cyrus's front that takes it out, since the
// transfer always sends it. The random moments come from a seed that is printed (and taken from
// QUORVANE_MAIL_TRANSFER_SEED when set), so that a failure can be run again.
//
// After every kill: no message is twice at the destination, and every source message that is gone has a
// verified copy there (the journal shows its item verified or later); the store refuses to delete a
// Local Folders source whose item is not yet verified. At the end: the job is done without a warning,
// each message is exactly once at the destination with its bytes, and a move left no source behind
// while a copy left every source in place.

#include <quorvane/contracts/transfer_plan.hpp>
#include <quorvane/imap/provider.hpp>
#include <quorvane/jmap/provider.hpp>
#include <quorvane/local/provider.hpp>
#include <quorvane/runtime/runtime.hpp>
#include <quorvane/store/blob.hpp>
#include <quorvane/store/folders.hpp>
#include <quorvane/store/jobs.hpp>
#include <quorvane/store/message_rows.hpp>
#include <quorvane/store/messages.hpp>
#include <quorvane/store/records/conventions.hpp>
#include <quorvane/store/remote_folders.hpp>
#include <quorvane/store/server_delta.hpp>
#include <quorvane/store/transfers.hpp>
#include <quorvane/testing/fake_jmap_mail.hpp>
#include <quorvane/testing/fake_jmap_server.hpp>
#include <quorvane/testing/peer_env.hpp>
#include <quorvane/testing/temp_dir.hpp>
#include <quorvane/testing/test_ca.hpp>
#include <quorvane/transfer/run.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <iterator>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// The fixture sets up one scenario in the parent: prepare fills the source account and writes
// accounts, folders, messages and a queued job into a store profile on disk. TransferChild then
// re-executes this binary with the scenario index, profile path, server address and CA in its
// environment, and the child's test connects its own providers and calls run_transfer on that
// profile. What a killed child leaves behind lives in the profile, the mail servers and the
// scripted JMAP server held by the parent, so the next child can carry on from there. After each
// stop the parent compares both accounts with the journal, and at the end it compares them with
// the expected messages.
extern char** environ;

namespace quorvane::transfer {
namespace {

namespace fs = std::filesystem;
using contracts::AccountKind;
using contracts::RemoteRef;
using store::transfers::TransferItemStep;

// A decimal index into scenarios(), not a name. TransferChild writes this variable, the profile,
// the session URL and the CA, and the child reads them back through the same constants; the seed
// is read by the parent alone.
constexpr const char* scenario_variable = "QUORVANE_MAIL_TRANSFER_SCENARIO";
constexpr const char* profile_variable = "QUORVANE_MAIL_TRANSFER_PROFILE";
constexpr const char* session_variable = "QUORVANE_MAIL_TRANSFER_JMAP";
constexpr const char* seed_variable = "QUORVANE_MAIL_TRANSFER_SEED";
// The parent's test CA, which signed the scripted server's certificate: every process makes its own.
constexpr const char* ca_variable = "QUORVANE_MAIL_TRANSFER_CA";

// These ids serve both as the rows prepare inserts into accounts and as the account ids of the
// providers and folder references, so the two uses must agree. Local Folders has no number here:
// its account id comes with the folder reference its provider returns.
constexpr std::int64_t imap_account = 11;
constexpr std::int64_t jmap_account = 12;
// The SQL in prepare writes this id as a literal 1 in jobs, job_items and
// messages.in_flight_job_id, so a change here has to be made there too.
constexpr std::int64_t job_number = 1;
constexpr int message_count = 12;
// Kills per scenario before the child is left to finish.
constexpr int kills = 6;

// The result of from_row_id is dereferenced unchecked, so pass only values it accepts, such as the
// constants above or ids read from the store.
contracts::LocalId id(std::int64_t value) {
    return *contracts::LocalId::from_row_id(value);
}

// Rows are initialised by position, so a new field belongs at the end with a default, or every row
// in scenarios() has to change.
struct Scenario {
    std::string name;
    AccountKind source;
    AccountKind destination;
    bool move = false;
    std::size_t spare_user = 0;  // the Dovecot mailbox of an IMAP source, by its index in spare_users
    bool cyrus = false;          // a JMAP destination on Cyrus instead of the scripted server
};

// Position matters: the child finds its scenario by index, and the suites at the end of the file
// split the list at 2 and 5, so a row put in the middle moves its neighbours into other suites.
// The IMAP rows use different spare users (10, 11 and 13) because each needs a mailbox that no
// other scenario fills or empties.
const std::vector<Scenario>& scenarios() {
    static const std::vector<Scenario> all{
        {"imap-to-jmap-move", AccountKind::Imap, AccountKind::Vantrel, true, 10},
        {"imap-to-jmap-copy", AccountKind::Imap, AccountKind::Vantrel, false, 11},
        {"local-to-jmap-move", AccountKind::Local, AccountKind::Vantrel, true, 0},
        {"jmap-to-local-move", AccountKind::Vantrel, AccountKind::Local, true, 0},
        {"jmap-to-local-copy", AccountKind::Vantrel, AccountKind::Local, false, 0},
        {"imap-to-cyrus-move", AccountKind::Imap, AccountKind::Vantrel, true, 13, true},
    };
    return all;
}

// The bytes depend on the two arguments alone, so the parent can rebuild any message later instead
// of keeping it. Number 3 of "local-to-jmap-move" has that name and 3 in its Subject,
// "local-to-jmap-move-3" in its Message-ID and "Body 3" as its text, so no two messages of a
// scenario are equal and equal bytes mean the same message.
std::string message(const std::string& scenario, int n) {
    return "From: Transfer <transfer@peer.test>\r\nTo: someone@localhost\r\nSubject: " + scenario + " " +
           std::to_string(n) + "\r\nDate: Mon, 13 Nov 2023 10:00:00 +0000\r\nMessage-ID: <" + scenario + "-" +
           std::to_string(n) + "@peer.test>\r\nMIME-Version: 1.0\r\nContent-Type: text/plain\r\n\r\nBody " +
           std::to_string(n) + "\r\n";
}

// The names are split at white space and the index counts from zero, so 10 takes the eleventh
// name. An index past the end throws out of at() rather than picking another user's mailbox.
std::string spare_user(const quorvane::testing::PeerEnv& dovecot, std::size_t index) {
    std::istringstream names(dovecot.values.at("spare_users"));
    std::vector<std::string> users{std::istream_iterator<std::string>(names), {}};
    return users.at(index);
}

// The folders of the two JMAP mailboxes: "Mi" holds a JMAP source's messages, "Ma" receives a transfer.
const std::string jmap_source_mailbox = "Mi";
const std::string jmap_destination_mailbox = "Ma";
// The Local Folders folder of a transfer, made by the parent.
const std::string local_folder_name = "Transfer";

// The connected providers of one scenario's two accounts, in a parent or a child.
struct Sides {
    // Either provider is null when its connect failed, so callers check both before using them.
    std::shared_ptr<contracts::Provider> source;
    std::shared_ptr<contracts::Provider> destination;
    // Placeholders until connect assigns the real folder of each side.
    RemoteRef source_folder{id(1), "", std::nullopt};
    RemoteRef destination_folder{id(1), "", std::nullopt};
};

// Parent and child both call this, each for a connection of its own to the same mailbox. Null
// means that the peer's environment is absent or that connect failed; the latter is also reported
// as a test failure.
std::shared_ptr<contracts::Provider> connect_imap(rt::Runtime& runtime, std::size_t spare) {
    auto dovecot = quorvane::testing::load_peer_env("QUORVANE_PEER_DOVECOT");
    if (!dovecot) return nullptr;
    const auto user = spare_user(*dovecot, spare);
    contracts::AccountSettings settings{.kind = AccountKind::Imap,
                                        .email = user + "@localhost",
                                        .display_name = user,
                                        .sync_window = contracts::SyncWindow::All{}};
    settings.endpoints = {{"imap_url", "imaps://localhost:" + std::to_string(dovecot->port("imaps_port"))},
                          {"smtp_url", "smtps://localhost:1"}};
    auto provider = imap::ImapProvider::create(
        id(imap_account), tls::Reach{.trust_anchors = tls::TrustAnchors::only(dovecot->ca_pem)});
    auto connected = runtime.block_on(provider->connect(
        settings,
        contracts::Credentials::Password{contracts::SecretString(user),
                                         contracts::SecretString(dovecot->values.at("spare_password"))}));
    // GoogleTest evaluates the streamed message only when the expectation fails, so error() is not
    // touched after a successful connect.
    EXPECT_TRUE(connected) << connected.error().message();
    return connected ? provider : nullptr;
}

// The scripted server's account at `session_url`, or with `cyrus` Cyrus's account through the front's
// lane that takes "ifInState" out of Email/import.
std::shared_ptr<contracts::Provider> connect_jmap(rt::Runtime& runtime, const std::string& session_url,
                                                  bool cyrus) {
    jmap::transport::ClientOptions options;
    // TransferChild sets this variable, so a child trusts the CA that signed the parent's server.
    // In the parent it is normally absent, and the TestCa of this process is then the signer
    // itself.
    const char* ca = std::getenv(ca_variable);
    options.trust_anchors = tls::TrustAnchors::only(
        ca ? std::string(ca) : quorvane::testing::TestCa::instance().certificate_pem());
    std::string user = "user";
    std::string password = "secret";
    std::string url = session_url;
    // For Cyrus the trust anchors, user, password and address are all replaced, so the session_url
    // argument has no effect. The lane path is appended directly to base_url, which therefore has
    // to end in a slash.
    if (cyrus) {
        auto env = quorvane::testing::load_peer_env("QUORVANE_PEER_CYRUS");
        EXPECT_TRUE(env) << "the Cyrus peer is not running: run this test through ctest";
        if (!env) return nullptr;
        options.trust_anchors = tls::TrustAnchors::only(env->ca_pem);
        options.total_timeout = std::chrono::seconds(60);
        user = env->values.at("user");
        password = env->values.at("password");
        url = env->values.at("base_url") + "lane/unguarded-import/jmap/";
    }
    auto provider = jmap::JmapProvider::create(id(jmap_account), runtime.executor(), options);
    contracts::AccountSettings settings{.kind = AccountKind::Vantrel,
                                        .email = "user@example.com",
                                        .display_name = "user",
                                        .colour = "#000000",
                                        .sync_window = contracts::SyncWindow::All{},
                                        .endpoints = {{"jmap_session_url", url}}};
    auto connected = runtime.block_on(provider->connect(
        settings,
        contracts::Credentials::Password{contracts::SecretString(user), contracts::SecretString(password)}));
    EXPECT_TRUE(connected) << connected.error().message();
    return connected ? provider : nullptr;
}

// The Local Folders provider and its transfer folder (made when missing).
std::pair<std::shared_ptr<contracts::Provider>, RemoteRef> connect_local(rt::Runtime& runtime,
                                                                         const store::Store& store) {
    auto local = local::LocalProvider::create(store);
    EXPECT_TRUE(local) << local.error().message();
    auto folders = runtime.block_on((*local)->list_folders());
    EXPECT_TRUE(folders);
    // The parent's call in prepare makes the folder; each later child finds it here by name and so
    // gets the folder that the plan refers to, not a second one.
    for (const auto& folder : *folders) {
        if (folder.name == local_folder_name) return {*local, folder.remote};
    }
    auto made = runtime.block_on((*local)->create_folder(std::nullopt, local_folder_name));
    EXPECT_TRUE(made) << made.error().message();
    return {*local, made->remote};
}

// Only the providers matter to a child, because run_transfer takes the folders from the stored
// job. The parent also uses the folder references, for filling the source, building the plan and
// checking.
Sides connect(rt::Runtime& runtime, const Scenario& scenario, const store::Store& store,
              const std::string& session_url) {
    Sides sides;
    auto side = [&](AccountKind kind,
                    bool source) -> std::pair<std::shared_ptr<contracts::Provider>, RemoteRef> {
        switch (kind) {
            case AccountKind::Imap:
                return {connect_imap(runtime, scenario.spare_user),
                        RemoteRef{id(imap_account), "INBOX", std::nullopt}};
            case AccountKind::Local:
                return connect_local(runtime, store);
            default:
                // Cyrus is asked for only on the destination side. The mailbox named here is then
                // a stand-by value, since prepare replaces it with a folder it creates on Cyrus.
                return {connect_jmap(runtime, session_url, scenario.cyrus && !source),
                        RemoteRef{id(jmap_account), source ? jmap_source_mailbox : jmap_destination_mailbox,
                                  std::nullopt}};
        }
    };
    std::tie(sides.source, sides.source_folder) = side(scenario.source, true);
    std::tie(sides.destination, sides.destination_folder) = side(scenario.destination, false);
    return sides;
}

// A failed open is reported before the result is moved out. The parent opens the profile anew for
// each check, so that it reads what the last child wrote.
store::Store open_store(const fs::path& profile) {
    auto store = store::Store::open(profile);
    EXPECT_TRUE(store) << store.error().diagnostic();
    return std::move(*store);
}

// Runs several statements given as one string. A failed ASSERT leaves only this function, not its
// caller; the test notices it through HasFatalFailure once prepare returns.
void exec(const store::Store& store, const std::string& sql) {
    auto connection = store.write_connection();
    ASSERT_TRUE(connection) << connection.error().diagnostic();
    auto ran = (*connection)->execute_batch(sql);
    ASSERT_TRUE(ran) << ran.error().message << "\n" << sql;
}

// The child: runs the job until it is done (or fails), from wherever the journal left it.
TEST(MailTransferChild, DISABLED_RunUntilDone) {
    // The DISABLED_ prefix keeps this test out of ordinary runs, and TransferChild selects it with
    // a filter and the flag for disabled tests. Started by hand without the three variables, it
    // fails at the assertion below.
    const char* index = std::getenv(scenario_variable);
    const char* profile = std::getenv(profile_variable);
    const char* session = std::getenv(session_variable);
    ASSERT_TRUE(index && profile && session);
    const auto& scenario = scenarios().at(std::stoul(index));
    rt::Runtime runtime{2, 2};
    auto store = open_store(profile);
    auto sides = connect(runtime, scenario, store, session);
    ASSERT_TRUE(sides.source && sides.destination);
    // run_transfer may return without an error while the job is not yet done, so the state is read
    // back from the store after each call and the job is run again, five times at most.
    for (int run = 0; run < 5; ++run) {
        auto ran = runtime.block_on(run_transfer(store, sides.source, sides.destination, id(job_number)));
        ASSERT_TRUE(ran) << ran.error().diagnostic();
        auto job = store::records::job(store, id(job_number));
        ASSERT_TRUE(job);
        // Returning here passes the test, which gives the child exit status 0; a failed assertion
        // or the FAIL below gives a nonzero status, which the parent treats as a failure and not
        // as a kill.
        if (job->state == store::records::JobState::done) return;
    }
    FAIL() << "the job did not finish";
}

// A child process running the job; killed on destruction if still running.
class TransferChild {
  public:
    // Starts the process at once. The argument and environment arrays are local to the
    // constructor, which is enough because execve copies them into the new process image.
    TransferChild(std::size_t scenario, const fs::path& profile, const std::string& session_url) {
        std::vector<std::string> variables;
        // The parent's own environment is copied first, since the child also needs the peer
        // variables that load_peer_env reads.
        for (char** entry = environ; *entry; ++entry)
            variables.emplace_back(*entry);
        variables.push_back(std::string(scenario_variable) + "=" + std::to_string(scenario));
        variables.push_back(std::string(profile_variable) + "=" + profile.string());
        variables.push_back(std::string(session_variable) + "=" + session_url);
        variables.push_back(std::string(ca_variable) + "=" +
                            quorvane::testing::TestCa::instance().certificate_pem());
        // Pointers are taken only after the last push_back: growing the vector moves its strings,
        // and the characters of a short string move with it.
        std::vector<char*> envp;
        for (auto& variable : variables)
            envp.push_back(variable.data());
        // execve finds the end of the environment by this null pointer.
        envp.push_back(nullptr);
        std::string filter = "--gtest_filter=MailTransferChild.DISABLED_RunUntilDone";
        std::string disabled = "--gtest_also_run_disabled_tests";
        std::string name = "mail-transfer-child";
        char* argv[] = {name.data(), filter.data(), disabled.data(), nullptr};
        // All strings are built before the fork because this process has other threads (the
        // runtime's, for one). In the forked copy only the calling thread exists, and a lock
        // another thread held, such as the allocator's, would stay locked, so nothing but execve
        // and _exit may run there. _exit is reached only if execve fails; it skips the parent's
        // exit handlers, and the parent sees status 127.
        pid_ = ::fork();
        if (pid_ == 0) {
            ::execve("/proc/self/exe", argv, envp.data());
            ::_exit(127);
        }
    }
    TransferChild(const TransferChild&) = delete;
    TransferChild& operator=(const TransferChild&) = delete;
    ~TransferChild() { kill(); }

    // Waits until the child ends or `limit` passes; its exit status when it ended by itself.
    std::optional<int> wait(std::chrono::milliseconds limit) {
        // The steady clock keeps the limit right when the system time is changed during the wait.
        const auto end = std::chrono::steady_clock::now() + limit;
        // Polls every 2 ms. The child is asked about before the deadline is checked, so one that
        // has already ended is reported even when the limit has run out.
        while (pid_ > 0) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                // The child is reaped now and the system may give its number to another process;
                // clearing pid_ keeps kill and the destructor from signalling that one.
                pid_ = -1;
                // A death by signal is reported as in a shell: SIGKILL, number 9, gives 137. A
                // child that crashes thus never looks like one that ended with 0.
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            if (std::chrono::steady_clock::now() >= end) return std::nullopt;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return std::nullopt;
    }

    // Sends SIGKILL and then blocks until the child is reaped. Without that wait the parent could
    // open the profile while the child still held its files. The leading colons in the call are
    // needed because this member hides the system function of the same name.
    void kill() {
        // Makes a second call harmless: the destructor calls this again after an explicit kill or
        // after wait has reaped the child.
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }

  private:
    // Positive only while there is a child that has not been reaped.
    pid_t pid_ = -1;
};

// The parameter is an index into scenarios(). The scripted server belongs to the fixture and not
// to a child, so its mailboxes survive every kill.
class MailTransferPeer : public ::testing::TestWithParam<std::size_t> {
  protected:
    // The skip covers every scenario, also those without an IMAP side. Both mailboxes are created
    // each time, and a scenario uses the one for the side that JMAP takes.
    void SetUp() override {
        if (!quorvane::testing::load_peer_env("QUORVANE_PEER_DOVECOT"))
            GTEST_SKIP() << "the Dovecot peer is not running: run this test through ctest";
        server_->script([](quorvane::testing::JmapScript& s) {
            s.account_id = "B7";
            s.mailboxes = {quorvane::testing::mailbox_record(jmap_source_mailbox, "Inbox", "inbox"),
                           quorvane::testing::mailbox_record(jmap_destination_mailbox, "Archive")};
        });
    }

    const Scenario& scenario() const { return scenarios().at(GetParam()); }

    // Fills the source, records both accounts' folders and the source's messages in the store, and
    // stores the job with one pending item per message, each message held by the job.
    void prepare(Sides& sides) {
        // From here on the steps depend on each other: accounts, then folders, then message rows,
        // then the plan and the job that refer to them by id.
        auto store = open_store(profile_);
        const auto account = [](std::int64_t number, AccountKind kind, std::string_view kind_text) {
            const contracts::AccountSettings settings{.kind = kind,
                                                      .email = "transfer@example.com",
                                                      .display_name = "Transfer",
                                                      .colour = "#000000",
                                                      .sync_window = contracts::SyncWindow::All{}};
            // The JSON goes into a quoted SQL literal as it is, so none of the settings above may
            // contain a single quote. The same holds for the plan further down, which carries the
            // message subjects.
            return "INSERT INTO accounts(id,kind,display_name,email,colour,settings_json,created_at) "
                   "VALUES(" +
                   std::to_string(number) + ",'" + std::string(kind_text) +
                   "','T','transfer@example.com','#000000','" + store::records::to_json(settings) + "',0);";
        };
        exec(store, account(imap_account, AccountKind::Imap, "imap") +
                        account(jmap_account, AccountKind::Vantrel, "vantrel"));
        sides = connect(runtime_, scenario(), store, server_->session_url());
        ASSERT_TRUE(sides.source && sides.destination);
        if (scenario().cyrus) {
            // A folder of its own in the account the peer keeps for the whole run.
            const std::string name = "transfer-" + std::to_string(std::random_device{}());
            auto made = runtime_.block_on(sides.destination->mail()->create_folder(std::nullopt, name));
            ASSERT_TRUE(made) << made.error().message();
            // The plan's target and the parent's checks both use this folder. It starts empty, so
            // the final comparison sees the messages of this job and no others.
            sides.destination_folder = made->remote;
        }
        for (int n = 1; n <= message_count; ++n) {
            const auto bytes = message(scenario().name, n);
            if (scenario().source == AccountKind::Vantrel) {
                // A JMAP source is filled directly in the scripted server's state; the other
                // sources receive the same bytes through their provider's import.
                server_->script([&](quorvane::testing::JmapScript& s) {
                    (void)quorvane::testing::add_email(s, bytes, {jmap_source_mailbox});
                });
                continue;
            }
            auto request = contracts::MimeImport::of({}, contracts::SharedBytes(bytes));
            auto stored = runtime_.block_on(sides.source->mail()->import_mime(sides.source_folder, request));
            ASSERT_TRUE(stored) << stored.error().message();
        }
        for (const auto& [provider, account] :
             {std::pair{sides.source, sides.source_folder.account_id},
              std::pair{sides.destination, sides.destination_folder.account_id}}) {
            // The Local Folders folder is already in the store, where its provider made it. The
            // others must be recorded before resolve_folder can turn their remote references into
            // local folder ids.
            if (provider->kind() == AccountKind::Local) continue;
            auto folders = runtime_.block_on(provider->mail()->list_folders());
            ASSERT_TRUE(folders) << folders.error().message();
            auto recorded = store::remote::upsert_remote_folders(store, account, *folders);
            ASSERT_TRUE(recorded) << recorded.error().diagnostic();
        }
        auto source_folder = store::folders::resolve_folder(store, sides.source_folder);
        ASSERT_TRUE(source_folder) << source_folder.error().diagnostic();
        auto destination_folder = store::folders::resolve_folder(store, sides.destination_folder);
        ASSERT_TRUE(destination_folder) << destination_folder.error().diagnostic();
        // Messages on a server have no rows in the store yet, so one full sync, without an earlier
        // token, brings in their envelopes. Messages imported into Local Folders are in the store
        // already.
        if (scenario().source != AccountKind::Local) {
            auto batch = runtime_.block_on(sides.source->mail()->sync_folder(
                sides.source_folder, std::nullopt, contracts::SyncWindow::All{}));
            ASSERT_TRUE(batch) << batch.error().message();
            const std::vector<store::remote::FolderDeltaEntry> entries{
                {.delta = {.envelopes = batch->envelopes, .sync_token = batch->checkpoint},
                 .folder_id = source_folder->id,
                 .base_token = std::nullopt}};
            auto applied = store::remote::apply_server_delta(store, sides.source_folder.account_id, entries,
                                                             true, std::nullopt, false);
            ASSERT_TRUE(applied) << applied.error().diagnostic();
        }

        // The source folder's messages with their content hashes, in id order.
        std::vector<std::pair<contracts::LocalId, std::string>> rows;
        {
            // The inner scope ends the read connection and its statement before the store is used
            // again below.
            auto connection = store.read_connection();
            ASSERT_TRUE(connection);
            auto listed = (*connection)
                              ->prepare("SELECT id, blob_hash FROM messages WHERE folder_id=" +
                                        source_folder->id.to_string() + " ORDER BY id");
            ASSERT_TRUE(listed);
            // The loop stops at the end of the rows and also at a failed step. A list cut short
            // that way is caught by the count check on the plan. A message without a stored body
            // gives an empty hash.
            for (auto row = listed->step(); row && *row; row = listed->step())
                rows.emplace_back(id(*listed->int64(0)), listed->blob_string(1).value_or(""));
        }
        contracts::TransferPlan plan{.version = 1, .target = sides.destination_folder, .sources = {}};
        std::string items;
        // Plan order has to be message order, because check_stopped_run works back from an item's
        // number to its message. Rows come in id order and the source was filled from 1 to 12, so
        // the first row becomes seq 0 and stands for message 1.
        for (const auto& [message_id, hash] : rows) {
            auto found = store::message_rows::message_row(store, message_id);
            ASSERT_TRUE(found) << found.error().diagnostic();
            std::optional<contracts::Fingerprint> cached;
            // A Local Folders message is always held whole in the store.
            if (scenario().source == AccountKind::Local) {
                // The hash is raw bytes, not hex text; its length is checked first because the
                // copy below always reads 32 bytes.
                ASSERT_EQ(hash.size(), 32u);
                contracts::Fingerprint fingerprint;
                std::memcpy(fingerprint.bytes.data(), hash.data(), 32);
                cached = fingerprint;
            }
            plan.sources.push_back(contracts::TransferSource{
                .subject = found->subject,
                .id = message_id,
                .remote = {found->account_id, found->remote_id, found->remote_rev},
                .folder_id = found->folder_id,
                .size = found->size,
                .cached = cached,
                .meta = {.received_at = found->received_at,
                         .flags = found->flags,
                         .keywords = {found->keywords.begin(), found->keywords.end()}}});
            // The source has just been added to the plan, so size minus one is its own index: the
            // first message gives size 1 and seq 0. The UPDATE marks the message as held by job 1.
            items += "INSERT INTO job_items(job_id,seq,kind,local_id,target_folder_id) VALUES(1," +
                     std::to_string(plan.sources.size() - 1) + ",'message'," + message_id.to_string() + "," +
                     destination_folder->id.to_string() +
                     ");UPDATE messages SET in_flight_job_id=1 WHERE id=" + message_id.to_string() + ";";
        }
        // Catches a sync that missed messages, a listing that stopped early, or a source mailbox
        // that was not empty at the start.
        ASSERT_EQ(plan.sources.size(), static_cast<std::size_t>(message_count));
        const auto scope = [](const store::folders::Folder& folder) {
            return "{\"account_id\":\"" + folder.account_id.to_string() + "\",\"folder_ids\":[\"" +
                   folder.id.to_string() +
                   "\"],\"calendar_ids\":[],\"addressbook_ids\":[],\"recursive\":false}";
        };
        // The job row is inserted ahead of the items that name it. Its kind is stored as a JSON
        // string, so the double quotes are part of the value.
        exec(store,
             "INSERT INTO jobs(id,kind,source_json,target_json,options_json,state,created_at,updated_at) "
             "VALUES(1,'\"" +
                 std::string(scenario().move ? "MoveMessages" : "CopyMessages") + "\"','" +
                 scope(*source_folder) + "','" + scope(*destination_folder) + "','" +
                 store::records::to_json(plan) + "','queued',0,0);" + items);
        // Kept in the parent because at_source needs the original remote ids after a move has
        // removed the messages themselves.
        plan_ = std::move(plan);
    }

    // The bytes of every message the destination folder holds.
    std::vector<std::string> at_destination(const Sides& sides) {
        std::vector<std::string> out;
        if (scenario().destination == AccountKind::Vantrel && !scenario().cyrus) {
            // The scripted server's mailbox is read straight from its state, with no provider in
            // between, so the check does not rest on the JMAP code under test.
            server_->script([&](quorvane::testing::JmapScript& s) {
                for (const auto& email : s.mail_store.emails) {
                    if (email.mailbox_ids.contains(jmap_destination_mailbox))
                        out.push_back(s.blobs.at(email.blob_id));
                }
            });
        } else {
            auto ids = runtime_.block_on(sides.destination->mail()->sync_folder(
                sides.destination_folder, std::nullopt, contracts::SyncWindow::All{}));
            EXPECT_TRUE(ids) << ids.error().message();
            // A failed sync has been reported already; the empty list then stands in for its
            // result and the function returns no messages.
            for (const auto& envelope : ids ? ids->envelopes : std::vector<contracts::RemoteEnvelope>{}) {
                auto exported = runtime_.block_on(sides.destination->mail()->export_mime(envelope.remote));
                EXPECT_TRUE(exported) << exported.error().message();
                if (exported) out.push_back(exported->mime);
            }
        }
        // Callers rely on this order: equal messages become neighbours for adjacent_find, and
        // binary_search needs a sorted range.
        std::ranges::sort(out);
        return out;
    }

    // Whether each planned source message is still at the source, by plan order.
    std::vector<bool> at_source(const Sides& sides) {
        // The position in the result equals an item's seq, since both follow the plan's order.
        std::vector<bool> out;
        for (const auto& source : plan_->sources) {
            if (scenario().source == AccountKind::Vantrel) {
                bool present = false;
                server_->script([&](quorvane::testing::JmapScript& s) {
                    const auto* email = s.mail_store.find(source.remote.remote_id);
                    // A message that was destroyed and one that was only taken out of the source
                    // mailbox both count as gone.
                    present = email && email->mailbox_ids.contains(jmap_source_mailbox);
                });
                out.push_back(present);
                continue;
            }
            std::vector<std::string> ids{source.remote.remote_id};
            auto found =
                runtime_.block_on(sides.source->mail()->fetch_envelopes(sides.source_folder, std::move(ids)));
            EXPECT_TRUE(found) << found.error().message();
            // One id is asked for at a time, so a single envelope means that the message is still
            // there. A failed request counts as gone and is also reported as a failure.
            out.push_back(found && found->size() == 1);
        }
        return out;
    }

    // What must hold whenever the run is stopped.
    void check_stopped_run(const Sides& sides) {
        // Called only when no child is running, so accounts and journal stand still while they are
        // compared.
        const auto held = at_destination(sides);
        // Any equal pair is a duplicate delivery, because the messages of a scenario all differ in
        // their bytes.
        EXPECT_EQ(std::ranges::adjacent_find(held), held.end()) << "a message reached the destination twice";
        auto store = open_store(profile_);
        auto items = store::transfers::transfer_items(store, id(job_number));
        ASSERT_TRUE(items) << items.error().diagnostic();
        const auto present = at_source(sides);
        std::map<std::string, int> steps;
        for (const auto& item : *items)
            ++steps[std::string(store::transfers::step_name(item.step))];
        // Prints how many items stood at each step, which shows how far the job had come when this
        // child stopped.
        std::cout << "  stopped:";
        for (const auto& [step, count] : steps)
            std::cout << " " << step << "=" << count;
        std::cout << std::endl;
        for (const auto& item : *items) {
            SCOPED_TRACE("item " + std::to_string(item.seq));
            // Compares by the order of the enumerators: verified and the steps after it count, so
            // that order must not be changed freely.
            const bool verified = item.step >= TransferItemStep::verified;
            // For a source that is gone, both the journal and the destination must vouch for the
            // copy. Items count from 0 and messages from 1, so item 4 is looked up as message 5.
            if (!present.at(item.seq)) {
                EXPECT_TRUE(verified) << "a source left before its copy was verified";
                EXPECT_TRUE(std::ranges::binary_search(
                    held, message(scenario().name, static_cast<int>(item.seq) + 1)))
                    << "a source left without its copy at the destination";
            }
            // This is a real delete call on the profile, expected to be refused. Verified items
            // are left out because for them it could go through and do the job's own work.
            if (scenario().source == AccountKind::Local && !verified) {
                auto deleted =
                    store::messages::delete_verified_transfer_source(store, id(job_number), item.seq, {});
                EXPECT_FALSE(deleted) << "the store deleted an unverified source";
            }
        }
    }

    // Declared first and so destroyed last, after the members below it.
    rt::Runtime runtime_{2, 2};
    quorvane::testing::TempDir dir_{"mail-transfer-peer"};
    // Built from dir_, which therefore has to be declared before it.
    fs::path profile_ = dir_.path() / "profile";
    std::unique_ptr<quorvane::testing::FakeJmapServer> server_ = quorvane::testing::FakeJmapServer::start();
    // Empty until prepare has run to its end; at_source dereferences it without a check.
    std::optional<contracts::TransferPlan> plan_;
};

TEST_P(MailTransferPeer, KilledAtRandomMomentsAndResumedEveryMessageArrivesOnce) {
    Sides sides;
    prepare(sides);
    // An ASSERT that fails inside prepare returns from prepare alone, so the test has to stop
    // itself here.
    ASSERT_FALSE(HasFatalFailure());

    const char* given = std::getenv(seed_variable);
    // The seed fixes the waiting times, not how far a child gets within them, so a repeated run
    // kills at the same delays but may stop the job at a different step.
    const std::uint32_t seed = given ? static_cast<std::uint32_t>(std::stoul(given)) : std::random_device{}();
    std::cout << scenario().name << ": " << seed_variable << "=" << seed << std::endl;
    SCOPED_TRACE(scenario().name + " seed " + std::to_string(seed));
    std::mt19937 random(seed);
    // A child needs about a second to start and connect, and a few more for the whole job.
    std::uniform_int_distribution<int> moment(200, 4000);

    bool finished = false;
    // Up to six children are started in turn on the same profile. One that ends before its moment
    // must have succeeded, and it ends the loop, as there is nothing left to resume.
    for (int kill = 0; kill < kills && !finished; ++kill) {
        TransferChild child(GetParam(), profile_, server_->session_url());
        const auto after = std::chrono::milliseconds(moment(random));
        const auto ended = child.wait(after);
        if (ended) {
            ASSERT_EQ(*ended, 0) << "the child failed";
            finished = true;
        } else {
            child.kill();
        }
        // Runs after a finished child as well as after a killed one, since the same rules must
        // hold in both cases.
        check_stopped_run(sides);
        ASSERT_FALSE(HasFatalFailure());
    }
    // The last child gets no kill, only a limit of five minutes. If that passes, wait returns
    // nothing, the assertion leaves the test and the destructor kills the child.
    if (!finished) {
        TransferChild child(GetParam(), profile_, server_->session_url());
        const auto ended = child.wait(std::chrono::minutes(5));
        ASSERT_TRUE(ended) << "the last run did not end";
        ASSERT_EQ(*ended, 0) << "the child failed";
    }

    std::vector<std::string> expected;
    for (int n = 1; n <= message_count; ++n)
        expected.push_back(message(scenario().name, n));
    // Sorted as text, like at_destination, so message 10 comes before message 2. Equal lists then
    // rule out a lost, doubled, extra or altered message in one comparison.
    std::ranges::sort(expected);
    EXPECT_EQ(at_destination(sides), expected);
    const auto present = at_source(sides);
    // Of the 12 messages a move must leave none and a copy all.
    EXPECT_EQ(std::ranges::count(present, true), scenario().move ? 0 : message_count);
    auto store = open_store(profile_);
    auto items = store::transfers::transfer_items(store, id(job_number));
    ASSERT_TRUE(items) << items.error().diagnostic();
    std::string unfinished;
    // Gathers each item that did not end cleanly, with its step and last error, so that one failed
    // comparison shows them all. An item at the last step is still listed if it was marked failed
    // or skipped.
    for (const auto& item : *items) {
        if (item.step == TransferItemStep::done && !item.failed && !item.skipped) continue;
        unfinished += std::to_string(item.seq) + " " + std::string(store::transfers::step_name(item.step)) +
                      (item.failed ? " failed: " : " ") + item.last_error.value_or("") + "\n";
    }
    EXPECT_EQ(unfinished, "");
    auto job = store::records::job(store, id(job_number));
    ASSERT_TRUE(job);
    EXPECT_EQ(job->state, store::records::JobState::done);
    EXPECT_EQ(job->error, std::nullopt);
    // Up to seven processes may have worked on the job, so a resumed run that counted an item
    // again would show here as more than 12.
    EXPECT_EQ(job->done, static_cast<std::uint32_t>(message_count));
}

// GoogleTest accepts only letters, digits and underscores in these names, so "imap-to-jmap-move"
// becomes "imap_to_jmap_move".
std::string scenario_name(const ::testing::TestParamInfo<std::size_t>& info) {
    std::string name = scenarios().at(info.param).name;
    std::ranges::replace(name, '-', '_');
    return name;
}

// Suites of their own, so that CTest can run them side by side.
INSTANTIATE_TEST_SUITE_P(ImapToJmap, MailTransferPeer, ::testing::Range<std::size_t>(0, 2), scenario_name);
// The end of a range is excluded: this takes indexes 2, 3 and 4, the three scenarios with Local
// Folders on one side.
INSTANTIATE_TEST_SUITE_P(LocalAndJmap, MailTransferPeer, ::testing::Range<std::size_t>(2, 5), scenario_name);
// Runs to the end of the list, so a scenario appended to scenarios() lands in this suite.
INSTANTIATE_TEST_SUITE_P(ImapToCyrus, MailTransferPeer, ::testing::Range<std::size_t>(5, scenarios().size()),
                         scenario_name);

}  // namespace
}  // namespace quorvane::transfer
