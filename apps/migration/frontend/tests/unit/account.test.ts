import { afterEach, describe, expect, it, vi } from "vitest";
import {
  buildSettings,
  lookupFill,
  newAttemptId,
  offeredAccounts,
  serverInMailDomain,
  upsertAccount,
  type FormFields,
} from "../../src/logic/account";
import { account } from "./fixtures";

const form = (partial: Partial<FormFields>): FormFields => ({
  kind: "Imap",
  email: " anna@voorbeeld.nl ",
  server: " mail.voorbeeld.nl ",
  smtpHost: " smtp.voorbeeld.nl ",
  allowUnencrypted: false,
  foundSettings: null,
  ...partial,
});

describe("buildSettings", () => {
  it.each([
    ["IMAP typed by hand", form({}), { imap_host: "mail.voorbeeld.nl", smtp_host: "smtp.voorbeeld.nl" }],
    [
      "POP3 with unencrypted allowed",
      form({ kind: "Pop3", allowUnencrypted: true }),
      { pop3_host: "mail.voorbeeld.nl", smtp_host: "smtp.voorbeeld.nl", allow_unencrypted: "true" },
    ],
    ["Exchange host only", form({ kind: "ExchangeEws", allowUnencrypted: true }), { ews_host: "mail.voorbeeld.nl" }],
    ["CalDAV address", form({ kind: "CalDav", server: "https://agenda.voorbeeld.nl/dav/" }), { caldav_url: "https://agenda.voorbeeld.nl/dav/" }],
    ["JMAP address", form({ kind: "Vantrel", server: "https://mail.voorbeeld.nl/.well-known/jmap" }), { jmap_session_url: "https://mail.voorbeeld.nl/.well-known/jmap" }],
    [
      "found settings win over the fields",
      form({
        foundSettings: {
          kind: "Imap",
          email: "x",
          display_name: "x",
          colour: "#000",
          sync_window: "All",
          endpoints: { imap_host: "imap.gevonden.nl", smtp_host: "smtp.gevonden.nl" },
        },
        allowUnencrypted: true,
      }),
      { imap_host: "imap.gevonden.nl", smtp_host: "smtp.gevonden.nl" },
    ],
  ])("%s", (_name, fields, endpoints) => {
    expect(buildSettings(fields)).toEqual({
      kind: fields.kind,
      email: "anna@voorbeeld.nl",
      display_name: "anna@voorbeeld.nl",
      colour: "#2f6db5",
      sync_window: "All",
      endpoints,
    });
  });
});

describe("serverInMailDomain", () => {
  it.each([
    ["same host", "https://voorbeeld.nl/.well-known/jmap", "anna@voorbeeld.nl", true],
    ["beneath the domain", "https://mail.voorbeeld.nl/jmap", "anna@voorbeeld.nl", true],
    ["case differs", "https://MAIL.Voorbeeld.NL/jmap", "anna@VOORBEELD.nl", true],
    ["other domain", "https://jmap.hoster.example/", "anna@voorbeeld.nl", false],
    ["suffix without dot", "https://evilvoorbeeld.nl/", "anna@voorbeeld.nl", false],
    ["domain as prefix", "https://voorbeeld.nl.evil.example/", "anna@voorbeeld.nl", false],
    ["international name", "https://mail.xn--bcher-kva.example/", "anna@bücher.example", true],
    ["unreadable URL", "not a url", "anna@voorbeeld.nl", false],
    ["no domain", "https://voorbeeld.nl/", "anna", false],
  ])("%s", (_name, url, email, within) => {
    expect(serverInMailDomain(url, email)).toBe(within);
  });
});

describe("lookupFill", () => {
  const settings = {
    kind: "Imap" as const,
    email: "anna@voorbeeld.nl",
    display_name: "anna@voorbeeld.nl",
    colour: "#2f6db5",
    sync_window: "All" as const,
    endpoints: { imap_host: "imap.voorbeeld.nl:993", smtp_host: "smtp.voorbeeld.nl:465" },
  };
  it.each([
    ["user name follows the address", "anna@voorbeeld.nl", "anna", { server: "imap.voorbeeld.nl:993", smtpHost: "smtp.voorbeeld.nl:465", username: "anna" }],
    ["no suggestion: trimmed address", "", null, { server: "imap.voorbeeld.nl:993", smtpHost: "smtp.voorbeeld.nl:465", username: "anna@voorbeeld.nl" }],
    ["own user name stays", "a.jansen", "anna", { server: "imap.voorbeeld.nl:993", smtpHost: "smtp.voorbeeld.nl:465", username: "a.jansen" }],
  ])("%s", (_name, username, suggested, fill) => {
    expect(lookupFill(settings, "Imap", suggested, { email: " anna@voorbeeld.nl", username: username === "anna@voorbeeld.nl" ? " anna@voorbeeld.nl" : username })).toEqual(fill);
  });
  it("a kind without a found endpoint leaves the fields empty", () => {
    expect(lookupFill({ ...settings, endpoints: {} }, "Pop3", null, { email: "a@b.nl", username: "x" })).toEqual({
      server: "",
      smtpHost: "",
      username: "x",
    });
  });
});

describe("accounts", () => {
  const dest = account("1", "Vantrel", "nieuw@bedrijf.nl");
  const imap = account("2", "Imap", "oud@voorbeeld.nl");
  it.each([
    ["destination offers workspace accounts only", null, true, ["1"]],
    ["source offers all but the destination", "1", false, ["2"]],
  ])("%s", (_name, exclude, destination, ids) => {
    expect(offeredAccounts([dest, imap], exclude, destination).map((a) => a.id)).toEqual(ids);
  });
  it("upsert replaces by id and appends", () => {
    const renamed = { ...dest, email: "ander@bedrijf.nl" };
    expect(upsertAccount([dest, imap], renamed).map((a) => `${a.id}:${a.email}`)).toEqual([
      "2:oud@voorbeeld.nl",
      "1:ander@bedrijf.nl",
    ]);
  });
});

describe("newAttemptId", () => {
  afterEach(() => {
    vi.unstubAllGlobals();
  });
  // Random bytes from a counter, so the test sees the version and variant bits being set.
  let seed = 0;
  const getRandomValues = (bytes: Uint8Array) => {
    for (let i = 0; i < bytes.length; i += 1) bytes[i] = (seed++ * 37) & 0xff;
    return bytes;
  };
  it.each([
    ["from randomUUID", { randomUUID: () => "0f8c2e1a-3b4d-4e5f-9a6b-7c8d9e0f1a2b", getRandomValues }],
    ["from random bytes when randomUUID is missing", { getRandomValues }],
  ])("%s", (_name, crypto) => {
    vi.stubGlobal("crypto", crypto);
    const first = newAttemptId();
    expect(first).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    if (!("randomUUID" in crypto)) expect(newAttemptId()).not.toBe(first);
  });
});
