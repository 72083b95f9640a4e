// The figures on the headless host, in headless Chromium.
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { startServe, launchChromium, openPage } from "../../tests/e2e/harness.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const serve = await startServe();
const browser = await launchChromium();
try {
  const { page } = await openPage(browser.context, serve);
  await page.addScriptTag({ content: fs.readFileSync(path.join(here, "measure.js"), "utf8") });
  const r = await page.evaluate(() => window.__quilloBench());
  console.log("serve", JSON.stringify(r));
} finally {
  await browser.close();
  serve.child.kill("SIGTERM");
}
