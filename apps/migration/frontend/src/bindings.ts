// Generated from the back end's type descriptions. Do not edit.

import { invoke as __SHELL_INVOKE } from "./bridge";

/** Commands */
export const commands = {
  accountsList: () => typedError<Array<Account>, CoreError>(__SHELL_INVOKE("accounts_list")),
  accountProbe: (email: string) => typedError<ProbeResult, CoreError>(__SHELL_INVOKE("account_probe", { email })),
  accountProbeSource: (email: string, kind: AccountKind) => typedError<ProbeResult, CoreError>(__SHELL_INVOKE("account_probe_source", { email, kind })),
  accountAdd: (settings: AccountSettings, credentials: Credentials, destination: boolean, attemptId: string | null) => typedError<Account, CoreError>(__SHELL_INVOKE("account_add", { settings, credentials, destination, attemptId })),
  accountCancelSetup: (attemptId: string) => typedError<boolean, CoreError>(__SHELL_INVOKE("account_cancel_setup", { attemptId })),
  accountConnect: (id: LocalId, credentials: Credentials | null, attemptId: string | null) => typedError<Account, CoreError>(__SHELL_INVOKE("account_connect", { id, credentials, attemptId })),
  googleAvailability: () => __SHELL_INVOKE<GoogleAvailability>("google_availability"),
  accountGoogle: (id: LocalId | null, email: string | null) => typedError<Account, CoreError>(__SHELL_INVOKE("account_google", { id, email })),
  microsoftAvailability: () => __SHELL_INVOKE<GoogleAvailability>("microsoft_availability"),
  accountMicrosoft: (id: LocalId | null, email: string | null) => typedError<Account, CoreError>(__SHELL_INVOKE("account_microsoft", { id, email })),
  migrationCatalog: (source: LocalId, target: LocalId) => typedError<Catalog, CoreError>(__SHELL_INVOKE("migration_catalog", { source, target })),
  migrationStart: (source: LocalId, target: LocalId, selections: Array<Selection>) => typedError<RunView, CoreError>(__SHELL_INVOKE("migration_start", { source, target, selections })),
  migrationRuns: () => typedError<Array<RunView>, CoreError>(__SHELL_INVOKE("migration_runs")),
  migrationStatus: (id: string) => typedError<RunView, CoreError>(__SHELL_INVOKE("migration_status", { id })),
  migrationControl: (id: string, action: string) => typedError<RunView, CoreError>(__SHELL_INVOKE("migration_control", { id, action })),
  migrationReport: (id: string) => typedError<Report, CoreError>(__SHELL_INVOKE("migration_report", { id })),
  exportReport: (id: string) => typedError<boolean, CoreError>(__SHELL_INVOKE("export_report", { id })),
};

/* Types */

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

export type Catalog = {
  collections: Array<Collection>;
  destinations: Array<Destination>;
};

export type Collection = {
  key: string;
  kind: DataKind;
  remote: RemoteRef;
  name: string;
  folder: RemoteFolder | null;
  target: RemoteRef | null;
};

export type CoreError = {
  code: string;
  message: string;
  retryable: boolean;
};

export type Counts = {
  total: number;
  verified: number;
  already_present: number;
  failed: number;
  bytes: number;
  attachments: number;
};

/** Credentials are never Debug or Serialize, to prevent accidental logging/persistence. */
export type Credentials = "None" | { Password: { username: string; password: string } } | { Bearer: { access_token: string } };

export type DataKind = "mail" | "calendar" | "contacts" | "tasks";

export type Destination = {
  kind: DataKind;
  remote: RemoteRef;
  name: string;
};

export type Failure = {
  kind: string;
  source_id: string;
  reason: string;
};

export type FolderCounts = {
  total: number;
  unread: number;
};

export type FolderRole = "inbox" | "drafts" | "sent" | "junk" | "trash" | "archive" | "outbox" | "all" | "flagged" | "important";

export type GoogleAvailability = {
  available: boolean;
  detail: string | null;
};

export type Identity = {
  name: string;
  email: string;
  signature_html: string | null;
  signature_text: string | null;
  reply_to: string | null;
  is_default: boolean;
};

export type KindCounts = {
  kind: DataKind;
  counts: Counts;
};

/** SQLite row ID, represented as a decimal string across IPC. */
export type LocalId = string;

export type OAuthState = {
  provider: string;
  scopes: Array<string>;
  expires_at: string | null;
};

export type ProbeResult = {
  kind: AccountKind;
  settings: AccountSettings;
  suggested_username: string | null;
  needs: Array<string>;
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

export type Report = {
  run: RunView;
  failures: Array<Failure>;
  scope: string;
};

export type RetryInfo = {
  side: string;
  operation: string;
  server: string | null;
  http_status: number | null;
  reason: string;
  delay_seconds: number;
  server_delay: boolean;
};

export type RunView = {
  id: string;
  source: LocalId;
  target: LocalId;
  state: string;
  phase: string;
  source_email: string;
  target_email: string;
  created_at: number;
  finished_at: number | null;
  retry_at: number | null;
  detail: string | null;
  retry_info: RetryInfo | null;
  current_collection: string | null;
  inventory_complete: boolean;
  counts: Counts;
  kinds: Array<KindCounts>;
  collections_done: number;
  collections_total: number;
};

export type Selection = {
  key: string;
  target: RemoteRef | null;
};

export type SyncWindow = { Days: number } | "All";

/* Runtime */

async function typedError<T, E>(promise: Promise<T>): Promise<{ status: "ok"; data: T } | { status: "error"; error: E }> {
  try {
    return { status: "ok", data: await promise };
  } catch (e) {
    if (e instanceof Error) throw e;
    return { status: "error", error: e as E };
  }
}
