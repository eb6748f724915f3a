// The wizard: its state, the start-up load, the one guarded way to run a user's action, the
// status loop and report loading of the shown run, and the frame around the screens.
import { useEffect, useRef, useState } from "preact/hooks";
import type { Account, Catalog, Report, RunView, Selection } from "../bindings";
import { defaultApi, errorText, type Api } from "../api";
import { upsertAccount } from "../logic/account";
import { createActionRunner } from "../logic/action";
import { formatDate, isFinalState, stepIndexOf, stepLabels } from "../logic/format";
import { startStatusPoll } from "../logic/poll";
import { AccountStep } from "./AccountStep";
import { ArrowRight, Check, Spinner } from "./icons";
import { ProgressStep } from "./ProgressStep";
import { ReconnectPanel } from "./ReconnectPanel";
import { CatalogWaiting, SelectionStep } from "./SelectionStep";
import { TitleBar } from "./TitleBar";

export function MigrationApp({ api = defaultApi }: { api?: Api }) {
  const [accounts, setAccounts] = useState<Account[]>([]);
  const [targetAccount, setTargetAccount] = useState<Account | null>(null);
  const [sourceAccount, setSourceAccount] = useState<Account | null>(null);
  const [catalog, setCatalog] = useState<Catalog | null>(null);
  const [run, setRun] = useState<RunView | null>(null);
  const [report, setReport] = useState<Report | null>(null);
  const [runs, setRuns] = useState<RunView[]>([]);
  const [loading, setLoading] = useState(true);
  const [busy, setBusy] = useState(false);
  const [errorMessage, setErrorMessage] = useState<string | null>(null);
  const [noticeMessage, setNoticeMessage] = useState<string | null>(null);
  const [reconnecting, setReconnecting] = useState(false);

  const mounted = useRef(true);
  const mainRef = useRef<HTMLElement>(null);

  const stepIndex = stepIndexOf({ run, catalog, targetAccount });
  const runId = run?.id ?? null;
  const runFinal = run ? isFinalState(run.state) : false;
  const runFailed = run?.counts.failed ?? 0;

  // Start-up: the known accounts and the runs; an unfinished run is shown at once.
  useEffect(() => {
    mounted.current = true;
    Promise.all([api.accounts(), api.runs()]).then(
      ([knownAccounts, knownRuns]) => {
        if (!mounted.current) return;
        setAccounts(knownAccounts);
        setRuns(knownRuns);
        setRun(knownRuns.find((r) => !isFinalState(r.state)) ?? null);
        setLoading(false);
      },
      (failure) => {
        if (!mounted.current) return;
        setErrorMessage(errorText(failure));
        setLoading(false);
      },
    );
    return () => {
      mounted.current = false;
    };
  }, []);

  // The status loop, replaced when another run is shown or the run passes between final and not.
  useEffect(() => {
    if (runId === null) return;
    return startStatusPoll(runId, {
      status: (id) => api.status(id),
      onAnswer: (answer) => setRun(answer),
      onFailure: (failure) => setErrorMessage(errorText(failure)),
    });
  }, [runId, runFinal]);

  // The report: loaded for a final run or one with failed items; a newer load or a run no longer
  // shown makes an earlier answer meaningless.
  useEffect(() => {
    if (runId === null || (!runFinal && runFailed === 0)) {
      setReport(null);
      return;
    }
    let current = true;
    api.report(runId).then(
      (answer) => current && setReport(answer),
      (failure) => current && setErrorMessage(errorText(failure)),
    );
    return () => {
      current = false;
    };
  }, [runId, runFailed, runFinal]);

  // A new step, the re-sign-in panel or another state of the run moves the keyboard focus to the
  // main area, so that the screen is read from its top.
  const focusKey = `${stepIndex}|${reconnecting}|${run?.state ?? ""}`;
  const firstFocus = useRef(true);
  useEffect(() => {
    if (firstFocus.current) {
      firstFocus.current = false;
      return;
    }
    mainRef.current?.focus({ preventScroll: true });
  }, [focusKey]);

  const [runAction] = useState(() =>
    createActionRunner({
      setBusy,
      setError: setErrorMessage,
      setNotice: setNoticeMessage,
      alive: () => mounted.current,
    }),
  );

  function accountSignedIn(account: Account) {
    setAccounts((known) => upsertAccount(known, account));
    if (!targetAccount) {
      setTargetAccount(account);
      return;
    }
    const target = targetAccount;
    setSourceAccount(account);
    void runAction(async () => {
      const answer = await api.catalog(account.id, target.id);
      if (mounted.current) setCatalog(answer);
    });
  }

  function startMigration(selections: Selection[]) {
    const source = sourceAccount;
    const target = targetAccount;
    if (!source || !target) return;
    void runAction(async () => {
      const answer = await api.start(source.id, target.id, selections);
      if (!mounted.current) return;
      setRun(answer);
      setReport(null);
    });
  }

  function control(action: string) {
    const shown = run;
    if (!shown) return;
    void runAction(async () => {
      const answer = await api.control(shown.id, action);
      if (mounted.current) setRun(answer);
    });
  }

  function exportReport() {
    const shown = run;
    if (!shown) return;
    void runAction(async () => {
      const saved = await api.exportReport(shown.id);
      if (saved && mounted.current) setNoticeMessage("Het migratierapport is opgeslagen.");
    });
  }

  function resumeFromReconnect() {
    const shown = run;
    if (!shown) return;
    void runAction(async () => {
      const answer = await api.control(shown.id, "resume");
      if (!mounted.current) return;
      setRun(answer);
      setReconnecting(false);
    });
  }

  function newMigration() {
    setRun(null);
    setReport(null);
    setCatalog(null);
    setSourceAccount(null);
    setTargetAccount(null);
    setErrorMessage(null);
    setNoticeMessage(null);
    setReconnecting(false);
    api.runs().then(
      (answer) => mounted.current && setRuns(answer),
      () => undefined,
    );
  }

  function chooseHistory(entry: RunView) {
    setRun(entry);
    setReport(null);
  }

  let screen;
  if (loading) {
    screen = (
      <p class="working" role="status">
        <Spinner class="spin" />
        <span>Migraties laden…</span>
      </p>
    );
  } else if (reconnecting && run) {
    screen = (
      <ReconnectPanel
        api={api}
        run={run}
        accounts={accounts}
        restored={(account) => {
          setAccounts((known) => upsertAccount(known, account));
          setNoticeMessage(`Verbinding met ${account.email} hersteld.`);
        }}
        back={() => setReconnecting(false)}
        resume={resumeFromReconnect}
      />
    );
  } else if (run) {
    screen = (
      <ProgressStep
        run={run}
        report={report}
        busy={busy}
        control={control}
        exportReport={exportReport}
        newMigration={newMigration}
        reconnect={() => setReconnecting(true)}
      />
    );
  } else if (catalog) {
    screen = (
      <SelectionStep
        catalog={catalog}
        busy={busy}
        back={() => {
          setCatalog(null);
          setSourceAccount(null);
        }}
        start={startMigration}
      />
    );
  } else if (busy && targetAccount) {
    screen = <CatalogWaiting />;
  } else {
    screen = (
      <AccountStep
        key={targetAccount ? "source" : "target"}
        api={api}
        destination={!targetAccount}
        accounts={accounts}
        exclude={targetAccount?.id ?? null}
        done={accountSignedIn}
        back={
          targetAccount
            ? () => {
                setTargetAccount(null);
                setSourceAccount(null);
              }
            : undefined
        }
      />
    );
  }

  const showRoute = run !== null || targetAccount !== null;
  const routeSource = run?.source_email ?? sourceAccount?.email ?? "Bronaccount kiezen";
  const routeTarget = run?.target_email ?? targetAccount?.email ?? "";
  const showHistory = !loading && !targetAccount && !run && runs.length > 0;

  return (
    <div class="app">
      <TitleBar step={stepIndex} />
      <aside class="sidebar">
        <nav aria-label="Migratiestappen">
          <ol class="steps">
            {stepLabels.map((label, index) => (
              <li
                key={label}
                class={index < stepIndex ? "step complete" : index === stepIndex ? "step current" : "step"}
                aria-current={index === stepIndex ? "step" : undefined}
              >
                <span class="badge">{index < stepIndex ? <Check /> : String(index + 1)}</span>
                <span class="step-label">{label}</span>
              </li>
            ))}
          </ol>
        </nav>
        <div class="sidebar-foot">
          <p class="slogan">
            Veilig overstappen,
            <br />
            stap voor stap.
          </p>
          <p class="muted">Voor macOS, Windows en Linux</p>
        </div>
      </aside>
      <div class="main-column">
        <main class="main" ref={mainRef} tabIndex={-1}>
          {showRoute && (
            <div class="route" aria-label="Migratierichting" role="group">
              <span class="route-address">{routeSource}</span>
              <ArrowRight class="route-arrow" />
              <strong class="route-address">{routeTarget}</strong>
            </div>
          )}
          {errorMessage !== null && (
            <p class="error" role="alert">
              {errorMessage}
            </p>
          )}
          {noticeMessage !== null && (
            <p class="notice" role="status">
              {noticeMessage}
            </p>
          )}
          {screen}
          {showHistory && (
            <details class="history">
              <summary>{`Eerdere migraties (${runs.length})`}</summary>
              {runs.map((entry) => (
                <button type="button" class="history-entry" key={entry.id} onClick={() => chooseHistory(entry)}>
                  <span>{entry.source_email}</span>
                  <ArrowRight />
                  <span>{entry.target_email}</span>
                  <span class="history-date">{formatDate(entry.created_at)}</span>
                </button>
              ))}
            </details>
          )}
        </main>
        <footer class="footer">Gegevens worden gekopieerd. Het bronaccount blijft behouden.</footer>
      </div>
    </div>
  );
}
