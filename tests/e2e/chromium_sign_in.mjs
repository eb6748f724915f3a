// Plays the person at the browser in a sign-in test: opens the authorization request it is given in
// Debian's Chromium, headless, lets the scripted identity provider redirect it to the program's
// loopback listener, and writes what the last page shows, "<status> <text>", to the --out file.
//
//   node chromium_sign_in.mjs --out FILE [--chromium PATH] URL
import { writeFile } from "node:fs/promises";
import { parseArgs } from "node:util";
// The front end's tests start Chromium through its pinned playwright-core; so does this driver.
import { launchChromium } from "../../apps/migration/frontend/tests/ui/chromium.mjs";

const { values: options, positionals } = parseArgs({
  options: {
    out: { type: "string" },
    chromium: { type: "string", default: "/usr/bin/chromium" },
  },
  allowPositionals: true,
});
if (!options.out || positionals.length !== 1) {
  console.error("usage: chromium_sign_in.mjs --out FILE [--chromium PATH] URL");
  process.exit(2);
}

const browser = await launchChromium(options.chromium);
let outcome;
try {
  // The scripted identity provider's certificate comes from the test CA, which Chromium does not know.
  const context = await browser.newContext({ ignoreHTTPSErrors: true });
  context.setDefaultTimeout(60000);
  const page = await context.newPage();
  const response = await page.goto(positionals[0], { waitUntil: "load" });
  const text = await page.evaluate(() => document.body.innerText);
  outcome = `${response ? response.status() : "<no answer>"} ${text.trim()}`;
} catch (error) {
  outcome = `<failed> ${error.message}`;
} finally {
  await browser.close();
}
await writeFile(options.out, outcome);
