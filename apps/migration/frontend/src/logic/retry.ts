// What the retry panel says about a waiting run.
import type { RetryInfo } from "../bindings";
import { formatCount } from "./format";

export const operationLabels: Record<string, string> = {
  inventory: "Onderdelen inventariseren",
  folder_mapping: "Mappen voorbereiden",
  read: "Brongegevens ophalen",
  import: "Gegevens overzetten",
  verify: "Bestemming controleren",
  membership: "Doelmappen controleren",
  repair: "Eerder geïmporteerde afspraak herstellen",
};

export function operationLabel(operation: string): string {
  return Object.prototype.hasOwnProperty.call(operationLabels, operation)
    ? operationLabels[operation]
    : "Verbinding maken";
}

function hasServer(info: RetryInfo): info is RetryInfo & { server: string } {
  return info.server !== null && info.server !== "";
}

export function serverPhrase(info: RetryInfo): string {
  const side = info.side === "source" ? "De bronserver" : "De bestemmingsserver";
  return hasServer(info) ? `${side} (${info.server})` : side;
}

export function retryHeadline(info: RetryInfo | null): string {
  if (!info) return "De verbinding wordt automatisch opnieuw geprobeerd.";
  const phrase = serverPhrase(info);
  switch (info.reason) {
    case "upload_quota":
      return `${phrase} heeft de tijdelijke uploadlimiet bereikt.`;
    case "rate_limit":
      return `${phrase} beperkt tijdelijk het aantal aanvragen.`;
    case "unavailable":
      return `${phrase} is tijdelijk niet beschikbaar.`;
    case "server_busy":
      return `${phrase} vraagt om een pauze.`;
    default:
      return `${phrase} kon niet worden bereikt.`;
  }
}

// The term and value rows of "Verbindingsdetails".
export function retryDetails(info: RetryInfo): Array<[string, string]> {
  const side = info.side === "source" ? "Bron" : "Bestemming";
  const rows: Array<[string, string]> = [
    ["Server", hasServer(info) ? `${side}: ${info.server}` : `${side} (hostnaam niet beschikbaar)`],
    ["Bewerking", operationLabel(info.operation)],
  ];
  if (info.http_status !== null && info.http_status !== 0) rows.push(["Antwoord", `HTTP ${info.http_status}`]);
  rows.push([
    "Wachttijd",
    `${formatCount(info.delay_seconds)} seconden, ${
      info.server_delay ? "opgegeven door de server" : "automatisch ingepland door de app"
    }`,
  ]);
  return rows;
}
