// The client the screens use: the generated command functions with their envelopes opened, so a
// failed command throws its error value and a successful one gives its answer.
import {
  commands,
  type Account,
  type AccountKind,
  type AccountSettings,
  type Catalog,
  type Credentials,
  type GoogleAvailability,
  type LocalId,
  type ProbeResult,
  type Report,
  type RunView,
  type Selection,
} from "./bindings";

export type Envelope<T> = { status: "ok"; data: T } | { status: "error"; error: unknown };

export function unwrapResult<T>(envelope: Envelope<T>): T {
  if (envelope.status === "ok") return envelope.data;
  throw envelope.error;
}

// The text shown for any caught failure: the command error value's message, an Error's message,
// or a plain text sent by the shell.
export function errorText(failure: unknown): string {
  if (typeof failure === "object" && failure !== null && "message" in failure) {
    return String((failure as { message: unknown }).message);
  }
  if (failure instanceof Error) return failure.message;
  return String(failure);
}

// The one error code the screens react to.
export function errorCode(failure: unknown): string | undefined {
  if (typeof failure === "object" && failure !== null && "code" in failure) {
    const code = (failure as { code: unknown }).code;
    return typeof code === "string" ? code : undefined;
  }
  return undefined;
}

export type Api = {
  accounts(): Promise<Account[]>;
  probe(email: string): Promise<ProbeResult>;
  probeSource(email: string, kind: AccountKind): Promise<ProbeResult>;
  add(
    settings: AccountSettings,
    credentials: Credentials,
    destination: boolean,
    attemptId?: string | null,
  ): Promise<Account>;
  connect(id: LocalId, credentials?: Credentials | null, attemptId?: string | null): Promise<Account>;
  cancelSetup(attemptId: string): Promise<boolean>;
  microsoftAvailability(): Promise<GoogleAvailability>;
  microsoft(email: string | null, id?: LocalId | null): Promise<Account>;
  googleAvailability(): Promise<GoogleAvailability>;
  google(email: string | null, id?: LocalId | null): Promise<Account>;
  catalog(source: LocalId, target: LocalId): Promise<Catalog>;
  start(source: LocalId, target: LocalId, selections: Selection[]): Promise<RunView>;
  runs(): Promise<RunView[]>;
  status(id: string): Promise<RunView>;
  control(id: string, action: string): Promise<RunView>;
  report(id: string): Promise<Report>;
  exportReport(id: string): Promise<boolean>;
};

export function createApi(c: typeof commands = commands): Api {
  return {
    accounts: async () => unwrapResult(await c.accountsList()),
    probe: async (email) => unwrapResult(await c.accountProbe(email)),
    probeSource: async (email, kind) => unwrapResult(await c.accountProbeSource(email, kind)),
    add: async (settings, credentials, destination, attemptId) =>
      unwrapResult(await c.accountAdd(settings, credentials, destination, attemptId ?? null)),
    connect: async (id, credentials, attemptId) =>
      unwrapResult(await c.accountConnect(id, credentials ?? null, attemptId ?? null)),
    cancelSetup: async (attemptId) => unwrapResult(await c.accountCancelSetup(attemptId)),
    microsoftAvailability: () => c.microsoftAvailability(),
    microsoft: async (email, id) => unwrapResult(await c.accountMicrosoft(id ?? null, email)),
    googleAvailability: () => c.googleAvailability(),
    google: async (email, id) => unwrapResult(await c.accountGoogle(id ?? null, email)),
    catalog: async (source, target) => unwrapResult(await c.migrationCatalog(source, target)),
    start: async (source, target, selections) =>
      unwrapResult(await c.migrationStart(source, target, selections)),
    runs: async () => unwrapResult(await c.migrationRuns()),
    status: async (id) => unwrapResult(await c.migrationStatus(id)),
    control: async (id, action) => unwrapResult(await c.migrationControl(id, action)),
    report: async (id) => unwrapResult(await c.migrationReport(id)),
    exportReport: async (id) => unwrapResult(await c.exportReport(id)),
  };
}

export const defaultApi: Api = createApi();
