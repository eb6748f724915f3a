#include <quorvane/store/outbound_lease.hpp>

#include <quorvane/store/blob.hpp>
#include <quorvane/store/message_rows.hpp>
#include <quorvane/store/records/conventions.hpp>
#include <quorvane/store/row_readers.hpp>
#include <quorvane/store/statements.hpp>

#include <fmt/format.h>

#include <cerrno>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace quorvane::store::outbound {

OutboundLease::OutboundLease(OutboundLease&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      store_(other.store_),
      account_(other.account_),
      active_(std::exchange(other.active_, std::nullopt)) {}

OutboundLease& OutboundLease::operator=(OutboundLease&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
        store_ = other.store_;
        account_ = other.account_;
        active_ = std::exchange(other.active_, std::nullopt);
    }
    return *this;
}

OutboundLease::~OutboundLease() {
    // Closing the only descriptor of the open file releases the flock.
    if (fd_ >= 0) ::close(fd_);
}

std::filesystem::path lease_path(const std::filesystem::path& profile_dir, contracts::LocalId account) {
    return profile_dir / fmt::format("outbound-{}.lock", account.value());
}

std::expected<OutboundLease, StoreError> try_outbound_lease(const Store& store, contracts::LocalId account) {
    const auto path = lease_path(store.profile_dir(), account);
    // Never truncated or removed: another holder may have it locked right now.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(StoreError::last_os_error(path.string()));
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        const bool held = errno == EWOULDBLOCK;
        auto error = held ? StoreError(StoreError::Busy{}) : StoreError::last_os_error(path.string());
        ::close(fd);
        return std::unexpected(std::move(error));
    }
    return OutboundLease(fd, store, account);
}

}  // namespace quorvane::store::outbound

namespace quorvane::store::outbound {

namespace detail {

std::expected<std::int64_t, StoreError> settle_row(sqlite::Connection& connection,
                                                   contracts::LocalId operation, contracts::LocalId account,
                                                   std::uint32_t attempts, std::string_view state,
                                                   std::optional<std::string_view> last_error) {
    auto changed =
        statements::execute(connection,
                            "UPDATE local_ops SET state=?4,last_error=?5 WHERE id=?1 AND account_id=?2 "
                            "AND state='inflight' AND attempts=?3",
                            operation, account, static_cast<std::int64_t>(attempts), state, last_error);
    if (!changed) return std::unexpected(StoreError(std::move(changed.error())));
    return *changed;
}

std::expected<void, StoreError> clear_sync_tokens_unless_ews(sqlite::Connection& connection,
                                                             contracts::LocalId account) {
    auto cleared =
        statements::execute(connection,
                            "UPDATE folders SET sync_token=NULL WHERE account_id=?1 AND EXISTS(SELECT 1 "
                            "FROM accounts WHERE id=?1 AND kind<>'ews')",
                            account);
    if (!cleared) return std::unexpected(StoreError(std::move(cleared.error())));
    return {};
}

std::expected<void, StoreError> release_exactly_one(sqlite::Connection& connection,
                                                    const contracts::Fingerprint& hash,
                                                    std::string_view text) {
    auto released = blobs::release_blob_ref(connection, hash.bytes);
    if (!released) return std::unexpected(std::move(released.error()));
    if (*released != 1) return std::unexpected(StoreError::conflict(text));
    return {};
}

std::expected<void, StoreError> drop_empty_thread(sqlite::Connection& connection, contracts::LocalId thread) {
    auto dropped = statements::execute(
        connection,
        "DELETE FROM threads WHERE id=?1 AND NOT EXISTS(SELECT 1 FROM messages WHERE thread_id=?1)", thread);
    if (!dropped) return std::unexpected(StoreError(std::move(dropped.error())));
    return {};
}

StoreChange change_of(ChangeArea area, ChangeAction action, contracts::LocalId account,
                      std::optional<contracts::LocalId> folder, std::vector<contracts::LocalId> ids) {
    return StoreChange{
        .folder_id = folder, .ids = std::move(ids), .account_id = account, .action = action, .area = area};
}

bool is_clean_server_text(std::string_view text) {
    if (text.size() > 4096) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte < 32 || byte == 127) return false;
        // U+0080 to U+009F are C2 80 to C2 9F in UTF-8.
        if (byte == 0xC2 && i + 1 < text.size()) {
            const auto next = static_cast<unsigned char>(text[i + 1]);
            if (next >= 0x80 && next <= 0x9F) return false;
        }
    }
    return true;
}

}  // namespace detail

namespace {

bool valid_mapping(const contracts::RemoteRef& target, contracts::LocalId account) {
    if (target.account_id != account) return false;
    if (target.remote_id.empty() || !detail::is_clean_server_text(target.remote_id)) return false;
    return !target.remote_rev || detail::is_clean_server_text(*target.remote_rev);
}

constexpr std::string_view invalid_draft_mapping = "Invalid draft server mapping";

}  // namespace

std::expected<void, StoreError> DraftOperation::validate_target(const contracts::RemoteRef& target) const {
    if (!valid_mapping(target, account)) return std::unexpected(StoreError::invalid(invalid_draft_mapping));
    return {};
}

std::expected<void, StoreError> SendOperation::validate_target(const contracts::RemoteRef& target) const {
    if (!valid_mapping(target, account)) return std::unexpected(StoreError::invalid(invalid_draft_mapping));
    return {};
}

std::string_view flag_change_failure_text(FlagChangeOutcome outcome) {
    switch (outcome) {
        case FlagChangeOutcome::Applied:
            return {};
        case FlagChangeOutcome::ServerConflict:
            return "An older mail change conflicted with the server. Server flags were restored.";
        case FlagChangeOutcome::MessagesMissing:
            return "Some mail changes could not be applied because messages no longer exist on the server.";
        case FlagChangeOutcome::NotPermitted:
            return "The server did not permit a mail change. Server flags were restored.";
        case FlagChangeOutcome::NotSupported:
            return "The server does not support a requested mail change. Server flags were restored.";
    }
    return {};
}

namespace {

constexpr std::string_view managed_draft_sql =
    "SELECT m.*,json_extract(sidecar_json,'$.received_at') AS precise_received_at,\n"
    "        json_extract(sidecar_json,'$.draft.version') AS draft_version,\n"
    "        json_extract(sidecar_json,'$.draft.revision') AS draft_revision\n"
    "        FROM messages m WHERE id=?1";

// A nullable address column; NULL is no addresses.
std::expected<std::vector<contracts::Address>, sqlite::Error> addresses_column(const sqlite::Statement& row,
                                                                               std::string_view name) {
    auto index = row.column_index(name);
    if (!index) return std::unexpected(std::move(index.error()));
    auto text = row.get<std::optional<std::string>>(*index);
    if (!text) return std::unexpected(std::move(text.error()));
    if (!*text) return std::vector<contracts::Address>{};
    auto value = records::from_json<std::vector<contracts::Address>>(**text);
    if (!value) return std::unexpected(sqlite::Statement::conversion_error(*index, value.error().message));
    return std::move(*value);
}

// An optional integer column within [0, max].
std::expected<std::optional<std::int64_t>, sqlite::Error> bounded_column(const sqlite::Statement& row,
                                                                         std::string_view name,
                                                                         std::int64_t max) {
    auto index = row.column_index(name);
    if (!index) return std::unexpected(std::move(index.error()));
    auto value = row.get<std::optional<std::int64_t>>(*index);
    if (!value) return std::unexpected(std::move(value.error()));
    if (*value && (**value < 0 || **value > max))
        return std::unexpected(sqlite::Statement::out_of_range_error(*index, **value));
    return *value;
}

struct DraftRow {
    ManagedDraft draft;
    std::optional<std::int64_t> version;
    std::optional<std::int64_t> revision;
};

std::expected<contracts::LocalId, sqlite::Error> id_named(const sqlite::Statement& row,
                                                          std::string_view name) {
    auto index = row.column_index(name);
    if (!index) return std::unexpected(std::move(index.error()));
    return local_id(row, *index);
}

std::expected<DraftRow, sqlite::Error> draft_from_row(const sqlite::Statement& row) {
    auto id = id_named(row, "id");
    if (!id) return std::unexpected(std::move(id.error()));
    auto account = id_named(row, "account_id");
    if (!account) return std::unexpected(std::move(account.error()));
    auto folder = id_named(row, "folder_id");
    if (!folder) return std::unexpected(std::move(folder.error()));
    auto thread = id_named(row, "thread_id");
    if (!thread) return std::unexpected(std::move(thread.error()));
    auto blob_index = row.column_index("blob_hash");
    if (!blob_index) return std::unexpected(std::move(blob_index.error()));
    auto blob = optional_fingerprint(row, *blob_index);
    if (!blob) return std::unexpected(std::move(blob.error()));
    auto flags = message_rows::flags_from_row(row);
    if (!flags) return std::unexpected(std::move(flags.error()));
    auto to = addresses_column(row, "to_json");
    if (!to) return std::unexpected(std::move(to.error()));
    auto cc = addresses_column(row, "cc_json");
    if (!cc) return std::unexpected(std::move(cc.error()));
    auto bcc = addresses_column(row, "bcc_json");
    if (!bcc) return std::unexpected(std::move(bcc.error()));
    auto version = bounded_column(row, "draft_version", std::numeric_limits<std::uint8_t>::max());
    if (!version) return std::unexpected(std::move(version.error()));
    auto revision = bounded_column(row, "draft_revision", std::numeric_limits<std::uint32_t>::max());
    if (!revision) return std::unexpected(std::move(revision.error()));
    return DraftRow{.draft = ManagedDraft{.id = *id,
                                          .account_id = *account,
                                          .folder_id = *folder,
                                          .thread_id = *thread,
                                          .blob_hash = *blob,
                                          .flags = *flags,
                                          .to = std::move(*to),
                                          .cc = std::move(*cc),
                                          .bcc = std::move(*bcc)},
                    .version = *version,
                    .revision = *revision};
}

}  // namespace

std::expected<ManagedDraft, StoreError> load_managed_draft(sqlite::Connection& connection,
                                                           contracts::LocalId message) {
    auto statement = statements::prepare(connection, managed_draft_sql, message);
    if (!statement) return std::unexpected(StoreError(std::move(statement.error())));
    auto rows = read_rows(*statement, draft_from_row);
    if (!rows) return std::unexpected(StoreError(std::move(rows.error())));
    if (rows->empty()) return std::unexpected(StoreError::not_found());
    auto& row = rows->front();
    if (!row.revision) return std::unexpected(StoreError::conflict("Message is not a managed draft"));
    if (row.version != 1 || *row.revision == 0 || !row.draft.flags.draft || row.draft.flags.deleted)
        return std::unexpected(StoreError::conflict("Draft is not editable"));
    row.draft.revision = static_cast<std::uint32_t>(*row.revision);
    return std::move(row.draft);
}

}  // namespace quorvane::store::outbound
