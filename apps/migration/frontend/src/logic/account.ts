// The sign-in screen's rules that do not depend on drawing: the source kinds on offer, where each
// server field goes, the settings and credentials sent, and whether a found server may be used at
// once.
import type { Account, AccountKind, AccountSettings, Credentials } from "../bindings";

export const workspaceKind: AccountKind = "Vantrel";

export type SourceOption = {
  value: string;
  label: string;
  kind: AccountKind;
  lookupOnRequest: boolean;
};

export const sourceOptions: readonly SourceOption[] = [
  { value: "Daderized", label: "Vantrel Daderized", kind: "Vantrel", lookupOnRequest: false },
  { value: "Vantrel", label: "JMAP", kind: "Vantrel", lookupOnRequest: true },
  { value: "MicrosoftGraph", label: "Microsoft 365 / Exchange Online", kind: "MicrosoftGraph", lookupOnRequest: false },
  { value: "ExchangeEws", label: "Exchange op eigen server (EWS)", kind: "ExchangeEws", lookupOnRequest: true },
  { value: "Imap", label: "IMAP", kind: "Imap", lookupOnRequest: true },
  { value: "Pop3", label: "POP3", kind: "Pop3", lookupOnRequest: true },
  { value: "CalDav", label: "CalDAV", kind: "CalDav", lookupOnRequest: false },
  { value: "Gmail", label: "Google / Gmail", kind: "Gmail", lookupOnRequest: false },
];

export function lookupOnRequest(kind: string): boolean {
  return kind === "Vantrel" || kind === "ExchangeEws" || kind === "Imap" || kind === "Pop3";
}

export function hasSmtpField(kind: string): boolean {
  return kind === "Imap" || kind === "Pop3";
}

const endpointKeys: Partial<Record<string, string>> = {
  ExchangeEws: "ews_host",
  Imap: "imap_host",
  Pop3: "pop3_host",
  CalDav: "caldav_url",
  Vantrel: "jmap_session_url",
};

export function endpointKey(kind: string): string | undefined {
  return endpointKeys[kind];
}

export const serverLabels: Partial<Record<string, string>> = {
  ExchangeEws: "Exchange-server",
  Imap: "IMAP-server",
  Pop3: "POP3-server",
  CalDav: "CalDAV-adres",
  Vantrel: "Daderized JMAP-adres",
};

export const accountColour = "#2f6db5";

export type FormFields = {
  kind: AccountKind;
  email: string;
  server: string;
  smtpHost: string;
  allowUnencrypted: boolean;
  foundSettings: AccountSettings | null;
};

// The settings of `account_add` when the screen builds them from its fields.
export function buildSettings(form: FormFields): AccountSettings {
  const email = form.email.trim();
  let endpoints: Record<string, string>;
  if (form.foundSettings) {
    endpoints = { ...(form.foundSettings.endpoints as Record<string, string>) };
  } else {
    endpoints = {};
    const key = endpointKey(form.kind);
    if (key) endpoints[key] = form.server.trim();
    if (hasSmtpField(form.kind)) {
      endpoints.smtp_host = form.smtpHost.trim();
      if (form.allowUnencrypted) endpoints.allow_unencrypted = "true";
    }
  }
  return {
    kind: form.kind,
    email,
    display_name: email,
    colour: accountColour,
    sync_window: "All",
    endpoints,
  };
}

export function passwordCredentials(username: string, password: string): Credentials {
  return { Password: { username: username.trim(), password } };
}

// What a successful lookup puts into the form.
export function lookupFill(
  settings: AccountSettings,
  kind: string,
  suggestedUsername: string | null,
  current: { email: string; username: string },
): { server: string; smtpHost: string; username: string } {
  const key = endpointKey(kind);
  const endpoints = settings.endpoints as Record<string, string | undefined>;
  const followsEmail = current.username === "" || current.username === current.email;
  return {
    server: (key && endpoints[key]) || "",
    smtpHost: endpoints.smtp_host ?? "",
    username: followsEmail ? suggestedUsername ?? current.email.trim() : current.username,
  };
}

export const foundSourceMessage =
  "Server gevonden. Controleer of dit je oorspronkelijke server is voordat je aanmeldt.";
export const foundDestinationMessage =
  "Server gevonden. Controleer of dit de server van je Vantrel Daderized-account is voordat je aanmeldt.";

function asciiHost(host: string): string | null {
  try {
    return new URL(`http://${host}/`).hostname.toLowerCase();
  } catch {
    return null;
  }
}

// A password goes to a server found by detection only when that server lies in the e-mail
// address's own domain (or beneath it); any other host is shown to the user first. Hosts are
// compared in lower-case ASCII, international names in their "xn--" form.
export function serverInMailDomain(sessionUrl: string, email: string): boolean {
  const at = email.trim().lastIndexOf("@");
  if (at < 0) return false;
  const domain = asciiHost(email.trim().slice(at + 1));
  let host: string;
  try {
    host = new URL(sessionUrl).hostname.toLowerCase();
  } catch {
    return false;
  }
  if (!domain || host === "") return false;
  return host === domain || host.endsWith(`.${domain}`);
}

// A new set-up attempt id: a random version-4 UUID.
export function newAttemptId(): string {
  const c = globalThis.crypto;
  if (typeof c.randomUUID === "function") return c.randomUUID();
  const b = c.getRandomValues(new Uint8Array(16));
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  const h = Array.from(b, (x) => x.toString(16).padStart(2, "0")).join("");
  return `${h.slice(0, 8)}-${h.slice(8, 12)}-${h.slice(12, 16)}-${h.slice(16, 20)}-${h.slice(20)}`;
}

// The stored accounts a screen offers.
export function offeredAccounts(accounts: Account[], exclude: string | null, destination: boolean): Account[] {
  return accounts.filter((a) => a.id !== exclude && (!destination || a.kind === workspaceKind));
}

export function upsertAccount(accounts: Account[], account: Account): Account[] {
  return [...accounts.filter((a) => a.id !== account.id), account];
}
