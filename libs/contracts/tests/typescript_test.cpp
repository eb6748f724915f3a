#include "quorvane/contracts/typescript.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>

#include "quorvane/contracts/account.hpp"
#include "quorvane/contracts/capabilities.hpp"
#include "quorvane/contracts/credentials.hpp"
#include "quorvane/contracts/folder.hpp"
#include "quorvane/contracts/identity.hpp"
#include "quorvane/json/json.hpp"
#include "quorvane/testing/build_path.hpp"
#include "quorvane/testing/temp_dir.hpp"

// ---------------------------------------------------------------------------------------------
// Test-only types that exercise what the shared records do not: a type that refers to itself,
// a key that is left out when absent, keys that are not identifiers, documentation that needs
// escaping, and two types exported under one name.

namespace sample {

struct Node {
    std::string label;
    std::vector<Node> children;
    std::optional<std::string> note;
    std::map<std::string, std::uint64_t> weights;
};

struct Empty {};

struct Clash {
    bool flag = false;
};

struct ClashHolder {
    quorvane::contracts::Account account;
    Clash clash;
};

}  // namespace sample

template <>
struct quorvane::json::Codec<sample::Node> : RecordCodec<sample::Node> {
    static constexpr std::string_view name = "Node";
    static constexpr auto fields =
        std::tuple{field("label", &sample::Node::label), field("child-nodes", &sample::Node::children),
                   field("note", &sample::Node::note, {.skip_if_absent = true}),
                   field("weights", &sample::Node::weights)};
};

template <>
struct quorvane::json::Codec<sample::Empty> : RecordCodec<sample::Empty> {
    static constexpr std::string_view name = "Empty";
    static constexpr auto fields = std::tuple{};
};

template <>
struct quorvane::json::Codec<sample::Clash> : RecordCodec<sample::Clash> {
    static constexpr std::string_view name = "Account";
    static constexpr auto fields = std::tuple{field("flag", &sample::Clash::flag)};
};

template <>
struct quorvane::json::Codec<sample::ClashHolder> : RecordCodec<sample::ClashHolder> {
    static constexpr std::string_view name = "ClashHolder";
    static constexpr auto fields = std::tuple{field("account", &sample::ClashHolder::account),
                                              field("clash", &sample::ClashHolder::clash)};
};

template <>
struct quorvane::contracts::Describe<sample::Node> {
    static constexpr TypeName name{"Node", "sample"};
    static TypeDescription describe() {
        return describe_record<sample::Node>(name, " A tree.\n Comments end with */ in C.");
    }
};

template <>
struct quorvane::contracts::Describe<sample::Empty> {
    static constexpr TypeName name{"Empty", "sample"};
    static TypeDescription describe() { return describe_record<sample::Empty>(name); }
};

// Another module's `Account`.
template <>
struct quorvane::contracts::Describe<sample::Clash> {
    static constexpr TypeName name{"Account", "sample::other"};
    static TypeDescription describe() { return describe_record<sample::Clash>(name); }
};

template <>
struct quorvane::contracts::Describe<sample::ClashHolder> {
    static constexpr TypeName name{"ClashHolder", "sample"};
    static TypeDescription describe() { return describe_record<sample::ClashHolder>(name); }
};

namespace quorvane::contracts {
namespace {

// The fourteen records of this component that cross the command boundary.
std::vector<TypeRef> contract_roots() {
    return type_refs<LocalId, RemoteRef, AccountKind, SyncWindow, AccountStatus, Identity, OAuthState,
                     Account, FolderRole, FolderCounts, CapabilitySet, AccountSettings, RemoteFolder,
                     Credentials>();
}

std::vector<TypeDescription> contract_descriptions() {
    const auto roots = contract_roots();
    auto types = collect_types(roots);
    EXPECT_TRUE(types.has_value());
    return types ? *types : std::vector<TypeDescription>{};
}

TEST(TypeDescriptions, NamesModulesAndDocumentation) {
    const struct {
        std::string_view name;
        std::string_view module_path;
        std::string_view documentation;
    } want[] = {
        {"Account", "quorvane_contracts::model", ""},
        {"AccountKind", "quorvane_contracts::model", ""},
        {"AccountSettings", "quorvane_contracts::support", ""},
        {"AccountStatus", "quorvane_contracts::model", ""},
        {"CapabilitySet", "quorvane_contracts::provider", ""},
        {"Credentials", "quorvane_contracts::support",
         " Credentials are never Debug or Serialize, to prevent accidental logging/persistence."},
        {"FolderCounts", "quorvane_contracts::model", ""},
        {"FolderRole", "quorvane_contracts::model", ""},
        {"Identity", "quorvane_contracts::model", ""},
        {"LocalId", "quorvane_contracts::identity",
         " SQLite row ID, represented as a decimal string across IPC."},
        {"OAuthState", "quorvane_contracts::model", ""},
        {"RemoteFolder", "quorvane_contracts::support", ""},
        {"RemoteRef", "quorvane_contracts::identity", ""},
        {"SyncWindow", "quorvane_contracts::model", ""},
    };
    const auto types = contract_descriptions();
    ASSERT_EQ(types.size(), std::size(want));
    for (std::size_t i = 0; i < types.size(); ++i) {
        SCOPED_TRACE(want[i].name);
        EXPECT_EQ(types[i].name, want[i].name);
        EXPECT_EQ(types[i].module_path, want[i].module_path);
        EXPECT_EQ(types[i].documentation, want[i].documentation);
    }
}

// Every field of every record, in order, as "name: type" in TypeScript; optional keys would
// show as "name?: type".
std::string record_fields(const TypeDescription& d) {
    std::string out;
    for (const auto& f : std::get<TypeDescription::Record>(d.shape).fields)
        out += f.name + (f.optional ? "?: " : ": ") + typescript_type(f.type) + "; ";
    return out;
}

TEST(TypeDescriptions, RecordFields) {
    const struct {
        std::string_view name;
        std::string_view fields;
    } want[] = {
        {"Account",
         "id: LocalId; kind: AccountKind; display_name: string; email: string; colour: string; order: "
         "number; "
         "sync_window: SyncWindow; capabilities: CapabilitySet; identities: Array<Identity>; "
         "credential_ref: string | null; oauth: OAuthState | null; status: AccountStatus; "},
        {"AccountSettings",
         "kind: AccountKind; email: string; display_name: string; colour: string; sync_window: SyncWindow; "
         "endpoints: { [key in string]?: string }; "},
        {"FolderCounts", "total: number; unread: number; "},
        {"Identity",
         "name: string; email: string; signature_html: string | null; signature_text: string | null; "
         "reply_to: string | null; is_default: boolean; "},
        {"OAuthState", "provider: string; scopes: Array<string>; expires_at: string | null; "},
        {"RemoteFolder",
         "remote: RemoteRef; parent: RemoteRef | null; name: string; full_path: string; role: FolderRole | "
         "null; "
         "counts: FolderCounts; is_subscribed: boolean; "},
        {"RemoteRef", "account_id: LocalId; remote_id: string; remote_rev: string | null; "},
    };
    const auto types = contract_descriptions();
    for (const auto& w : want) {
        SCOPED_TRACE(w.name);
        const auto it =
            std::find_if(types.begin(), types.end(), [&](const auto& d) { return d.name == w.name; });
        ASSERT_NE(it, types.end());
        EXPECT_EQ(record_fields(*it), w.fields);
    }
}

// Identifiers are text aliases referred to by name, never numbers; the widths of the numbers are
// kept for generators that render them apart.
TEST(TypeDescriptions, IdentifiersAndNumberWidths) {
    const auto account = Describe<Account>::describe();
    const auto& account_fields = std::get<TypeDescription::Record>(account.shape).fields;
    EXPECT_EQ(account_fields[0].type.kind, TypeRef::Kind::named);
    EXPECT_EQ(account_fields[0].type.qualified_name, "quorvane_contracts::identity::LocalId");
    EXPECT_EQ(account_fields[5].type, TypeRef::number_of(NumberType::i32));
    const auto remote_ref = Describe<RemoteRef>::describe();
    EXPECT_EQ(std::get<TypeDescription::Record>(remote_ref.shape).fields[0].type.qualified_name,
              "quorvane_contracts::identity::LocalId");
    EXPECT_EQ(std::get<TypeDescription::Alias>(Describe<LocalId>::describe().shape).target, TypeRef::text());

    const auto capabilities = Describe<CapabilitySet>::describe();
    const auto& capability_fields = std::get<TypeDescription::Record>(capabilities.shape).fields;
    ASSERT_EQ(capability_fields.size(), 24u);
    EXPECT_EQ(capability_fields[6].name, "keyword_limit");
    EXPECT_EQ(capability_fields[6].type, TypeRef::nullable(TypeRef::number_of(NumberType::u32)));
    EXPECT_EQ(capability_fields[7].name, "max_message_size");
    EXPECT_EQ(capability_fields[7].type, TypeRef::nullable(TypeRef::number_of(NumberType::u64)));
    EXPECT_EQ(capability_fields[23].name, "oauth");
    for (const auto& f : capability_fields) {
        if (f.name != "keyword_limit" && f.name != "max_message_size") {
            EXPECT_EQ(f.type, TypeRef::flag()) << f.name;
        }
    }

    const auto window = std::get<TypeDescription::Enumeration>(Describe<SyncWindow>::describe().shape);
    ASSERT_EQ(window.cases.size(), 2u);
    EXPECT_EQ(window.cases[0].form, CaseDescription::Form::newtype);
    EXPECT_EQ(window.cases[0].payload, TypeRef::number_of(NumberType::u16));
    EXPECT_EQ(window.cases[1].form, CaseDescription::Form::unit);
    const auto oauth = std::get<TypeDescription::Record>(Describe<OAuthState>::describe().shape);
    EXPECT_EQ(oauth.fields[2].type, TypeRef::nullable(TypeRef::timestamp()));
}

// Absent values are written as null, so exactly these fields are nullable and none is optional.
TEST(TypeDescriptions, NullableButNeverOptional) {
    std::set<std::string> nullable;
    for (const auto& d : contract_descriptions()) {
        const auto* record = std::get_if<TypeDescription::Record>(&d.shape);
        if (record == nullptr) continue;
        for (const auto& f : record->fields) {
            EXPECT_FALSE(f.optional) << d.name << "." << f.name;
            if (f.type.kind == TypeRef::Kind::nullable) nullable.insert(d.name + "." + f.name);
        }
    }
    EXPECT_EQ(nullable, (std::set<std::string>{
                            "Account.credential_ref", "Account.oauth", "CapabilitySet.keyword_limit",
                            "CapabilitySet.max_message_size", "Identity.reply_to", "Identity.signature_html",
                            "Identity.signature_text", "OAuthState.expires_at", "RemoteFolder.parent",
                            "RemoteFolder.role", "RemoteRef.remote_rev"}));
}

constexpr std::string_view contract_definitions =
    R"(// Generated from the back end's type descriptions. Do not edit.

export type Account = {
  id: LocalId;
  kind: AccountKind;
  display_name: string;
  email: string;
  colour: string;
  order: number;
  sync_window: SyncWindow;
  capabilities: CapabilitySet;
  identities: Array<Identity>;
  credential_ref: string | null;
  oauth: OAuthState | null;
  status: AccountStatus;
};

export type AccountKind = "Vantrel" | "ExchangeEws" | "MicrosoftGraph" | "Imap" | "CalDav" | "Pop3" | "Gmail" | "Local";

export type AccountSettings = {
  kind: AccountKind;
  email: string;
  display_name: string;
  colour: string;
  sync_window: SyncWindow;
  endpoints: { [key in string]?: string };
};

export type AccountStatus = "Connected" | "Offline" | "AuthRequired" | { Error: string };

export type CapabilitySet = {
  mail: boolean;
  mail_import: boolean;
  mail_push: boolean;
  server_threads: boolean;
  server_search: boolean;
  arbitrary_keywords: boolean;
  keyword_limit: number | null;
  max_message_size: number | null;
  folder_hierarchy: boolean;
  multi_folder_message: boolean;
  move_within_account: boolean;
  drafts_on_server: boolean;
  sent_on_server: boolean;
  vacation_response: boolean;
  server_rules: boolean;
  shared_mailboxes: boolean;
  calendar: boolean;
  calendar_ical_native: boolean;
  freebusy: boolean;
  scheduling: boolean;
  tasks: boolean;
  contacts: boolean;
  directory_search: boolean;
  oauth: boolean;
};

/** Credentials are never Debug or Serialize, to prevent accidental logging/persistence. */
export type Credentials = "None" | { Password: { username: string; password: string } } | { Bearer: { access_token: string } };

export type FolderCounts = {
  total: number;
  unread: number;
};

export type FolderRole = "inbox" | "drafts" | "sent" | "junk" | "trash" | "archive" | "outbox" | "all" | "flagged" | "important";

export type Identity = {
  name: string;
  email: string;
  signature_html: string | null;
  signature_text: string | null;
  reply_to: string | null;
  is_default: boolean;
};

/** SQLite row ID, represented as a decimal string across IPC. */
export type LocalId = string;

export type OAuthState = {
  provider: string;
  scopes: Array<string>;
  expires_at: string | null;
};

export type RemoteFolder = {
  remote: RemoteRef;
  parent: RemoteRef | null;
  name: string;
  full_path: string;
  role: FolderRole | null;
  counts: FolderCounts;
  is_subscribed: boolean;
};

export type RemoteRef = {
  account_id: LocalId;
  remote_id: string;
  remote_rev: string | null;
};

export type SyncWindow = { Days: number } | "All";
)";

TEST(TypeScript, DefinitionsOfTheSharedRecords) {
    const auto roots = contract_roots();
    const auto text = typescript_definitions(roots);
    ASSERT_TRUE(text) << text.error().message;
    EXPECT_EQ(*text, contract_definitions);
}

TEST(TypeScript, EachTypeOnceWhateverTheRoots) {
    // Account alone reaches eight of them; asking twice or through containers changes nothing.
    const std::vector<TypeRef> roots = {type_ref<std::vector<Account>>(), type_ref<std::optional<Account>>(),
                                        type_ref<Account>()};
    const auto types = collect_types(roots);
    ASSERT_TRUE(types);
    std::vector<std::string> names;
    for (const auto& d : *types)
        names.push_back(d.name);
    EXPECT_EQ(names, (std::vector<std::string>{"Account", "AccountKind", "AccountStatus", "CapabilitySet",
                                               "Identity", "LocalId", "OAuthState", "SyncWindow"}));
}

TEST(TypeScript, GenericShapes) {
    const std::vector<TypeRef> roots = {type_ref<sample::Node>(), type_ref<sample::Empty>()};
    const auto text = typescript_definitions(roots);
    ASSERT_TRUE(text) << text.error().message;
    EXPECT_EQ(*text, R"(// Generated from the back end's type descriptions. Do not edit.

export type Empty = Record<string, never>;

/**
 * A tree.
 * Comments end with *\/ in C.
 */
export type Node = {
  label: string;
  "child-nodes": Array<Node>;
  note?: string | null;
  weights: { [key in string]?: number };
};
)");
}

TEST(TypeScript, TypeExpressions) {
    const struct {
        const char* name;
        TypeRef type;
        std::string_view want;
    } rows[] = {
        {"text", TypeRef::text(), "string"},
        {"timestamp", TypeRef::timestamp(), "string"},
        {"flag", TypeRef::flag(), "boolean"},
        {"u64", TypeRef::number_of(NumberType::u64), "number"},
        {"i8", TypeRef::number_of(NumberType::i8), "number"},
        {"list_of_nullable", TypeRef::list(TypeRef::nullable(TypeRef::text())), "Array<string | null>"},
        {"nullable_list", TypeRef::nullable(TypeRef::list(TypeRef::flag())), "Array<boolean> | null"},
        {"map_to_list", TypeRef::map(TypeRef::text(), TypeRef::list(TypeRef::text())),
         "{ [key in string]?: Array<string> }"},
        {"named", type_ref<FolderRole>(), "FolderRole"},
        {"list_without_element", TypeRef{.kind = TypeRef::Kind::list}, "Array<never>"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(typescript_type(row.type), row.want);
    }
}

TEST(TypeScript, TwoTypesUnderOneNameAreRefused) {
    const std::vector<TypeRef> roots = {type_ref<sample::ClashHolder>()};
    const auto text = typescript_definitions(roots);
    ASSERT_FALSE(text);
    EXPECT_EQ(
        text.error().message,
        "two types are exported as `Account`: quorvane_contracts::model::Account and sample::other::Account");
}

// ---------------------------------------------------------------------------------------------
// The TypeScript compiler accepts the definitions, the JSON our writers produce is a value of
// them, and the shapes the front end must not use are refused.

// The build gives the pinned compiler's place relative to this executable (quorvane_test_path());
// __FILE__ names this source from the checkout's root, which says nothing about where the test runs.
std::filesystem::path tsc_path() {
    return quorvane::testing::beside_executable(QUORVANE_TSC);
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string checks_of_written_values() {
    const Account account{
        .id = *LocalId::parse("9223372036854775807"),
        .kind = AccountKind::ExchangeEws,
        .display_name = "Work",
        .email = "a@example.org",
        .colour = "#2f6db5",
        .order = 2,
        .sync_window = SyncWindow::Days{30},
        .capabilities = CapabilitySet{.mail = true, .max_message_size = 35651584},
        .identities = {Identity{.name = "A", .email = "a@example.org", .is_default = true}},
        .credential_ref = "ref",
        .oauth = OAuthState{.provider = "microsoft",
                            .scopes = {"Mail.ReadWrite"},
                            .expires_at = text::Instant::from_unix(1700000000)},
        .status = AccountStatus::Error{"unreachable"},
    };
    const AccountSettings settings{.kind = AccountKind::Imap,
                                   .email = "a@x",
                                   .display_name = "A",
                                   .colour = "#000000",
                                   .sync_window = SyncWindow::All{},
                                   .endpoints = {{"imap_host", "imap.x"}, {"allow_unencrypted", "true"}}};
    const RemoteFolder folder{.remote = RemoteRef{*LocalId::parse("1"), "INBOX", std::nullopt},
                              .name = "Inbox",
                              .full_path = "INBOX",
                              .role = FolderRole::Inbox,
                              .counts = {3, 1},
                              .is_subscribed = true};
    std::string out = "\n// Values as the back end writes them.\n";
    out += "export const account: Account = " + json::to_text(account) + ";\n";
    out += "export const settings: AccountSettings = " + json::to_text(settings) + ";\n";
    out += "export const folder: RemoteFolder = " + json::to_text(folder) + ";\n";
    out += "export const statuses: Array<AccountStatus> = " +
           json::to_text(std::vector<AccountStatus>{AccountStatus::Connected{}, AccountStatus::Error{""}}) +
           ";\n";
    // Credentials have no writer; these are what the front end sends.
    out +=
        R"(export const credentials: Array<Credentials> = ["None", { Password: { username: "u", password: "p" } }, { Bearer: { access_token: "t" } }];
// @ts-expect-error an identifier is never a number
export const numeric_id: LocalId = 5;
// @ts-expect-error roles are lower case
export const capitalised_role: FolderRole = "Inbox";
// @ts-expect-error kinds keep their capitals
export const store_kind: AccountKind = "ews";
// @ts-expect-error a Days window carries its count
export const bare_days: SyncWindow = "Days";
// @ts-expect-error absent values are null, never left out
export const no_rev: RemoteRef = { account_id: "1", remote_id: "x" };
// @ts-expect-error a password needs both texts
export const half_password: Credentials = { Password: { username: "u" } };
)";
    return out;
}

TEST(TypeScript, CompilerAcceptsTheDefinitions) {
    const auto tsc = tsc_path();
    if (!std::filesystem::exists(tsc)) {
        GTEST_SKIP() << "TypeScript compiler not installed at " << tsc
                     << " (scripts/install-deps installs it)";
    }
    const auto roots = contract_roots();
    const auto definitions = typescript_definitions(roots);
    ASSERT_TRUE(definitions) << definitions.error().message;

    // A folder of its own: the dev and asan runs may check at the same time.
    const quorvane::testing::TempDir dir{"quorvane-ts"};
    const auto source = dir.path() / "bindings.ts";
    const auto log = dir.path() / "tsc.log";
    {
        std::ofstream out(source);
        out << *definitions << checks_of_written_values();
    }
    // --skipLibCheck: the compiler's own library declarations are not ours to check and would take
    // most of its time; the definitions and the checks are in a .ts file, checked in full.
    const std::string command = "'" + tsc.string() + "' --noEmit --strict --skipLibCheck --target es2020 '" +
                                source.string() + "' > '" + log.string() + "' 2>&1";
    const int status = std::system(command.c_str());
    EXPECT_EQ(status, 0) << read_file(log) << "\n--- " << source << "\n" << read_file(source);
}

}  // namespace
}  // namespace quorvane::contracts
