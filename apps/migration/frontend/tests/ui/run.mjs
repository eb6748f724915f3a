// Drives the built pages in headless Chromium against a scripted command bridge: every wizard path
// the program offers, checked by exact texts and by the arguments each command received, with
// screenshots in light and dark at the window's default and minimum sizes.
import assert from "node:assert/strict";
import { mkdir, readFile, readdir, rm } from "node:fs/promises";
import { join } from "node:path";
import { parseArgs } from "node:util";
import { launchChromium } from "./chromium.mjs";
import { ScriptedBridge, account, counts, fail, kinds, ok, ref, run } from "./bridge.mjs";
import { startStaticServer } from "./server.mjs";

const { values: options } = parseArgs({
  options: {
    dist: { type: "string" },
    artefacts: { type: "string" },
    chromium: { type: "string", default: "/usr/bin/chromium" },
    only: { type: "string" },
  },
});
if (!options.dist || !options.artefacts) {
  console.error("usage: run.mjs --dist DIR --artefacts DIR [--chromium PATH] [--only NAME]");
  process.exit(2);
}

const sizes = [
  [1060, 790],
  [760, 620],
];
const uuid = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;

const destinationAccount = account("1", "Vantrel", "anna@bedrijf.nl");
const sourceAccount = account("2", "Imap", "anna@oud-voorbeeld.nl");
const probeAnswer = (jmap) => ({
  kind: "Vantrel",
  settings: {
    kind: "Vantrel",
    email: "anna@bedrijf.nl",
    display_name: "anna@bedrijf.nl",
    colour: "#2f6db5",
    sync_window: "All",
    endpoints: { jmap_session_url: jmap },
  },
  suggested_username: null,
  needs: [],
});

async function shoot(page, name) {
  // Nothing on the page relies on style attributes, which a stricter policy would block.
  assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll("[style]")].map((e) => e.outerHTML)), []);
  for (const scheme of ["light", "dark"]) {
    await page.emulateMedia({ colorScheme: scheme });
    for (const [width, height] of sizes) {
      await page.setViewportSize({ width, height });
      await page.screenshot({ path: join(options.artefacts, `frontend-${name}-${scheme}-${width}x${height}.png`) });
    }
  }
  await page.emulateMedia({ colorScheme: "light" });
  await page.setViewportSize({ width: sizes[0][0], height: sizes[0][1] });
}

const text = (page, t) => page.getByText(t, { exact: true }).first().waitFor();
const heading = (page, t) => page.getByRole("heading", { name: t, exact: true }).waitFor();
const button = (scope, name) => scope.getByRole("button", { name, exact: true });
const field = (scope, name) => scope.getByLabel(name, { exact: true });

async function stepCounter(page) {
  return (await page.locator(".step-counter").textContent()).trim();
}

async function noViolations(page) {
  assert.deepEqual(await page.evaluate(() => window.__violations), []);
}

const scenarios = {
  async "destination sign-in to the saved report"(page, bridge) {
    const inventory = run({ state: "running", phase: "inventory", inventory_complete: false, collections_done: 2, collections_total: 4, current_collection: "Inbox" });
    const copying = run({
      state: "running",
      counts: counts({ total: 1200, verified: 600, bytes: 3 * 1024 * 1024, attachments: 14 }),
      kinds: kinds({ total: 1100, verified: 550 }, { total: 100, verified: 50 }),
      collections_done: 4,
      collections_total: 4,
    });
    const finished = run({
      state: "completed_with_errors",
      finished_at: 1765716005,
      counts: counts({ total: 1200, verified: 1198, failed: 2, bytes: 5 * 1024 * 1024 + 300 * 1024, attachments: 14 }),
      kinds: kinds({ total: 1100, verified: 1098, failed: 2 }, { total: 100, verified: 100 }),
      collections_done: 4,
      collections_total: 4,
    });
    let status = inventory;
    Object.assign(bridge.handlers, {
      account_probe: () => ok(probeAnswer("https://mail.bedrijf.nl/.well-known/jmap")),
      account_add: (a) => ok(a.destination ? destinationAccount : sourceAccount),
      migration_catalog: () =>
        ok({
          collections: [
            { key: "inbox", kind: "mail", remote: ref("2", "INBOX"), name: "Inbox", folder: null, target: null },
            { key: "archive", kind: "mail", remote: ref("2", "Archief"), name: "Archief", folder: null, target: null },
            { key: "cal-work", kind: "calendar", remote: ref("2", "werk"), name: "Werk", folder: null, target: null },
            { key: "cal-private", kind: "calendar", remote: ref("2", "prive"), name: "Privé", folder: null, target: null },
            { key: "book", kind: "contacts", remote: ref("2", "book"), name: "Contacten", folder: null, target: null },
          ],
          destinations: [
            { kind: "calendar", remote: ref("1", "d-cal-1"), name: "Agenda" },
            { kind: "calendar", remote: ref("1", "d-cal-2"), name: "Team" },
            { kind: "contacts", remote: ref("1", "d-book"), name: "Adresboek" },
          ],
        }),
      migration_start: () => ok(inventory),
      migration_status: () => ok(status),
      migration_report: () =>
        ok({
          run: finished,
          failures: [
            { kind: "mail", source_id: "imap:INBOX/1234", reason: "The destination copy differs from the source" },
            { kind: "notes", source_id: "imap:INBOX/1240", reason: "Message too large" },
          ],
          scope: "failed items",
        }),
      export_report: () => ok(true),
    });

    await heading(page, "Waar mag alles naartoe?");
    assert.equal(await stepCounter(page), "1 van 5");
    // The colours follow the system's appearance without a reload.
    const background = () => page.evaluate(() => getComputedStyle(document.body).backgroundColor);
    await page.emulateMedia({ colorScheme: "dark" });
    assert.equal(await background(), "rgb(37, 45, 55)");
    await page.emulateMedia({ colorScheme: "light" });
    assert.equal(await background(), "rgb(255, 255, 255)");
    await shoot(page, "destination");

    // The policy is in force: an inline script added to the page does not run.
    await page.evaluate(() => {
      const s = document.createElement("script");
      s.textContent = "window.__inlineRan = true;";
      document.body.appendChild(s);
    });
    await page.waitForFunction(() => window.__violations.length > 0);
    assert.equal(await page.evaluate(() => window.__inlineRan), undefined);
    await page.evaluate(() => (window.__violations = []));

    await field(page, "E-mailadres").fill("anna@bedrijf.nl");
    assert.equal(await field(page, "Gebruikersnaam").inputValue(), "anna@bedrijf.nl");
    await field(page, "Wachtwoord").fill("geheim");
    await button(page, "Aanmelden").click();
    await heading(page, "Welk account wil je overzetten?");
    assert.deepEqual(bridge.calledWith("account_probe"), [{ email: "anna@bedrijf.nl" }]);
    const [destinationAdd] = bridge.calledWith("account_add");
    assert.match(destinationAdd.attemptId, uuid);
    assert.deepEqual(destinationAdd, {
      settings: probeAnswer("https://mail.bedrijf.nl/.well-known/jmap").settings,
      credentials: { Password: { username: "anna@bedrijf.nl", password: "geheim" } },
      destination: true,
      attemptId: destinationAdd.attemptId,
    });
    assert.equal(await stepCounter(page), "2 van 5");
    assert.equal(await page.locator(".route").textContent(), "Bronaccount kiezenanna@bedrijf.nl");

    await field(page, "Voormalige mailserver").selectOption("Imap");
    await field(page, "E-mailadres").fill("anna@oud-voorbeeld.nl");
    await field(page, "IMAP-server").fill("imap.oud-voorbeeld.nl");
    await field(page, "SMTP-server").fill(" smtp.oud-voorbeeld.nl:587 ");
    await field(page, "Wachtwoord").fill("oud wachtwoord");
    await shoot(page, "source");
    await button(page, "Aanmelden").click();
    await heading(page, "Wat wil je meenemen?");
    const sourceAdd = bridge.calledWith("account_add")[1];
    assert.deepEqual(sourceAdd, {
      settings: {
        kind: "Imap",
        email: "anna@oud-voorbeeld.nl",
        display_name: "anna@oud-voorbeeld.nl",
        colour: "#2f6db5",
        sync_window: "All",
        endpoints: { imap_host: "imap.oud-voorbeeld.nl", smtp_host: "smtp.oud-voorbeeld.nl:587" },
      },
      credentials: { Password: { username: "anna@oud-voorbeeld.nl", password: "oud wachtwoord" } },
      destination: false,
      attemptId: sourceAdd.attemptId,
    });
    assert.deepEqual(bridge.calledWith("migration_catalog"), [{ source: "2", target: "1" }]);
    assert.equal(await stepCounter(page), "3 van 5");
    await shoot(page, "selection");

    await page.getByRole("checkbox", { name: "Archief", exact: true }).uncheck();
    await field(page, "Bestemming voor Privé").selectOption("d-cal-2");
    await button(page, "Start migratie").click();
    await heading(page, "Je bronaccount wordt geïnventariseerd");
    assert.deepEqual(bridge.calledWith("migration_start"), [
      {
        source: "2",
        target: "1",
        selections: [
          { key: "inbox", target: null },
          { key: "cal-work", target: ref("1", "d-cal-1") },
          { key: "cal-private", target: ref("1", "d-cal-2") },
          { key: "book", target: ref("1", "d-book") },
        ],
      },
    ]);
    await text(page, "2 van 4 collecties gelezen");
    await text(page, "Aantallen verschijnen tijdens het inventariseren.");
    assert.equal(await stepCounter(page), "4 van 5");
    await shoot(page, "inventory");

    status = copying;
    await heading(page, "Je gegevens worden overgezet");
    await text(page, "600 van 1.200 gecontroleerd");
    await text(page, "50%");
    await text(page, "3 MB gecontroleerde inhoud, inclusief 14 bijlagen in de e-mails. Een terugkerende afspraak telt als één reeks met eventuele uitzonderingen.");
    assert.deepEqual(
      await page.locator(".progress-actions button").allTextContents(),
      ["Pauzeren", "Stop migratie"],
    );
    await shoot(page, "progress");

    status = finished;
    await heading(page, "Migratie afgerond met aandachtspunten");
    await text(page, "2 onderdelen vragen aandacht");
    await text(page, "notes");
    await text(page, "The destination copy differs from the source");
    assert.equal(await stepCounter(page), "5 van 5");
    assert.deepEqual(
      await page.locator(".progress-actions button").allTextContents(),
      ["Mislukte onderdelen opnieuw proberen", "Rapport opslaan", "Nieuwe migratie"],
    );
    await shoot(page, "result");

    await button(page, "Rapport opslaan").click();
    await text(page, "Het migratierapport is opgeslagen.");
    assert.deepEqual(bridge.calledWith("export_report"), [{ id: "7" }]);

    // Retrying the failed items brings the run back to the progress screen and polling resumes.
    const retrying = run({ ...copying, counts: counts({ total: 1200, verified: 1198, bytes: 1024 }) });
    const completed = run({ ...retrying, state: "completed", counts: counts({ total: 1200, verified: 1200 }) });
    bridge.handlers.migration_control = (a) => {
      status = retrying;
      return a.action === "retry_failed" ? ok(retrying) : fail("Protocol", "unexpected");
    };
    const pollsBefore = bridge.calledWith("migration_status").length;
    await button(page, "Mislukte onderdelen opnieuw proberen").click();
    await heading(page, "Je gegevens worden overgezet");
    assert.equal(await stepCounter(page), "4 van 5");
    assert.equal(await page.locator(".failures").count(), 0);
    await bridge.next("migration_status");
    status = completed;
    await heading(page, "Je migratie is klaar");
    assert.deepEqual(bridge.calledWith("migration_control"), [{ id: "7", action: "retry_failed" }]);
    assert.ok(bridge.calledWith("migration_status").length > pollsBefore);

    bridge.handlers.migration_runs = () => ok([completed]);
    await button(page, "Nieuwe migratie").click();
    await heading(page, "Waar mag alles naartoe?");
    await text(page, "Eerdere migraties (1)");
    assert.equal(await stepCounter(page), "1 van 5");
    await noViolations(page);
  },

  async "stored destination, unencrypted connection offer and refused catalog"(page, bridge) {
    let adds = 0;
    let connects = 0;
    Object.assign(bridge.handlers, {
      accounts_list: () => ok([destinationAccount, sourceAccount]),
      account_connect: () => {
        connects += 1;
        return connects === 1 ? fail("Auth", "The stored password was refused by mail.bedrijf.nl") : ok(destinationAccount);
      },
      account_add: () => {
        adds += 1;
        return adds === 1
          ? fail("UnencryptedConnection", "No secure connection to pop.oud-voorbeeld.nl was possible")
          : ok(account("3", "Pop3", "anna@oud-voorbeeld.nl"));
      },
      migration_catalog: () => fail("Protocol", "Choose different accounts and a Vantrel Daderized destination"),
    });
    await heading(page, "Waar mag alles naartoe?");
    // Only workspace accounts are offered for the destination.
    assert.deepEqual(await field(page, "Eerder aangemeld op deze computer").locator("option").allTextContents(), [
      "Kies een account",
      "anna@bedrijf.nl",
    ]);
    const storedConnect = { id: "1", credentials: null, attemptId: null };

    // Stored credentials that no longer work turn the screen into signing in again for that account.
    await field(page, "Eerder aangemeld op deze computer").selectOption("1");
    await heading(page, "Opnieuw aanmelden");
    await text(page, "Herstel de verbinding met anna@bedrijf.nl. Je migratie blijft bewaard.");
    await text(page, "The stored password was refused by mail.bedrijf.nl");
    assert.deepEqual(bridge.calledWith("account_connect"), [storedConnect]);
    assert.equal(await field(page, "E-mailadres").inputValue(), "anna@bedrijf.nl");
    assert.equal(await field(page, "E-mailadres").getAttribute("readonly"), "");
    assert.equal(await field(page, "Gebruikersnaam").inputValue(), "anna@bedrijf.nl");
    // The focus is on the first field that is not disabled: the fixed e-mail address.
    await page.waitForFunction(() => document.activeElement?.tagName === "INPUT");
    assert.equal(await field(page, "E-mailadres").evaluate((e) => e === document.activeElement), true);
    assert.equal(await field(page, "Eerder aangemeld op deze computer").count(), 0);
    assert.equal(await page.getByText("Server handmatig instellen", { exact: true }).count(), 0);
    assert.equal(await stepCounter(page), "1 van 5");

    await button(page, "Ander account kiezen").click();
    await heading(page, "Waar mag alles naartoe?");
    assert.equal(await page.locator(".error").count(), 0);
    assert.equal(await button(page, "Ander account kiezen").count(), 0);
    assert.equal(await field(page, "E-mailadres").getAttribute("readonly"), null);
    await page.getByText("Server handmatig instellen", { exact: true }).waitFor();
    await field(page, "Eerder aangemeld op deze computer").selectOption("1");
    await heading(page, "Welk account wil je overzetten?");
    assert.deepEqual(bridge.calledWith("account_connect"), [storedConnect, storedConnect]);

    await field(page, "Voormalige mailserver").selectOption("Pop3");
    await field(page, "E-mailadres").fill("anna@oud-voorbeeld.nl");
    await field(page, "POP3-server").fill("pop.oud-voorbeeld.nl:110");
    await field(page, "SMTP-server").fill("smtp.oud-voorbeeld.nl:25");
    await field(page, "Wachtwoord").fill("pop");
    await button(page, "Aanmelden").click();
    await text(page, "No secure connection to pop.oud-voorbeeld.nl was possible");
    assert.equal(await field(page, "Wachtwoord").inputValue(), "");
    await text(page, "Je gebruikersnaam, wachtwoord en mail worden zonder versleuteling verstuurd.");
    await shoot(page, "unencrypted-offer");

    await page.getByRole("checkbox", { name: "Onversleutelde verbinding toestaan", exact: true }).check();
    await field(page, "Wachtwoord").fill("pop");
    await button(page, "Aanmelden").click();
    await text(page, "Choose different accounts and a Vantrel Daderized destination");
    await heading(page, "Welk account wil je overzetten?");
    const [first, second] = bridge.calledWith("account_add");
    assert.deepEqual(first.settings.endpoints, { pop3_host: "pop.oud-voorbeeld.nl:110", smtp_host: "smtp.oud-voorbeeld.nl:25" });
    assert.deepEqual(second.settings.endpoints, {
      pop3_host: "pop.oud-voorbeeld.nl:110",
      smtp_host: "smtp.oud-voorbeeld.nl:25",
      allow_unencrypted: "true",
    });
    // The source stays in the route bar, and the source step starts empty again.
    assert.equal(await page.locator(".route").textContent(), "anna@oud-voorbeeld.nlanna@bedrijf.nl");
    assert.equal(await field(page, "E-mailadres").inputValue(), "");
    await noViolations(page);
  },

  async "destination server outside the address's domain is shown first"(page, bridge) {
    const elsewhere = "https://jmap.hoster.example/.well-known/jmap";
    Object.assign(bridge.handlers, {
      account_probe: () => ok(probeAnswer(elsewhere)),
      account_add: () => ok(destinationAccount),
    });
    await heading(page, "Waar mag alles naartoe?");
    await field(page, "E-mailadres").fill("anna@bedrijf.nl");
    await field(page, "Wachtwoord").fill("geheim");
    await button(page, "Aanmelden").click();
    await text(page, "Server gevonden. Controleer of dit de server van je Vantrel Daderized-account is voordat je aanmeldt.");
    assert.equal(await field(page, "Daderized JMAP-adres").inputValue(), elsewhere);
    assert.equal(await page.getByRole("checkbox", { name: "Server handmatig instellen", exact: true }).isChecked(), true);
    assert.deepEqual(bridge.calledWith("account_add"), []);
    assert.equal(await page.locator(".error").count(), 0);

    await field(page, "Wachtwoord").fill("geheim");
    await button(page, "Aanmelden").click();
    await heading(page, "Welk account wil je overzetten?");
    assert.equal(bridge.calledWith("account_probe").length, 1);
    const [add] = bridge.calledWith("account_add");
    assert.deepEqual(add.settings.endpoints, { jmap_session_url: elsewhere });
    assert.equal(add.destination, true);
    await noViolations(page);
  },

  async "source server lookup, cancelling a sign-in and a refused cancellation"(page, bridge) {
    let releaseAdd;
    let cancelAnswer = true;
    Object.assign(bridge.handlers, {
      accounts_list: () => ok([destinationAccount]),
      account_connect: () => ok(destinationAccount),
      account_probe_source: () =>
        ok({
          kind: "Imap",
          settings: {
            kind: "Imap",
            email: "anna@oud-voorbeeld.nl",
            display_name: "anna@oud-voorbeeld.nl",
            colour: "#2f6db5",
            sync_window: "All",
            endpoints: { imap_host: "imap.oud-voorbeeld.nl:993", smtp_host: "smtp.oud-voorbeeld.nl:465" },
          },
          suggested_username: "anna",
          needs: [],
        }),
      account_add: () => new Promise((resolve) => (releaseAdd = () => resolve(ok(sourceAccount)))),
      account_cancel_setup: () => ok(cancelAnswer),
      migration_catalog: () => ok({ collections: [], destinations: [] }),
    });
    await heading(page, "Waar mag alles naartoe?");
    await field(page, "Eerder aangemeld op deze computer").selectOption("1");
    await heading(page, "Welk account wil je overzetten?");

    await field(page, "Voormalige mailserver").selectOption("Imap");
    await field(page, "E-mailadres").fill("anna@oud-voorbeeld.nl");
    await button(page, "Serverinstellingen zoeken").click();
    await text(page, "Server gevonden. Controleer of dit je oorspronkelijke server is voordat je aanmeldt.");
    assert.deepEqual(bridge.calledWith("account_probe_source"), [{ email: "anna@oud-voorbeeld.nl", kind: "Imap" }]);
    assert.equal(await field(page, "IMAP-server").inputValue(), "imap.oud-voorbeeld.nl:993");
    assert.equal(await field(page, "SMTP-server").inputValue(), "smtp.oud-voorbeeld.nl:465");
    assert.equal(await field(page, "Gebruikersnaam").inputValue(), "anna");

    // Editing a found server drops the lookup's settings: the fields go out as typed.
    await field(page, "IMAP-server").fill("imap.oud-voorbeeld.nl:143");
    assert.equal(
      await page.getByText("Server gevonden. Controleer of dit je oorspronkelijke server is voordat je aanmeldt.").count(),
      0,
    );
    await field(page, "Wachtwoord").fill("oud");
    await button(page, "Aanmelden").click();
    await text(page, "Verbinding en aanmelding controleren…");
    const [add] = bridge.calledWith("account_add");
    assert.deepEqual(add.settings.endpoints, { imap_host: "imap.oud-voorbeeld.nl:143", smtp_host: "smtp.oud-voorbeeld.nl:465" });
    assert.deepEqual(add.credentials, { Password: { username: "anna", password: "oud" } });

    // A granted cancellation returns to the previous step; the late answer is ignored.
    await button(page, "Annuleren").click();
    await heading(page, "Waar mag alles naartoe?");
    assert.deepEqual(bridge.calledWith("account_cancel_setup"), [{ attemptId: add.attemptId }]);
    releaseAdd();
    await field(page, "Eerder aangemeld op deze computer").selectOption("1");
    await heading(page, "Welk account wil je overzetten?");
    assert.deepEqual(bridge.calledWith("migration_catalog"), []);

    // A refused cancellation keeps the sign-in going as "Account opslaan…" and hands the account on.
    cancelAnswer = false;
    await field(page, "Voormalige mailserver").selectOption("Imap");
    await field(page, "E-mailadres").fill("anna@oud-voorbeeld.nl");
    await field(page, "IMAP-server").fill("imap.oud-voorbeeld.nl");
    await field(page, "SMTP-server").fill("smtp.oud-voorbeeld.nl");
    await field(page, "Wachtwoord").fill("oud");
    await button(page, "Aanmelden").click();
    await button(page, "Annuleren").click();
    await text(page, "Account opslaan…");
    releaseAdd();
    await heading(page, "Wat wil je meenemen?");
    await text(
      page,
      "Er zijn geen ondersteunde onderdelen gevonden die naar dit account kunnen worden gekopieerd. Controleer de rechten op beide accounts.",
    );
    assert.equal(await button(page, "Start migratie").isDisabled(), true);
    await noViolations(page);
  },

  async "cancelling during the destination's server lookup"(page, bridge) {
    let releaseProbe;
    let probes = 0;
    Object.assign(bridge.handlers, {
      account_probe: () => {
        probes += 1;
        const answer = ok(probeAnswer("https://mail.bedrijf.nl/jmap"));
        return probes > 1 ? answer : new Promise((resolve) => (releaseProbe = () => resolve(answer)));
      },
      account_add: () => ok(destinationAccount),
    });
    await heading(page, "Waar mag alles naartoe?");
    await field(page, "E-mailadres").fill("anna@bedrijf.nl");
    await field(page, "Wachtwoord").fill("geheim");
    await button(page, "Aanmelden").click();
    await text(page, "Daderized-server zoeken en aanmelding controleren…");
    await button(page, "Annuleren").click();
    // The form is ready again and nothing was asked of the back end to cancel.
    await button(page, "Aanmelden").waitFor();
    assert.equal(await field(page, "Wachtwoord").inputValue(), "");
    assert.deepEqual(bridge.calledWith("account_cancel_setup"), []);
    // The abandoned lookup's late answer leads to no sign-in: only the next attempt adds the account.
    releaseProbe();
    await field(page, "Wachtwoord").fill("geheim");
    await button(page, "Aanmelden").click();
    await heading(page, "Welk account wil je overzetten?");
    assert.equal(bridge.calledWith("account_probe").length, 2);
    assert.equal(bridge.calledWith("account_add").length, 1);
    await noViolations(page);
  },

  async "failed destination server lookup: the server is entered by hand"(page, bridge) {
    Object.assign(bridge.handlers, {
      account_probe: () => fail("Discovery", "No Vantrel Daderized server was found for bedrijf.nl"),
      account_add: () => ok(destinationAccount),
    });
    await heading(page, "Waar mag alles naartoe?");
    await field(page, "E-mailadres").fill("anna@bedrijf.nl");
    await field(page, "Wachtwoord").fill("geheim");
    await button(page, "Aanmelden").click();
    await text(page, "No Vantrel Daderized server was found for bedrijf.nl");
    assert.deepEqual(bridge.calledWith("account_probe"), [{ email: "anna@bedrijf.nl" }]);
    assert.deepEqual(bridge.calledWith("account_add"), []);
    assert.equal(await page.getByRole("checkbox", { name: "Server handmatig instellen", exact: true }).isChecked(), true);
    assert.equal(await field(page, "Daderized JMAP-adres").inputValue(), "");
    assert.equal(await field(page, "Wachtwoord").inputValue(), "");

    const typed = "https://mail.bedrijf.nl/.well-known/jmap";
    await field(page, "Daderized JMAP-adres").fill(` ${typed} `);
    await field(page, "Wachtwoord").fill("geheim");
    await button(page, "Aanmelden").click();
    await heading(page, "Welk account wil je overzetten?");
    // The address goes out as typed, with no second lookup.
    assert.equal(bridge.calledWith("account_probe").length, 1);
    const [add] = bridge.calledWith("account_add");
    assert.match(add.attemptId, uuid);
    assert.deepEqual(add, {
      settings: {
        kind: "Vantrel",
        email: "anna@bedrijf.nl",
        display_name: "anna@bedrijf.nl",
        colour: "#2f6db5",
        sync_window: "All",
        endpoints: { jmap_session_url: typed },
      },
      credentials: { Password: { username: "anna@bedrijf.nl", password: "geheim" } },
      destination: true,
      attemptId: add.attemptId,
    });
    await noViolations(page);
  },

  async "browser sign-in with Google and Microsoft, and Terug from the source and selection steps"(page, bridge) {
    const deferred = () => {
      let resolve;
      const promise = new Promise((r) => (resolve = r));
      return { promise, resolve };
    };
    let googleStatus = deferred();
    let microsoftStatus = () => fail("Internal", "The Microsoft sign-in component could not be started");
    let finishGoogle;
    const microsoftSource = account("4", "MicrosoftGraph", "anna@oud-voorbeeld.nl");
    Object.assign(bridge.handlers, {
      accounts_list: () => ok([destinationAccount]),
      account_connect: () => ok(destinationAccount),
      google_availability: () => googleStatus.promise,
      microsoft_availability: () => microsoftStatus(),
      account_google: () => new Promise((resolve) => (finishGoogle = resolve)),
      account_microsoft: () => ok(microsoftSource),
      migration_catalog: () =>
        ok({
          collections: [{ key: "inbox", kind: "mail", remote: ref("4", "inbox"), name: "Inbox", folder: null, target: null }],
          destinations: [],
        }),
    });
    const googleButton = () => button(page, "Doorgaan met Google");
    const microsoftButton = () => button(page, "Doorgaan met Microsoft");
    const googleNotice = "Google-aanmelding is in deze versie nog niet beschikbaar.";
    await heading(page, "Waar mag alles naartoe?");
    await field(page, "Eerder aangemeld op deze computer").selectOption("1");
    await heading(page, "Welk account wil je overzetten?");

    // One service unavailable, the other failing to answer: both stay disabled with their notices.
    await field(page, "Voormalige mailserver").selectOption("Gmail");
    await field(page, "E-mailadres").fill("anna@oud-voorbeeld.nl");
    assert.equal(await googleButton().isDisabled(), true);
    assert.equal(await page.getByText(googleNotice, { exact: true }).count(), 0);
    googleStatus.resolve(ok({ available: false, detail: "Google sign-in is not configured in this build" }));
    await text(page, googleNotice);
    assert.equal(await page.getByText("Google sign-in is not configured in this build").count(), 0);
    assert.equal(await googleButton().isDisabled(), true);
    await field(page, "Voormalige mailserver").selectOption("MicrosoftGraph");
    await text(page, "Microsoft-aanmelding kon niet worden geladen.");
    assert.equal(await microsoftButton().isDisabled(), true);

    // "Terug" on the source step clears both accounts.
    await button(page, "Terug").click();
    await heading(page, "Waar mag alles naartoe?");
    assert.equal(await stepCounter(page), "1 van 5");
    assert.equal(await page.locator(".route").count(), 0);

    // With both services available the sign-ins go to the browser for a new account (no id).
    googleStatus = deferred();
    microsoftStatus = () => ok({ available: true, detail: null });
    await field(page, "Eerder aangemeld op deze computer").selectOption("1");
    await heading(page, "Welk account wil je overzetten?");
    await field(page, "Voormalige mailserver").selectOption("Gmail");
    await field(page, "E-mailadres").fill(" anna@oud-voorbeeld.nl ");
    assert.equal(await googleButton().isDisabled(), true);
    googleStatus.resolve(ok({ available: true, detail: null }));
    await page.locator(".google-button:enabled").waitFor();
    const googleCall = bridge.next("account_google");
    await googleButton().click();
    await googleCall;
    await text(page, "Ga verder in je browser. Je kunt daar ook annuleren.");
    // Google and Microsoft are cancelled in the browser, not here.
    assert.equal(await button(page, "Annuleren").count(), 0);
    assert.deepEqual(bridge.calledWith("account_google"), [{ id: null, email: "anna@oud-voorbeeld.nl" }]);
    finishGoogle(fail("Cancelled", "The sign-in was cancelled in the browser"));
    await text(page, "The sign-in was cancelled in the browser");

    await field(page, "Voormalige mailserver").selectOption("MicrosoftGraph");
    await microsoftButton().click();
    await heading(page, "Wat wil je meenemen?");
    assert.deepEqual(bridge.calledWith("account_microsoft"), [{ id: null, email: "anna@oud-voorbeeld.nl" }]);
    assert.deepEqual(bridge.calledWith("migration_catalog"), [{ source: "4", target: "1" }]);
    assert.equal(await stepCounter(page), "3 van 5");

    // "Terug" on the selection screen gives a new, empty source step and keeps the destination.
    await button(page, "Terug").click();
    await heading(page, "Welk account wil je overzetten?");
    assert.equal(await stepCounter(page), "2 van 5");
    assert.equal(await page.locator(".route").textContent(), "Bronaccount kiezenanna@bedrijf.nl");
    assert.equal(await field(page, "Voormalige mailserver").inputValue(), "");
    assert.equal(await field(page, "E-mailadres").inputValue(), "");
    assert.deepEqual(bridge.calledWith("migration_start"), []);
    await noViolations(page);
  },

  async "start-up on an unfinished run, signing in again from auth_required"(page, bridge) {
    const stopped = run({
      id: "9",
      state: "auth_required",
      detail: "The source refused the stored password",
      counts: counts({ total: 40, verified: 10, failed: 1 }),
      kinds: kinds({ total: 40, verified: 10, failed: 1 }),
    });
    const waiting = run({
      id: "9",
      state: "waiting",
      retry_at: 1765712405,
      retry_info: {
        side: "target",
        operation: "import",
        server: "mail.bedrijf.nl",
        http_status: 429,
        reason: "rate_limit",
        delay_seconds: 120,
        server_delay: true,
      },
      counts: counts({ total: 40, verified: 10 }),
      kinds: kinds({ total: 40, verified: 10 }),
    });
    let status = stopped;
    Object.assign(bridge.handlers, {
      accounts_list: () => ok([destinationAccount, sourceAccount]),
      migration_runs: () => ok([run({ id: "12", state: "completed" }), stopped, run({ id: "3", state: "running" })]),
      migration_status: () => ok(status),
      migration_report: () => ok({ run: stopped, failures: [{ kind: "mail", source_id: "m-1", reason: "Rejected" }], scope: "" }),
      account_connect: () => ok(sourceAccount),
      migration_control: (a) => {
        status = waiting;
        return a.action === "resume" ? ok(waiting) : fail("Protocol", "This migration action is not available in its current state");
      },
    });
    await heading(page, "Meld je opnieuw aan");
    assert.equal(await stepCounter(page), "4 van 5");
    await text(page, "The source refused the stored password");
    // auth_required offers no retry of failed items even with a failed item.
    assert.deepEqual(await page.locator(".progress-actions button").allTextContents(), ["Opnieuw aanmelden", "Stop migratie"]);
    await shoot(page, "auth-required");

    await button(page, "Opnieuw aanmelden").click();
    await heading(page, "Herstel je aanmelding");
    const sections = page.locator("details.reconnect-account > summary");
    assert.deepEqual(await sections.allTextContents(), ["Bestemming: anna@bedrijf.nl", "Bron: anna@oud-voorbeeld.nl"]);
    await sections.nth(1).click();
    const source = page.locator("details.reconnect-account").nth(1);
    await source.getByRole("heading", { name: "Opnieuw aanmelden", exact: true }).waitFor();
    await source.getByText("Herstel de verbinding met anna@oud-voorbeeld.nl. Je migratie blijft bewaard.", { exact: true }).waitFor();
    assert.equal(await field(source, "E-mailadres").inputValue(), "anna@oud-voorbeeld.nl");
    await shoot(page, "reconnect");
    await field(source, "Wachtwoord").fill("nieuw");
    await button(source, "Aanmelden").click();
    await text(page, "Verbinding met anna@oud-voorbeeld.nl hersteld.");
    const [connect] = bridge.calledWith("account_connect");
    assert.match(connect.attemptId, uuid);
    assert.deepEqual(connect, {
      id: "2",
      credentials: { Password: { username: "anna@oud-voorbeeld.nl", password: "nieuw" } },
      attemptId: connect.attemptId,
    });

    await button(page, "Migratie hervatten").click();
    await heading(page, "Wachten tot we verder kunnen");
    assert.deepEqual(bridge.calledWith("migration_control"), [{ id: "9", action: "resume" }]);
    await text(page, "De bestemmingsserver (mail.bedrijf.nl) beperkt tijdelijk het aantal aanvragen.");
    await page.getByText("Verbindingsdetails", { exact: true }).click();
    assert.deepEqual(await page.locator(".retry-details .detail-row").allTextContents(), [
      "ServerBestemming: mail.bedrijf.nl",
      "BewerkingGegevens overzetten",
      "AntwoordHTTP 429",
      "Wachttijd120 seconden, opgegeven door de server",
    ]);
    await shoot(page, "waiting");
    await noViolations(page);
  },

  async "failures list of a running run, the retry panel and the run's controls"(page, bridge) {
    const failures = (n) =>
      Array.from({ length: n }, (_, i) => ({
        kind: "mail",
        source_id: `imap:INBOX/${1001 + i}`,
        reason: `Message ${i + 1} was rejected by the destination`,
      }));
    const withFailed = (failed, partial = {}) =>
      run({ counts: counts({ total: 200, verified: 40, failed }), kinds: kinds({ total: 200, verified: 40, failed }), ...partial });
    const states = {
      retry_now: withFailed(150),
      pause: withFailed(150, { state: "paused" }),
      resume: withFailed(150),
      cancel: withFailed(150, { state: "cancelled" }),
    };
    let status = withFailed(1);
    let reported = 1;
    const polls = (a) => ok({ ...status, id: a.id });
    Object.assign(bridge.handlers, {
      migration_runs: () => ok([status]),
      migration_status: polls,
      migration_report: () => ok({ run: status, failures: failures(reported), scope: "failed items" }),
      migration_control: (a) => {
        status = states[a.action];
        return status ? ok(status) : fail("Protocol", "This migration action is not available in its current state");
      },
    });
    const actionRow = () => page.locator(".progress-actions button").allTextContents();
    await heading(page, "Je gegevens worden overgezet");
    await text(page, "1 onderdelen vragen aandacht");
    assert.deepEqual(bridge.calledWith("migration_report"), [{ id: "7" }]);

    // Another number of failed items while running loads the list again; only the first 100 are listed.
    reported = 150;
    status = withFailed(150);
    await text(page, "150 onderdelen vragen aandacht");
    await text(page, "De eerste 100 fouten worden getoond. Het opgeslagen rapport bevat de volledige lijst.");
    const listed = page.locator(".failure-list li");
    assert.equal(await listed.count(), 100);
    assert.equal(await listed.first().textContent(), "E-mailsMessage 1 was rejected by the destinationimap:INBOX/1001");
    assert.equal(await listed.last().textContent(), "E-mailsMessage 100 was rejected by the destinationimap:INBOX/1100");
    assert.deepEqual(bridge.calledWith("migration_report"), [{ id: "7" }, { id: "7" }]);
    assert.deepEqual(await actionRow(), ["Pauzeren", "Stop migratie", "Mislukte onderdelen opnieuw proberen"]);

    status = withFailed(150, {
      state: "waiting",
      retry_at: 1765712405,
      detail: "The source asked to slow down",
      retry_info: {
        side: "source",
        operation: "read",
        server: "imap.oud-voorbeeld.nl",
        http_status: null,
        reason: "server_busy",
        delay_seconds: 60,
        server_delay: false,
      },
    });
    await heading(page, "Wachten tot we verder kunnen");
    await text(page, "De bronserver (imap.oud-voorbeeld.nl) vraagt om een pauze.");
    await text(page, "Volgende automatische poging: 14 dec, 12:40:05. Je voortgang is bewaard.");
    // The run's own reason for the wait is shown inside the retry panel.
    await page.locator(".retry-info").getByText("The source asked to slow down", { exact: true }).waitFor();
    await button(page, "Nu opnieuw proberen").click();
    await heading(page, "Je gegevens worden overgezet");
    assert.equal(await page.locator(".retry-info").count(), 0);

    await button(page, "Pauzeren").click();
    await heading(page, "Migratie gepauzeerd");
    assert.deepEqual(await actionRow(), ["Hervatten", "Stop migratie", "Mislukte onderdelen opnieuw proberen"]);

    // A failed poll shows its text; later successful polls leave it until the next action.
    const errorLine = page.locator("main > .error");
    bridge.handlers.migration_status = () => fail("Protocol", "Migration worker stopped");
    await errorLine.getByText("Migration worker stopped", { exact: true }).waitFor();
    bridge.handlers.migration_status = polls;
    await bridge.next("migration_status");
    await bridge.next("migration_status");
    assert.equal(await errorLine.textContent(), "Migration worker stopped");
    await heading(page, "Migratie gepauzeerd");

    await button(page, "Hervatten").click();
    await heading(page, "Je gegevens worden overgezet");
    assert.equal(await errorLine.count(), 0);
    await button(page, "Stop migratie").click();
    await heading(page, "Migratie gestopt");
    assert.deepEqual(bridge.calledWith("migration_control"), [
      { id: "7", action: "retry_now" },
      { id: "7", action: "pause" },
      { id: "7", action: "resume" },
      { id: "7", action: "cancel" },
    ]);
    // A cancelled run lists its failures but offers no retry of them.
    assert.deepEqual(await actionRow(), ["Rapport opslaan", "Nieuwe migratie"]);
    await noViolations(page);
  },

  async "history of earlier runs"(page, bridge) {
    const done = run({
      id: "5",
      state: "completed",
      created_at: 1765712405,
      counts: counts({ total: 3, verified: 3 }),
      kinds: kinds({ total: 3, verified: 3 }),
    });
    const cancelled = run({
      id: "4",
      state: "cancelled",
      created_at: 1700000000,
      source_email: "piet@oud-voorbeeld.nl",
      inventory_complete: false,
      collections_done: 1,
      collections_total: 3,
      detail: "Cancelled by the user",
    });
    Object.assign(bridge.handlers, {
      migration_runs: () => ok([done, cancelled]),
      migration_status: (a) => ok(a.id === "5" ? done : cancelled),
      migration_report: (a) => ok({ run: a.id === "5" ? done : cancelled, failures: [], scope: "" }),
      export_report: () => ok(false),
    });
    await heading(page, "Waar mag alles naartoe?");
    await page.getByText("Eerdere migraties (2)", { exact: true }).click();
    const entries = page.locator(".history-entry");
    assert.equal(await entries.count(), 2);
    await shoot(page, "history");

    await entries.nth(1).click();
    await heading(page, "Migratie gestopt");
    assert.equal(await stepCounter(page), "5 van 5");
    await text(page, "De inventarisatie is niet voltooid. De aantallen tonen alleen wat tot het stoppen is gevonden.");
    await text(page, "Gestopt voordat onderdelen zijn gevonden.");
    await text(page, "1 van 3 collecties gelezen");
    await text(page, "Cancelled by the user");
    assert.equal(await page.locator("progress").count(), 0);
    assert.deepEqual(await page.locator(".progress-actions button").allTextContents(), ["Rapport opslaan", "Nieuwe migratie"]);
    assert.ok(bridge.calledWith("migration_report").some((a) => a.id === "4"));

    // A save dialog closed without a choice shows nothing.
    await button(page, "Rapport opslaan").click();
    await page.locator(".progress-actions button:not([disabled])").first().waitFor();
    assert.equal(await page.getByText("Het migratierapport is opgeslagen.", { exact: true }).count(), 0);
    assert.deepEqual(bridge.calledWith("export_report"), [{ id: "4" }]);

    await button(page, "Nieuwe migratie").click();
    await page.getByText("Eerdere migraties (2)", { exact: true }).click();
    await page.locator(".history-entry").first().click();
    await heading(page, "Je migratie is klaar");
    await text(page, "100%");
    assert.equal(await page.locator(".progress-actions button.primary").textContent(), "Nieuwe migratie");
    await shoot(page, "completed");
    await noViolations(page);
  },
};

async function main() {
  await mkdir(options.artefacts, { recursive: true });
  for (const old of await readdir(options.artefacts)) {
    if (old.startsWith("frontend-failure-")) await rm(join(options.artefacts, old));
  }
  // The entry page itself holds no inline script or style.
  const entry = await readFile(join(options.dist, "index.html"), "utf8");
  assert.doesNotMatch(entry, /<script(?![^>]*\bsrc=)[^>]*>|<style|\sstyle=/);
  const server = await startStaticServer(options.dist);
  const browser = await launchChromium(options.chromium);
  let passed = 0;
  let failed = 0;
  try {
    for (const [name, scenario] of Object.entries(scenarios)) {
      if (options.only && !name.includes(options.only)) continue;
      const context = await browser.newContext({
        viewport: { width: sizes[0][0], height: sizes[0][1] },
        locale: "nl-NL",
        timezoneId: "Europe/Amsterdam",
        colorScheme: "light",
      });
      context.setDefaultTimeout(15000);
      const page = await context.newPage();
      const problems = [];
      page.on("pageerror", (e) => problems.push(`page error: ${e.message}`));
      page.on("console", (m) => m.type() === "error" && problems.push(`console: ${m.text()}`));
      const bridge = new ScriptedBridge({});
      await bridge.install(page);
      try {
        const response = await page.goto(server.url);
        assert.equal(response.headers()["content-security-policy"], server.policy);
        await scenario(page, bridge);
        // The inline script of the first scenario is reported on the console by design.
        const unexpected = problems.filter((p) => !p.includes("Content Security Policy"));
        assert.deepEqual(unexpected, []);
        passed += 1;
        console.log(`ok: ${name}`);
      } catch (e) {
        failed += 1;
        console.log(`FAILED: ${name}\n${e.stack ?? e}\ncommands: ${bridge.commandsCalled().join(", ")}`);
        await page
          .screenshot({ path: join(options.artefacts, `frontend-failure-${name.replace(/[^a-z]+/gi, "-")}.png`) })
          .catch(() => undefined);
      } finally {
        await context.close();
      }
    }
  } finally {
    await browser.close();
    await server.close();
  }
  console.log(`${passed} passed, ${failed} failed`);
  process.exit(failed === 0 ? 0 : 1);
}

await main();
