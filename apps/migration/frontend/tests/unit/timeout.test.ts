import { afterEach, describe, expect, it, vi } from "vitest";
import { lookupTooLong, withLookupLimit } from "../../src/logic/timeout";

afterEach(() => {
  vi.useRealTimers();
});

describe("withLookupLimit", () => {
  it("fails with the Dutch text once 15 seconds pass without an answer", async () => {
    vi.useFakeTimers();
    let settled: unknown = "pending";
    withLookupLimit(new Promise(() => undefined)).then(
      () => (settled = "answered"),
      (e: Error) => (settled = e.message),
    );
    await vi.advanceTimersByTimeAsync(14999);
    expect(settled).toBe("pending");
    await vi.advanceTimersByTimeAsync(1);
    expect(settled).toBe(lookupTooLong);
    expect(lookupTooLong).toBe(
      "Server zoeken duurt te lang. Probeer opnieuw of vul de oorspronkelijke server handmatig in.",
    );
  });

  it("gives an answer or a failure that comes in time, and the late limit changes nothing", async () => {
    vi.useFakeTimers();
    let resolve!: (v: string) => void;
    const answered = withLookupLimit(new Promise<string>((r) => (resolve = r)));
    await vi.advanceTimersByTimeAsync(10000);
    resolve("found");
    await expect(answered).resolves.toBe("found");
    expect(vi.getTimerCount()).toBe(0);
    const failed = withLookupLimit(Promise.reject({ message: "DNS failed" }));
    await expect(failed).rejects.toEqual({ message: "DNS failed" });
  });
});
