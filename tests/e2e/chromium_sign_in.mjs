// Plays the person at the browser in a sign-in test: opens the authorization request it is given in
// Debian's Chromium, headless, answers the identity provider's consent page when --consent says how
// ("allow" or "deny": the button of that choice is clicked), lets the provider redirect it to the
// program's loopback listener, and writes what the last page shows, "<status> <text>", to the --out
// file. The file appears only complete (written under another name, then renamed), as the test reads
// it as soon as it exists.
//
//   node chromium_sign_in.mjs --out FILE [--chromium PATH] [--consent allow|deny] URL
import { rename, writeFile } from "node:fs/promises";
import { parseArgs } from "node:util";
// The front end's tests start Chromium through its pinned playwright-core; so does this driver.
import { launchChromium } from "../../apps/migration/frontend/tests/ui/chromium.mjs";

const { values: options, positionals } = parseArgs({
  options: {
    out: { type: "string" },
    chromium: { type: "string", default: "/usr/bin/chromium" },
    consent: { type: "string" },
  },
  allowPositionals: true,
});
const choices = ["allow", "deny"];
if (!options.out || positionals.length !== 1 || (options.consent && !choices.includes(options.consent))) {
  console.error("usage: chromium_sign_in.mjs --out FILE [--chromium PATH] [--consent allow|deny] URL");
  process.exit(2);
}

let browser;
let outcome;
try {
  // A loaded machine can take long to start Chromium; a start that fails is written as the outcome
  // too, so that the test reports it instead of waiting for a page that never comes.
  browser = await launchChromium(options.chromium, { timeout: 180000 });
  // The scripted identity provider's certificate comes from the test CA, which Chromium does not know.
  const context = await browser.newContext({ ignoreHTTPSErrors: true });
  context.setDefaultTimeout(120000);
  const page = await context.newPage();
  let response = await page.goto(positionals[0], { waitUntil: "load" });
  if (options.consent) {
    // The consent form posts the choice; the provider's redirect takes the browser to the listener.
    const button = page.locator(`form button[name="decision"][value="${options.consent}"]`);
    [response] = await Promise.all([page.waitForNavigation({ waitUntil: "load" }), button.click()]);
  }
  const text = await page.evaluate(() => document.body.innerText);
  outcome = `${response ? response.status() : "<no answer>"} ${text.trim()}`;
} catch (error) {
  outcome = `<failed> ${error.message}`;
} finally {
  await browser?.close();
}
const partial = `${options.out}.partial`;
await writeFile(partial, outcome);
await rename(partial, options.out);
