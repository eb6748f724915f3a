import { describe, expect, it } from "vitest";
import {
  buildSelections,
  canStart,
  chooseDestination,
  initialSelection,
  kindGroups,
  toggleCollection,
  toggleGroup,
} from "../../src/logic/selection";
import { catalogOf, collection, destination } from "./fixtures";

const ref = (id: string) => ({ account_id: "2", remote_id: id, remote_rev: null });

describe("selection", () => {
  it("groups kinds in fixed order and keeps catalog order within a group", () => {
    const catalog = catalogOf(
      [collection("c1", "calendar"), collection("m1", "mail"), collection("t1", "tasks"), collection("m2", "mail")],
      [],
    );
    expect(kindGroups(catalog).map((g) => [g.kind, g.collections.map((c) => c.key)])).toEqual([
      ["mail", ["m1", "m2"]],
      ["calendar", ["c1"]],
      ["tasks", ["t1"]],
    ]);
  });

  type Case = {
    name: string;
    catalog: ReturnType<typeof catalogOf>;
    edit: (s: ReturnType<typeof initialSelection>) => ReturnType<typeof initialSelection>;
    startable: boolean;
    selections: unknown;
  };
  const cases: Case[] = [
    {
      name: "mail only: no destinations needed, targets null",
      catalog: catalogOf([collection("m1", "mail"), collection("m2", "mail")], []),
      edit: (s) => s,
      startable: true,
      selections: [
        { key: "m1", target: null },
        { key: "m2", target: null },
      ],
    },
    {
      name: "nothing selected cannot start",
      catalog: catalogOf([collection("m1", "mail")], []),
      edit: (s) => toggleCollection(s, "m1"),
      startable: false,
      selections: [],
    },
    {
      name: "calendar without destination blocks the start",
      catalog: catalogOf([collection("m1", "mail"), collection("c1", "calendar")], [destination("b1", "contacts")]),
      edit: (s) => s,
      startable: false,
      selections: [
        { key: "m1", target: null },
        { key: "c1", target: null },
      ],
    },
    {
      name: "deselecting the calendar without destination allows the start",
      catalog: catalogOf([collection("m1", "mail"), collection("c1", "calendar")], []),
      edit: (s) => toggleCollection(s, "c1"),
      startable: true,
      selections: [{ key: "m1", target: null }],
    },
    {
      name: "first destination of the kind is chosen",
      catalog: catalogOf(
        [collection("c1", "calendar"), collection("c2", "calendar")],
        [destination("x", "contacts"), destination("d1", "calendar"), destination("d2", "calendar")],
      ),
      edit: (s) => s,
      startable: true,
      selections: [
        { key: "c1", target: ref("d1") },
        { key: "c2", target: ref("d1") },
      ],
    },
    {
      name: "calendars listed first are still sent in catalog order",
      catalog: catalogOf([collection("c1", "calendar"), collection("m1", "mail")], [destination("d1", "calendar")]),
      edit: (s) => s,
      startable: true,
      selections: [
        { key: "c1", target: ref("d1") },
        { key: "m1", target: null },
      ],
    },
    {
      name: "a deselected row keeps its choice when selected again",
      catalog: catalogOf(
        [collection("c1", "calendar")],
        [destination("d1", "calendar"), destination("d2", "calendar")],
      ),
      edit: (s) => toggleCollection(toggleCollection(chooseDestination(s, "c1", "d2"), "c1"), "c1"),
      startable: true,
      selections: [{ key: "c1", target: ref("d2") }],
    },
    {
      name: "a choice naming a destination of another kind sends null",
      catalog: catalogOf([collection("c1", "calendar")], [destination("d1", "calendar"), destination("b1", "contacts")]),
      edit: (s) => chooseDestination(s, "c1", "b1"),
      startable: true,
      selections: [{ key: "c1", target: null }],
    },
  ];
  it.each(cases)("$name", ({ catalog, edit, startable, selections }) => {
    const state = edit(initialSelection(catalog));
    expect(canStart(catalog, state)).toBe(startable);
    expect(buildSelections(catalog, state)).toEqual(selections);
  });

  it("select-all fills a partly selected group and clears only a full one", () => {
    const catalog = catalogOf(
      [collection("m1", "mail"), collection("m2", "mail"), collection("c1", "calendar")],
      [destination("d1", "calendar")],
    );
    const [mail] = kindGroups(catalog);
    const partly = toggleCollection(initialSelection(catalog), "m1");
    const filled = toggleGroup(mail, partly);
    expect([...filled.selectedKeys].sort()).toEqual(["c1", "m1", "m2"]);
    const cleared = toggleGroup(mail, filled);
    expect([...cleared.selectedKeys]).toEqual(["c1"]);
  });
});
