#include "schema_scripts.hpp"

namespace quorvane::store::detail {

// The two PRAGMAs at the top have no effect inside the script's transaction (configure has set both
// already); they keep the script usable on its own in the sqlite3 shell.
const std::string_view version_1_script = R"sql(
PRAGMA journal_mode = WAL;
PRAGMA foreign_keys = ON;

CREATE TABLE schema_version (
    version INTEGER NOT NULL
);

CREATE TABLE accounts (
    id INTEGER PRIMARY KEY,
    kind TEXT NOT NULL CHECK (kind IN ('vantrel','ews','imap','pop3','gmail','local')),
    display_name TEXT NOT NULL,
    email TEXT NOT NULL,
    colour TEXT NOT NULL,
    sort_order INTEGER NOT NULL DEFAULT 0,
    sync_window_days INTEGER,
    settings_json TEXT NOT NULL,
    credential_ref TEXT,
    capabilities_json TEXT,
    status TEXT NOT NULL DEFAULT 'offline',
    status_detail TEXT,
    created_at INTEGER NOT NULL
);

CREATE TABLE identities (
    id INTEGER PRIMARY KEY,
    account_id INTEGER NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
    name TEXT,
    email TEXT NOT NULL,
    reply_to TEXT,
    signature_html TEXT,
    signature_text TEXT,
    is_default INTEGER NOT NULL DEFAULT 0,
    remote_id TEXT
);

CREATE TABLE folders (
    id INTEGER PRIMARY KEY,
    account_id INTEGER NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
    parent_id INTEGER REFERENCES folders(id) ON DELETE CASCADE,
    name TEXT NOT NULL,
    full_path TEXT NOT NULL,
    role TEXT CHECK (role IN ('inbox','drafts','sent','trash','junk','archive','outbox','all','flagged','important')),
    remote_id TEXT,
    remote_rev TEXT,
    sync_token TEXT,
    uidvalidity INTEGER,
    total_count INTEGER NOT NULL DEFAULT 0,
    unread_count INTEGER NOT NULL DEFAULT 0,
    is_subscribed INTEGER NOT NULL DEFAULT 1,
    is_virtual INTEGER NOT NULL DEFAULT 0,
    sort_order INTEGER NOT NULL DEFAULT 0,
    last_sync_at INTEGER,
    UNIQUE (account_id, remote_id)
);
CREATE INDEX folders_account ON folders(account_id, parent_id);

CREATE TABLE blobs (
    hash BLOB PRIMARY KEY,
    size INTEGER NOT NULL,
    stored_size INTEGER NOT NULL,
    compressed INTEGER NOT NULL DEFAULT 0,
    refcount INTEGER NOT NULL DEFAULT 0,
    created_at INTEGER NOT NULL
);

CREATE TABLE threads (
    id INTEGER PRIMARY KEY,
    account_id INTEGER NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
    remote_thread_id TEXT,
    subject_norm TEXT,
    newest_at INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX threads_remote ON threads(account_id, remote_thread_id);

CREATE TABLE messages (
    id INTEGER PRIMARY KEY,
    account_id INTEGER NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
    folder_id INTEGER NOT NULL REFERENCES folders(id) ON DELETE CASCADE,
    remote_id TEXT,
    remote_rev TEXT,
    fingerprint BLOB,
    message_id TEXT,
    thread_id INTEGER REFERENCES threads(id),
    blob_hash BLOB REFERENCES blobs(hash),
    size INTEGER,
    received_at INTEGER NOT NULL,
    sent_at INTEGER,
    from_json TEXT NOT NULL,
    to_json TEXT,
    cc_json TEXT,
    bcc_json TEXT,
    reply_to_json TEXT,
    subject TEXT,
    snippet TEXT,
    seen INTEGER NOT NULL DEFAULT 0,
    flagged INTEGER NOT NULL DEFAULT 0,
    answered INTEGER NOT NULL DEFAULT 0,
    forwarded INTEGER NOT NULL DEFAULT 0,
    draft INTEGER NOT NULL DEFAULT 0,
    deleted INTEGER NOT NULL DEFAULT 0,
    junk INTEGER NOT NULL DEFAULT 0,
    importance INTEGER NOT NULL DEFAULT 0,
    keywords_json TEXT NOT NULL DEFAULT '[]',
    sidecar_json TEXT,
    followup_due INTEGER,
    followup_done INTEGER,
    has_attachments INTEGER NOT NULL DEFAULT 0,
    attachments_json TEXT,
    body_cached INTEGER NOT NULL DEFAULT 0,
    in_flight_job_id INTEGER,
    UNIQUE (account_id, folder_id, remote_id)
);
CREATE INDEX messages_folder_date ON messages(folder_id, received_at DESC);
CREATE INDEX messages_fingerprint ON messages(fingerprint);
CREATE INDEX messages_message_id ON messages(account_id, message_id);
CREATE INDEX messages_thread ON messages(thread_id);
CREATE INDEX messages_flagged ON messages(flagged) WHERE flagged = 1;

CREATE TABLE message_folders (
    message_id INTEGER NOT NULL REFERENCES messages(id) ON DELETE CASCADE,
    folder_id INTEGER NOT NULL REFERENCES folders(id) ON DELETE CASCADE,
    PRIMARY KEY (message_id, folder_id)
);

CREATE TABLE categories (
    id INTEGER PRIMARY KEY,
    name TEXT NOT NULL UNIQUE,
    colour TEXT NOT NULL,
    shortcut TEXT,
    keyword_mappings_json TEXT NOT NULL DEFAULT '{}'
);

CREATE TABLE message_categories (
    message_id INTEGER NOT NULL REFERENCES messages(id) ON DELETE CASCADE,
    category_id INTEGER NOT NULL REFERENCES categories(id) ON DELETE CASCADE,
    PRIMARY KEY (message_id, category_id)
);

CREATE VIRTUAL TABLE messages_fts USING fts5( subject, from_text, to_text, body, attachment_names, content='', tokenize='unicode61 remove_diacritics 2' );

CREATE TABLE messages_fts_map (
    message_id INTEGER PRIMARY KEY REFERENCES messages(id) ON DELETE CASCADE,
    fts_rowid INTEGER NOT NULL
);

CREATE TABLE calendars (
    id INTEGER PRIMARY KEY,
    account_id INTEGER NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
    name TEXT NOT NULL,
    colour TEXT NOT NULL,
    remote_id TEXT,
    remote_rev TEXT,
    sync_token TEXT,
    is_default INTEGER NOT NULL DEFAULT 0,
    can_write INTEGER NOT NULL DEFAULT 1,
    is_shared INTEGER NOT NULL DEFAULT 0,
    owner TEXT,
    is_visible INTEGER NOT NULL DEFAULT 1,
    UNIQUE (account_id, remote_id)
);

CREATE TABLE events (
    id INTEGER PRIMARY KEY,
    calendar_id INTEGER NOT NULL REFERENCES calendars(id) ON DELETE CASCADE,
    remote_id TEXT,
    remote_rev TEXT,
    uid TEXT NOT NULL,
    recurrence_id TEXT,
    master_id INTEGER REFERENCES events(id),
    ical_blob_hash BLOB REFERENCES blobs(hash),
    title TEXT,
    description TEXT,
    location TEXT,
    start_utc INTEGER NOT NULL,
    end_utc INTEGER NOT NULL,
    all_day INTEGER NOT NULL DEFAULT 0,
    tz TEXT,
    rrule TEXT,
    rdates_json TEXT,
    exdates_json TEXT,
    organizer_json TEXT,
    attendees_json TEXT,
    my_partstat TEXT,
    status TEXT,
    transparency TEXT,
    reminders_json TEXT,
    meet_json TEXT,
    attachments_json TEXT,
    UNIQUE (calendar_id, uid, recurrence_id)
);
CREATE INDEX events_range ON events(calendar_id, start_utc, end_utc);

CREATE TABLE addressbooks (
    id INTEGER PRIMARY KEY,
    account_id INTEGER NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
    name TEXT NOT NULL,
    remote_id TEXT,
    remote_rev TEXT,
    sync_token TEXT,
    is_default INTEGER NOT NULL DEFAULT 0,
    can_write INTEGER NOT NULL DEFAULT 1,
    kind TEXT NOT NULL DEFAULT 'personal' CHECK (kind IN ('personal','directory')),
    UNIQUE (account_id, remote_id)
);

CREATE TABLE contacts (
    id INTEGER PRIMARY KEY,
    addressbook_id INTEGER NOT NULL REFERENCES addressbooks(id) ON DELETE CASCADE,
    remote_id TEXT,
    remote_rev TEXT,
    uid TEXT NOT NULL,
    vcard_blob_hash BLOB REFERENCES blobs(hash),
    display_name TEXT,
    given TEXT,
    family TEXT,
    org TEXT,
    title TEXT,
    emails_json TEXT,
    phones_json TEXT,
    addresses_json TEXT,
    photo_blob_hash BLOB,
    notes TEXT,
    UNIQUE (addressbook_id, uid)
);
CREATE INDEX contacts_name ON contacts(display_name);

CREATE TABLE recent_recipients (
    email TEXT PRIMARY KEY,
    name TEXT,
    last_used INTEGER NOT NULL,
    uses INTEGER NOT NULL DEFAULT 1
);

CREATE TABLE local_ops (
    id INTEGER PRIMARY KEY,
    account_id INTEGER NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
    kind TEXT NOT NULL,
    payload_json TEXT NOT NULL,
    state TEXT NOT NULL DEFAULT 'pending' CHECK (state IN ('pending','inflight','done','failed')),
    attempts INTEGER NOT NULL DEFAULT 0,
    last_error TEXT,
    created_at INTEGER NOT NULL
);
CREATE INDEX local_ops_pending ON local_ops(account_id, state, id);

CREATE TABLE jobs (
    id INTEGER PRIMARY KEY,
    kind TEXT NOT NULL,
    source_json TEXT NOT NULL,
    target_json TEXT NOT NULL,
    options_json TEXT NOT NULL DEFAULT '{}',
    state TEXT NOT NULL DEFAULT 'queued' CHECK (state IN ('queued','running','paused','failed','done','cancelled')),
    total INTEGER NOT NULL DEFAULT 0,
    done INTEGER NOT NULL DEFAULT 0,
    failed INTEGER NOT NULL DEFAULT 0,
    skipped INTEGER NOT NULL DEFAULT 0,
    error TEXT,
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL
);

CREATE TABLE job_items (
    job_id INTEGER NOT NULL REFERENCES jobs(id) ON DELETE CASCADE,
    seq INTEGER NOT NULL,
    kind TEXT NOT NULL,
    local_id INTEGER NOT NULL,
    fingerprint BLOB,
    source_folder_id INTEGER,
    target_folder_id INTEGER,
    state TEXT NOT NULL DEFAULT 'pending' CHECK (state IN ('pending','staged','imported','verified','source_deleted','done','failed','skipped')),
    target_remote_id TEXT,
    attempts INTEGER NOT NULL DEFAULT 0,
    last_error TEXT,
    reason TEXT,
    PRIMARY KEY (job_id, seq)
);
CREATE INDEX job_items_state ON job_items(job_id, state);

CREATE TABLE rules (
    id INTEGER PRIMARY KEY,
    account_id INTEGER REFERENCES accounts(id) ON DELETE CASCADE,
    name TEXT NOT NULL,
    enabled INTEGER NOT NULL DEFAULT 1,
    sort_order INTEGER NOT NULL DEFAULT 0,
    conditions_json TEXT NOT NULL,
    actions_json TEXT NOT NULL,
    stop_processing INTEGER NOT NULL DEFAULT 0,
    server_side INTEGER NOT NULL DEFAULT 0
);

CREATE TABLE quick_steps (
    id INTEGER PRIMARY KEY,
    name TEXT NOT NULL,
    icon TEXT,
    shortcut TEXT,
    actions_json TEXT NOT NULL,
    sort_order INTEGER NOT NULL DEFAULT 0
);

CREATE TABLE trusted_certs (
    host TEXT NOT NULL,
    port INTEGER NOT NULL,
    fingerprint_sha256 TEXT NOT NULL,
    added_at INTEGER NOT NULL,
    PRIMARY KEY (host, port)
);

CREATE TABLE remote_content_allow (
    sender_email TEXT PRIMARY KEY,
    added_at INTEGER NOT NULL
);

CREATE TABLE settings (
    key TEXT PRIMARY KEY,
    value_json TEXT NOT NULL
);
)sql";

namespace {

constexpr std::string_view step_2 = R"sql(
ALTER TABLE messages ADD COLUMN os_index_state TEXT DEFAULT NULL CHECK (os_index_state IN ('none','indexed','stale'));
ALTER TABLE messages ADD COLUMN os_index_at INTEGER DEFAULT NULL;
CREATE INDEX messages_os_pending ON messages(os_index_state) WHERE os_index_state IS NOT 'indexed';
ALTER TABLE events ADD COLUMN os_index_state TEXT DEFAULT NULL CHECK (os_index_state IN ('none','indexed','stale'));
ALTER TABLE events ADD COLUMN os_index_at INTEGER DEFAULT NULL;
CREATE INDEX events_os_pending ON events(os_index_state) WHERE os_index_state IS NOT 'indexed';
)sql";

// Messages with a frozen submission go into a virtual local Outbox of their (non-local) account.
constexpr std::string_view step_3 = R"sql(
INSERT INTO folders(account_id,name,full_path,role,is_virtual) SELECT DISTINCT m.account_id,'Outbox','Outbox','outbox',1 FROM messages m JOIN accounts a ON a.id=m.account_id WHERE a.kind<>'local' AND json_extract(m.sidecar_json,'$.submission') IS NOT NULL AND NOT EXISTS(SELECT 1 FROM folders f WHERE f.account_id=m.account_id AND f.role='outbox' AND f.is_virtual=1);
INSERT OR IGNORE INTO message_folders(message_id,folder_id) SELECT m.id,f.id FROM messages m JOIN folders f ON f.account_id=m.account_id WHERE f.role='outbox' AND f.is_virtual=1 AND json_extract(m.sidecar_json,'$.submission') IS NOT NULL;
)sql";

constexpr std::string_view step_4 = R"sql(
CREATE TABLE message_images (
    message_id INTEGER NOT NULL REFERENCES messages(id) ON DELETE CASCADE,
    source_hash BLOB NOT NULL CHECK(length(source_hash)=32),
    message_blob_hash BLOB NOT NULL REFERENCES blobs(hash),
    image_blob_hash BLOB NOT NULL REFERENCES blobs(hash),
    media_type TEXT NOT NULL CHECK(media_type IN ('image/png','image/jpeg','image/gif','image/webp')),
    created_at INTEGER NOT NULL,
    PRIMARY KEY(message_id, source_hash)
);
CREATE INDEX message_images_blob ON message_images(image_blob_hash);
CREATE INDEX message_images_canonical_blob ON message_images(message_blob_hash);
CREATE TRIGGER message_images_release AFTER DELETE ON message_images BEGIN UPDATE blobs SET refcount=refcount-1 WHERE hash=OLD.image_blob_hash AND refcount>0; END;
CREATE TRIGGER message_images_replace AFTER UPDATE OF image_blob_hash ON message_images WHEN OLD.image_blob_hash IS NOT NEW.image_blob_hash BEGIN UPDATE blobs SET refcount=refcount-1 WHERE hash=OLD.image_blob_hash AND refcount>0; END;
CREATE TRIGGER message_images_invalidate BEFORE UPDATE OF blob_hash,body_cached ON messages WHEN OLD.blob_hash IS NOT NEW.blob_hash OR NEW.body_cached=0 BEGIN DELETE FROM message_images WHERE message_id=OLD.id; END;
)sql";

constexpr std::string_view step_5 = R"sql(
CREATE TABLE task_lists (
    id INTEGER PRIMARY KEY,
    account_id INTEGER NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
    remote_id TEXT NOT NULL,
    remote_rev TEXT,
    name TEXT NOT NULL,
    colour TEXT NOT NULL DEFAULT '#367ac4',
    can_write INTEGER NOT NULL DEFAULT 0,
    sync_token TEXT,
    UNIQUE(account_id,remote_id)
);
CREATE TABLE tasks (
    id INTEGER PRIMARY KEY,
    list_id INTEGER NOT NULL REFERENCES task_lists(id) ON DELETE CASCADE,
    uid TEXT NOT NULL,
    remote_id TEXT,
    remote_rev TEXT,
    vtodo_blob_hash BLOB NOT NULL REFERENCES blobs(hash),
    title TEXT NOT NULL,
    status TEXT NOT NULL,
    due_sort TEXT,
    data_json TEXT NOT NULL,
    UNIQUE(list_id,uid)
);
CREATE INDEX tasks_view ON tasks(list_id,status,due_sort,id);
CREATE TRIGGER tasks_release_blob AFTER DELETE ON tasks BEGIN UPDATE blobs SET refcount=refcount-1 WHERE hash=OLD.vtodo_blob_hash AND refcount>0; END;
)sql";

constexpr std::string_view step_6 = R"sql(
CREATE TABLE IF NOT EXISTS reminder_states (
    key TEXT PRIMARY KEY,
    snoozed_until TEXT,
    dismissed INTEGER NOT NULL DEFAULT 0 CHECK (dismissed IN (0,1)),
    updated_at TEXT NOT NULL
);
)sql";

constexpr std::string_view step_7 = R"sql(
CREATE TABLE notes (
    id TEXT PRIMARY KEY,
    creation_token TEXT UNIQUE,
    account_id INTEGER NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
    title TEXT NOT NULL,
    body TEXT NOT NULL,
    labels_json TEXT NOT NULL DEFAULT '[]' CHECK(json_valid(labels_json)),
    source_message_id INTEGER REFERENCES messages(id) ON DELETE SET NULL,
    revision INTEGER NOT NULL CHECK(revision >= 1),
    remote_id TEXT,
    remote_rev TEXT,
    sync_state TEXT NOT NULL DEFAULT 'local' CHECK(sync_state IN ('local','pending','synced','conflict')),
    deleted_at TEXT,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);
CREATE INDEX notes_view ON notes(account_id,deleted_at,updated_at DESC);
CREATE TABLE note_versions (
    note_id TEXT NOT NULL REFERENCES notes(id) ON DELETE CASCADE,
    revision INTEGER NOT NULL,
    title TEXT NOT NULL,
    body TEXT NOT NULL,
    labels_json TEXT NOT NULL CHECK(json_valid(labels_json)),
    changed_at TEXT NOT NULL,
    PRIMARY KEY(note_id,revision)
);
)sql";

constexpr std::string_view step_8 = R"sql(
ALTER TABLE calendars ADD COLUMN colour_override TEXT DEFAULT NULL;
)sql";

// Rebuilds of `accounts`: SQLite cannot change a CHECK constraint in place. Same columns, same order,
// same ids; the runner switches foreign keys off around them so the referring rows stay untouched.
constexpr std::string_view step_9 = R"sql(
CREATE TABLE accounts_next (
    id INTEGER PRIMARY KEY,
    kind TEXT NOT NULL CHECK (kind IN ('vantrel','ews','imap','caldav','pop3','gmail','local')),
    display_name TEXT NOT NULL,
    email TEXT NOT NULL,
    colour TEXT NOT NULL,
    sort_order INTEGER NOT NULL DEFAULT 0,
    sync_window_days INTEGER,
    settings_json TEXT NOT NULL,
    credential_ref TEXT,
    capabilities_json TEXT,
    status TEXT NOT NULL DEFAULT 'offline',
    status_detail TEXT,
    created_at INTEGER NOT NULL
);
INSERT INTO accounts_next SELECT id,kind,display_name,email,colour,sort_order, sync_window_days,settings_json,credential_ref,capabilities_json,status, status_detail,created_at FROM accounts;
DROP TABLE accounts;
ALTER TABLE accounts_next RENAME TO accounts;
)sql";

constexpr std::string_view step_10 = R"sql(
CREATE INDEX IF NOT EXISTS messages_account_remote ON messages(account_id, remote_id);
CREATE INDEX IF NOT EXISTS messages_uncached_date ON messages(account_id, received_at DESC, id DESC) WHERE body_cached=0;
)sql";

constexpr std::string_view step_11 = R"sql(
ALTER TABLE folders ADD COLUMN pending_purge INTEGER REFERENCES local_ops(id);
ALTER TABLE messages ADD COLUMN pending_purge INTEGER REFERENCES local_ops(id);
CREATE INDEX messages_pending_purge ON messages(pending_purge) WHERE pending_purge IS NOT NULL;
)sql";

constexpr std::string_view step_12 = R"sql(
CREATE INDEX IF NOT EXISTS messages_visible_folder_date ON messages(folder_id, received_at DESC, id DESC) WHERE pending_purge IS NULL AND COALESCE(json_extract(sidecar_json,'$.discarded'),0)=0;
CREATE INDEX IF NOT EXISTS message_folders_folder ON message_folders(folder_id, message_id);
)sql";

constexpr std::string_view step_13 = R"sql(
CREATE INDEX idx_account_message_statistics ON messages(account_id, body_cached, size, seen) WHERE pending_purge IS NULL AND COALESCE(json_extract(sidecar_json,'$.discarded'),0)=0;
)sql";

constexpr std::string_view step_14 = R"sql(
CREATE TABLE configuration_accounts (
    uuid TEXT PRIMARY KEY,
    account_id INTEGER UNIQUE REFERENCES accounts(id) ON DELETE SET NULL
);
CREATE TABLE configuration_records (
    key TEXT PRIMARY KEY,
    counter INTEGER NOT NULL,
    device TEXT NOT NULL,
    value_json TEXT NOT NULL
);
CREATE TABLE configuration_meta (
    id INTEGER PRIMARY KEY CHECK(id=1),
    device TEXT NOT NULL,
    counter INTEGER NOT NULL DEFAULT 0,
    enabled INTEGER NOT NULL DEFAULT 0,
    directory TEXT,
    generation INTEGER NOT NULL DEFAULT 0,
    state TEXT NOT NULL DEFAULT 'off',
    last_exchange_at INTEGER,
    detail TEXT
);
)sql";

constexpr std::string_view step_15 = R"sql(
UPDATE configuration_meta SET enabled=1,state='waiting',detail=NULL WHERE generation=0;
ALTER TABLE configuration_accounts ADD COLUMN credential_sync_pending INTEGER NOT NULL DEFAULT -1;
)sql";

constexpr std::string_view step_16 = R"sql(
CREATE TABLE google_accounts (
    account_id INTEGER PRIMARY KEY,
    subject TEXT NOT NULL,
    email TEXT NOT NULL,
    client_id TEXT NOT NULL
);
CREATE TABLE google_provider_state (
    account_id INTEGER NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
    key TEXT NOT NULL,
    value_json TEXT NOT NULL,
    PRIMARY KEY(account_id, key)
);
)sql";

constexpr std::string_view step_17 = R"sql(
CREATE TABLE mobile_device_policy (
    id INTEGER PRIMARY KEY CHECK (id=1),
    mail_cache_bytes INTEGER NOT NULL CHECK (mail_cache_bytes>0)
);
CREATE TABLE mobile_account_policy (
    account_id INTEGER PRIMARY KEY REFERENCES accounts(id) ON DELETE CASCADE,
    mail_days INTEGER NOT NULL DEFAULT 30 CHECK (mail_days IN (7,30,90,180)),
    generation INTEGER NOT NULL DEFAULT 1 CHECK (generation>0),
    anchor_at INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE mobile_cache_blobs (
    hash BLOB PRIMARY KEY REFERENCES blobs(hash) ON DELETE CASCADE
);
CREATE TABLE mobile_deferred_bodies (
    message_id INTEGER PRIMARY KEY REFERENCES messages(id) ON DELETE CASCADE,
    required_bytes INTEGER NOT NULL CHECK(required_bytes>0)
);
)sql";

// Partial indexes that let clean-up find the rows naming a blob without scanning.
constexpr std::string_view step_18 = R"sql(
CREATE INDEX IF NOT EXISTS blobs_unreferenced ON blobs(hash) WHERE refcount=0;
CREATE INDEX IF NOT EXISTS messages_blob_reference ON messages(blob_hash) WHERE blob_hash IS NOT NULL;
CREATE INDEX IF NOT EXISTS events_blob_reference ON events(ical_blob_hash) WHERE ical_blob_hash IS NOT NULL;
CREATE INDEX IF NOT EXISTS contacts_card_reference ON contacts(vcard_blob_hash) WHERE vcard_blob_hash IS NOT NULL;
CREATE INDEX IF NOT EXISTS contacts_photo_reference ON contacts(photo_blob_hash) WHERE photo_blob_hash IS NOT NULL;
CREATE INDEX IF NOT EXISTS tasks_blob_reference ON tasks(vtodo_blob_hash) WHERE vtodo_blob_hash IS NOT NULL;
CREATE INDEX IF NOT EXISTS job_items_blob_reference ON job_items(fingerprint) WHERE fingerprint IS NOT NULL;
)sql";

constexpr std::string_view step_19 = R"sql(
CREATE TABLE account_profiles (
    id INTEGER PRIMARY KEY,
    name TEXT NOT NULL,
    icon TEXT NOT NULL,
    colour TEXT NOT NULL
);
CREATE TABLE account_profile_members (
    profile_id INTEGER NOT NULL REFERENCES account_profiles(id) ON DELETE CASCADE,
    account_id INTEGER NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
    PRIMARY KEY(profile_id, account_id)
);
CREATE INDEX account_profile_members_account ON account_profile_members(account_id);
CREATE TABLE mail_notification_floors (
    folder_id INTEGER PRIMARY KEY REFERENCES folders(id) ON DELETE CASCADE,
    started_at INTEGER NOT NULL
);
INSERT INTO mail_notification_floors(folder_id,started_at) SELECT id,0 FROM folders WHERE sync_token IS NOT NULL AND is_virtual=0;
CREATE TABLE mail_notifications (
    id INTEGER PRIMARY KEY,
    message_id INTEGER NOT NULL UNIQUE REFERENCES messages(id) ON DELETE CASCADE,
    created_at INTEGER NOT NULL,
    claimed INTEGER NOT NULL DEFAULT 0 CHECK(claimed IN (0,1))
);
CREATE INDEX mail_notifications_pending ON mail_notifications(created_at,message_id) WHERE claimed=0;
)sql";

constexpr std::string_view step_20 = R"sql(
CREATE TABLE configuration_profiles (
    uuid TEXT PRIMARY KEY,
    profile_id INTEGER UNIQUE REFERENCES account_profiles(id) ON DELETE SET NULL
);
)sql";

constexpr std::string_view step_21 = R"sql(
CREATE INDEX IF NOT EXISTS messages_visible_date ON messages(received_at DESC,id DESC) WHERE pending_purge IS NULL AND COALESCE(json_extract(sidecar_json,'$.discarded'),0)=0;
)sql";

// The triggers keep content_usage exact without scanning: every admission, release, collection and
// size change of a counted blob adjusts it in the same statement.
constexpr std::string_view step_22 = R"sql(
CREATE TABLE IF NOT EXISTS desktop_content_policy (
    id INTEGER PRIMARY KEY CHECK(id=1),
    mail_cache_bytes INTEGER NOT NULL CHECK(mail_cache_bytes>0)
);
CREATE TABLE IF NOT EXISTS content_access (
    message_id INTEGER PRIMARY KEY REFERENCES messages(id) ON DELETE CASCADE,
    used_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS content_access_lru ON content_access(used_at,message_id);
CREATE TABLE IF NOT EXISTS cache_staging (
    id TEXT PRIMARY KEY,
    hash BLOB NOT NULL REFERENCES blobs(hash),
    created_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS content_usage (
    id INTEGER PRIMARY KEY CHECK(id=1),
    bytes INTEGER NOT NULL CHECK(bytes>=0)
);
INSERT OR IGNORE INTO content_usage SELECT 1,coalesce(sum(b.stored_size),0) FROM mobile_cache_blobs c JOIN blobs b ON b.hash=c.hash;
CREATE TRIGGER IF NOT EXISTS content_usage_admit AFTER INSERT ON mobile_cache_blobs BEGIN UPDATE content_usage SET bytes=bytes+(SELECT stored_size FROM blobs WHERE hash=NEW.hash) WHERE id=1; END;
CREATE TRIGGER IF NOT EXISTS content_usage_release AFTER DELETE ON mobile_cache_blobs BEGIN UPDATE content_usage SET bytes=bytes-coalesce((SELECT stored_size FROM blobs WHERE hash=OLD.hash),0) WHERE id=1; END;
CREATE TRIGGER IF NOT EXISTS content_usage_collect BEFORE DELETE ON blobs BEGIN DELETE FROM mobile_cache_blobs WHERE hash=OLD.hash; END;
CREATE TRIGGER IF NOT EXISTS content_usage_size AFTER UPDATE OF stored_size ON blobs WHEN EXISTS(SELECT 1 FROM mobile_cache_blobs WHERE hash=NEW.hash) BEGIN UPDATE content_usage SET bytes=bytes+NEW.stored_size-OLD.stored_size WHERE id=1; END;
)sql";

constexpr std::string_view step_23 = R"sql(
CREATE TABLE IF NOT EXISTS reminder_notification_receipts (
    key TEXT PRIMARY KEY,
    account_id INTEGER NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
    generation TEXT NOT NULL,
    action_key TEXT NOT NULL,
    claimed_at TEXT NOT NULL
);
)sql";

constexpr std::string_view step_24 = R"sql(
CREATE TABLE accounts_next (
    id INTEGER PRIMARY KEY,
    kind TEXT NOT NULL CHECK (kind IN ('vantrel','ews','imap','caldav','pop3','gmail','graph','local')),
    display_name TEXT NOT NULL,
    email TEXT NOT NULL,
    colour TEXT NOT NULL,
    sort_order INTEGER NOT NULL DEFAULT 0,
    sync_window_days INTEGER,
    settings_json TEXT NOT NULL,
    credential_ref TEXT,
    capabilities_json TEXT,
    status TEXT NOT NULL DEFAULT 'offline',
    status_detail TEXT,
    created_at INTEGER NOT NULL
);
INSERT INTO accounts_next SELECT id,kind,display_name,email,colour,sort_order, sync_window_days,settings_json,credential_ref,capabilities_json,status, status_detail,created_at FROM accounts;
DROP TABLE accounts;
ALTER TABLE accounts_next RENAME TO accounts;
CREATE TABLE microsoft_accounts (account_id INTEGER PRIMARY KEY REFERENCES accounts(id) ON DELETE CASCADE, user_id TEXT NOT NULL, client_id TEXT NOT NULL);
)sql";

// A folder's listing walks this index newest first and stops at the page; the count reads it alone.
// It holds what the listing filters on, so neither touches the rows of messages it skips, and it makes
// the older two-column index on the same leading columns redundant.
constexpr std::string_view step_25 = R"sql(
CREATE INDEX messages_folder_listing ON messages(folder_id, received_at DESC, id DESC, pending_purge, in_flight_job_id);
DROP INDEX messages_folder_date;
)sql";

}  // namespace

const std::array<std::string_view, schema::latest_version + 1> step_scripts = {
    "",      "",      step_2,  step_3,  step_4,  step_5,  step_6,  step_7,  step_8,
    step_9,  step_10, step_11, step_12, step_13, step_14, step_15, step_16, step_17,
    step_18, step_19, step_20, step_21, step_22, step_23, step_24, step_25,
};

// A message counts in its own folder unless it also sits in the account's virtual Outbox, and in
// every folder that lists it in message_folders.
const std::string_view outbox_recount =
    "UPDATE folders SET total_count=(SELECT count(*) FROM messages WHERE "
    "((messages.folder_id=folders.id AND NOT EXISTS (SELECT 1 FROM message_folders mf JOIN folders f ON "
    "f.id=mf.folder_id WHERE mf.message_id=messages.id AND f.account_id=messages.account_id AND "
    "f.role='outbox' AND f.is_virtual=1)) OR messages.id IN (SELECT message_id FROM message_folders WHERE "
    "folder_id=folders.id))),unread_count=(SELECT count(*) FROM messages WHERE seen=0 AND "
    "((messages.folder_id=folders.id AND NOT EXISTS (SELECT 1 FROM message_folders mf JOIN folders f ON "
    "f.id=mf.folder_id WHERE mf.message_id=messages.id AND f.account_id=messages.account_id AND "
    "f.role='outbox' AND f.is_virtual=1)) OR messages.id IN (SELECT message_id FROM message_folders WHERE "
    "folder_id=folders.id))) WHERE account_id=?1";

}  // namespace quorvane::store::detail
