#include "quorvane/core/file_jobs.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <quorvane/testing/build_path.hpp>

#include "core_fixture.hpp"
#include "quorvane/core/job_options.hpp"
#include "quorvane/core/job_runner.hpp"
#include "quorvane/json/codec.hpp"

namespace quorvane::core {
namespace {

namespace fs = std::filesystem;
using testing::CoreFixture;

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

void write_file(const fs::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary);
    out << bytes;
}

fs::path sample(std::string_view name) {
    return quorvane::testing::beside_executable(QUORVANE_MIME_SAMPLES) / name;
}

class FileJobs : public CoreFixture {
  protected:
    void SetUp() override {
        core_.emplace(open_core());
        files_ = dir_.path() / "files";
        fs::create_directories(files_);
        const auto local = core_->local_folders->account_id().to_string();
        exec(core_->store,
             "INSERT INTO folders(id,account_id,name,full_path,remote_id,is_virtual) VALUES(900," + local +
                 ",'Imported','Imported','900',0)");
    }

    // Stores a job of `kind` with the given options and target folder, queued.
    contracts::LocalId add_job(std::string_view kind, const std::string& options, std::string_view folder) {
        const auto account = core_->local_folders->account_id().to_string();
        exec(core_->store,
             "INSERT INTO jobs(id,kind,source_json,target_json,options_json,state,created_at,"
             "updated_at) VALUES(" +
                 std::to_string(++jobs_) + ",'\"" + std::string(kind) + "\"','{\"account_id\":\"" + account +
                 "\",\"folder_ids\":[],\"calendar_ids\":[],\"addressbook_ids\":[],\"recursive\":false}',"
                 "'{\"account_id\":\"" +
                 account + "\",\"folder_ids\":[" +
                 (folder.empty() ? std::string() : "\"" + std::string(folder) + "\"") +
                 "],\"calendar_ids\":[],\"addressbook_ids\":[],\"recursive\":false}','" + options +
                 "','queued',0,0)");
        return testing::id(jobs_);
    }

    std::expected<void, CoreError> run_job(contracts::LocalId job) {
        return run(jobs::run_job(*core_, job, jobs::JobEngines{}));
    }

    store::records::Job job(contracts::LocalId id) {
        auto read = store::records::job(core_->store, id);
        EXPECT_TRUE(read) << read.error().diagnostic();
        return *read;
    }

    std::string counters(contracts::LocalId id) {
        const auto j = job(id);
        return fmt::format("{}|{}|{}|{}|{}|{}", static_cast<int>(j.state), j.total, j.done, j.failed,
                           j.skipped, j.error.value_or("-"));
    }

    std::string sql(std::string_view text) { return value(core_->store, text); }

    std::optional<Core> core_;
    fs::path files_;
    int jobs_ = 0;
};

TEST_F(FileJobs, ImportsMessageFilesAndRefusesEverythingElseWithoutReadingIt) {
    const auto first = files_ / "alternative-bodies.eml";
    const auto second = files_ / "Subject.EML";
    fs::copy_file(sample("alternative-bodies.eml"), first);
    fs::copy_file(sample("rfc2047-subject.eml"), second);
    // An mbox of two corpus messages, as a mail client writes it.
    write_file(files_ / "bundle.mbox", "From a@example.test Thu Jan  1 00:00:00 2026\n" +
                                           read_file(sample("html-only.eml")) +
                                           "\nFrom b@example.test Thu Jan  1 00:00:00 2026\n" +
                                           read_file(sample("address-groups.eml")));
    fs::create_symlink(first, files_ / "link.eml");
    ASSERT_EQ(::mkfifo((files_ / "pipe.eml").c_str(), 0600), 0);
    {
        // 4 GiB with nothing written: a sparse file, refused by its size before any byte is read.
        std::ofstream huge(files_ / "huge.eml", std::ios::binary);
    }
    fs::resize_file(files_ / "huge.eml", 4ull << 30);
    fs::create_directory(files_ / "folder.eml");

    const std::vector<std::string> paths = {first,
                                            second,
                                            files_ / "bundle.mbox",
                                            files_ / "link.eml",
                                            files_ / "pipe.eml",
                                            files_ / "huge.eml",
                                            files_ / "folder.eml",
                                            files_ / "missing.eml",
                                            first};
    jobs::ImportOptions options;
    for (const auto& path : paths)
        options.files.push_back({.path = path});
    const auto id = add_job("ImportFile", json::to_text(options), "900");

    auto ran = run_job(id);
    ASSERT_TRUE(ran) << testing::outcome(ran);

    auto stored = jobs::decode_import_options(job(id).options);
    ASSERT_TRUE(stored);
    const std::vector<std::string> errors = {"-",
                                             "-",
                                             "Only .eml files can be imported in Phase 0",
                                             "Select a regular file, not a link or directory",
                                             "Select a regular file, not a link or directory",
                                             "Message exceeds the limit of 104857600 bytes",
                                             "Select a regular file, not a link or directory",
                                             "Selected file is unavailable",
                                             "-"};
    for (std::size_t i = 0; i < paths.size(); ++i) {
        SCOPED_TRACE(paths[i]);
        const auto& file = stored->files[i];
        EXPECT_EQ(file.error.value_or("-"), errors[i]);
        EXPECT_EQ(file.done, errors[i] == "-");
        EXPECT_FALSE(file.blob);
    }
    EXPECT_EQ(counters(id), "4|9|3|6|0|Only .eml files can be imported in Phase 0");

    // Two messages (the repeated file finds the first), three items, and only the messages hold
    // references: every staging reference was given back.
    EXPECT_EQ(sql("SELECT count(*) FROM messages WHERE folder_id=900"), "2");
    EXPECT_EQ(sql("SELECT count(*) FROM job_items WHERE job_id=" + id.to_string()), "3");
    EXPECT_EQ(sql("SELECT group_concat(refcount) FROM blobs WHERE refcount>0"), "1,1");
    EXPECT_EQ(sql("SELECT count(DISTINCT local_id) FROM job_items"), "2");

    // A finished job run again only writes its counters.
    ASSERT_TRUE(run_job(id));
    EXPECT_EQ(counters(id), "4|9|3|6|0|Only .eml files can be imported in Phase 0");
    EXPECT_EQ(sql("SELECT count(*) FROM messages"), "2");
}

TEST_F(FileJobs, AFolderOfAnotherAccountRefusesEveryFileAndTheJobStillEnds) {
    fs::copy_file(sample("html-only.eml"), files_ / "a.eml");
    auto account = store::accounts::insert_account(core_->store, testing::imap_settings(), std::nullopt);
    ASSERT_TRUE(account);
    exec(core_->store, "INSERT INTO folders(id,account_id,name,full_path,remote_id,is_virtual) VALUES(901," +
                           account->id.to_string() + ",'INBOX','INBOX','INBOX',0)");
    jobs::ImportOptions options{.files = {{.path = files_ / "a.eml"}}};
    const auto id = add_job("ImportFile", json::to_text(options), "901");
    auto ran = run_job(id);
    ASSERT_TRUE(ran) << testing::outcome(ran);
    EXPECT_EQ(counters(id), "4|1|0|1|0|Permission denied");
    // The staged copy keeps its reference, recorded with the file.
    EXPECT_TRUE(jobs::decode_import_options(job(id).options)->files[0].blob);
    EXPECT_EQ(sql("SELECT group_concat(refcount) FROM blobs"), "1");
}

TEST_F(FileJobs, ExportsStoredMessagesOnceAndNeverReplacesAFile) {
    fs::copy_file(sample("html-only.eml"), files_ / "a.eml");
    fs::copy_file(sample("address-groups.eml"), files_ / "b.eml");
    jobs::ImportOptions imports{.files = {{.path = files_ / "a.eml"}, {.path = files_ / "b.eml"}}};
    ASSERT_TRUE(run_job(add_job("ImportFile", json::to_text(imports), "900")));
    const auto a = testing::id(std::stoll(sql("SELECT id FROM messages ORDER BY id LIMIT 1")));
    const auto b = testing::id(std::stoll(sql("SELECT id FROM messages ORDER BY id DESC LIMIT 1")));

    const auto out = dir_.path() / "out";
    fs::create_directory(out);
    jobs::ExportOptions options{.ids = {a, b, testing::id(4242)}, .dir = out, .completed = 0};
    const auto id = add_job("ExportFile", json::to_text(options), "");
    auto ran = run_job(id);
    ASSERT_FALSE(ran);
    EXPECT_EQ(testing::outcome(ran), "NotFound: Item not found");
    EXPECT_EQ(jobs::decode_export_options(job(id).options)->completed, 2u);

    EXPECT_EQ(read_file(out / (a.to_string() + ".eml")), read_file(files_ / "a.eml"));
    EXPECT_EQ(read_file(out / (b.to_string() + ".eml")), read_file(files_ / "b.eml"));
    EXPECT_EQ(fs::status(out / (a.to_string() + ".eml")).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    // Nothing else, no temporary file, is left in the folder.
    EXPECT_EQ(std::distance(fs::directory_iterator(out), fs::directory_iterator()), 2);

    // A count stored beyond the list is read as the whole list: nothing is written.
    options.completed = 10;
    const auto beyond = add_job("ExportFile", json::to_text(options), "");
    ASSERT_TRUE(run_job(beyond));
    EXPECT_EQ(counters(beyond), "4|3|3|0|0|-");
}

TEST_F(FileJobs, AnExistingTargetIsReadOnlyWhenItIsARegularFileNoLargerThanTheMessage) {
    const auto out = dir_.path() / "out";
    fs::create_directory(out);
    const std::string bytes = read_file(sample("html-only.eml"));
    write_file(dir_.path() / "elsewhere.eml", bytes);
    fs::create_symlink(dir_.path() / "elsewhere.eml", out / "2.eml");
    ASSERT_EQ(::mkfifo((out / "3.eml").c_str(), 0600), 0);
    fs::create_directory(out / "4.eml");
    write_file(out / "5.eml", bytes);
    write_file(out / "6.eml", bytes.substr(1) + "x");
    write_file(out / "7.eml", bytes + "longer");
    write_file(dir_.path() / "plain", "");

    const struct {
        const char* name;
        fs::path dir;
        std::int64_t id;
        std::string want;
    } cases[] = {
        {"new file", out, 1, testing::ok},
        {"link to the same bytes", out, 2, "Protocol: Cannot read existing export"},
        {"fifo", out, 3, "Protocol: Cannot read existing export"},
        {"directory", out, 4, "Protocol: Cannot read existing export"},
        {"same bytes", out, 5, testing::ok},
        {"one byte changed", out, 6, "Protocol: Export file already exists with different content"},
        {"larger file", out, 7, "Protocol: Export file already exists with different content"},
        {"folder is a file", dir_.path() / "plain", 8, "Protocol: Choose an existing export folder"},
        {"no folder", dir_.path() / "none", 9, "Protocol: Choose an existing export folder"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(testing::outcome(jobs::export_file(c.dir, testing::id(c.id), bytes)), c.want);
    }
    EXPECT_EQ(read_file(out / "1.eml"), bytes);
    EXPECT_EQ(read_file(out / "6.eml"), bytes.substr(1) + "x");
    EXPECT_TRUE(fs::is_symlink(out / "2.eml"));
    EXPECT_EQ(std::distance(fs::directory_iterator(out), fs::directory_iterator()), 7);
}

}  // namespace
}  // namespace quorvane::core
