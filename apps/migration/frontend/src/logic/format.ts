// Numbers, sizes and dates as the screens show them, always in the Dutch (Netherlands) locale.
import type { DataKind } from "../bindings";

const locale = "nl-NL";
const countFormat = new Intl.NumberFormat(locale);
const sizeFormat = new Intl.NumberFormat(locale, { maximumFractionDigits: 1 });

export function formatCount(value: number): string {
  return countFormat.format(value);
}

const byteUnits = ["B", "KB", "MB", "GB"] as const;

export function formatBytes(bytes: number): string {
  let value = bytes;
  let divisions = 0;
  while (value >= 1024 && divisions < 3) {
    value /= 1024;
    divisions += 1;
  }
  return `${sizeFormat.format(value)} ${byteUnits[divisions]}`;
}

// Day, month and year in figures: the date of a run in the history.
export function formatDate(seconds: number, timeZone?: string): string {
  return new Intl.DateTimeFormat(locale, {
    day: "numeric",
    month: "numeric",
    year: "numeric",
    timeZone,
  }).format(new Date(seconds * 1000));
}

// Day as a number, abbreviated month, and two-digit hours, minutes and seconds: the time of the
// next automatic attempt.
export function formatRetryTime(seconds: number, timeZone?: string): string {
  return new Intl.DateTimeFormat(locale, {
    day: "numeric",
    month: "short",
    hour: "2-digit",
    minute: "2-digit",
    second: "2-digit",
    hourCycle: "h23",
    timeZone,
  }).format(new Date(seconds * 1000));
}

export const kindLabels: Record<DataKind, string> = {
  mail: "E-mails",
  calendar: "Afspraken",
  contacts: "Contacten",
  tasks: "Taken",
};

export function kindLabel(kind: string): string {
  return Object.prototype.hasOwnProperty.call(kindLabels, kind) ? kindLabels[kind as DataKind] : kind;
}

const finalStates = new Set(["completed", "completed_with_errors", "cancelled"]);

export function isFinalState(state: string): boolean {
  return finalStates.has(state);
}

export const stepLabels = ["Bestemming", "Bronaccount", "Onderdelen", "Overzetten", "Resultaat"] as const;

export function stepIndexOf(state: {
  run: { state: string } | null;
  catalog: unknown;
  targetAccount: unknown;
}): number {
  if (state.run) return isFinalState(state.run.state) ? 4 : 3;
  if (state.catalog) return 2;
  return state.targetAccount ? 1 : 0;
}
