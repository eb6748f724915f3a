import { describe, expect, it } from "vitest";
import { operationLabel, retryDetails, retryHeadline } from "../../src/logic/retry";
import { retryInfo } from "./fixtures";

describe("retryHeadline", () => {
  it.each([
    ["no retry record", null, "De verbinding wordt automatisch opnieuw geprobeerd."],
    [
      "upload quota at the destination",
      retryInfo({ side: "target", server: "mail.bedrijf.nl", reason: "upload_quota" }),
      "De bestemmingsserver (mail.bedrijf.nl) heeft de tijdelijke uploadlimiet bereikt.",
    ],
    [
      "rate limit at the source",
      retryInfo({ reason: "rate_limit" }),
      "De bronserver (imap.voorbeeld.nl) beperkt tijdelijk het aantal aanvragen.",
    ],
    ["unavailable without server", retryInfo({ reason: "unavailable", server: null }), "De bronserver is tijdelijk niet beschikbaar."],
    ["busy with empty server", retryInfo({ reason: "server_busy", server: "" }), "De bronserver vraagt om een pauze."],
    ["connection", retryInfo({ reason: "connection" }), "De bronserver (imap.voorbeeld.nl) kon niet worden bereikt."],
    [
      "authentication",
      retryInfo({ reason: "authentication", side: "target", server: null }),
      "De bestemmingsserver kon niet worden bereikt.",
    ],
    ["unknown side counts as destination", retryInfo({ side: "x", reason: "y", server: null }), "De bestemmingsserver kon niet worden bereikt."],
  ])("%s", (_name, info, text) => {
    expect(retryHeadline(info)).toBe(text);
  });
});

describe("operationLabel", () => {
  it.each([
    ["inventory", "Onderdelen inventariseren"],
    ["folder_mapping", "Mappen voorbereiden"],
    ["read", "Brongegevens ophalen"],
    ["import", "Gegevens overzetten"],
    ["verify", "Bestemming controleren"],
    ["membership", "Doelmappen controleren"],
    ["repair", "Eerder geïmporteerde afspraak herstellen"],
    ["connect", "Verbinding maken"],
    ["constructor", "Verbinding maken"],
  ])("%s", (operation, label) => {
    expect(operationLabel(operation)).toBe(label);
  });
});

describe("retryDetails", () => {
  it.each([
    [
      "server, status and the server's delay",
      retryInfo({ http_status: 429, delay_seconds: 1200, server_delay: true }),
      [
        ["Server", "Bron: imap.voorbeeld.nl"],
        ["Bewerking", "Brongegevens ophalen"],
        ["Antwoord", "HTTP 429"],
        ["Wachttijd", "1.200 seconden, opgegeven door de server"],
      ],
    ],
    [
      "no host name and status 0",
      retryInfo({ side: "target", server: null, http_status: 0, operation: "upload" }),
      [
        ["Server", "Bestemming (hostnaam niet beschikbaar)"],
        ["Bewerking", "Verbinding maken"],
        ["Wachttijd", "15 seconden, automatisch ingepland door de app"],
      ],
    ],
  ])("%s", (_name, info, rows) => {
    expect(retryDetails(info)).toEqual(rows);
  });
});
