// Signing in again to the accounts of a run that stopped in auth_required.
import type { Account, RunView } from "../bindings";
import type { Api } from "../api";
import { AccountStep } from "./AccountStep";

export type ReconnectPanelProps = {
  api: Api;
  run: RunView;
  accounts: Account[];
  restored: (account: Account) => void;
  back: () => void;
  resume: () => void;
};

export function ReconnectPanel({ api, run, accounts, restored, back, resume }: ReconnectPanelProps) {
  const concerned = accounts.filter((a) => a.id === run.source || a.id === run.target);
  return (
    <section class="reconnect-panel">
      <h1>Herstel je aanmelding</h1>
      <p class="intro">Meld je opnieuw aan bij het account dat om toegang vraagt en hervat daarna de migratie.</p>
      {concerned.map((account) => (
        <details class="reconnect-account" key={account.id}>
          <summary>{`${account.id === run.target ? "Bestemming" : "Bron"}: ${account.email}`}</summary>
          <AccountStep
            api={api}
            destination={account.id === run.target}
            accounts={[]}
            reconnect={account}
            done={restored}
          />
        </details>
      ))}
      <div class="actions">
        <button type="button" class="button" onClick={back}>
          Terug
        </button>
        <button type="button" class="button primary" onClick={resume}>
          Migratie hervatten
        </button>
      </div>
    </section>
  );
}
