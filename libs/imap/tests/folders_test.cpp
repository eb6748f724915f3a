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
    bool holds_messages = true;
    friend bool operator==(const Shown&, const Shown&) = default;
};

std::vector<Shown> shown(const std::vector<ListedFolder>& listed) {
    std::vector<Shown> out;
    for (const auto& [f, holds_messages] : listed) {
        EXPECT_EQ(f.remote.account_id, account);
        EXPECT_FALSE(f.remote.remote_rev);
        EXPECT_TRUE(f.is_subscribed);
        EXPECT_EQ(f.counts.total, 0u);
        EXPECT_EQ(f.counts.unread, 0u);
        if (f.parent) {
            EXPECT_EQ(f.parent->account_id, account);
        }
        out.push_back({f.remote.remote_id, f.parent ? std::optional(f.parent->remote_id) : std::nullopt,
                       f.name, f.full_path, f.role, holds_messages});
    }
    return out;
}

void PrintTo(const Shown& s, std::ostream* out) {
    *out << s.id << " parent=" << s.parent.value_or("-") << " name=" << s.name << " path=" << s.full_path
         << " role=" << (s.role ? std::string(contracts::to_text(*s.role)) : "-")
         << (s.holds_messages ? "" : " container");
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
    // \Noselect containers stay, without messages, so that what lies below keeps its place.
    const std::vector<Shown> expected = {
        {"Archive", std::nullopt, "Archive", "Archive", std::nullopt, false},
        {"Archive/2019", "Archive", "2019", "Archive/2019", std::nullopt},
        {"A", std::nullopt, "A", "A", std::nullopt},
        {"A/B", "A", "B", "A/B", std::nullopt, false},
        {"A/B/C", "A/B", "C", "A/B/C", std::nullopt},
        // A name listed twice, once without \Noselect: both entries, each with its own attributes.
        {"Twice", std::nullopt, "Twice", "Twice", std::nullopt},
        {"Twice", std::nullopt, "Twice", "Twice", FolderRole::Trash},
        {"flat/name.x", std::nullopt, "flat/name.x", "flat/name.x", std::nullopt},
        {"Ends", std::nullopt, "Ends", "Ends", std::nullopt, false},
        {"Ends/", "Ends", "", "Ends/", std::nullopt},
        {"Envoy&AOk-s", std::nullopt, "Envoyés", "Envoyés", FolderRole::Sent},
    };
    EXPECT_EQ(shown(*folders), expected);
}

TEST(FolderListing, ParentsTheServerDoesNotListAreContainers) {
    // A Maildir++ store keeps only the folders that hold mail; Dovecot lists their parents \Noselect,
    // other servers as \NonExistent or not at all.
    const auto folders = folders_from_list(account, listed("* LIST () \".\" Klanten.&ANY-sterreich.Wien\r\n"
                                                           "* LIST () \".\" Klanten.Wien\r\n"
                                                           "* LIST (\\NonExistent) \".\" Leveranciers\r\n"
                                                           "* LIST (\\Noselect) \".\" Leveranciers\r\n"
                                                           "* LIST () \".\" Leveranciers.Wien\r\n"
                                                           "* LIST () \".\" Projecten.Inbox\r\n"
                                                           "* LIST () \".\" Projecten\r\n"
                                                           "* LIST () \".\" INBOX\r\n"
                                                           "* LIST () \".\" INBOX.Sent\r\n"));
    ASSERT_TRUE(folders) << folders.error().message();
    const std::vector<Shown> expected = {
        {"Klanten", std::nullopt, "Klanten", "Klanten", std::nullopt, false},
        {"Klanten.&ANY-sterreich", "Klanten", "Österreich", "Klanten.Österreich", std::nullopt, false},
        {"Klanten.&ANY-sterreich.Wien", "Klanten.&ANY-sterreich", "Wien", "Klanten.Österreich.Wien",
         std::nullopt},
        {"Klanten.Wien", "Klanten", "Wien", "Klanten.Wien", std::nullopt},
        {"Leveranciers", std::nullopt, "Leveranciers", "Leveranciers", std::nullopt, false},
        {"Leveranciers.Wien", "Leveranciers", "Wien", "Leveranciers.Wien", std::nullopt},
        // Its parent is listed after it: found there, not made up.
        {"Projecten.Inbox", "Projecten", "Inbox", "Projecten.Inbox", std::nullopt},
        {"Projecten", std::nullopt, "Projecten", "Projecten", std::nullopt},
        {"INBOX", std::nullopt, "INBOX", "INBOX", FolderRole::Inbox},
        {"INBOX.Sent", "INBOX", "Sent", "INBOX.Sent", FolderRole::Sent},
    };
    EXPECT_EQ(shown(*folders), expected);
}

TEST(FolderListing, RolesByAttributeThenByName) {
    const struct {
        std::vector<std::string> attributes;
        std::string path;
        std::optional<std::string_view> parent;  // the server name of the folder above
        std::optional<FolderRole> role;
    } cases[] = {
        {{}, "INBOX", std::nullopt, FolderRole::Inbox},
        // A folder of the user's own that is named like a role is an ordinary folder.
        {{}, "Archive/Inbox", "Archive", std::nullopt},
        {{}, "Projecten.Inbox", "Projecten", std::nullopt},
        {{}, "Sent.2019", "Sent", std::nullopt},
        // Servers with an "INBOX." namespace keep the user's top level below INBOX.
        {{}, "INBOX.Sent", "INBOX", FolderRole::Sent},
        {{}, "INBOX.Sent Items", "INBOX", FolderRole::Sent},
        {{}, "inbox/Drafts", "inbox", FolderRole::Drafts},
        {{}, "INBOX.Klanten.Spam", "INBOX.Klanten", std::nullopt},
        {{}, "SENT ITEMS", std::nullopt, FolderRole::Sent},
        {{}, "ENTWÜRFE", std::nullopt, FolderRole::Drafts},
        {{}, "Verwijderde items", std::nullopt, FolderRole::Trash},
        {{}, "ENVOYÉS", std::nullopt, FolderRole::Sent},
        {{}, "Ongewenste e-mail", std::nullopt, FolderRole::Junk},
        {{}, "Archief", std::nullopt, FolderRole::Archive},
        {{}, "İnbox", std::nullopt, std::nullopt},  // full lower-case mapping: "i̇nbox", not "inbox"
        {{}, "Trash.", std::nullopt, std::nullopt},
        {{}, "Stuff", std::nullopt, std::nullopt},
        {{"\\Trash"}, "Drafts", std::nullopt, FolderRole::Trash},
        // Special-use attributes count wherever the folder stands.
        {{"\\Sent"}, "Projecten.Verzonden", "Projecten", FolderRole::Sent},
        {{"\\Archive", "\\Sent"}, "x", std::nullopt, FolderRole::Archive},
        {{"\\HasNoChildren", "\\Marked", "\\Important", "\\Flagged"}, "x", std::nullopt, FolderRole::Flagged},
        {{"\\All"}, "x", std::nullopt, FolderRole::All},
        {{"\\junk"}, "x", std::nullopt, FolderRole::Junk},
        {{"\\Important"}, "Stuff", std::nullopt, std::nullopt},
        {{"\\Noinferiors"}, "Spam", std::nullopt, FolderRole::Junk},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(folder_role(c.attributes, c.path, c.parent), c.role);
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
