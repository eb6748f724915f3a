// The choice of what to copy: every collection of the source, grouped by kind, with a destination
// for each calendar, address book and task list.
import { useState } from "preact/hooks";
import type { Catalog, DataKind, Selection } from "../bindings";
import { kindLabels } from "../logic/format";
import {
  buildSelections,
  canStart,
  chooseDestination,
  groupFullySelected,
  initialSelection,
  kindGroups,
  selectAllLabels,
  toggleCollection,
  toggleGroup,
} from "../logic/selection";
import { ArrowRight, CalendarIcon, Envelope, People, Spinner, TaskSquare } from "./icons";

const kindIcons: Record<DataKind, () => preact.JSX.Element> = {
  mail: () => <Envelope />,
  calendar: () => <CalendarIcon />,
  contacts: () => <People />,
  tasks: () => <TaskSquare />,
};

export type SelectionStepProps = {
  catalog: Catalog;
  busy: boolean;
  back: () => void;
  start: (selections: Selection[]) => void;
};

export function SelectionStep({ catalog, busy, back, start }: SelectionStepProps) {
  const [state, setState] = useState(() => initialSelection(catalog));
  const groups = kindGroups(catalog);
  const startable = canStart(catalog, state);

  return (
    <section class="selection-step">
      <h1>Wat wil je meenemen?</h1>
      <p class="intro">
        Kies de mappen en onderdelen die je wilt kopiëren. Alle beschikbare historie wordt meegenomen, inclusief
        e-mailbijlagen.
      </p>
      {groups.length === 0 && (
        <p class="notice">
          Er zijn geen ondersteunde onderdelen gevonden die naar dit account kunnen worden gekopieerd. Controleer de
          rechten op beide accounts.
        </p>
      )}
      <div class="collection-list">
        {groups.map((group) => {
          const destinations = catalog.destinations.filter((d) => d.kind === group.kind);
          const Icon = kindIcons[group.kind];
          return (
            <fieldset class="collection-group" key={group.kind} disabled={busy}>
              <legend>
                <Icon />
                <span>{kindLabels[group.kind]}</span>
              </legend>
              <label class="check-row select-all">
                <input
                  type="checkbox"
                  checked={groupFullySelected(group, state)}
                  onChange={() => setState((s) => toggleGroup(group, s))}
                />
                <span>{selectAllLabels[group.kind]}</span>
              </label>
              {group.collections.map((collection) => {
                const selected = state.selectedKeys.has(collection.key);
                return (
                  <div class="collection-row" key={collection.key}>
                    <label class="check-row">
                      <input
                        type="checkbox"
                        checked={selected}
                        onChange={() => setState((s) => toggleCollection(s, collection.key))}
                      />
                      <span class="collection-name">{collection.name}</span>
                    </label>
                    {group.kind !== "mail" && (
                      <div class="mapping">
                        <ArrowRight />
                        <label>
                          <span class="visually-hidden">Bestemming voor {collection.name}</span>
                          <select
                            aria-label={`Bestemming voor ${collection.name}`}
                            disabled={!selected}
                            value={state.chosenDestinations[collection.key] ?? ""}
                            onChange={(e) => {
                              const value = (e.currentTarget as HTMLSelectElement).value;
                              setState((s) => chooseDestination(s, collection.key, value));
                            }}
                          >
                            {destinations.map((d) => (
                              <option key={d.remote.remote_id} value={d.remote.remote_id}>
                                {d.name}
                              </option>
                            ))}
                          </select>
                        </label>
                      </div>
                    )}
                  </div>
                );
              })}
            </fieldset>
          );
        })}
      </div>
      <p class="muted">
        E-mailmappen worden automatisch gekoppeld of aangemaakt. Afspraken worden gekopieerd zonder uitnodigingen te
        versturen. De definitieve aantallen verschijnen nadat de bron is geïnventariseerd.
      </p>
      <div class="actions">
        <button type="button" class="button" disabled={busy} onClick={back}>
          Terug
        </button>
        <button
          type="button"
          class="button primary"
          disabled={busy || !startable}
          onClick={() => start(buildSelections(catalog, state))}
        >
          <span>{busy ? "Migratie starten…" : "Start migratie"}</span>
          <ArrowRight />
        </button>
      </div>
    </section>
  );
}

export function CatalogWaiting() {
  return (
    <section class="catalog-waiting">
      <h1>Beschikbare onderdelen ophalen</h1>
      <p class="working" role="status">
        <Spinner class="spin" />
        <span>Agenda’s, adresboeken, takenlijsten en e-mailmappen lezen…</span>
      </p>
    </section>
  );
}

