import { describe, expect, it } from "vitest";
import { createActionRunner } from "../../src/logic/action";

function runner(alive = () => true) {
  const log: string[] = [];
  const run = createActionRunner({
    setBusy: (b) => log.push(`busy ${b}`),
    setError: (t) => log.push(`error ${t}`),
    setNotice: (t) => log.push(`notice ${t}`),
    alive,
  });
  return { log, run };
}

describe("createActionRunner", () => {
  it("ignores a second action while one is under way, and takes the next one after it", async () => {
    const { log, run } = runner();
    let release!: () => void;
    const first = run(() => new Promise<void>((r) => (release = r)));
    let secondRan = false;
    await run(async () => {
      secondRan = true;
    });
    expect(secondRan).toBe(false);
    release();
    await first;
    await run(async () => {
      log.push("third");
    });
    expect(log).toEqual([
      "busy true",
      "error null",
      "notice null",
      "busy false",
      "busy true",
      "error null",
      "notice null",
      "third",
      "busy false",
    ]);
  });

  it.each([
    ["command error value", { code: "Protocol", message: "Migration worker stopped", retryable: false }, "Migration worker stopped"],
    ["plain text of the shell", "Command migration_start not allowed by ACL", "Command migration_start not allowed by ACL"],
    ["bridge failure", new Error("De verbinding met de app is niet beschikbaar."), "De verbinding met de app is niet beschikbaar."],
  ])("shows the text of a failure: %s, and releases the lock", async (_name, failure, text) => {
    const { log, run } = runner();
    await run(() => Promise.reject(failure));
    expect(log).toEqual(["busy true", "error null", "notice null", `error ${text}`, "busy false"]);
    let ran = false;
    await run(async () => {
      ran = true;
    });
    expect(ran).toBe(true);
  });

  it("leaves the state alone once its screen has gone", async () => {
    let alive = true;
    const { log, run } = runner(() => alive);
    await run(async () => {
      alive = false;
      throw new Error("late");
    });
    expect(log).toEqual(["busy true", "error null", "notice null"]);
  });
});
