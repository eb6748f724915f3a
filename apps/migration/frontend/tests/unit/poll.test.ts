import { describe, expect, it } from "vitest";
import type { RunView } from "../../src/bindings";
import { startStatusPoll, type Timers } from "../../src/logic/poll";
import { runView } from "./fixtures";

// Timers driven by hand, and status calls answered by hand, so the test sees exactly when a poll
// is asked and when the next one is timed.
function harness() {
  const timers: Array<{ fn: () => void; ms: number; cleared: boolean }> = [];
  const fakeTimers: Timers = {
    set: (fn, ms) => {
      const t = { fn, ms, cleared: false };
      timers.push(t);
      return t;
    },
    clear: (h) => {
      (h as { cleared: boolean }).cleared = true;
    },
  };
  const calls: Array<{ resolve: (r: RunView) => void; reject: (e: unknown) => void }> = [];
  const answers: RunView[] = [];
  const failures: unknown[] = [];
  const stop = startStatusPoll("7", {
    status: () => new Promise<RunView>((resolve, reject) => calls.push({ resolve, reject })),
    onAnswer: (r) => answers.push(r),
    onFailure: (e) => failures.push(e),
    timers: fakeTimers,
  });
  const fire = () => {
    const t = timers.find((x) => !x.cleared && x.fn);
    if (!t) throw new Error("no timer pending");
    t.cleared = true;
    t.fn();
  };
  const flush = () => new Promise((r) => setTimeout(r, 0));
  const pending = () => timers.filter((t) => !t.cleared);
  return { timers, calls, answers, failures, stop, fire, flush, pending };
}

describe("startStatusPoll", () => {
  it("asks at once and times the next poll only after the answer", async () => {
    const h = harness();
    expect(h.calls.length).toBe(1);
    expect(h.pending().length).toBe(0);
    h.calls[0].resolve(runView({ state: "running" }));
    await h.flush();
    expect(h.pending().map((t) => t.ms)).toEqual([1000]);
    h.fire();
    expect(h.calls.length).toBe(2);
    // while the second poll is outstanding nothing else is timed
    expect(h.pending().length).toBe(0);
  });

  it("goes on after a failure and ends at a final state", async () => {
    const h = harness();
    h.calls[0].reject({ code: "Protocol", message: "Migration worker stopped", retryable: false });
    await h.flush();
    expect(h.failures).toEqual([{ code: "Protocol", message: "Migration worker stopped", retryable: false }]);
    h.fire();
    h.calls[1].resolve(runView({ state: "completed" }));
    await h.flush();
    expect(h.answers.map((r) => r.state)).toEqual(["completed"]);
    expect(h.pending().length).toBe(0);
  });

  it("drops an answer that arrives after the loop ended", async () => {
    const h = harness();
    h.stop();
    h.calls[0].resolve(runView({ state: "running" }));
    await h.flush();
    expect(h.answers).toEqual([]);
    expect(h.pending().length).toBe(0);
  });

  it("cancels the pending poll when stopped", async () => {
    const h = harness();
    h.calls[0].resolve(runView({ state: "waiting" }));
    await h.flush();
    h.stop();
    expect(h.pending().length).toBe(0);
    expect(h.calls.length).toBe(1);
  });
});
