// The screen of one run in every state: progress while it runs, the retry panel while it waits,
// and the result with its failures once it is final.
import type { Report, RunView } from "../bindings";
import { formatBytes, formatCount, formatRetryTime, isFinalState, kindLabel } from "../logic/format";
import {
  emptyCountsText,
  failureListLimit,
  progressPercent,
  runButtonLabels,
  runDetail,
  runButtons,
  runHeading,
  runIntro,
  type HeadingIcon,
  type RunButton,
} from "../logic/progress";
import { retryDetails, retryHeadline } from "../logic/retry";
import { CircleAlert, CircleCheck, Clock, Download, Pause, Play, Retry, Spinner, Square } from "./icons";

export type ProgressStepProps = {
  run: RunView;
  report: Report | null;
  busy: boolean;
  control: (action: string) => void;
  exportReport: () => void;
  newMigration: () => void;
  reconnect: () => void;
};

function HeadingIconView({ icon, turning }: { icon: HeadingIcon; turning: boolean }) {
  switch (icon) {
    case "check":
      return <CircleCheck />;
    case "alert":
      return <CircleAlert />;
    case "clock":
      return <Clock />;
    default:
      return <Spinner class={turning ? "spin" : undefined} />;
  }
}

const buttonIcons: Partial<Record<RunButton, () => preact.JSX.Element>> = {
  pause: () => <Pause />,
  resume: () => <Play />,
  cancel: () => <Square />,
  retry_failed: () => <Retry />,
  save_report: () => <Download />,
};

export function ProgressStep(props: ProgressStepProps) {
  const { run, report, busy, control, exportReport, newMigration, reconnect } = props;
  const heading = runHeading(run);
  const final = isFinalState(run.state);
  const percent = progressPercent(run);
  const emptyText = emptyCountsText(run);
  const detail = runDetail(run);
  const failures = report?.failures ?? [];

  const act = (button: RunButton) => {
    switch (button) {
      case "pause":
      case "resume":
      case "cancel":
      case "retry_failed":
        control(button);
        break;
      case "reconnect":
        reconnect();
        break;
      case "save_report":
        exportReport();
        break;
      case "new_migration":
        newMigration();
        break;
    }
  };

  return (
    <section class="progress-step">
      <div class={heading.success ? "status-heading success" : "status-heading"}>
        <HeadingIconView icon={heading.icon} turning={heading.turning} />
        <h1>{heading.text}</h1>
      </div>
      <p class="intro">{runIntro(run)}</p>

      {run.state === "waiting" ? (
        <RetryPanel run={run} busy={busy} retry={() => control("retry_now")} />
      ) : (
        detail !== null && (
          <p class="notice" role="status">
            {detail.text}
          </p>
        )
      )}

      <div class="progress-block">
        <div class="progress-caption">
          <strong>
            {run.inventory_complete
              ? `${formatCount(run.counts.verified)} van ${formatCount(run.counts.total)} gecontroleerd`
              : `${formatCount(run.counts.total)} onderdelen gevonden`}
          </strong>
          <span class="muted">
            {run.inventory_complete
              ? `${percent}%`
              : `${run.collections_done} van ${run.collections_total} collecties gelezen`}
          </span>
        </div>
        {run.inventory_complete ? (
          <progress aria-label="Gecontroleerde migratie" max={100} value={percent} />
        ) : final ? (
          <p class="notice">
            De inventarisatie is niet voltooid. De aantallen tonen alleen wat tot het stoppen is gevonden.
          </p>
        ) : (
          <progress aria-label="Bron inventariseren" />
        )}
        {run.current_collection !== null && run.current_collection !== "" && (
          <p class="muted current-collection">{run.current_collection}</p>
        )}
      </div>

      <table class="results">
        <thead>
          <tr>
            <th scope="col">Onderdeel</th>
            <th scope="col">Gevonden</th>
            <th scope="col">Gecontroleerd</th>
            <th scope="col">Al aanwezig</th>
            <th scope="col">Fouten</th>
          </tr>
        </thead>
        <tbody>
          {run.kinds.map((k) => (
            <tr key={k.kind}>
              <th scope="row">{kindLabel(k.kind)}</th>
              <td>{formatCount(k.counts.total)}</td>
              <td>{formatCount(k.counts.verified)}</td>
              <td>{formatCount(k.counts.already_present)}</td>
              <td class={k.counts.failed !== 0 ? "failure-count" : undefined}>{formatCount(k.counts.failed)}</td>
            </tr>
          ))}
          {emptyText !== null && (
            <tr class="empty-row">
              <td colSpan={5}>{emptyText}</td>
            </tr>
          )}
        </tbody>
      </table>

      <p class="muted size-line">
        {`${formatBytes(run.counts.bytes)} gecontroleerde inhoud, inclusief ${formatCount(
          run.counts.attachments,
        )} bijlagen in de e-mails. Een terugkerende afspraak telt als één reeks met eventuele uitzonderingen.`}
      </p>

      {failures.length > 0 && (
        <details class="failures" open>
          <summary>{`${formatCount(failures.length)} onderdelen vragen aandacht`}</summary>
          <ul class="failure-list">
            {failures.slice(0, failureListLimit).map((f, i) => (
              <li key={`${i}-${f.source_id}`}>
                <strong>{kindLabel(f.kind)}</strong>
                <span class="failure-reason">{f.reason}</span>
                <small class="muted failure-source">{f.source_id}</small>
              </li>
            ))}
          </ul>
          {failures.length > failureListLimit && (
            <p class="muted">De eerste 100 fouten worden getoond. Het opgeslagen rapport bevat de volledige lijst.</p>
          )}
        </details>
      )}

      <div class="actions progress-actions">
        {runButtons(run).map(({ button, primary }) => {
          const Icon = buttonIcons[button];
          return (
            <button
              type="button"
              key={button}
              class={primary ? "button primary" : "button"}
              disabled={busy}
              onClick={() => act(button)}
            >
              {Icon && <Icon />}
              <span>{runButtonLabels[button]}</span>
            </button>
          );
        })}
      </div>
    </section>
  );
}

export function RetryPanel({ run, busy, retry }: { run: RunView; busy: boolean; retry: () => void }) {
  const info = run.retry_info;
  const detail = runDetail(run);
  return (
    <div class="retry-info">
      <Clock />
      <div class="retry-body">
        <div role="status">
          <strong class="retry-headline">{retryHeadline(info)}</strong>
          {detail?.inRetryPanel && <p class="retry-reason">{detail.text}</p>}
          <p>
            {run.retry_at !== null && run.retry_at !== 0
              ? `Volgende automatische poging: ${formatRetryTime(run.retry_at)}. Je voortgang is bewaard.`
              : "Je voortgang is bewaard."}
          </p>
        </div>
        {info?.reason === "upload_quota" && (
          <p>
            De server staat in deze periode geen extra uploads toe. Dit zegt niets over de serverbelasting. Wacht tot de
            limiet vervalt of laat de beheerder de uploadlimiet verhogen.
          </p>
        )}
        <button type="button" class="button primary" disabled={busy} onClick={retry}>
          <Retry />
          <span>Nu opnieuw proberen</span>
        </button>
        <p>
          Je kunt eerder opnieuw proberen. Als de server nog niet beschikbaar is, wordt een nieuwe wachttijd ingesteld.
        </p>
        <details class="retry-details">
          <summary>Verbindingsdetails</summary>
          {info ? (
            <dl>
              {retryDetails(info).map(([term, value]) => (
                <div class="detail-row" key={term}>
                  <dt>{term}</dt>
                  <dd>{value}</dd>
                </div>
              ))}
            </dl>
          ) : (
            <p>
              Voor deze pauze zijn geen serverdetails beschikbaar. Een nieuwe poging legt die vast wanneer ze beschikbaar
              zijn.
            </p>
          )}
        </details>
      </div>
    </div>
  );
}
