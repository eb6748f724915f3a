import { describe, expect, it } from "vitest";
import type { AccountKind, AccountSettings } from "../../src/bindings";
import { foundDestinationMessage, foundSourceMessage } from "../../src/logic/account";
import {
  initialSignIn,
  signInPlan,
  transition,
  type AttemptStage,
  type SignInEvent,
  type SignInForm,
  type SignInPlan,
  type SignInState,
} from "../../src/logic/signin";
import { account } from "./fixtures";

type Patch = Partial<Omit<SignInState, "form">> & { form?: Partial<SignInForm> };

const at = (base: SignInState, patch: Patch = {}): SignInState => ({
  ...base,
  ...patch,
  form: { ...base.form, ...patch.form },
});

const settings = (kind: AccountKind, endpoints: Record<string, string>): AccountSettings => ({
  kind,
  email: "anna@bedrijf.nl",
  display_name: "anna@bedrijf.nl",
  colour: "#2f6db5",
  sync_window: "All",
  endpoints,
});

const credentials = { Password: { username: "anna@bedrijf.nl", password: "geheim" } };
const probePlan: SignInPlan = { command: "probe", email: "anna@bedrijf.nl", credentials, destination: true };
const addPlan: SignInPlan = {
  command: "add",
  settings: settings("Imap", { imap_host: "imap.oud.nl", smtp_host: "smtp.oud.nl" }),
  credentials,
  destination: false,
};
const storedPop = account("3", "Pop3", "piet@oud.nl");
const storedPlan: SignInPlan = { command: "connectStored", account: storedPop };
const running = (plan: SignInPlan, stage: AttemptStage = "signingIn", saving = false) =>
  ({ status: "running", id: "a1", plan, stage, saving }) as const;
const jmapAt = (url: string) => settings("Vantrel", { jmap_session_url: url });
const searching = (ticket: number) => ({ status: "searching", ticket }) as const;
const idle = { status: "idle" } as const;

const destination = at(initialSignIn(true, null), {
  form: { email: "anna@bedrijf.nl", username: "anna@bedrijf.nl", password: "geheim" },
});
const imap = at(initialSignIn(false, null), {
  form: {
    kind: "Imap",
    email: "anna@oud.nl",
    username: "anna@oud.nl",
    password: "geheim",
    server: "imap.oud.nl",
    smtpHost: "smtp.oud.nl",
  },
});
const foundImap = settings("Imap", { imap_host: "imap.gevonden.nl:993", smtp_host: "smtp.gevonden.nl:465" });
const looked = at(imap, { form: { foundSettings: foundImap, foundMessage: foundSourceMessage } });
const probing = at(destination, { attempt: running(probePlan, "probing") });
const adding = at(imap, { attempt: running(addPlan) });
const refusal = { code: "Auth", message: "The password was refused", retryable: false };
const unencrypted = { code: "UnencryptedConnection", message: "No secure connection was possible", retryable: false };

describe("transition", () => {
  const rows: Array<[string, SignInState, SignInEvent, SignInState]> = [
    // editing the form
    [
      "choosing a kind clears what belonged to the last one",
      at(looked, { lookup: searching(1), error: "oud", form: { unencrypted: "allowed", manualServer: true } }),
      { type: "kindChosen", value: "Daderized" },
      at(imap, {
        lookup: idle,
        error: null,
        form: { kind: "Vantrel", daderized: true, server: "", password: "", manualServer: false },
      }),
    ],
    [
      "a username that follows the address follows it on",
      looked,
      { type: "emailTyped", value: "anna@nieuw.nl" },
      at(imap, { form: { email: "anna@nieuw.nl", username: "anna@nieuw.nl" } }),
    ],
    [
      "a username of its own stays when the address changes",
      at(imap, { form: { username: "anna" } }),
      { type: "emailTyped", value: "anna@nieuw.nl" },
      at(imap, { form: { email: "anna@nieuw.nl", username: "anna" } }),
    ],
    [
      "editing a server drops the found settings and the unencrypted offer",
      at(looked, { lookup: searching(2), form: { unencrypted: "allowed" } }),
      { type: "serverTyped", field: "smtp", value: "smtp.ander.nl" },
      at(imap, { lookup: idle, form: { smtpHost: "smtp.ander.nl" } }),
    ],
    [
      "setting the server by hand clears the error",
      at(destination, { error: "oud" }),
      { type: "manualServerSet", on: true },
      at(destination, { form: { manualServer: true } }),
    ],
    [
      "another account after a refused stored one",
      at(destination, { chosen: storedPop, error: "oud", form: { kind: "Pop3" } }),
      { type: "otherAccountChosen" },
      destination,
    ],

    // looking a source server up
    [
      "a lookup starts with the error and the message cleared",
      at(looked, { error: "oud", lookupsStarted: 1 }),
      { type: "lookupStarted" },
      at(looked, { lookupsStarted: 2, lookup: searching(2), form: { foundMessage: null } }),
    ],
    ["no lookup while a sign-in runs", adding, { type: "lookupStarted" }, adding],
    [
      "the current lookup's answer fills the form",
      at(imap, { lookup: searching(1), lookupsStarted: 1 }),
      { type: "lookupAnswered", ticket: 1, settings: foundImap, suggestedUsername: "anna" },
      at(looked, {
        lookupsStarted: 1,
        form: { server: "imap.gevonden.nl:993", smtpHost: "smtp.gevonden.nl:465", username: "anna" },
      }),
    ],
    [
      "a stopped lookup's late answer changes nothing",
      at(imap, { lookupsStarted: 1 }),
      { type: "lookupAnswered", ticket: 1, settings: foundImap, suggestedUsername: "anna" },
      at(imap, { lookupsStarted: 1 }),
    ],
    [
      "an earlier lookup's failure changes nothing",
      at(imap, { lookup: searching(2), lookupsStarted: 2 }),
      { type: "lookupFailed", ticket: 1, failure: new Error("late") },
      at(imap, { lookup: searching(2), lookupsStarted: 2 }),
    ],
    [
      "a failed lookup shows its text",
      at(imap, { lookup: searching(1), lookupsStarted: 1 }),
      { type: "lookupFailed", ticket: 1, failure: new Error("Server zoeken duurt te lang.") },
      at(imap, { lookupsStarted: 1, error: "Server zoeken duurt te lang." }),
    ],
    ["stopping a lookup", at(imap, { lookup: searching(1) }), { type: "lookupStopped" }, imap],

    // signing in
    [
      "a destination sign-in looks its server up first",
      at(destination, { error: "oud" }),
      { type: "signInStarted", attempt: "a1", plan: probePlan },
      probing,
    ],
    ["one sign-in at a time", adding, { type: "signInStarted", attempt: "a2", plan: addPlan }, adding],
    [
      "a server in the address's domain is signed in to at once",
      probing,
      { type: "probeAnswered", attempt: "a1", settings: jmapAt("https://mail.bedrijf.nl/jmap") },
      at(destination, { attempt: running(probePlan, "signingIn") }),
    ],
    [
      "a server elsewhere is shown before the password goes out",
      probing,
      { type: "probeAnswered", attempt: "a1", settings: jmapAt("https://jmap.hoster.example/") },
      at(destination, {
        attempt: running(probePlan, "serverShown"),
        form: {
          server: "https://jmap.hoster.example/",
          manualServer: true,
          foundSettings: jmapAt("https://jmap.hoster.example/"),
          foundMessage: foundDestinationMessage,
        },
      }),
    ],
    [
      "a server not found is entered by hand",
      probing,
      { type: "probeFailed", attempt: "a1" },
      at(probing, { form: { manualServer: true } }),
    ],
    [
      "a finished sign-in asks for the password again",
      adding,
      { type: "signInEnded", attempt: "a1" },
      at(imap, { form: { password: "" } }),
    ],
    [
      "a refused sign-in shows why",
      adding,
      { type: "signInFailed", attempt: "a1", failure: refusal },
      at(imap, { error: "The password was refused", form: { password: "" } }),
    ],
    [
      "no secure connection offers an unencrypted one",
      adding,
      { type: "signInFailed", attempt: "a1", failure: unencrypted },
      at(imap, { error: "No secure connection was possible", form: { password: "", unencrypted: "offered" } }),
    ],
    [
      "an unencrypted connection once allowed stays allowed",
      at(adding, { form: { unencrypted: "allowed" } }),
      { type: "signInFailed", attempt: "a1", failure: unencrypted },
      at(imap, { error: "No secure connection was possible", form: { password: "", unencrypted: "allowed" } }),
    ],
    [
      "a refused stored account is signed in again here",
      at(imap, { attempt: running(storedPlan) }),
      { type: "signInFailed", attempt: "a1", failure: refusal },
      at(imap, {
        chosen: storedPop,
        error: "The password was refused",
        form: { kind: "Pop3", email: "piet@oud.nl", username: "piet@oud.nl", password: "" },
      }),
    ],
    ["an abandoned attempt's late answer changes nothing", imap, { type: "signInEnded", attempt: "a1" }, imap],
    [
      "an earlier attempt's failure leaves the next one alone",
      adding,
      { type: "signInFailed", attempt: "a0", failure: refusal },
      adding,
    ],

    // cancelling and leaving
    ["asking the back end to cancel", adding, { type: "cancelAsked" }, at(adding, { cancelling: true })],
    [
      "a refused cancellation: the account is being stored",
      at(adding, { cancelling: true }),
      { type: "cancelRefused" },
      at(imap, { attempt: running(addPlan, "signingIn", true) }),
    ],
    [
      "a failed cancellation shows why and the sign-in goes on",
      at(adding, { cancelling: true }),
      { type: "cancelFailed", failure: new Error("Cancelling failed") },
      at(adding, { error: "Cancelling failed" }),
    ],
    [
      "an abandoned sign-in asks for the password again",
      at(adding, { cancelling: true }),
      { type: "abandoned" },
      at(imap, { form: { password: "" } }),
    ],
    ["leaving the screen ends what runs", at(adding, { lookup: searching(1) }), { type: "closed" }, imap],

    // what the back end offers
    [
      "browser sign-in that could not be asked about is not available",
      imap,
      { type: "availabilityFailed", service: "microsoft" },
      at(imap, {
        availability: {
          google: null,
          microsoft: { available: false, detail: "Microsoft-aanmelding kon niet worden geladen." },
        },
      }),
    ],
    [
      "browser sign-in available",
      imap,
      { type: "availabilityAnswered", service: "google", status: { available: true, detail: null } },
      at(imap, { availability: { google: { available: true, detail: null }, microsoft: null } }),
    ],
  ];

  it.each(rows)("%s", (_name, state, event, expected) => {
    expect(transition(state, event)).toEqual(expected);
  });
});

describe("signInPlan", () => {
  const gmail = account("5", "Gmail", "anna@gmail.com");
  const stored = account("2", "Imap", "anna@oud.nl");
  const rows: Array<[string, SignInState, ReturnType<typeof signInPlan>]> = [
    ["no kind chosen", initialSignIn(false, null), null],
    [
      "a browser account signs in again in the browser",
      at(initialSignIn(false, gmail), { chosen: gmail }),
      { command: "browser", service: "google", email: "anna@gmail.com", id: "5" },
    ],
    [
      "a password account signs in again with the password",
      at(imap, { chosen: stored, form: { username: " anna " } }),
      { command: "connect", id: "2", credentials: { Password: { username: "anna", password: "geheim" } } },
    ],
    [
      "a new Microsoft source",
      at(imap, { form: { kind: "MicrosoftGraph", email: " anna@oud.nl " } }),
      { command: "browser", service: "microsoft", email: "anna@oud.nl", id: null },
    ],
    ["the destination's server is looked up", destination, probePlan],
    [
      "a Daderized source's server is looked up",
      at(imap, { form: { kind: "Vantrel", daderized: true } }),
      {
        command: "probe",
        email: "anna@oud.nl",
        credentials: { Password: { username: "anna@oud.nl", password: "geheim" } },
        destination: false,
      },
    ],
    [
      "a destination server set by hand is added as typed",
      at(destination, { form: { manualServer: true, server: " https://mail.bedrijf.nl/jmap " } }),
      {
        command: "add",
        settings: jmapAt("https://mail.bedrijf.nl/jmap"),
        credentials,
        destination: true,
      },
    ],
    [
      "an unencrypted connection allowed goes out with the settings",
      at(imap, { form: { kind: "Pop3", unencrypted: "allowed" } }),
      {
        command: "add",
        settings: {
          ...settings("Pop3", { pop3_host: "imap.oud.nl", smtp_host: "smtp.oud.nl", allow_unencrypted: "true" }),
          email: "anna@oud.nl",
          display_name: "anna@oud.nl",
        },
        credentials: { Password: { username: "anna@oud.nl", password: "geheim" } },
        destination: false,
      },
    ],
  ];

  it.each(rows)("%s", (_name, state, plan) => {
    expect(signInPlan(state, null)).toEqual(plan);
  });

  it("signs in again the account the wizard reconnects before one chosen on the screen", () => {
    expect(signInPlan(at(imap, { chosen: stored }), gmail)).toEqual({
      command: "browser",
      service: "google",
      email: "anna@gmail.com",
      id: "5",
    });
  });
});
