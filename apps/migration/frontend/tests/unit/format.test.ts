import { describe, expect, it } from "vitest";
import { formatBytes, formatCount, formatDate, formatRetryTime, kindLabel, stepIndexOf } from "../../src/logic/format";

describe("formatCount", () => {
  it.each([
    [0, "0"],
    [999, "999"],
    [1234, "1.234"],
    [12345, "12.345"],
    [1234567, "1.234.567"],
  ])("%d as %s", (value, text) => {
    expect(formatCount(value)).toBe(text);
  });
});

describe("formatBytes", () => {
  it.each([
    [0, "0 B"],
    [1023, "1.023 B"],
    [1024, "1 KB"],
    [1536, "1,5 KB"],
    [1024 * 1024 - 1, "1.024 KB"],
    [5 * 1024 * 1024 + 300 * 1024, "5,3 MB"],
    [3 * 1024 ** 3, "3 GB"],
    // never beyond gigabytes
    [2048 * 1024 ** 3, "2.048 GB"],
  ])("%d bytes as %s", (bytes, text) => {
    expect(formatBytes(bytes)).toBe(text);
  });
});

describe("dates", () => {
  it.each([
    [0, "1-1-1970", "1 jan, 00:00:00"],
    [1765712405, "14-12-2025", "14 dec, 11:40:05"],
  ])("%d seconds", (seconds, date, retry) => {
    expect(formatDate(seconds, "UTC")).toBe(date);
    expect(formatRetryTime(seconds, "UTC")).toBe(retry);
  });
});

describe("kindLabel", () => {
  it.each([
    ["mail", "E-mails"],
    ["calendar", "Afspraken"],
    ["contacts", "Contacten"],
    ["tasks", "Taken"],
    ["notes", "notes"],
    ["toString", "toString"],
  ])("%s", (kind, label) => {
    expect(kindLabel(kind)).toBe(label);
  });
});

describe("stepIndexOf", () => {
  const some = {};
  it.each([
    ["nothing yet", { run: null, catalog: null, targetAccount: null }, 0],
    ["destination signed in", { run: null, catalog: null, targetAccount: some }, 1],
    ["catalog held", { run: null, catalog: some, targetAccount: some }, 2],
    ["unfinished run", { run: { state: "waiting" }, catalog: some, targetAccount: some }, 3],
    ["run from the history", { run: { state: "cancelled" }, catalog: null, targetAccount: null }, 4],
    ["completed with errors", { run: { state: "completed_with_errors" }, catalog: null, targetAccount: null }, 4],
  ])("%s", (_name, state, index) => {
    expect(stepIndexOf(state)).toBe(index);
  });
});
