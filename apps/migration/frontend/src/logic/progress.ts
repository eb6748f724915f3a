// What the run screen shows for a run: heading, introduction, progress figures and the buttons
// on offer, for every state of the run.
import type { RunView } from "../bindings";
import { isFinalState } from "./format";

export type HeadingIcon = "spinner" | "alert" | "clock" | "check";

export type Heading = { text: string; icon: HeadingIcon; turning: boolean; success: boolean };

export function runHeading(run: RunView): Heading {
  const still = (text: string, icon: HeadingIcon): Heading => ({ text, icon, turning: false, success: false });
  switch (run.state) {
    case "completed":
      return { text: "Je migratie is klaar", icon: "check", turning: false, success: true };
    case "completed_with_errors":
      return still("Migratie afgerond met aandachtspunten", "alert");
    case "cancelled":
      return still("Migratie gestopt", "spinner");
    case "paused":
      return still("Migratie gepauzeerd", "spinner");
    case "auth_required":
      return still("Meld je opnieuw aan", "alert");
    case "waiting":
      return still("Wachten tot we verder kunnen", "clock");
    default:
      return {
        text: run.inventory_complete ? "Je gegevens worden overgezet" : "Je bronaccount wordt geïnventariseerd",
        icon: "spinner",
        turning: true,
        success: false,
      };
  }
}

export function runIntro(run: RunView): string {
  switch (run.state) {
    case "completed":
      return "De onderstaande onderdelen zijn op de bestemming gecontroleerd. Je gegevens staan ook nog in het oorspronkelijke account.";
    case "completed_with_errors":
      return "De geslaagde onderdelen zijn gecontroleerd. Bekijk de fouten hieronder en probeer deze onderdelen opnieuw.";
    case "cancelled":
      return "Reeds gekopieerde gegevens blijven op de bestemming staan. Je bronaccount is niet gewijzigd.";
    default:
      return run.inventory_complete
        ? "Je kunt pauzeren of de app sluiten. De migratie wordt bij het opnieuw openen hervat, tenzij je zelf pauzeert."
        : "We lezen de geselecteerde mappen en collecties rechtstreeks van de server. Daarna weten we hoeveel er overgezet moet worden.";
  }
}

// The run's own reason for its last interruption (`detail`) and where it is shown: inside the
// retry panel while the run waits, so that a wait always says why (a folder gone from the source, an
// unreadable journal) and not only which server it is waiting for; in any other state as a notice
// of its own. Null when the run gives none.
export type RunDetail = { text: string; inRetryPanel: boolean };

export function runDetail(run: RunView): RunDetail | null {
  if (run.detail === null || run.detail === "") return null;
  return { text: run.detail, inRetryPanel: run.state === "waiting" };
}

export function progressPercent(run: RunView): number {
  if (run.counts.total > 0) return Math.trunc((run.counts.verified / run.counts.total) * 100);
  return run.state === "completed" ? 100 : 0;
}

// The last row of the counts table when nothing has been found, or null.
export function emptyCountsText(run: RunView): string | null {
  if (run.counts.total !== 0) return null;
  if (run.inventory_complete) return "Geen onderdelen gevonden in de geselecteerde collecties.";
  if (isFinalState(run.state)) return "Gestopt voordat onderdelen zijn gevonden.";
  return "Aantallen verschijnen tijdens het inventariseren.";
}

export type RunButton =
  | "pause"
  | "resume"
  | "reconnect"
  | "cancel"
  | "retry_failed"
  | "save_report"
  | "new_migration";

export const runButtonLabels: Record<RunButton, string> = {
  pause: "Pauzeren",
  resume: "Hervatten",
  reconnect: "Opnieuw aanmelden",
  cancel: "Stop migratie",
  retry_failed: "Mislukte onderdelen opnieuw proberen",
  save_report: "Rapport opslaan",
  new_migration: "Nieuwe migratie",
};

export type ButtonSpec = { button: RunButton; primary: boolean };

// The buttons of the run screen's action row, in their order, for the run as it is now.
export function runButtons(run: RunView): ButtonSpec[] {
  const state = run.state;
  const final = isFinalState(state);
  const out: ButtonSpec[] = [];
  if (state === "running" || state === "waiting") out.push({ button: "pause", primary: false });
  if (state === "paused") out.push({ button: "resume", primary: true });
  if (state === "auth_required") out.push({ button: "reconnect", primary: true });
  if (!final) out.push({ button: "cancel", primary: false });
  if (
    run.counts.failed > 0 &&
    ["completed_with_errors", "paused", "waiting", "running"].includes(state)
  ) {
    out.push({ button: "retry_failed", primary: true });
  }
  if (final) {
    out.push({ button: "save_report", primary: false });
    out.push({ button: "new_migration", primary: state === "completed" });
  }
  return out;
}

export const failureListLimit = 100;
