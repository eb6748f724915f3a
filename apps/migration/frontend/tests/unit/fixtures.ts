// Small records shared by the tests.
import type { Account, Catalog, Collection, Counts, DataKind, Destination, RetryInfo, RunView } from "../../src/bindings";

export function counts(partial: Partial<Counts> = {}): Counts {
  return { total: 0, verified: 0, already_present: 0, failed: 0, bytes: 0, attachments: 0, ...partial };
}

export function runView(partial: Partial<RunView> = {}): RunView {
  return {
    id: "7",
    source: "1",
    target: "2",
    state: "running",
    phase: "copy",
    source_email: "oud@voorbeeld.nl",
    target_email: "nieuw@bedrijf.nl",
    created_at: 1765712405,
    finished_at: null,
    retry_at: null,
    detail: null,
    retry_info: null,
    current_collection: null,
    inventory_complete: true,
    counts: counts(),
    kinds: [],
    collections_done: 0,
    collections_total: 0,
    ...partial,
  };
}

export function retryInfo(partial: Partial<RetryInfo> = {}): RetryInfo {
  return {
    side: "source",
    operation: "read",
    server: "imap.voorbeeld.nl",
    http_status: null,
    reason: "connection",
    delay_seconds: 15,
    server_delay: false,
    ...partial,
  };
}

export function collection(key: string, kind: DataKind, name = key): Collection {
  return { key, kind, name, remote: { account_id: "1", remote_id: key, remote_rev: null }, folder: null, target: null };
}

export function destination(remoteId: string, kind: DataKind, name = remoteId): Destination {
  return { kind, name, remote: { account_id: "2", remote_id: remoteId, remote_rev: null } };
}

export function catalogOf(collections: Collection[], destinations: Destination[]): Catalog {
  return { collections, destinations };
}

export function account(id: string, kind: Account["kind"], email: string): Account {
  return {
    id,
    kind,
    display_name: email,
    email,
    colour: "#2f6db5",
    order: 0,
    sync_window: "All",
    capabilities: {
      mail: true,
      mail_import: true,
      mail_push: false,
      server_threads: false,
      server_search: false,
      arbitrary_keywords: false,
      keyword_limit: null,
      max_message_size: null,
      folder_hierarchy: true,
      multi_folder_message: false,
      move_within_account: false,
      drafts_on_server: false,
      sent_on_server: false,
      vacation_response: false,
      server_rules: false,
      shared_mailboxes: false,
      calendar: false,
      calendar_ical_native: false,
      freebusy: false,
      scheduling: false,
      tasks: false,
      contacts: false,
      directory_search: false,
      oauth: false,
    },
    identities: [],
    credential_ref: null,
    oauth: null,
    status: "Connected",
  };
}
