import { describe, expect, it } from "vitest";
import { emptyCountsText, progressPercent, runButtons, runDetail, runHeading } from "../../src/logic/progress";
import { counts, retryInfo, runView } from "./fixtures";

describe("runHeading", () => {
  it.each([
    ["paused", true, "Migratie gepauzeerd", "spinner", false],
    ["auth_required", true, "Meld je opnieuw aan", "alert", false],
    ["waiting", true, "Wachten tot we verder kunnen", "clock", false],
    ["running", true, "Je gegevens worden overgezet", "spinner", true],
    ["running", false, "Je bronaccount wordt geïnventariseerd", "spinner", true],
    ["completed", true, "Je migratie is klaar", "check", false],
    ["completed_with_errors", true, "Migratie afgerond met aandachtspunten", "alert", false],
    ["cancelled", false, "Migratie gestopt", "spinner", false],
  ])("%s (inventory complete %s)", (state, inventory_complete, text, icon, turning) => {
    const heading = runHeading(runView({ state, inventory_complete }));
    expect([heading.text, heading.icon, heading.turning, heading.success]).toEqual([
      text,
      icon,
      turning,
      state === "completed",
    ]);
  });
});

describe("progressPercent", () => {
  it.each([
    ["fraction dropped", "running", counts({ total: 3, verified: 2 }), 66],
    ["all verified", "running", counts({ total: 7, verified: 7 }), 100],
    ["nothing found yet", "running", counts(), 0],
    ["completed without items", "completed", counts(), 100],
    ["cancelled without items", "cancelled", counts(), 0],
  ])("%s", (_name, state, c, percent) => {
    expect(progressPercent(runView({ state, counts: c }))).toBe(percent);
  });
});

describe("emptyCountsText", () => {
  it.each([
    ["inventory complete", "completed", true, "Geen onderdelen gevonden in de geselecteerde collecties."],
    ["stopped during inventory", "cancelled", false, "Gestopt voordat onderdelen zijn gevonden."],
    ["still reading", "running", false, "Aantallen verschijnen tijdens het inventariseren."],
  ])("%s", (_name, state, inventory_complete, text) => {
    expect(emptyCountsText(runView({ state, inventory_complete }))).toBe(text);
  });
  it("has no row once items are found", () => {
    expect(emptyCountsText(runView({ counts: counts({ total: 1 }) }))).toBeNull();
  });
});

describe("runButtons", () => {
  const show = (state: string, failed: number) =>
    runButtons(runView({ state, counts: counts({ total: 10, failed }) })).map(
      (b) => `${b.button}${b.primary ? "*" : ""}`,
    );
  it.each([
    ["running", 0, ["pause", "cancel"]],
    ["running", 2, ["pause", "cancel", "retry_failed*"]],
    ["waiting", 1, ["pause", "cancel", "retry_failed*"]],
    ["paused", 0, ["resume*", "cancel"]],
    ["paused", 3, ["resume*", "cancel", "retry_failed*"]],
    ["auth_required", 4, ["reconnect*", "cancel"]],
    ["completed", 0, ["save_report", "new_migration*"]],
    ["completed_with_errors", 150, ["retry_failed*", "save_report", "new_migration"]],
    ["completed_with_errors", 0, ["save_report", "new_migration"]],
    ["cancelled", 5, ["save_report", "new_migration"]],
  ])("%s with %d failed", (state, failed, buttons) => {
    expect(show(state, failed)).toEqual(buttons);
  });
});

describe("runDetail", () => {
  const folderGone = "Source folder disappeared; refresh the migration";
  it.each([
    // A wait says why it waits, with or without a server record beside it.
    ["waiting without a server record", "waiting", folderGone, null, { text: folderGone, inRetryPanel: true }],
    [
      "waiting for the source",
      "waiting",
      "Network unavailable: reset by peer",
      retryInfo(),
      { text: "Network unavailable: reset by peer", inRetryPanel: true },
    ],
    ["waiting with an empty reason", "waiting", "", retryInfo(), null],
    ["waiting without a reason", "waiting", null, retryInfo(), null],
    ["paused after a wait", "paused", folderGone, null, { text: folderGone, inRetryPanel: false }],
    [
      "signing in again",
      "auth_required",
      "The source refused the stored password",
      null,
      { text: "The source refused the stored password", inRetryPanel: false },
    ],
    ["running", "running", null, null, null],
  ])("%s", (_name, state, detail, retry_info, shown) => {
    expect(runDetail(runView({ state, detail, retry_info }))).toEqual(shown);
  });
});
