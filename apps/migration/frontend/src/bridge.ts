// The page's end of the program's command bridge, kept in one small module so that the shell and
// the page can only disagree in one place.
//
// The shell registers a script message handler with reply under `handlerName`. The page posts one
// JSON text per command, {"command": name, "args": {...}}; the handler's promise resolves with the
// reply, a JSON text (or the same value already parsed) of either
//   {"status": "ok", "data": <the command's answer>}          or
//   {"status": "error", "error": <the command error value, or a plain text from the shell>}.
// An "error" reply rejects the call with that value as it is (never wrapped in an Error), so that
// the generated `typedError` tells command failures from failures of the bridge itself, which
// reject with Error objects.

export const handlerName = "quorvane";

// Set by the shell on the page's global object, so the page knows it runs inside the program.
export const shellFlag = "__QUORVANE_SHELL__";

type ReplyHandler = { postMessage(message: unknown): Promise<unknown> };

type ShellGlobal = {
  webkit?: { messageHandlers?: Record<string, ReplyHandler | undefined> };
  [shellFlag]?: unknown;
};

function handler(): ReplyHandler | undefined {
  return (globalThis as unknown as ShellGlobal).webkit?.messageHandlers?.[handlerName];
}

export function insideShell(): boolean {
  return Boolean((globalThis as unknown as ShellGlobal)[shellFlag]);
}

export type Reply = { status: "ok"; data: unknown } | { status: "error"; error: unknown };

// Reads the handler's reply; anything that is not one of the two forms is a broken bridge.
export function readReply(raw: unknown): Reply {
  let value = raw;
  if (typeof raw === "string") {
    try {
      value = JSON.parse(raw);
    } catch {
      throw new Error("Ongeldig antwoord van de app.");
    }
  }
  if (typeof value === "object" && value !== null) {
    const reply = value as { status?: unknown; data?: unknown; error?: unknown };
    if (reply.status === "ok" && "data" in reply) return { status: "ok", data: reply.data };
    if (reply.status === "error" && "error" in reply) return { status: "error", error: reply.error };
  }
  throw new Error("Ongeldig antwoord van de app.");
}

export async function invoke<T>(command: string, args?: Record<string, unknown>): Promise<T> {
  const target = handler();
  if (!target) throw new Error("De verbinding met de app is niet beschikbaar.");
  const request = JSON.stringify(args === undefined ? { command } : { command, args });
  let raw: unknown;
  try {
    raw = await target.postMessage(request);
  } catch (failure) {
    // The handler itself refused (no reply could be made): a failure of the bridge.
    throw failure instanceof Error ? failure : new Error(String(failure));
  }
  const reply = readReply(raw);
  if (reply.status === "error") throw reply.error;
  return reply.data as T;
}

// The window operations of the page's own title bar, asked of the shell's window interface.
export function windowAction(name: "minimize" | "toggle_maximize" | "close"): Promise<unknown> {
  return invoke(`plugin:window|${name}`);
}
