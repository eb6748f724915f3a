#include "quorvane/imap/folders.hpp"

#include "quorvane/imap/response_reader.hpp"

#include <gtest/gtest.h>

namespace quorvane::imap::mail {
namespace {

using contracts::FolderRole;

const contracts::LocalId account = *contracts::LocalId::from_row_id(7);

// The LIST answers of a server transcript, read by the real response reader.
std::vector<protocol::data::List> listed(std::string_view transcript) {
    protocol::ResponseReader reader;
    reader.feed(transcript);
    std::vector<protocol::data::List> out;
    protocol::Response response;
    while (reader.next(response) == protocol::ResponseReader::Step::response)
        if (auto* entry = std::get_if<protocol::data::List>(&response)) out.push_back(std::move(*entry));
    return out;
}

struct Shown {
    std::string id;
    std::optional<std::string> parent;
    std::string name;
    std::string full_path;
    std::optional<FolderRole> role;
    friend bool operator==(const Shown&, const Shown&) = default;
};

std::vector<Shown> shown(const std::vector<contracts::RemoteFolder>& folders) {
    std::vector<Shown> out;
    for (const auto& f : folders) {
        EXPECT_EQ(f.remote.account_id, account);
        EXPECT_FALSE(f.remote.remote_rev);
        EXPECT_TRUE(f.is_subscribed);
        EXPECT_EQ(f.counts.total, 0u);
        EXPECT_EQ(f.counts.unread, 0u);
        if (f.parent) {
            EXPECT_EQ(f.parent->account_id, account);
        }
        out.push_back({f.remote.remote_id, f.parent ? std::optional(f.parent->remote_id) : std::nullopt,
                       f.name, f.full_path, f.role});
    }
    return out;
}

void PrintTo(const Shown& s, std::ostream* out) {
    *out << s.id << " parent=" << s.parent.value_or("-") << " name=" << s.name << " path=" << s.full_path
         << " role=" << (s.role ? std::string(contracts::to_text(*s.role)) : "-");
}

TEST(FolderListing, ParentsNamesAndNoselectContainers) {
    const auto folders = folders_from_list(account, listed("* LIST (\\Noselect) \"/\" Archive\r\n"
                                                           "* LIST () \"/\" Archive/2019\r\n"
                                                           "* LIST () \"/\" A\r\n"
                                                           "* LIST (\\Noselect) \"/\" A/B\r\n"
                                                           "* LIST () \"/\" A/B/C\r\n"
                                                           "* LIST (\\Noselect) \"/\" Twice\r\n"
                                                           "* LIST (\\Trash) \"/\" Twice\r\n"
                                                           "* LIST () NIL \"flat/name.x\"\r\n"
                                                           "* LIST () \"/\" \"Ends/\"\r\n"
                                                           "* LIST () \"/\" \"Envoy&AOk-s\"\r\n"));
    ASSERT_TRUE(folders) << folders.error().message();
    const std::vector<Shown> expected = {
        {"Archive/2019", std::nullopt, "2019", "Archive/2019", std::nullopt},
        {"A", std::nullopt, "A", "A", std::nullopt},
        {"A/B/C", "A", "C", "A/B/C", std::nullopt},
        // A name listed twice, once without \Noselect: both entries, each with its own attributes.
        {"Twice", std::nullopt, "Twice", "Twice", std::nullopt},
        {"Twice", std::nullopt, "Twice", "Twice", FolderRole::Trash},
        {"flat/name.x", std::nullopt, "flat/name.x", "flat/name.x", std::nullopt},
        {"Ends/", std::nullopt, "", "Ends/", std::nullopt},
        {"Envoy&AOk-s", std::nullopt, "Envoyés", "Envoyés", FolderRole::Sent},
    };
    EXPECT_EQ(shown(*folders), expected);
}

TEST(FolderListing, RolesByAttributeThenByName) {
    const struct {
        std::vector<std::string> attributes;
        std::string path;
        std::optional<FolderRole> role;
    } cases[] = {
        {{}, "INBOX", FolderRole::Inbox},
        {{}, "Archive/Inbox", FolderRole::Inbox},
        {{}, "INBOX.Sent", FolderRole::Sent},
        {{}, "Sent.2019", std::nullopt},
        {{}, "INBOX.Sent Items", FolderRole::Sent},
        {{}, "SENT ITEMS", FolderRole::Sent},
        {{}, "ENTWÜRFE", FolderRole::Drafts},
        {{}, "Verwijderde items", FolderRole::Trash},
        {{}, "ENVOYÉS", FolderRole::Sent},
        {{}, "Ongewenste e-mail", FolderRole::Junk},
        {{}, "Archief", FolderRole::Archive},
        {{}, "İnbox", std::nullopt},  // full lower-case mapping: "i̇nbox", not "inbox"
        {{}, "Trash.", std::nullopt},
        {{}, "Stuff", std::nullopt},
        {{"\\Trash"}, "Drafts", FolderRole::Trash},
        {{"\\Archive", "\\Sent"}, "x", FolderRole::Archive},
        {{"\\HasNoChildren", "\\Marked", "\\Important", "\\Flagged"}, "x", FolderRole::Flagged},
        {{"\\All"}, "x", FolderRole::All},
        {{"\\junk"}, "x", FolderRole::Junk},
        {{"\\Important"}, "Stuff", std::nullopt},
        {{"\\Noinferiors"}, "Spam", FolderRole::Junk},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(folder_role(c.attributes, c.path), c.role);
    }
}

TEST(FolderListing, BadEncodingFailsTheWholeListing) {
    for (const char* transcript : {"* LIST () \"/\" INBOX\r\n* LIST () \"/\" \"Bad&AOk\"\r\n",
                                   "* LIST () \"/\" \"A&AOk-/x\"\r\n* LIST () \"/\" \"A&AOk-/&-&\"\r\n",
                                   "* LIST () \"/\" {3}\r\n\xff\xfe\x41\r\n"}) {
        SCOPED_TRACE(transcript);
        const auto entries = listed(transcript);
        ASSERT_FALSE(entries.empty());
        const auto folders = folders_from_list(account, entries);
        ASSERT_FALSE(folders);
        EXPECT_EQ(folders.error(), contracts::ProviderError::invalid("Invalid IMAP folder encoding"));
    }
}

}  // namespace
}  // namespace quorvane::imap::mail
