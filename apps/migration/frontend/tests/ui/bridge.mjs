// A scripted stand-in for the program's command bridge. The page sees what WebKit gives it inside
// the program: window.webkit.messageHandlers.quorvane.postMessage(text) returning a promise of the
// reply. Each scenario answers commands from Node and records every call for its assertions.
import { readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";

// The handler name the page uses, read from the page's own bridge module so the two never differ.
const bridgeSource = readFileSync(fileURLToPath(new URL("../../src/bridge.ts", import.meta.url)), "utf8");
export const handlerName = /export const handlerName = "([^"]+)"/.exec(bridgeSource)[1];

export const ok = (data) => ({ status: "ok", data });
export const fail = (code, message, retryable = false) => ({
  status: "error",
  error: { code, message, retryable },
});

export class ScriptedBridge {
  constructor(handlers) {
    this.handlers = { ...defaultHandlers(), ...handlers };
    this.calls = [];
    this.waiters = [];
  }

  // Installs the bridge into a page before its scripts run.
  async install(page) {
    await page.exposeFunction("__scriptedBridge", async (text) => JSON.stringify(await this.answer(text)));
    await page.addInitScript((name) => {
      window.webkit = { messageHandlers: { [name]: { postMessage: (m) => window.__scriptedBridge(m) } } };
      window.__violations = [];
      document.addEventListener("securitypolicyviolation", (e) =>
        window.__violations.push(`${e.violatedDirective} ${e.blockedURI}`),
      );
    }, handlerName);
  }

  async answer(text) {
    const { command, args } = JSON.parse(text);
    this.calls.push({ command, args });
    for (const w of this.waiters.filter((w) => w.command === command)) w.resolve(args);
    this.waiters = this.waiters.filter((w) => w.command !== command);
    const handler = this.handlers[command];
    if (!handler) return fail("Unsupported", `no script for ${command}`);
    return handler(args ?? {}, this);
  }

  calledWith(command) {
    return this.calls.filter((c) => c.command === command).map((c) => c.args);
  }

  commandsCalled() {
    return this.calls.map((c) => c.command);
  }

  // Resolves with the arguments of the next call of `command`.
  next(command) {
    return new Promise((resolve) => this.waiters.push({ command, resolve }));
  }
}

function defaultHandlers() {
  return {
    accounts_list: () => ok([]),
    migration_runs: () => ok([]),
    google_availability: () => ok({ available: true, detail: null }),
    microsoft_availability: () => ok({ available: false, detail: null }),
    account_cancel_setup: () => ok(true),
  };
}

// Records shaped as the back end writes them.
export function account(id, kind, email) {
  return {
    id,
    kind,
    display_name: email,
    email,
    colour: "#2f6db5",
    order: 0,
    sync_window: "All",
    capabilities: Object.fromEntries(
      [
        "mail", "mail_import", "mail_push", "server_threads", "server_search", "arbitrary_keywords",
        "keyword_limit", "max_message_size", "folder_hierarchy", "multi_folder_message",
        "move_within_account", "drafts_on_server", "sent_on_server", "vacation_response", "server_rules",
        "shared_mailboxes", "calendar", "calendar_ical_native", "freebusy", "scheduling", "tasks",
        "contacts", "directory_search", "oauth",
      ].map((k) => [k, k === "keyword_limit" || k === "max_message_size" ? null : false]),
    ),
    identities: [],
    credential_ref: null,
    oauth: null,
    status: "Connected",
  };
}

export function counts(partial = {}) {
  return { total: 0, verified: 0, already_present: 0, failed: 0, bytes: 0, attachments: 0, ...partial };
}

export function kinds(mail = {}, calendar = {}, contacts = {}, tasks = {}) {
  return [
    { kind: "mail", counts: counts(mail) },
    { kind: "calendar", counts: counts(calendar) },
    { kind: "contacts", counts: counts(contacts) },
    { kind: "tasks", counts: counts(tasks) },
  ];
}

export function run(partial = {}) {
  return {
    id: "7",
    source: "2",
    target: "1",
    state: "running",
    phase: "copy",
    source_email: "anna@oud-voorbeeld.nl",
    target_email: "anna@bedrijf.nl",
    created_at: 1765712405,
    finished_at: null,
    retry_at: null,
    detail: null,
    retry_info: null,
    current_collection: null,
    inventory_complete: true,
    counts: counts(),
    kinds: kinds(),
    collections_done: 0,
    collections_total: 0,
    ...partial,
  };
}

export function ref(account_id, remote_id) {
  return { account_id, remote_id, remote_rev: null };
}
