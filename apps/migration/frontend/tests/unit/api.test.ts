import { afterEach, describe, expect, it, vi } from "vitest";
import { createApi, errorText } from "../../src/api";
import { commands } from "../../src/bindings";
import { handlerName, readReply } from "../../src/bridge";

type Posted = { command: string; args?: Record<string, unknown> };

// A stand-in for the shell's script message handler with reply.
function installBridge(answer: (request: Posted) => Promise<unknown>) {
  const posted: Posted[] = [];
  (globalThis as Record<string, unknown>).webkit = {
    messageHandlers: {
      [handlerName]: {
        postMessage: (message: unknown) => {
          const request = JSON.parse(message as string) as Posted;
          posted.push(request);
          return answer(request);
        },
      },
    },
  };
  return posted;
}

afterEach(() => {
  delete (globalThis as Record<string, unknown>).webkit;
});

describe("errorText", () => {
  it.each([
    ["command error value", { code: "Protocol", message: "Migration worker stopped", retryable: false }, "Migration worker stopped"],
    ["error object", new Error("kapot"), "kapot"],
    ["plain text from the shell", "invalid args `id` for command `migration_status`", "invalid args `id` for command `migration_status`"],
    ["number", 42, "42"],
    ["message that is not text", { message: 7 }, "7"],
  ])("%s", (_name, failure, text) => {
    expect(errorText(failure)).toBe(text);
  });
});

describe("readReply", () => {
  it.each([
    ["ok as text", '{"status":"ok","data":[1]}', { status: "ok", data: [1] }],
    ["ok with null data", { status: "ok", data: null }, { status: "ok", data: null }],
    ["error as text", '{"status":"error","error":"nee"}', { status: "error", error: "nee" }],
  ])("%s", (_name, raw, reply) => {
    expect(readReply(raw)).toEqual(reply);
  });
  it.each([
    ["not JSON", "{"],
    ["no status", { data: 1 }],
    ["ok without data", { status: "ok" }],
    ["null", null],
  ])("refuses %s", (_name, raw) => {
    expect(() => readReply(raw)).toThrow("Ongeldig antwoord van de app.");
  });
});

describe("commands", () => {
  it("send the command name and the argument keys, nulls explicit", async () => {
    const posted = installBridge(async () => JSON.stringify({ status: "ok", data: true }));
    await commands.accountConnect("5", null, null);
    await commands.accountCancelSetup("a-1");
    await commands.migrationControl("9", "retry_failed");
    await commands.accountsList();
    expect(posted).toEqual([
      { command: "account_connect", args: { id: "5", credentials: null, attemptId: null } },
      { command: "account_cancel_setup", args: { attemptId: "a-1" } },
      { command: "migration_control", args: { id: "9", action: "retry_failed" } },
      { command: "accounts_list" },
    ]);
  });

  it("settle to envelopes; a bridge failure rejects", async () => {
    const error = { code: "UnencryptedConnection", message: "No secure connection", retryable: false };
    const replies: Record<string, () => Promise<unknown>> = {
      migration_status: async () => ({ status: "ok", data: { id: "1" } }),
      migration_report: async () => JSON.stringify({ status: "error", error }),
      migration_runs: async () => JSON.stringify({ status: "error", error: "Command migration_runs not allowed by ACL" }),
      export_report: async () => {
        throw new Error("handler gone");
      },
    };
    installBridge((r) => replies[r.command]());
    expect(await commands.migrationStatus("1")).toEqual({ status: "ok", data: { id: "1" } });
    expect(await commands.migrationReport("1")).toEqual({ status: "error", error });
    expect(await commands.migrationRuns()).toEqual({
      status: "error",
      error: "Command migration_runs not allowed by ACL",
    });
    await expect(commands.exportReport("1")).rejects.toThrow("handler gone");
  });

  it("availability answers come unwrapped", async () => {
    installBridge(async () => JSON.stringify({ status: "ok", data: { available: true, detail: null } }));
    expect(await commands.googleAvailability()).toEqual({ available: true, detail: null });
    expect(await commands.microsoftAvailability()).toEqual({ available: true, detail: null });
  });

  it("reject with an Error when no bridge exists", async () => {
    await expect(commands.accountsList()).rejects.toThrow("De verbinding met de app is niet beschikbaar.");
  });
});

describe("createApi", () => {
  it("opens envelopes and fills absent ids with null", async () => {
    const posted = installBridge(async (r) =>
      r.command === "migration_start"
        ? { status: "error", error: { code: "Protocol", message: "Finish or cancel the current migration first", retryable: false } }
        : { status: "ok", data: { id: "3" } },
    );
    const api = createApi();
    expect(await api.google("a@b.nl")).toEqual({ id: "3" });
    expect(await api.microsoft("a@b.nl", "4")).toEqual({ id: "3" });
    await api.connect("4");
    await api.add(
      { kind: "Imap", email: "a", display_name: "a", colour: "#2f6db5", sync_window: "All", endpoints: {} },
      "None",
      false,
    );
    await expect(api.start("1", "2", [])).rejects.toEqual({
      code: "Protocol",
      message: "Finish or cancel the current migration first",
      retryable: false,
    });
    expect(posted.map((p) => p.args)).toEqual([
      { id: null, email: "a@b.nl" },
      { id: "4", email: "a@b.nl" },
      { id: "4", credentials: null, attemptId: null },
      {
        settings: { kind: "Imap", email: "a", display_name: "a", colour: "#2f6db5", sync_window: "All", endpoints: {} },
        credentials: "None",
        destination: false,
        attemptId: null,
      },
      { source: "1", target: "2", selections: [] },
    ]);
  });

  it("passes availability through without unwrapping", async () => {
    const fake = { ...commands, googleAvailability: vi.fn(async () => ({ available: false, detail: "x" })) };
    expect(await createApi(fake).googleAvailability()).toEqual({ available: false, detail: "x" });
  });
});
