// Debian's Chromium as the browser tests start it: headless, and quiet, so that nothing but the
// pages under test reaches the network. Shared by the screen tests and the sign-in driver of the
// end-to-end tests (tests/e2e/chromium_sign_in.mjs).
import { chromium } from "playwright-core";

export function launchChromium(executablePath, { timeout } = {}) {
  return chromium.launch({
    executablePath,
    ...(timeout ? { timeout } : {}),
    headless: true,
    args: [
      "--no-sandbox",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-default-apps",
      "--disable-domain-reliability",
      "--disable-sync",
      "--disable-client-side-phishing-detection",
      "--metrics-recording-only",
      "--no-first-run",
      "--no-default-browser-check",
      "--no-pings",
    ],
  });
}
