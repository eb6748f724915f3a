// The lines the sign-in form shows below its fields: help for the chosen kind, why a browser
// sign-in is not available, the last error, and what an attempt under way is doing. The form
// decides which of them show.
import type { SignInScreen, SignInState } from "../../logic/signin";
import { Spinner } from "../icons";

export function workingText(state: SignInState, screen: SignInScreen): string {
  if (screen.saving) return "Account opslaan…";
  if (screen.browserKind) return "Ga verder in je browser. Je kunt daar ook annuleren.";
  if (state.destination && !screen.resign && !state.form.manualServer) {
    return "Daderized-server zoeken en aanmelding controleren…";
  }
  return "Verbinding en aanmelding controleren…";
}

export function DaderizedHelp() {
  return <p class="field-help">Daderized zoekt de server automatisch op aan de hand van je e-mailadres.</p>;
}

export function MicrosoftHelp() {
  return (
    <p class="field-help">
      Meld je aan in het Microsoft-venster. We kopiëren e-mails en bijlagen uit je primaire mailbox naar Daderized. De
      bron blijft behouden. Online archieven, gedeelde mailboxen, agenda’s en contacten zijn nog niet inbegrepen.
    </p>
  );
}

export const microsoftUnavailable = "Microsoft-aanmelding is niet beschikbaar.";
export const googleUnavailable = "Google-aanmelding is in deze versie nog niet beschikbaar.";

export function Notice({ text }: { text: string }) {
  return <p class="notice">{text}</p>;
}

export function ErrorLine({ text }: { text: string }) {
  return (
    <p class="error" role="alert">
      {text}
    </p>
  );
}

export function WorkingLine({ text }: { text: string }) {
  return (
    <p class="working" role="status">
      <Spinner class="spin" />
      <span>{text}</span>
    </p>
  );
}
