// The choice of collections on the selection screen: what starts selected, which destination each
// calendar, address book and task list starts with, when the run may start, and the selections
// sent to the back end.
import type { Catalog, Collection, DataKind, Selection } from "../bindings";

export const kindOrder: readonly DataKind[] = ["mail", "calendar", "contacts", "tasks"];

export const selectAllLabels: Record<DataKind, string> = {
  mail: "Alle mappen",
  calendar: "Alle agenda’s",
  contacts: "Alle adresboeken",
  tasks: "Alle takenlijsten",
};

export type SelectionState = {
  selectedKeys: ReadonlySet<string>;
  // collection key -> remote_id of the chosen destination ("" when none exists)
  chosenDestinations: Readonly<Record<string, string>>;
};

export function initialSelection(catalog: Catalog): SelectionState {
  const chosen: Record<string, string> = {};
  for (const collection of catalog.collections) {
    const first = catalog.destinations.find((d) => d.kind === collection.kind);
    chosen[collection.key] = first ? first.remote.remote_id : "";
  }
  return { selectedKeys: new Set(catalog.collections.map((c) => c.key)), chosenDestinations: chosen };
}

export type KindGroup = { kind: DataKind; collections: Collection[] };

export function kindGroups(catalog: Catalog): KindGroup[] {
  return kindOrder
    .map((kind) => ({ kind, collections: catalog.collections.filter((c) => c.kind === kind) }))
    .filter((group) => group.collections.length > 0);
}

export function canStart(catalog: Catalog, state: SelectionState): boolean {
  if (state.selectedKeys.size === 0) return false;
  return catalog.collections.every(
    (c) => !state.selectedKeys.has(c.key) || c.kind === "mail" || (state.chosenDestinations[c.key] ?? "") !== "",
  );
}

export function buildSelections(catalog: Catalog, state: SelectionState): Selection[] {
  return catalog.collections
    .filter((c) => state.selectedKeys.has(c.key))
    .map((c) => {
      if (c.kind === "mail") return { key: c.key, target: null };
      const chosen = state.chosenDestinations[c.key] ?? "";
      const destination = catalog.destinations.find((d) => d.kind === c.kind && d.remote.remote_id === chosen);
      return { key: c.key, target: destination ? destination.remote : null };
    });
}

export function toggleCollection(state: SelectionState, key: string): SelectionState {
  const keys = new Set(state.selectedKeys);
  if (keys.has(key)) keys.delete(key);
  else keys.add(key);
  return { ...state, selectedKeys: keys };
}

export function groupFullySelected(group: KindGroup, state: SelectionState): boolean {
  return group.collections.every((c) => state.selectedKeys.has(c.key));
}

// Ticked when the whole group is selected: then it clears the group, otherwise it fills it.
export function toggleGroup(group: KindGroup, state: SelectionState): SelectionState {
  const keys = new Set(state.selectedKeys);
  const clear = groupFullySelected(group, state);
  for (const c of group.collections) {
    if (clear) keys.delete(c.key);
    else keys.add(c.key);
  }
  return { ...state, selectedKeys: keys };
}

export function chooseDestination(state: SelectionState, key: string, remoteId: string): SelectionState {
  return { ...state, chosenDestinations: { ...state.chosenDestinations, [key]: remoteId } };
}
