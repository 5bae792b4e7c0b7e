// Page steps shared by the browser tests: Debian's Chromium as every test
// starts it, and moving between the setup program's screens.
import { chromium } from "playwright-core";

// Debian's Chromium (another with TARNELLO_CHROMIUM), headless, without
// background connections of its own, which the closed test network would
// refuse. `programm`: a different executable (one that enters a namespace).
export function starte_chromium(programm) {
  return chromium.launch({
    executablePath: programm || process.env.TARNELLO_CHROMIUM || "/usr/bin/chromium",
    headless: true,
    args: ["--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
      "--disable-component-update", "--disable-sync", ...(process.getuid?.() === 0 ? ["--no-sandbox"] : [])],
  });
}

// Records every request of the context in `anfragen` (and shows it to
// `sieh`); one to anywhere but this machine's loopback is refused.
export async function nur_loopback(kontext, anfragen, sieh = () => {}) {
  await kontext.route("**/*", (r) => {
    const url = r.request().url();
    anfragen.push(url);
    const u = new URL(url);
    sieh(r.request(), u);
    if (u.protocol === "blob:" || u.protocol === "data:" || u.hostname === "127.0.0.1") return r.continue();
    return r.abort();
  });
}

// The navigation link of a screen; gives once the screen is shown.
export async function oeffne(seite, bereich, klick = (l) => l.click()) {
  await klick(seite.getByRole("navigation").getByRole("link", { name: bereich, exact: true }));
  await seite.locator("section.bereich:not([hidden])").first().waitFor();
}
