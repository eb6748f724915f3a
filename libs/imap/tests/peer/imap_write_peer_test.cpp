// The writing operations of the IMAP provider against Dovecot (tests/peers/dovecot.sh, and
// dovecot-nomove.sh announcing UIDPLUS without MOVE) and submission through Postfix (smtp.sh).
// Every test writes into a spare mailbox of its own, so tests running side by side never meet.

#include "quorvane/imap/mailbox.hpp"
#include "quorvane/imap/message_ref.hpp"
#include "quorvane/imap/provider.hpp"

#include <quorvane/runtime/runtime.hpp>
#include <quorvane/testing/peer_env.hpp>
#include <quorvane/testing/temp_dir.hpp>

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

namespace quorvane::imap {
namespace {

using contracts::ProviderError;
using contracts::RemoteRef;
namespace fs = std::filesystem;

std::vector<std::string> words(const std::string& text) {
    std::istringstream in(text);
    std::vector<std::string> out;
    for (std::string w; in >> w;)
        out.push_back(w);
    return out;
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class ImapWritePeers : public ::testing::Test {
  protected:
    void SetUp() override {
        dovecot_ = testing::load_peer_env("QUORVANE_PEER_DOVECOT");
        nomove_ = testing::load_peer_env("QUORVANE_PEER_DOVECOT_NOMOVE");
        lean_ = testing::load_peer_env("QUORVANE_PEER_DOVECOT_LEAN");
        smtp_ = testing::load_peer_env("QUORVANE_PEER_SMTP");
        if (!dovecot_ || !nomove_ || !lean_ || !smtp_)
            GTEST_SKIP() << "the peers are not running: run this test through ctest";
    }

    [[nodiscard]] tls::Reach transport() const {
        return tls::Reach{.trust_anchors = tls::TrustAnchors::only(dovecot_->ca_pem + nomove_->ca_pem +
                                                                   lean_->ca_pem + smtp_->ca_pem)};
    }

    // A provider signed in as the spare user `index` of `peer`, sending through Postfix as that user.
    std::shared_ptr<ImapProvider> provider(const testing::PeerEnv& peer, std::size_t index,
                                           contracts::ConnectInfo* info = nullptr) {
        const std::string user = words(peer.values.at("spare_users")).at(index);
        const std::string password = peer.values.at("spare_password");
        testing::add_password_line(std::string(std::getenv("QUORVANE_PEER_SMTP")) + "/auth/passwd",
                                   user + ":{PLAIN}" + password + "::::::");
        contracts::AccountSettings settings{.kind = contracts::AccountKind::Imap,
                                            .email = user + "@localhost",
                                            .display_name = user,
                                            .sync_window = contracts::SyncWindow::All{}};
        settings.endpoints = {{"imap_url", "imaps://localhost:" + peer.values.at("imaps_port")},
                              {"smtp_url", "smtps://localhost:" + smtp_->values.at("smtps_port")}};
        auto p = ImapProvider::create(*contracts::LocalId::from_row_id(7), transport());
        auto connected = runtime_.block_on(
            p->connect(settings, contracts::Credentials::Password{contracts::SecretString(user),
                                                                  contracts::SecretString(password)}));
        EXPECT_TRUE(connected) << connected.error().message();
        if (info && connected) *info = *connected;
        return p;
    }

    RemoteRef folder(std::string name) const {
        return RemoteRef{*contracts::LocalId::from_row_id(7), name, {}};
    }

    std::vector<std::string> names(ImapProvider& p) {
        auto listed = runtime_.block_on(p.list_folders());
        EXPECT_TRUE(listed) << listed.error().message();
        std::vector<std::string> out;
        if (listed)
            for (const auto& f : *listed)
                out.push_back(f.remote.remote_id);
        std::sort(out.begin(), out.end());
        return out;
    }

    RemoteRef append(ImapProvider& p, const std::string& where, std::string mime, contracts::Flags flags = {},
                     std::vector<std::string> keywords = {}) {
        auto request = contracts::MimeImport::of(
            {.received_at = *text::Instant::from_unix(1700000000), .flags = flags, .keywords = keywords},
            contracts::SharedBytes(std::move(mime)));
        auto outcome = runtime_.block_on(p.import_mime(folder(where), request));
        EXPECT_TRUE(outcome) << outcome.error().message();
        return outcome ? outcome->target : folder("missing");
    }

    std::size_t count(ImapProvider& p, const std::string& where) {
        auto self = std::static_pointer_cast<ImapProvider>(p.shared_from_this());
        auto selected = runtime_.block_on(mail::select_folder(*self, where, mail::Access::read_write));
        if (!selected) return 9999;
        auto uids = runtime_.block_on(mail::search_all(selected->session));
        return uids ? uids->size() : 9999;
    }

    void create(ImapProvider& p, const std::string& name) {
        auto session = runtime_.block_on(p.session());
        ASSERT_TRUE(session);
        protocol::Command c("CREATE");
        c.string(name);
        auto created = runtime_.block_on(session->client().run(std::move(c), std::chrono::seconds(10)));
        ASSERT_TRUE(created || created.error().failure == protocol::Failure::no);  // NO: it exists
    }

    rt::Runtime runtime_{2, 1};
    std::optional<testing::PeerEnv> dovecot_, nomove_, lean_, smtp_;
};

std::string message(const std::string& subject) {
    return "From: a@peer.test\r\nTo: b@peer.test\r\nSubject: " + subject + "\r\n\r\nBody of " + subject +
           "\r\n";
}

TEST_F(ImapWritePeers, FlagsKeywordsCopyMoveAndDeletionWithAndWithoutMove) {
    // The provider never sends MOVE or COPY, so a server without MOVE is served the same way; one
    // without UIDPLUS is refused at connect, before UID EXPUNGE could ever be needed.
    auto lean = ImapProvider::create(*contracts::LocalId::from_row_id(7), transport());
    contracts::AccountSettings lean_settings{.kind = contracts::AccountKind::Imap,
                                             .sync_window = contracts::SyncWindow::All{}};
    lean_settings.endpoints = {{"imap_url", "imaps://localhost:" + lean_->values.at("imaps_port")},
                               {"smtp_url", "smtps://localhost:" + smtp_->values.at("smtps_port")}};
    EXPECT_EQ(runtime_
                  .block_on(lean->connect(lean_settings,
                                          contracts::Credentials::Password{
                                              contracts::SecretString(lean_->values.at("user")),
                                              contracts::SecretString(lean_->values.at("password"))}))
                  .error(),
              ProviderError::unsupported("IMAP server must support UIDPLUS for safe per-message deletion"));

    for (const auto* peer : {&*dovecot_, &*nomove_}) {
        const bool announces_move = peer == &*dovecot_;
        SCOPED_TRACE(announces_move ? "with MOVE" : "without MOVE");
        contracts::ConnectInfo info;
        auto p = provider(*peer, 1, &info);
        EXPECT_EQ(info.capabilities.move_within_account, announces_move);
        create(*p, "Archive");
        create(*p, "Trash");

        const auto a = append(*p, "INBOX", message("a"));
        const auto b = append(*p, "INBOX", message("b"), {.seen = true}, {"Work"});
        // A message already marked deleted, which no UID EXPUNGE of ours may take along.
        const auto marked = append(*p, "INBOX", message("marked"), {.deleted = true});

        // Flags: one STORE per flag; keywords added, then removed.
        ASSERT_TRUE(runtime_.block_on(p->set_flags({a}, {.seen = true, .flagged = true, .junk = true})));
        ASSERT_TRUE(runtime_.block_on(p->set_flags({a}, {.junk = false})));
        ASSERT_TRUE(runtime_.block_on(p->set_keywords({a}, {"Project_X", "$Label1"}, {"$Label1"})));
        auto exported = runtime_.block_on(p->export_mime(a));
        ASSERT_TRUE(exported) << exported.error().message();
        EXPECT_TRUE(exported->meta.flags.seen);
        EXPECT_TRUE(exported->meta.flags.flagged);
        EXPECT_FALSE(exported->meta.flags.junk);
        EXPECT_EQ(exported->meta.keywords, std::vector<std::string>{"Project_X"});
        EXPECT_EQ(runtime_.block_on(p->set_keywords({a}, {"bad keyword"}, {})).error(),
                  ProviderError::invalid("Invalid IMAP keyword"));

        // Copy keeps bytes, flags, keywords and received time; a repeated copy finds the first.
        auto copies = runtime_.block_on(p->copy_messages({b}, folder("Archive")));
        ASSERT_TRUE(copies) << copies.error().message();
        auto again = runtime_.block_on(p->copy_messages({b}, folder("Archive")));
        ASSERT_TRUE(again);
        EXPECT_EQ(*again, *copies);
        EXPECT_EQ(count(*p, "Archive"), 1u);
        auto copied = runtime_.block_on(p->export_mime(copies->at(0)));
        ASSERT_TRUE(copied);
        EXPECT_EQ(copied->mime, message("b"));
        EXPECT_TRUE(copied->meta.flags.seen);
        EXPECT_EQ(copied->meta.keywords, std::vector<std::string>{"Work"});
        EXPECT_EQ(copied->meta.received_at, *text::Instant::from_unix(1700000000));

        // Move: copies in the target, exactly the two sources expunged, the marked one left alone.
        auto moved = runtime_.block_on(p->move_messages({a, b}, folder("Archive")));
        ASSERT_TRUE(moved) << moved.error().message();
        EXPECT_EQ(moved->size(), 2u);
        EXPECT_EQ(count(*p, "INBOX"), 1u);
        EXPECT_EQ(count(*p, "Archive"), 2u);  // b's copy was there already
        EXPECT_TRUE(runtime_.block_on(p->fetch_mime(marked)));
        // Messages that all lie in the target come back unchanged; a mixture is refused.
        EXPECT_EQ(*runtime_.block_on(p->move_messages(*moved, folder("Archive"))), *moved);
        EXPECT_EQ(
            runtime_.block_on(p->move_messages({moved->at(0), marked}, folder("Archive"))).error(),
            ProviderError::invalid("Cannot mix messages already in the target folder with other folders"));

        // Deletion into Trash, then for good; a stale UIDVALIDITY is a conflict.
        ASSERT_TRUE(runtime_.block_on(p->delete_messages({moved->at(0)}, false)));
        EXPECT_EQ(count(*p, "Trash"), 1u);
        EXPECT_EQ(count(*p, "Archive"), 1u);
        ASSERT_TRUE(runtime_.block_on(p->delete_messages({moved->at(1)}, true)));
        EXPECT_EQ(count(*p, "Archive"), 0u);
        auto stale = mail::parse_message_id(marked.remote_id);
        RemoteRef old{
            marked.account_id, mail::message_id(stale->folder, stale->uidvalidity + 1, stale->uid), {}};
        EXPECT_EQ(runtime_.block_on(p->delete_messages({old}, true)).error(), ProviderError::conflict());
        EXPECT_EQ(runtime_.block_on(p->set_flags({old}, {.seen = true})).error(), ProviderError::conflict());
        EXPECT_TRUE(runtime_.block_on(p->delete_messages({}, true)));

        // Draft replacement: the new draft stored with \Draft only, the old one gone.
        create(*p, "Drafts");
        auto first = runtime_.block_on(
            p->save_draft(folder("Drafts"), contracts::SharedBytes(message("draft 1")), std::nullopt));
        ASSERT_TRUE(first) << first.error().message();
        auto second = runtime_.block_on(
            p->save_draft(folder("Drafts"), contracts::SharedBytes(message("draft 2")), *first));
        ASSERT_TRUE(second) << second.error().message();
        EXPECT_EQ(count(*p, "Drafts"), 1u);
        auto draft = runtime_.block_on(p->export_mime(*second));
        ASSERT_TRUE(draft);
        EXPECT_EQ(draft->meta.flags, (contracts::Flags{.draft = true}));
        // Saving the same draft again finds it and deletes nothing.
        auto same = runtime_.block_on(
            p->save_draft(folder("Drafts"), contracts::SharedBytes(message("draft 2")), *second));
        ASSERT_TRUE(same);
        EXPECT_EQ(*same, *second);
        EXPECT_EQ(count(*p, "Drafts"), 1u);
        EXPECT_EQ(runtime_.block_on(p->subscribe_push({})).error(),
                  ProviderError::unsupported("IMAP push is not available"));
    }
}

// A message to delete for good whose folder is gone went with it; in a folder made anew under the same
// name (another UIDVALIDITY) its UID may name another message, which stays. A draft replaced in either
// folder is saved and kept; the one replaced in the folder made anew, which carries no record of its
// bytes to find it by, may still be there: the save answers Conflict for the caller to say so.
TEST_F(ImapWritePeers, DeletingForGoodWhereTheFolderWasRemovedOrMadeAnew) {
    auto p = provider(*dovecot_, 15);
    for (const auto* name : {"Gone", "Anew", "Drafts"})
        create(*p, name);
    const auto gone = append(*p, "Gone", message("gone"));
    const auto anew = append(*p, "Anew", message("anew"));
    const auto remove = [&](const std::string& name) {
        auto session = runtime_.block_on(p->session());
        ASSERT_TRUE(session);
        protocol::Command c("DELETE");
        c.string(name);
        ASSERT_TRUE(runtime_.block_on(session->client().run(std::move(c), std::chrono::seconds(10))));
    };
    remove("Gone");
    remove("Anew");
    create(*p, "Anew");
    const auto other = append(*p, "Anew", message("other"));
    ASSERT_EQ(mail::parse_message_id(other.remote_id)->uid, mail::parse_message_id(anew.remote_id)->uid);

    EXPECT_EQ(runtime_.block_on(p->delete_messages({gone}, true)).error(), ProviderError::not_found());
    EXPECT_EQ(runtime_.block_on(p->delete_messages({anew}, true)).error(), ProviderError::conflict());
    EXPECT_EQ(count(*p, "Anew"), 1u);

    auto saved = runtime_.block_on(
        p->save_draft(folder("Drafts"), contracts::SharedBytes(message("draft of " + gone.remote_id)), gone));
    ASSERT_TRUE(saved) << saved.error().message();
    EXPECT_TRUE(runtime_.block_on(p->export_mime(*saved)));
    EXPECT_EQ(runtime_
                  .block_on(p->save_draft(
                      folder("Drafts"), contracts::SharedBytes(message("draft of " + anew.remote_id)), anew))
                  .error(),
              ProviderError::conflict());
    EXPECT_EQ(count(*p, "Drafts"), 2u);
    EXPECT_EQ(count(*p, "Anew"), 1u);
}

TEST_F(ImapWritePeers, FoldersMoveIntoTrashAndArePurged) {
    auto p = provider(*dovecot_, 0);
    create(*p, "Trash");
    auto made = runtime_.block_on(p->create_folder(std::nullopt, "Größe"));
    ASSERT_TRUE(made) << made.error().message();
    EXPECT_EQ(made->remote.remote_id, "Gr&APYA3w-e");
    EXPECT_EQ(made->full_path, "Größe");
    auto child = runtime_.block_on(p->create_folder(made->remote, "2024"));
    ASSERT_TRUE(child);
    EXPECT_EQ(child->remote.remote_id, "Gr&APYA3w-e.2024");  // Maild++ uses "." as delimiter
    EXPECT_EQ(runtime_.block_on(p->create_folder(made->remote, "Q1.Plans")).error(),
              ProviderError::invalid("Folder name contains the server hierarchy delimiter"));
    EXPECT_EQ(runtime_.block_on(p->create_folder(std::nullopt, "a/b")).error(),
              ProviderError::invalid("Invalid folder name"));
    append(*p, child->remote.remote_id, message("kept in the tree"));

    // A plain rename, then a prepared one.
    ASSERT_TRUE(runtime_.block_on(p->rename_folder(made->remote, "Projects")));
    auto prepared = runtime_.block_on(p->prepare_folder_rename(folder("Projects"), "Projekte"));
    ASSERT_TRUE(prepared) << prepared.error().message();
    EXPECT_EQ(runtime_.block_on(p->rename_folder(*prepared, "Other")).error(), ProviderError::conflict());
    EXPECT_EQ(runtime_.block_on(p->delete_folder(*prepared)).error(), ProviderError::conflict());
    ASSERT_TRUE(runtime_.block_on(p->rename_folder(*prepared, "Projekte")));
    ASSERT_TRUE(runtime_.block_on(p->rename_folder(*prepared, "Projekte")));  // verifies only
    EXPECT_EQ(names(*p), (std::vector<std::string>{"INBOX", "Projekte", "Projekte.2024", "Trash"}));

    // Deletion moves the tree into Trash; a sub-folder added after preparing stops it.
    auto move = runtime_.block_on(p->prepare_folder_move(folder("Projekte")));
    ASSERT_TRUE(move) << move.error().message();
    create(*p, "Projekte.late");
    EXPECT_EQ(runtime_.block_on(p->delete_folder(*move)).error(), ProviderError::conflict());
    EXPECT_TRUE(runtime_.block_on(p->delete_folder_permanently(folder("Projekte.late"))).error() ==
                ProviderError::auth(contracts::AuthKind::PermissionDenied));  // outside Trash
    auto session = runtime_.block_on(p->session());
    protocol::Command remove("DELETE");
    remove.string("Projekte.late");
    ASSERT_TRUE(runtime_.block_on(session->run(std::move(remove), std::chrono::seconds(10))));
    ASSERT_TRUE(runtime_.block_on(p->delete_folder(*move)));
    auto plan = p->move_plan(*move);
    ASSERT_TRUE(plan);
    EXPECT_EQ(names(*p), (std::vector<std::string>{"INBOX", "Trash", plan->target, plan->target + ".2024"}));
    EXPECT_EQ(runtime_.block_on(p->prepare_folder_move(folder("Trash"))).error(),
              ProviderError::auth(contracts::AuthKind::PermissionDenied));

    // Purge: the moved tree for good, then Trash's own messages; Trash stays.
    append(*p, "Trash", message("in trash"));
    EXPECT_EQ(runtime_.block_on(p->delete_folder_permanently(folder("Trash"))).error(),
              ProviderError::auth(contracts::AuthKind::PermissionDenied));
    ASSERT_TRUE(runtime_.block_on(p->delete_folder_permanently(folder(plan->target))));
    ASSERT_TRUE(runtime_.block_on(p->delete_folder_permanently(folder(plan->target))));  // already gone
    EXPECT_EQ(names(*p), (std::vector<std::string>{"INBOX", "Trash"}));
    ASSERT_TRUE(runtime_.block_on(p->empty_trash(folder("Trash"))));
    EXPECT_EQ(count(*p, "Trash"), 0u);
    EXPECT_EQ(runtime_.block_on(p->empty_trash(folder("Gone"))).error(), ProviderError::not_found());
}

// Runs one step of a folder move in a child process and leaves it hanging, so that the parent can
// kill it with SIGKILL: QUORVANE_MOVE_STEP=<file>:<step>. "prepare" stores the prepared reference;
// "rename" also carries out the plan's RENAME, without its verification.
TEST_F(ImapWritePeers, MovePlanStepInChild) {
    const char* step = std::getenv("QUORVANE_MOVE_STEP");
    if (!step) GTEST_SKIP() << "run by MovePlansSurviveSigkillBetweenSteps";
    const std::string spec = step;
    const std::string file = spec.substr(0, spec.rfind(':'));
    const std::string kind = spec.substr(spec.rfind(':') + 1);
    auto p = provider(*dovecot_, 2);
    auto prepared = kind == "prepare" ? runtime_.block_on(p->prepare_folder_move(folder("Old")))
                                      : runtime_.block_on(p->prepare_folder_rename(folder("Old2"), "New2"));
    ASSERT_TRUE(prepared) << prepared.error().message();
    if (kind == "rename") {
        auto plan = p->move_plan(*prepared);
        auto session = runtime_.block_on(p->session());
        protocol::Command rename("RENAME");
        rename.string(plan->source).string(plan->target);
        ASSERT_TRUE(runtime_.block_on(session->run(std::move(rename), std::chrono::seconds(10))));
    }
    std::ofstream(file + ".tmp") << prepared->remote_id << "\n" << *prepared->remote_rev;
    fs::rename(file + ".tmp", file);
    for (;;)
        pause();
}

TEST_F(ImapWritePeers, MovePlansSurviveSigkillBetweenSteps) {
    auto p = provider(*dovecot_, 2);
    create(*p, "Trash");
    create(*p, "Old");
    create(*p, "Old.sub");
    create(*p, "Old2");
    const auto kept = append(*p, "Old.sub", message("moves along"));
    // Where each child leaves the reference it stored: a folder of this test's own.
    const quorvane::testing::TempDir steps{"quorvane-move"};
    const auto run_child = [&](const std::string& kind) -> RemoteRef {
        const fs::path file = steps.path() / kind;
        const pid_t child = fork();
        if (child == 0) {
            const std::string env = "QUORVANE_MOVE_STEP=" + file.string() + ":" + kind;
            putenv(const_cast<char*>(env.c_str()));
            execl("/proc/self/exe", "child", "--gtest_filter=ImapWritePeers.MovePlanStepInChild", nullptr);
            _exit(127);
        }
        for (int i = 0; i < 600 && !fs::exists(file); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        kill(child, SIGKILL);
        int status = 0;
        waitpid(child, &status, 0);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
        std::ifstream in(file);
        RemoteRef stored{*contracts::LocalId::from_row_id(7), "", std::string()};
        std::getline(in, stored.remote_id);
        std::getline(in, *stored.remote_rev);
        return stored;
    };

    // Killed after preparing: the stored plan is carried out later by another process.
    const RemoteRef move = run_child("prepare");
    ASSERT_FALSE(move.remote_id.empty());
    auto plan = p->move_plan(move);
    ASSERT_TRUE(plan) << plan.error().message();
    EXPECT_EQ(plan->witnesses.size(), 2u);
    auto early = runtime_.block_on(p->relocate_folder_references(move, {}, {}));
    EXPECT_EQ(early.error(), ProviderError::conflict());  // nothing relocated before the move
    ASSERT_TRUE(runtime_.block_on(p->delete_folder(move)));
    auto relocated = runtime_.block_on(p->relocate_folder_references(move, {folder("Old.sub")}, {kept}));
    ASSERT_TRUE(relocated) << relocated.error().message();
    EXPECT_EQ((*relocated)->folders.at(0).second.remote_id, plan->target + ".sub");
    EXPECT_TRUE(runtime_.block_on(p->fetch_mime((*relocated)->messages.at(0).second)));

    // Killed after the RENAME, before its verification: the retry finds the source gone and only
    // verifies.
    const RemoteRef rename = run_child("rename");
    ASSERT_FALSE(rename.remote_id.empty());
    EXPECT_EQ(names(*p),
              (std::vector<std::string>{"INBOX", "New2", "Trash", plan->target, plan->target + ".sub"}));
    ASSERT_TRUE(runtime_.block_on(p->rename_folder(rename, "New2")));
    EXPECT_EQ(runtime_.block_on(p->prepare_folder_rename(folder("Old2"), "X")).error(),
              ProviderError::not_found());
}

TEST_F(ImapWritePeers, SubmissionKeepsTheBytesThroughPostfix) {
    // The envelope rule comes before everything, even before the provider is asked for settings.
    auto unconnected = ImapProvider::create(*contracts::LocalId::from_row_id(7), transport());
    for (const auto& [from, to] :
         {std::pair<std::string, std::string>{"a@peer.test", "b@peer.test> NOTIFY=NEVER"},
          {"a@peer.test> RET=FULL", "b@peer.test"},
          {"a@peer.test", "b@peer.test\r\nRCPT TO:<c@peer.test>"}}) {
        auto refused = runtime_.block_on(
            unconnected->send(contracts::SharedBytes(message("x")), {.from = from, .to = {to}}, false));
        EXPECT_EQ(refused.error(), ProviderError::invalid("Invalid SMTP envelope"));
    }

    auto p = provider(*dovecot_, 3);
    create(*p, "Sent");
    const std::string token = std::to_string(getpid()) + "-" + std::to_string(std::time(nullptr));
    const struct {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"starts_with_dot", ".first line starts_with_dot " + token + "\r\n.\r\n..\r\nend\r\n"},
        {"lines_of_one_dot", "Subject: lines_of_one_dot " + token + "\r\n\r\n.\r\nmiddle\r\n.\r\n"},
        {"bare_lf_and_cr", "Subject: bare_lf_and_cr " + token + "\r\n\r\nlf\n.after lf\nc\rr\r\n"},
        {"no_final_crlf", "Subject: no_final_crlf " + token + "\r\n\r\nlast line without end"},
        {"ends_with_dot_line_no_crlf", "Subject: ends_with_dot_line_no_crlf " + token + "\r\n\r\nx\r\n."},
    };
    const fs::path maildir = fs::path(smtp_->values.at("maildir"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto receipt = runtime_.block_on(
            p->send(contracts::SharedBytes(c.bytes),
                    {.from = "sender@peer.test", .to = {smtp_->values.at("recipient")}}, true));
        ASSERT_TRUE(receipt) << receipt.error().message();
        // The copy in Sent holds exactly the bytes handed in. Dovecot rewrites bare CR and LF line
        // ends as it stores a message, so such a copy is never found by its fingerprint and the
        // receipt comes without one, as the append rules say.
        const bool bare = std::regex_search(c.bytes, std::regex("\r[^\n]|[^\r]\n"));
        if (bare) {
            EXPECT_FALSE(receipt->remote);
        } else {
            ASSERT_TRUE(receipt->remote);
            EXPECT_EQ(*runtime_.block_on(p->fetch_mime(*receipt->remote)), c.bytes);
        }
        // Postfix stores lines, not line ends, and adds headers of its own at both ends of the header
        // section. What must arrive: each header line we sent, and the body as sent with a line end
        // added where it had none, each CRLF written as LF (Postfix also turns a bare CR into a space).
        const auto split = c.bytes.find("\r\n\r\n");
        const bool has_headers = !c.bytes.starts_with(".") && split != std::string::npos;
        std::string body = has_headers ? c.bytes.substr(split + 4) : c.bytes;
        if (!body.ends_with("\r\n")) body += "\r\n";
        for (auto at = body.find("\r\n"); at != std::string::npos; at = body.find("\r\n", at))
            body.erase(at, 1);
        std::replace(body.begin(), body.end(), '\r', ' ');
        std::string delivered;
        for (int i = 0; i < 300 && delivered.empty(); ++i) {
            for (const auto& sub : {"new", "cur"})
                if (fs::exists(maildir / sub))
                    for (const auto& entry : fs::directory_iterator(maildir / sub)) {
                        auto text = read_file(entry.path());
                        if (text.find(token) != std::string::npos && text.find(c.name) != std::string::npos)
                            delivered = text;
                    }
            if (delivered.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        ASSERT_FALSE(delivered.empty()) << "not delivered";
        const auto end_of_headers = delivered.find("\n\n");
        ASSERT_NE(end_of_headers, std::string::npos);
        EXPECT_EQ(delivered.substr(end_of_headers + 2), body);
        if (has_headers) {
            std::istringstream lines(c.bytes.substr(0, split));
            for (std::string line; std::getline(lines, line);) {
                if (line.ends_with("\r")) line.pop_back();
                EXPECT_NE(delivered.substr(0, end_of_headers).find("\n" + line + "\n"), std::string::npos)
                    << line;
            }
        }
    }
}

}  // namespace
}  // namespace quorvane::imap
