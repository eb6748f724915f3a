// The states of the sign-in screen as one value that changes only through `transition`: what the
// form holds, the sign-in attempt and the server lookup under way, a cancellation waiting for the
// back end, and what the back end said. The screen runs the commands and reports their answers as
// events; an answer for an attempt or a lookup that is no longer the current one changes nothing,
// which is how late answers after cancelling, stopping, editing or leaving are ignored.
import { errorCode, errorText } from "../api";
import type { Account, AccountKind, AccountSettings, Credentials, GoogleAvailability } from "../bindings";
import {
  buildSettings,
  foundDestinationMessage,
  foundSourceMessage,
  lookupFill,
  lookupOnRequest,
  offeredAccounts,
  passwordCredentials,
  serverInMailDomain,
  sourceOptions,
  workspaceKind,
} from "./account";

export type BrowserService = "google" | "microsoft";

// The one command a sign-in starts with. "probe" looks the destination's server up first and
// then adds the account with the settings found, unless the server lies outside the address's
// domain: the form then shows it and waits.
export type SignInPlan =
  | { command: "connectStored"; account: Account }
  | { command: "browser"; service: BrowserService; email: string; id: string | null }
  | { command: "connect"; id: string; credentials: Credentials }
  | { command: "probe"; email: string; credentials: Credentials; destination: boolean }
  | { command: "add"; settings: AccountSettings; credentials: Credentials; destination: boolean };

export type AttemptStage =
  // the destination's server is looked up first: the back end has nothing to cancel yet
  | "probing"
  // the back end connects, signs in and stores the account
  | "signingIn"
  // the server found lies outside the address's domain: the form shows it, and the attempt ends
  // without sending the password
  | "serverShown";

export type Attempt =
  | { status: "idle" }
  | {
      status: "running";
      // the attempt id that the back end's set-up commands carry
      id: string;
      plan: SignInPlan;
      stage: AttemptStage;
      // the back end refused a cancellation: it is storing the account
      saving: boolean;
    };

export type Lookup = { status: "idle" } | { status: "searching"; ticket: number };

// An unencrypted connection is offered once the back end refused to connect without one.
export type Unencrypted = "notOffered" | "offered" | "allowed";

export type SignInForm = {
  // an AccountKind, or "" while no source kind is chosen
  kind: string;
  // the source is Vantrel Daderized: its server is found from the address, as for the destination
  daderized: boolean;
  email: string;
  username: string;
  password: string;
  server: string;
  smtpHost: string;
  manualServer: boolean;
  unencrypted: Unencrypted;
  // the settings a lookup found; they go out instead of the server fields until a field changes
  foundSettings: AccountSettings | null;
  foundMessage: string | null;
};

export type SignInState = {
  destination: boolean;
  form: SignInForm;
  // a stored account whose saved sign-in was refused: the screen signs it in again
  chosen: Account | null;
  attempt: Attempt;
  // a cancellation waits for the back end's answer; it can outlast the attempt it was asked for
  cancelling: boolean;
  lookup: Lookup;
  // how many lookups were started: each one's number is its ticket
  lookupsStarted: number;
  error: string | null;
  availability: Record<BrowserService, GoogleAvailability | null>;
};

export type SignInEvent =
  // the user
  | { type: "kindChosen"; value: string }
  | { type: "emailTyped"; value: string }
  | { type: "serverTyped"; field: "server" | "smtp"; value: string }
  | { type: "usernameTyped"; value: string }
  | { type: "passwordTyped"; value: string }
  | { type: "manualServerSet"; on: boolean }
  | { type: "unencryptedAllowed"; on: boolean }
  | { type: "otherAccountChosen" }
  | { type: "lookupStarted" }
  | { type: "lookupStopped" }
  | { type: "signInStarted"; attempt: string; plan: SignInPlan }
  | { type: "cancelAsked" }
  // the attempt is given up without waiting for it: nothing to cancel, or the back end agreed
  | { type: "abandoned" }
  | { type: "closed" }
  // the back end
  | { type: "availabilityAnswered"; service: BrowserService; status: GoogleAvailability }
  | { type: "availabilityFailed"; service: BrowserService }
  | { type: "lookupAnswered"; ticket: number; settings: AccountSettings; suggestedUsername: string | null }
  | { type: "lookupFailed"; ticket: number; failure: unknown }
  | { type: "probeAnswered"; attempt: string; settings: AccountSettings }
  | { type: "probeFailed"; attempt: string }
  // the attempt is over without a failure: signed in, or the form waits for the user
  | { type: "signInEnded"; attempt: string }
  | { type: "signInFailed"; attempt: string; failure: unknown }
  | { type: "cancelRefused" }
  | { type: "cancelFailed"; failure: unknown };

// The kinds that sign in in the browser, and the service each signs in with.
function browserService(kind: string): BrowserService | null {
  if (kind === "Gmail") return "google";
  if (kind === "MicrosoftGraph") return "microsoft";
  return null;
}

const availabilityFailure: Record<BrowserService, GoogleAvailability> = {
  google: { available: false, detail: "Google-aanmelding kon niet worden geladen." },
  microsoft: { available: false, detail: "Microsoft-aanmelding kon niet worden geladen." },
};

const idle = { status: "idle" } as const;

export function initialSignIn(destination: boolean, reconnect: Account | null): SignInState {
  return {
    destination,
    form: {
      kind: reconnect?.kind ?? (destination ? workspaceKind : ""),
      daderized: false,
      email: reconnect?.email ?? "",
      username: reconnect?.email ?? "",
      password: "",
      server: "",
      smtpHost: "",
      manualServer: false,
      unencrypted: "notOffered",
      foundSettings: null,
      foundMessage: null,
    },
    chosen: null,
    attempt: idle,
    cancelling: false,
    lookup: idle,
    lookupsStarted: 0,
    error: null,
    availability: { google: null, microsoft: null },
  };
}

// Whether `attempt` is the one under way (and, if given, at `stage`).
export function currentAttempt(state: SignInState, attempt: string, stage?: AttemptStage): boolean {
  const a = state.attempt;
  return a.status === "running" && a.id === attempt && (stage === undefined || a.stage === stage);
}

function currentLookup(state: SignInState, ticket: number): boolean {
  return state.lookup.status === "searching" && state.lookup.ticket === ticket;
}

export function canLookUp(state: SignInState): boolean {
  return state.form.kind !== "" && state.lookup.status === "idle" && state.attempt.status === "idle";
}

const nothingFound = { foundSettings: null, foundMessage: null };

// The end of an attempt, whichever way it went: the password is asked for again.
function ended(state: SignInState): SignInState {
  return { ...state, attempt: idle, form: { ...state.form, password: "" } };
}

export function transition(state: SignInState, event: SignInEvent): SignInState {
  const form = state.form;
  switch (event.type) {
    case "kindChosen": {
      const option = sourceOptions.find((o) => o.value === event.value);
      return {
        ...state,
        lookup: idle,
        error: null,
        form: {
          ...form,
          ...nothingFound,
          kind: option ? option.kind : event.value,
          daderized: event.value === "Daderized",
          manualServer: false,
          unencrypted: "notOffered",
          server: "",
          password: "",
        },
      };
    }
    case "emailTyped": {
      const followsEmail = form.username === "" || form.username === form.email;
      return {
        ...state,
        lookup: idle,
        form: { ...form, ...nothingFound, email: event.value, username: followsEmail ? event.value : form.username },
      };
    }
    case "serverTyped": {
      const typed = event.field === "server" ? { server: event.value } : { smtpHost: event.value };
      return { ...state, lookup: idle, form: { ...form, ...nothingFound, unencrypted: "notOffered", ...typed } };
    }
    case "usernameTyped":
      return { ...state, form: { ...form, username: event.value } };
    case "passwordTyped":
      return { ...state, form: { ...form, password: event.value } };
    case "manualServerSet":
      return { ...state, error: null, form: { ...form, manualServer: event.on } };
    case "unencryptedAllowed":
      return { ...state, form: { ...form, unencrypted: event.on ? "allowed" : "offered" } };
    case "otherAccountChosen":
      return { ...state, chosen: null, error: null, form: { ...form, kind: state.destination ? workspaceKind : "" } };

    case "availabilityAnswered":
    case "availabilityFailed": {
      const status = event.type === "availabilityAnswered" ? event.status : availabilityFailure[event.service];
      return { ...state, availability: { ...state.availability, [event.service]: status } };
    }

    case "lookupStarted": {
      if (!canLookUp(state)) return state;
      const ticket = state.lookupsStarted + 1;
      return {
        ...state,
        lookupsStarted: ticket,
        lookup: { status: "searching", ticket },
        error: null,
        form: { ...form, foundMessage: null },
      };
    }
    case "lookupStopped":
      return { ...state, lookup: idle };
    case "lookupAnswered": {
      if (!currentLookup(state, event.ticket)) return state;
      const fill = lookupFill(event.settings, form.kind, event.suggestedUsername, form);
      return {
        ...state,
        lookup: idle,
        form: { ...form, ...fill, foundSettings: event.settings, foundMessage: foundSourceMessage },
      };
    }
    case "lookupFailed":
      if (!currentLookup(state, event.ticket)) return state;
      return { ...state, lookup: idle, error: errorText(event.failure) };

    case "signInStarted":
      if (state.attempt.status !== "idle") return state;
      return {
        ...state,
        error: null,
        attempt: {
          status: "running",
          id: event.attempt,
          plan: event.plan,
          stage: event.plan.command === "probe" ? "probing" : "signingIn",
          saving: false,
        },
      };
    case "probeAnswered": {
      const attempt = state.attempt;
      if (attempt.status !== "running" || attempt.id !== event.attempt || attempt.plan.command !== "probe") {
        return state;
      }
      const endpoints = event.settings.endpoints as Record<string, string | undefined>;
      const sessionUrl = endpoints.jmap_session_url;
      if (sessionUrl !== undefined && !serverInMailDomain(sessionUrl, attempt.plan.email)) {
        // A server outside the address's domain is shown before any password goes to it.
        const foundMessage = state.destination ? foundDestinationMessage : foundSourceMessage;
        return {
          ...state,
          attempt: { ...attempt, stage: "serverShown" },
          form: { ...form, foundSettings: event.settings, server: sessionUrl, manualServer: true, foundMessage },
        };
      }
      return { ...state, attempt: { ...attempt, stage: "signingIn" } };
    }
    case "probeFailed":
      // A destination whose server was not found is entered by hand.
      return currentAttempt(state, event.attempt) ? { ...state, form: { ...form, manualServer: true } } : state;
    case "signInEnded":
      return currentAttempt(state, event.attempt) ? ended(state) : state;
    case "signInFailed": {
      const attempt = state.attempt;
      if (attempt.status !== "running" || attempt.id !== event.attempt) return state;
      let next: SignInState = { ...state, error: errorText(event.failure) };
      // A stored account whose saved sign-in was refused is signed in again on this screen.
      if (attempt.plan.command === "connectStored") {
        const account = attempt.plan.account;
        next = {
          ...next,
          chosen: account,
          form: { ...next.form, email: account.email, username: account.email, kind: account.kind },
        };
      }
      if (errorCode(event.failure) === "UnencryptedConnection" && next.form.unencrypted === "notOffered") {
        next.form = { ...next.form, unencrypted: "offered" };
      }
      return ended(next);
    }

    case "cancelAsked":
      return { ...state, cancelling: true };
    case "cancelRefused": {
      const attempt = state.attempt.status === "running" ? { ...state.attempt, saving: true } : state.attempt;
      return { ...state, cancelling: false, attempt };
    }
    case "cancelFailed":
      return { ...state, cancelling: false, error: errorText(event.failure) };
    case "abandoned":
      return { ...ended(state), cancelling: false };
    case "closed":
      return { ...state, attempt: idle, lookup: idle };
  }
}

// The account being signed in again, if any: the one the wizard reconnects, else a stored account
// whose saved sign-in was refused on this screen.
function resigning(state: SignInState, reconnect: Account | null): Account | null {
  return reconnect ?? state.chosen;
}

// What the form's submission starts, or null when it starts nothing: no kind is chosen yet.
// `reconnect` is the account the wizard signs in again, if any.
export function signInPlan(state: SignInState, reconnect: Account | null): SignInPlan | null {
  const { kind, email, username, password, server, smtpHost, manualServer, daderized } = state.form;
  if (!kind) return null;
  const destination = state.destination;
  const trimmedEmail = email.trim();
  const credentials = passwordCredentials(username, password);
  const resign = resigning(state, reconnect);
  if (resign) {
    const service = browserService(resign.kind);
    if (service) return { command: "browser", service, email: resign.email, id: resign.id };
    return { command: "connect", id: resign.id, credentials };
  }
  const service = browserService(kind);
  if (service) return { command: "browser", service, email: trimmedEmail, id: null };
  if ((destination || daderized) && !manualServer) {
    return { command: "probe", email: trimmedEmail, credentials, destination };
  }
  const settings = buildSettings({
    kind: kind as AccountKind,
    email,
    server,
    smtpHost,
    allowUnencrypted: state.form.unencrypted === "allowed",
    foundSettings: state.form.foundSettings,
  });
  return { command: "add", settings, credentials, destination };
}

export type SignInContext = {
  reconnect: Account | null;
  accounts: Account[];
  exclude: string | null;
};

// What the screen draws, derived from the state and the screen's place in the wizard.
export function signInScreen(state: SignInState, context: SignInContext) {
  const { destination, form, availability } = state;
  const { kind, daderized, manualServer } = form;
  const resignAccount = resigning(state, context.reconnect);
  const resign = resignAccount !== null;
  const submitting = state.attempt.status === "running";
  const lookingUp = state.lookup.status === "searching";
  return {
    resignAccount,
    resign,
    offered: resign ? [] : offeredAccounts(context.accounts, context.exclude, destination),
    submitting,
    saving: state.attempt.status === "running" && state.attempt.saving,
    lookingUp,
    browserKind: browserService(kind) !== null,
    showLookup: !destination && !daderized && !resign && lookupOnRequest(kind),
    showServer: !resign && ((!destination && !daderized) || manualServer),
    submitDisabled:
      submitting ||
      lookingUp ||
      !kind ||
      (kind === "Gmail" && !availability.google?.available) ||
      (kind === "MicrosoftGraph" && !availability.microsoft?.available),
  };
}

export type SignInScreen = ReturnType<typeof signInScreen>;
