// The top of the sign-in screen: what it is for, and the accounts signed in before on this computer.
import type { Account } from "../../bindings";

export type Ids = (name: string) => string;

type AccountHeadingProps = { destination: boolean; resignAccount: Account | null };

export function AccountHeading({ destination, resignAccount }: AccountHeadingProps) {
  let heading = destination ? "Waar mag alles naartoe?" : "Welk account wil je overzetten?";
  let intro = destination
    ? "Meld je eerst aan bij het Vantrel Daderized-account waar je de gegevens wilt ontvangen. We zoeken de server automatisch op aan de hand van je e-mailadres."
    : "Kies je voormalige mailserver en vul de oorspronkelijke servergegevens in. Zo werkt de migratie ook als je domein al is verhuisd.";
  if (resignAccount) {
    heading = "Opnieuw aanmelden";
    intro = `Herstel de verbinding met ${resignAccount.email}. Je migratie blijft bewaard.`;
  }
  return (
    <>
      <h1>{heading}</h1>
      <p class="intro">{intro}</p>
    </>
  );
}

export type StoredAccountsProps = {
  ids: Ids;
  offered: Account[];
  disabled: boolean;
  choose: (id: string) => void;
};

export function StoredAccounts({ ids, offered, disabled, choose }: StoredAccountsProps) {
  return (
    <div class="stored-accounts">
      <label class="field-label" for={ids("stored-account")}>
        Eerder aangemeld op deze computer
      </label>
      <select
        id={ids("stored-account")}
        value=""
        disabled={disabled}
        onChange={(e) => choose((e.currentTarget as HTMLSelectElement).value)}
      >
        <option value="">Kies een account</option>
        {offered.map((a) => (
          <option key={a.id} value={a.id}>
            {a.email}
          </option>
        ))}
      </select>
      <p class="muted">of verbind een ander account</p>
    </div>
  );
}
