// Report export: the dialog it asks for, what each outcome of the dialog answers, the local path of
// a chosen location, and the atomic replacement of the file.

#include "quorvane/app/report_export.hpp"

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "quorvane/app/commands.hpp"
#include "quorvane/migration/journal.hpp"
#include "quorvane/migration/report.hpp"
#include "service_fixture.hpp"

namespace quorvane::app::testing {
namespace {

// Tests report export from its path and file helpers up to the complete command. FakeSaveDialog
// records each request and plays back a fixed outcome, so commands::export_report runs without a
// shell. ExportTest journals one run before each test body, because exporting an unknown run fails
// before any dialog, and export_with flattens the result to a string that a case table can
// compare. The other tests call the helpers directly, on real files in temporary folders where
// they write.
std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream out;
    // A missing or empty file gives an empty string instead of an error, so a test that cares
    // about the difference has to check existence itself.
    out << in.rdbuf();
    return out.str();
}

// A dialog written for the tests: answers with a fixed outcome from another thread, or drops the
// callback unanswered as a shell that cannot show it would.
class FakeSaveDialog final : public SaveDialog {
  public:
    enum class Mode { answer, drop };
    FakeSaveDialog(Mode mode, std::optional<SaveLocation> outcome)
        : mode_(mode), outcome_(std::move(outcome)) {}

    void show(SaveDialogRequest request, SaveDialogDone done) override {
        // Recorded before the mode is looked at, so a dropped dialog still counts as one request.
        requests.push_back(std::move(request));
        // Returning destroys done, which was passed by value, without calling it. The export has
        // to notice this and fail with "Save dialog closed" instead of waiting forever.
        if (mode_ == Mode::drop) return;
        // The join makes the callback finish before show returns, so no thread outlives the test.
        // outcome_ is copied into the thread, which leaves the dialog usable for another request.
        std::thread([done = std::move(done), outcome = outcome_]() mutable { done(outcome); }).join();
    }

    std::vector<SaveDialogRequest> requests;

  private:
    Mode mode_;
    std::optional<SaveLocation> outcome_;
};

TEST(ReportExport, LocalPathsComeFromPlainPathsAndLocalFileUrlsOnly) {
    struct Case {
        SaveLocation location;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {ChosenPath{"/tmp/r.json"}, "/tmp/r.json"},
        {ChosenUrl{"file:///tmp/my%20report.json"}, "/tmp/my report.json"},
        {ChosenUrl{"file://localhost/tmp/r.json"}, "/tmp/r.json"},
        {ChosenUrl{"FILE:///tmp/r.json?x#y"}, "/tmp/r.json"},
        {ChosenUrl{"file://server/share/r.json"}, "refused"},
        {ChosenUrl{"https://example.org/r.json"}, "refused"},
        {ChosenUrl{"file://"}, "refused"},
        {ChosenUrl{"file:///"}, "refused"},
        {ChosenPath{""}, "refused"},
    };
    for (const auto& c : cases) {
        const auto path = local_path_of(c.location);
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(path ? path->string() : "refused", c.expected);
    }
}

TEST(ReportExport, ReplacesAFileWholeAndLeavesNoTemporaryFileBehind) {
    TempProfile dir;
    const auto path = dir.root() / "report.json";
    {
        // The stream closes at the end of this block, so the old text is on disk before the
        // replacement. It is longer than the new text, so overwriting in place without truncating
        // would leave a visible tail.
        std::ofstream out(path);
        out << "an older and much longer content that must disappear entirely";
    }
    ASSERT_TRUE(write_file_atomically(path, "{\n  \"a\": 1\n}"));
    EXPECT_EQ(read_file(path), "{\n  \"a\": 1\n}");
    // The folder started out empty, so a temporary file left beside the report would make the
    // count 2.
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir.root()))
        ++entries;
    EXPECT_EQ(entries, 1u);
    // A folder that does not exist (or may not be written) is a failure, not a crash.
    EXPECT_FALSE(write_file_atomically(dir.root() / "missing" / "report.json", "{}"));
}

TEST(ReportExport, ANewFileFollowsTheUmaskAndAReplacedOneKeepsItsMode) {
    TempProfile dir;
    const auto fresh = dir.root() / "fresh.json";
    const auto kept = dir.root() / "kept.json";
    { std::ofstream(kept) << "old"; }
    // Set explicitly, because the mode of a newly created file depends on the umask the tests
    // happen to run under.
    std::filesystem::permissions(kept, std::filesystem::perms(0640));
    // The report names addresses and items: a user who keeps files private keeps this one private.
    const mode_t before = ::umask(077);
    // The umask belongs to the whole process, so both writes share one short window and it is
    // restored before the assertion, which could leave the test early. Under 077 a new file ends
    // at 0600, while the replaced one must keep the group read bit that the umask would have
    // removed.
    const bool written = write_file_atomically(fresh, "{}") && write_file_atomically(kept, "{}");
    ::umask(before);
    ASSERT_TRUE(written);
    const auto mode = [](const std::filesystem::path& p) {
        return static_cast<unsigned>(std::filesystem::status(p).permissions());
    };
    EXPECT_EQ(mode(fresh), 0600u);
    EXPECT_EQ(mode(kept), 0640u);
}

class ExportTest : public ServiceTest {
  protected:
    void SetUp() override {
        service_ = open_service(options());
        ASSERT_TRUE(service_);
        // One mail collection is enough for a run. Its remote reference names account id(1), the
        // same account as the plan's source.
        migration::Plan plan{
            id(1),
            id(2),
            "source@example.org",
            "target@example.org",
            {migration::model::Collection{.key = "mail:INBOX",
                                          .kind = migration::model::DataKind::Mail,
                                          .remote = contracts::RemoteRef{id(1), "INBOX", std::nullopt},
                                          .name = "Inbox",
                                          .folder = std::nullopt,
                                          .target = std::nullopt}}};
        auto run = await(migration::journal::start_run(service_->journal(), std::move(plan)));
        // A fatal failure in SetUp makes the framework skip the test body, so no test continues
        // with an empty run_.
        ASSERT_TRUE(run);
        run_ = *run;
    }

    std::string export_with(const std::shared_ptr<FakeSaveDialog>& dialog, const std::string& run) {
        // Three results stay distinct: "true" for a saved file, "false" for a cancelled dialog,
        // which is a success and no error, and otherwise the error's message. Its code and
        // retryable flag are not compared.
        auto done = await(commands::export_report(service_, dialog, run));
        return done ? (*done ? "true" : "false") : done.error().message;
    }

    std::shared_ptr<MigrationService> service_;
    std::string run_;
};

TEST_F(ExportTest, AnswersEachOutcomeOfTheDialog) {
    const auto target = profile_.root() / "vantrel-migration-report.json";
    struct Case {
        std::string name;
        FakeSaveDialog::Mode mode;
        std::optional<SaveLocation> outcome;
        std::string expected;
        bool written;
    };
    // The chosen file has to stay the last case: the checks after the loop read the file it
    // writes, and each further case would begin by removing it.
    const std::vector<Case> cases = {
        {"cancelled", FakeSaveDialog::Mode::answer, std::nullopt, "false", false},
        {"never shown", FakeSaveDialog::Mode::drop, std::nullopt, "Save dialog closed", false},
        {"remote location", FakeSaveDialog::Mode::answer, SaveLocation(ChosenUrl{"smb://host/r.json"}),
         "Choose a local report file", false},
        {"unwritable folder", FakeSaveDialog::Mode::answer,
         SaveLocation(ChosenPath{profile_.root() / "missing" / "r.json"}), "Report could not be saved",
         false},
        {"chosen file", FakeSaveDialog::Mode::answer, SaveLocation(ChosenPath{target}), "true", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears what an earlier case wrote, so the existence check speaks for this case alone.
        std::filesystem::remove(target);
        auto dialog = std::make_shared<FakeSaveDialog>(c.mode, c.outcome);
        EXPECT_EQ(export_with(dialog, run_), c.expected);
        EXPECT_EQ(std::filesystem::exists(target), c.written);
        // Fatal, because front() on an empty vector is undefined.
        ASSERT_EQ(dialog->requests.size(), 1u);
        EXPECT_EQ(dialog->requests.front(), report_dialog_request());
    }
    // The file holds the report of migration_report, indented, ending with the closing brace.
    auto report = await(commands::migration_report(service_, run_));
    ASSERT_TRUE(report);
    EXPECT_EQ(read_file(target), migration::to_indented_text(*report));
    EXPECT_EQ(read_file(target).back(), '}');
}

TEST_F(ExportTest, AnUnknownRunFailsLikeStatusAndShowsNoDialog) {
    // If the dialog were shown, this outcome would give "false". Getting the journal error instead
    // shows that the run is looked up before the user is asked for a place.
    auto dialog = std::make_shared<FakeSaveDialog>(FakeSaveDialog::Mode::answer, std::nullopt);
    EXPECT_EQ(export_with(dialog, "999"),
              "Migration journal is unavailable: Could not commit or read local migration progress");
    EXPECT_TRUE(dialog->requests.empty());
}

TEST(ReportExport, ProposesTheReportFileWithOneJsonFilterAndNothingElse) {
    // The outcome test compares its requests with this same function, so the actual values are
    // pinned here. The function takes no run, so the proposed name is the same for each export.
    const auto request = report_dialog_request();
    EXPECT_EQ(request.proposed_name, "vantrel-migration-report.json");
    EXPECT_EQ(request.filters, (std::vector<FileFilter>{{"Migration report", {"json"}}}));
    EXPECT_FALSE(request.title);
    EXPECT_FALSE(request.start_folder);
}

}  // namespace
}  // namespace quorvane::app::testing
